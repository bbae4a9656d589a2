#!/bin/sh
# Runs the USB device's randomised schedules over many seeds (10,000 by
# default), in chunks so that a failure names its seed early.
#   driver/tests/run_seeds.sh [build-dir] [count] [first-seed]
# The build directory defaults to the test build of scripts/test. A failing
# seed is replayed with QBX_EMU_SEED=N <build-dir>/driver/driver_usb_schedule.
set -eu
build=${1:-build/test}
count=${2:-10000}
first=${3:-1}
test_binary="$build/driver/driver_usb_schedule"
[ -x "$test_binary" ] || { echo "no $test_binary: build the target driver_usb_schedule first" >&2; exit 2; }
chunk=500
seed=$first
end=$((first + count))
while [ "$seed" -lt "$end" ]; do
  n=$chunk
  [ $((seed + n)) -gt "$end" ] && n=$((end - seed))
  echo "seeds $seed..$((seed + n - 1))"
  QBX_EMU_FIRST_SEED=$seed QBX_EMU_SEEDS=$n "$test_binary" --gtest_brief=1 || exit 1
  seed=$((seed + n))
done
echo "all $count seeds passed"
