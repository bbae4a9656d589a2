#!/usr/bin/env bash
# Round trips per second of the light poll through the client against qbxsim,
# beside a raw UDP ping-pong of the same datagram sizes, in one run on the
# loopback of a private network namespace.
#
#   bench/client_roundtrip.sh [build-dir] [google-benchmark flags...]
#
# Use a Release build without sanitizers for figures worth reporting.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
shift || true
program="$build/bench/client_roundtrip_bench"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target client_roundtrip_bench" >&2
  exit 2
fi
scripts/netns-run "$program" "$@"
