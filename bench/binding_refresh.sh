#!/usr/bin/env bash
# Wall time of one synchronous Refresh of the ADSL page's binding against
# qbxsim on loopback, beside a bare synchronous Get of the same 13 values.
#
#   bench/binding_refresh.sh [build-dir] [google-benchmark flags...]
#
# Use a Release build without sanitizers for figures worth reporting.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
shift || true
program="$build/bench/binding_refresh_bench"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target binding_refresh_bench" >&2
  exit 2
fi
scripts/netns-run "$program" "$@"
