#!/usr/bin/env bash
# Wall time of `qbxctl status` as a whole process, start to exit, against
# qbxsim on the loopback of a private network namespace: once with --mac
# (no discovery) and once finding the modem by discovery (which must end at
# the first QBX-460E, not wait out its 3 s window). Prints the median,
# minimum and maximum of RUNS runs of each.
#
#   bench/qbxctl_process.sh [build-dir] [runs]
#
# Use a Release build without sanitizers for figures worth reporting.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
runs=${2:-31}
for program in "$build/qbxctl/qbxctl" "$build/sim/qbxsim"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: cmake --build $build --target qbxctl qbxsim" >&2
    exit 2
  fi
done

if [ "${QBX_NETNS:-}" != "1" ]; then
  exec scripts/netns-run "$0" "$build" "$runs"
fi

settings=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null; rm -rf "$settings"' EXIT
export QBX_SETTINGS_FILE="$settings/none.conf"
"$build/sim/qbxsim" --connect-ms 0 2>/dev/null &
sim=$!
# A discovery is sent once: ask until qbxsim has bound its port and answers.
for _ in $(seq 50); do
  "$build/qbxctl/qbxctl" discover --wait-ms 200 >/dev/null 2>&1 && break
done

measure() {
  local label=$1
  shift
  local times=()
  "$@" >/dev/null  # warm-up
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" '
    { t[NR] = $1 }
    END { printf "%-28s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%d runs)\n",
                 label, t[int((NR + 1) / 2)] / 1000, t[1] / 1000, t[NR] / 1000, NR }'
}

measure "status --mac" "$build/qbxctl/qbxctl" status --mac 025142460001
measure "status (discovery)" "$build/qbxctl/qbxctl" status
