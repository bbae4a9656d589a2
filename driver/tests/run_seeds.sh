#!/bin/sh
# Runs the randomised schedules of the device layer, of the frame layer end
# to end and of the whole driver (the adapter's stress) over many seeds
# (10,000 by default) on 2 and on 4 virtual CPUs, in chunks so that a
# failure names its seed early.
#   driver/tests/run_seeds.sh [build-dir] [count] [first-seed]
# The build directory defaults to the test build of scripts/test. A failing
# seed is replayed with QBX_EMU_SEED=N QBX_EMU_CPUS=M <binary> as printed.
set -eu
build=${1:-build/test}
count=${2:-10000}
first=${3:-1}
for name in driver_usb_schedule driver_frame_e2e driver_adapter_stress; do
  [ -x "$build/driver/$name" ] || { echo "no $build/driver/$name: build it first" >&2; exit 2; }
done
chunk=500
for cpus in 2 4; do
  for name in driver_usb_schedule driver_frame_e2e driver_adapter_stress; do
    filter='*'
    [ "$name" = driver_frame_e2e ] && filter='*Randomised*'
    seed=$first
    end=$((first + count))
    while [ "$seed" -lt "$end" ]; do
      n=$chunk
      [ $((seed + n)) -gt "$end" ] && n=$((end - seed))
      echo "$name cpus=$cpus seeds $seed..$((seed + n - 1))"
      QBX_EMU_CPUS=$cpus QBX_EMU_FIRST_SEED=$seed QBX_EMU_SEEDS=$n \
        "$build/driver/$name" --gtest_brief=1 --gtest_filter="$filter" || exit 1
      seed=$((seed + n))
    done
  done
done
echo "all $count seeds passed on 2 and 4 CPUs"
