#!/usr/bin/env bash
# The line history's figures on a Release build, as REPORT lines for
# bench/report:
#   - `qbxctl history --format csv` of 7 days of 3-second readings (201,600);
#   - `qbxctl history plot` (qbxctl-plot) of 30 days of them (864,000);
#   - the file's growth per day at qbxdiag's pace, a reading a minute;
#   - the longest a recorder waits for the lock while `history prune`
#     removes 30 days in small transactions.
# The readings come from bench/history_data.sh (a retrain and an offline
# hour every day). Nothing here sends MVCP.
#
#   bench/history_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
qbxctl=$build/qbxctl/qbxctl
for program in "$qbxctl" "$build/qbxctl/qbxctl-plot"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: cmake --build $build --target qbxctl qbxctl-plot" >&2
    exit 2
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QBX_SETTINGS_FILE="$work/none.conf" QT_QPA_PLATFORM=offscreen

# Best of three runs of a command: "wall cpu" in seconds (cpu: user + system).
# On a shared machine the CPU time says what the program costs; the wall
# time is the goal's measure on an idle one.
best_of_3() {
  local best_wall="" best_cpu=""
  for _ in 1 2 3; do
    local times
    /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" >/dev/null 2>&1
    times=$(tail -n1 "$work/time")
    best_wall=$(echo "$times ${best_wall:-1e9}" | awk '{print ($1 < $4 ? $1 : $4)}')
    best_cpu=$(echo "$times ${best_cpu:-1e9}" | awk '{c = $2 + $3; print (c < $4 ? c : $4)}')
  done
  echo "$best_wall $best_cpu"
}
report() {  # measure figure reference ratio goal met
  printf 'REPORT\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"
}

bench/history_data.sh "$qbxctl" "$work/week.sqlite" 7 3
load=$(cut -d' ' -f1 /proc/loadavg)
read -r csv csv_cpu < <(best_of_3 "$qbxctl" history --db "$work/week.sqlite" --format csv)
report "qbxctl history --format csv, 7 days of 3 s readings (201,600); wall (CPU), load $load" \
  "$csv s ($csv_cpu s CPU)" "" "" "< 1 s" "$(awk -v t="$csv" 'BEGIN { print (t != "" && t < 1 ? "yes" : "no") }')"

bench/history_data.sh "$qbxctl" "$work/month.sqlite" 30 3
read -r plot plot_cpu < <(best_of_3 "$qbxctl" history plot --db "$work/month.sqlite" \
  --out "$work/month.png")
report "qbxctl history plot, 30 days of 3 s readings (864,000); wall (CPU), load $load" \
  "$plot s ($plot_cpu s CPU)" "" "" "< 2 s" "$(awk -v t="$plot" 'BEGIN { print (t != "" && t < 2 ? "yes" : "no") }')"

bench/history_data.sh "$qbxctl" "$work/minute.sqlite" 30 60
bytes=$(stat -c %s "$work/minute.sqlite")
mb_per_day=$(awk -v b="$bytes" 'BEGIN { printf "%.3f", b / 30 / 1e6 }')
report "history growth per day at a reading a minute (30 days)" "$mb_per_day MB" "" "" "< 1 MB" \
  "$(awk -v m="$mb_per_day" 'BEGIN { print (m < 1 ? "yes" : "no") }')"

# A recorder's longest wait for the write lock while prune runs: sqlite3
# writes one row at a time with a busy timeout, timing each.
"$qbxctl" history prune --older-than 1d --db "$work/month.sqlite" --quiet &
prune=$!
longest=$(python3 - "$work/month.sqlite" "$prune" <<'PY'
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
longest = 0.0
while True:
    start = time.monotonic()
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO reading (time_ms, online) VALUES (0, 0)")
    db.execute("ROLLBACK")
    longest = max(longest, time.monotonic() - start)
    try:
        os.kill(int(sys.argv[2]), 0)
    except OSError:
        break
    time.sleep(0.003)
print(f"{longest * 1000:.1f}")
PY
)
wait "$prune"
report "a recorder's longest wait while history prune removes 29 of 30 days" "$longest ms" "" "" \
  "< 100 ms" "$(awk -v t="$longest" 'BEGIN { print (t < 100 ? "yes" : "no") }')"
