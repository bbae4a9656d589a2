#!/usr/bin/env bash
# CPU of an idle diagnostic dialog (after its first refresh) as the program
# measures it (getrusage over the idle time) and as /usr/bin/time sees the
# whole process, start-up and first refresh included; then the same process
# without the dialog (client and modem only), the floor under its share.
#
#   bench/diagnostic_idle_cpu.sh [build-dir] [seconds]
#
# Offscreen unless $DISPLAY is set (e.g. under xvfb-run). Use a Release
# build without sanitizers for figures worth reporting.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
seconds=${2:-30}
program="$build/bench/diagnostic_idle_cpu"
if [ ! -x "$program" ]; then
  echo "missing $program: cmake --build $build --target diagnostic_idle_cpu" >&2
  exit 2
fi
for variant in "" --no-dialog; do
  scripts/netns-run /usr/bin/time -f "whole process: %U s user, %S s system, %e s wall" \
    "$program" "$seconds" $variant
done
