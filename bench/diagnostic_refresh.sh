#!/usr/bin/env bash
# Wall time of one whole refresh of the diagnostic dialog (click to last
# field written) against qbxsim on loopback, for BrandNo 0 and 1.
#
#   bench/diagnostic_refresh.sh [build-dir] [google-benchmark flags...]
#
# Use a Release build without sanitizers for figures worth reporting.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
shift || true
program="$build/bench/diagnostic_refresh_bench"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target diagnostic_refresh_bench" >&2
  exit 2
fi
scripts/netns-run "$program" "$@"
