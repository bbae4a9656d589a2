#!/usr/bin/env bash
# Round trips per second of the light poll through the client, beside a raw
# UDP ping-pong of the same datagram sizes, in one run on the loopback of a
# private network namespace; then the ratios of the medians.
#
#   bench/client_roundtrip.sh [build-dir] [google-benchmark flags...]
#
# The three benchmarks run as interleaved repetitions (10 by default), so a
# machine whose speed drifts during the run slows all of them alike. The
# client's goal is GetAsync against the echo (the same peer as the raw
# ping-pong) at 0.8 of the raw rate or more; against qbxsim the simulated
# modem's own cost is added. Use a Release build without sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
shift || true
program="$build/bench/client_roundtrip_bench"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target client_roundtrip_bench" >&2
  exit 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
scripts/netns-run "$program" --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true "$@" | tee "$out"
awk '
  /_median/ && /items_per_second=/ {
    name = $1; sub(/\/.*/, "", name)
    match($0, /items_per_second=[0-9.]+[kM]?/)
    rate = substr($0, RSTART + 17, RLENGTH - 17)
    scale = rate ~ /k$/ ? 1e3 : (rate ~ /M$/ ? 1e6 : 1); sub(/[kM]$/, "", rate)
    median[name] = rate * scale
  }
  END {
    raw = median["BM_RawPingPong"]
    if (raw > 0) {
      printf "GetAsync against the echo / raw ping-pong: %.2f\n", median["BM_GetAsyncAgainstEcho"] / raw
      printf "GetAsync against qbxsim / raw ping-pong:   %.2f\n", median["BM_GetAsyncAgainstQbxsim"] / raw
    }
  }' "$out"
