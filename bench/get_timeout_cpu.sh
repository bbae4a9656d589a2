#!/usr/bin/env bash
# CPU time of a synchronous Get that waits out its one-second time-out (no
# modem answers), measured two ways: getrusage inside the program per round,
# and /usr/bin/time over the whole process (start-up included).
#
#   bench/get_timeout_cpu.sh [build-dir] [rounds]
#
# The build directory needs the target client_get_timeout_cpu (a Release
# build without sanitizers gives the figures worth reporting). Runs inside a
# private network namespace: the request is a broadcast.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
rounds=${2:-5}
program="$build/bench/client_get_timeout_cpu"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target client_get_timeout_cpu" >&2
  exit 2
fi

scripts/netns-run /usr/bin/time -f "whole process: %U s user, %S s system, %e s wall" \
  "$program" "$rounds"
