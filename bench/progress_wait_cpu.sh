#!/usr/bin/env bash
# CPU time of the 16-second reboot wait with the progress window open, as
# the program measures it (getrusage over the wait) and as /usr/bin/time
# sees the whole process, beside the same wait written as a busy loop.
#
#   bench/progress_wait_cpu.sh [build-dir] [seconds]
#
# Needs the target progress_wait_cpu (a Release build without sanitizers
# gives the figures worth reporting). Offscreen unless $DISPLAY is set (e.g.
# under xvfb-run). No MVCP is sent.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
seconds=${2:-16}
program="$build/bench/progress_wait_cpu"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target progress_wait_cpu" >&2
  exit 2
fi

/usr/bin/time -f "whole process: %U s user, %S s system, %e s wall" "$program" "$seconds"
/usr/bin/time -f "whole process: %U s user, %S s system, %e s wall" "$program" "$seconds" --busy
