#!/usr/bin/env bash
# The utility at rest: qbxdiag polling a connected qbxsim every 3 s, shown
# on a virtual X server, inside a private network namespace.
#
# Reports
#   - the time from process start to the main window (shown, then first
#     painted), and how much of it is not the 3 s discovery;
#   - qbxdiag's CPU time over QBX_BENCH_SECONDS (default 60) of idling, as a
#     share of one core;
#   - its resident memory at the end and at its peak.
# Goals: CPU under 1 % of one core (0.5 % with the line history recorded,
# the default; QBX_HISTORY_RECORD=0 turns it off), resident memory under
# 80 MB, start-up beyond the discovery under 300 ms.
#
#   bench/app_idle.sh                     uses build/release (scripts/run makes it)
#   QBX_BUILD=build-x bench/app_idle.sh   another release build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QBX_BUILD:-$root/build/release}
seconds=${QBX_BENCH_SECONDS:-60}

if [ "${1:-}" != "--inside" ]; then
  for exe in "$build/app/qbxdiag" "$build/sim/qbxsim"; do
    [ -x "$exe" ] || { echo "app_idle: $exe missing; build it first (scripts/run)" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/qbxdiag-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  printf '%s\n' '"PPPPWDChanged"=dword:00000001' >"$work/qbx-460e.reg"
  status=0
  scripts/netns-run "$0" --inside "$work" || status=$?
  exit $status
fi

work=$2
export QBX_REGISTRY_FILE=$work/qbx-460e.reg
export QBX_SETTINGS_FILE=$work/none.conf
# The line history qbxdiag records (on unless QBX_HISTORY_RECORD=0) goes to
# the bench's own folder.
export XDG_DATA_HOME=$work/data
export QBX_LOG_STARTUP=1

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/sim/qbxsim" --connect-ms 0 --usb --quiet 2>"$work/qbxsim.log" &
pids+=($!)
for _ in $(seq 50); do
  grep -q 'on UDP port' "$work/qbxsim.log" 2>/dev/null && break
  sleep 0.1
done

Xvfb -displayfd 3 -nolisten tcp -screen 0 640x360x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n1 "$work/display")

"$build/app/qbxdiag" 2>"$work/qbxdiag.log" &
diag=$!
pids+=($diag)
for _ in $(seq 100); do
  grep -q 'main window painted' "$work/qbxdiag.log" && break
  sleep 0.1
done

milestone() { sed -n "s/^qbxdiag: startup: $1 at \([0-9.]*\) ms$/\1/p" "$work/qbxdiag.log" | head -n1; }
disc_start=$(milestone 'discovery started')
disc_end=$(milestone 'discovery ended')
shown=$(milestone 'main window shown')
painted=$(milestone 'main window painted')
[ -n "$painted" ] || { echo "app_idle: the main window never appeared" >&2; cat "$work/qbxdiag.log" >&2; exit 1; }

sed -n 's/^qbxdiag: startup: /  milestone: /p' "$work/qbxdiag.log"

# Settle, then measure the idle cycle.
sleep 5
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$diag/stat"; }
t0=$(date +%s.%N)
c0=$(cpu_ticks)
sleep "$seconds"
c1=$(cpu_ticks)
t1=$(date +%s.%N)
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$diag/status")
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$diag/status")

awk -v ds="$disc_start" -v de="$disc_end" -v sh="$shown" -v pa="$painted" \
    -v c0="$c0" -v c1="$c1" -v hz="$ticks" -v t0="$t0" -v t1="$t1" \
    -v rss="$rss_kb" -v hwm="$hwm_kb" 'BEGIN {
  wall = t1 - t0
  printf "start to main window shown:   %8.1f ms\n", sh
  printf "start to main window painted: %8.1f ms\n", pa
  printf "discovery:                    %8.1f ms (from %.1f ms)\n", de - ds, ds
  printf "start-up beyond discovery:    %8.1f ms (painted minus discovery)\n", pa - (de - ds)
  printf "idle CPU over %.1f s:          %8.3f %% of one core (%d ticks)\n", wall, 100 * (c1 - c0) / hz / wall, c1 - c0
  printf "resident memory:              %8.1f MB (peak %.1f MB)\n", rss / 1024, hwm / 1024
}'
history=$work/data/velmora/qbx-history.sqlite
if [ -f "$history" ]; then
  echo "line history readings:        $(sqlite3 "$history" 'SELECT count(*) FROM reading') (online with figures: $(sqlite3 "$history" 'SELECT count(*) FROM reading WHERE down_snr_margin IS NOT NULL'))"
else
  echo "line history readings:        none (recording off)"
fi
