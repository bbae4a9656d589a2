#!/usr/bin/env bash
# The whole system's figures (scripts/lab, Release): throughput pc -> isp and
# back and the ping round trip through the driver against the bare TAP-to-TAP
# relay (ubethd --relay) measured in the same run, the shaped rates against
# the line's, ubethd's idle CPU; each on 1 and 2 virtual CPUs.
#
#   bench/lab_bench.sh [BUILD]     BUILD default build/release (with ubethd, qbxsim, qbxctl)
#
#   QBX_LAB_BENCH_SECONDS   length of each iperf3 run (default 5)
#   QBX_LAB_BENCH_CPUS      the CPU counts to measure (default "1 2")
#
# Prints one line per figure for bench/report:
#   REPORT<TAB>measure<TAB>figure<TAB>reference<TAB>ratio<TAB>goal<TAB>met
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${QBX_LAB_BENCH_SECONDS:-5}

# ----------------------------------------------------------------------------
# Inside a lab session (namespace pc): "name value" lines into $out.

counter_bytes() {  # NETNS DEVICE rx|tx
  ip netns exec "$1" cat "/sys/class/net/$2/statistics/$3_bytes"
}
process_cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
iperf_bps() {  # [iperf3 client options]: received bits per second
  ip netns exec isp iperf3 -s -1 >/dev/null 2>&1 &
  local server=$!
  ip netns exec isp lab-tool listening 5201 >/dev/null
  iperf3 -c 198.18.0.1 -t "$seconds" -J "$@" |
    python3 -c 'import json, sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
  wait $server 2>/dev/null
}
ping_median_us() {
  ping -n -c 300 -i 0.01 -s 56 192.168.1.1 |
    sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%d\n", v[int((NR + 1) / 2)] * 1000 }'
}

measure() {
  local mode=$1 out=$2
  local hz
  hz=$(getconf CLK_TCK)
  if [ "$mode" = shaped ]; then
    # What the shaper lets through, counted where it arrives: ubeth0 in pc
    # for the downstream, isp0 for the upstream.
    local down_bps up_bps before after
    down_bps=$(sed -n 's/.* down_bps=\([0-9]*\) .*/\1/p' "$QBX_LAB_LINE_FILE")
    up_bps=$(sed -n 's/.* up_bps=\([0-9]*\) .*/\1/p' "$QBX_LAB_LINE_FILE")
    echo "line_down_bps $down_bps" >>"$out"
    echo "line_up_bps $up_bps" >>"$out"
    # The first second fills the queue and the window; count the rest.
    ip netns exec isp iperf3 -s -1 >/dev/null 2>&1 &
    ip netns exec isp lab-tool listening 5201 >/dev/null
    iperf3 -c 198.18.0.1 -t $((seconds + 2)) -R >/dev/null &
    local client=$!
    sleep 1
    before=$(cat /sys/class/net/ubeth0/statistics/rx_bytes)
    sleep "$seconds"
    after=$(cat /sys/class/net/ubeth0/statistics/rx_bytes)
    echo "shaped_down_bps $(((after - before) * 8 / seconds))" >>"$out"
    wait $client
    sleep 0.5
    ip netns exec isp iperf3 -s -1 >/dev/null 2>&1 &
    ip netns exec isp lab-tool listening 5201 >/dev/null
    iperf3 -c 198.18.0.1 -t $((seconds + 2)) >/dev/null &
    client=$!
    sleep 1
    before=$(counter_bytes isp isp0 rx)
    sleep "$seconds"
    after=$(counter_bytes isp isp0 rx)
    echo "shaped_up_bps $(((after - before) * 8 / seconds))" >>"$out"
    wait $client
    return
  fi

  local cpu0 frames0 cpu1 frames1
  cpu0=$(process_cpu_ticks "$QBX_LAB_UBETHD_PID")
  frames0=$(($(cat /sys/class/net/ubeth0/statistics/rx_packets) + $(cat /sys/class/net/ubeth0/statistics/tx_packets)))
  echo "up_bps $(iperf_bps)" >>"$out"
  sleep 0.5
  echo "down_bps $(iperf_bps -R)" >>"$out"
  cpu1=$(process_cpu_ticks "$QBX_LAB_UBETHD_PID")
  frames1=$(($(cat /sys/class/net/ubeth0/statistics/rx_packets) + $(cat /sys/class/net/ubeth0/statistics/tx_packets)))
  echo "cpu_ns_per_frame $(((cpu1 - cpu0) * 1000000000 / hz / (frames1 - frames0 + 1)))" >>"$out"
  echo "ping_median_us $(ping_median_us)" >>"$out"
  if [ "$mode" = driver ]; then
    sleep 2
    cpu0=$(process_cpu_ticks "$QBX_LAB_UBETHD_PID")
    sleep 10
    cpu1=$(process_cpu_ticks "$QBX_LAB_UBETHD_PID")
    # Percent of one core, in hundredths.
    echo "idle_cpu_centipercent $(((cpu1 - cpu0) * 10000 / hz / 10))" >>"$out"
  fi
}

if [ "${1:-}" = "--measure" ]; then
  measure "$2" "$3"
  exit
fi

# ----------------------------------------------------------------------------
# Outside: one lab session per configuration, then the figures.

build=${1:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
export QBX_LAB_BUILD=$build QBX_LAB_NO_BUILD=1
work=$(mktemp -d /tmp/qbx-lab-bench.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

session() {  # NAME MODE [env...]: one lab session measuring MODE
  local name=$1 mode=$2
  shift 2
  : >"$work/$name"
  if ! env "$@" scripts/lab "$0" --measure "$mode" "$work/$name" 2>"$work/$name.log"; then
    echo "lab_bench: session $name failed:" >&2
    tail -n 5 "$work/$name.log" >&2
    return 1
  fi
}
figure() { sed -n "s/^$2 //p" "$work/$1" 2>/dev/null; }
report() {  # MEASURE FIGURE REFERENCE RATIO GOAL MET
  printf 'REPORT\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
mbit() { awk -v a="$1" 'BEGIN { printf "%.2f Mbit/s", a / 1e6 }'; }
at_least() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "-" && r >= g) ? "yes" : "no" }'; }

for cpus in ${QBX_LAB_BENCH_CPUS:-1 2}; do
  session "relay$cpus" relay QBX_LAB_RELAY=1 QBX_LAB_SHAPING=0 QBX_LAB_CPUS="$cpus" || continue
  if ! session "driver$cpus" driver QBX_LAB_SHAPING=0 QBX_LAB_PACE_BUS=0 QBX_LAB_CPUS="$cpus"; then
    echo "lab_bench: no driver figures on $cpus CPU(s)" >&2
    continue
  fi
  for way in up down; do
    d=$(figure "driver$cpus" ${way}_bps)
    r=$(figure "relay$cpus" ${way}_bps)
    x=$(ratio "$d" "$r")
    report "lab throughput $way ($cpus CPU), shaping and bus pacing off" "$(mbit "$d")" \
      "relay $(mbit "$r")" "$x" ">= 0.5" "$(at_least "$x" 0.5)"
  done
  report "lab CPU per frame through the driver ($cpus CPU)" \
    "$(figure "driver$cpus" cpu_ns_per_frame) ns" "relay $(figure "relay$cpus" cpu_ns_per_frame) ns" \
    "$(ratio "$(figure "driver$cpus" cpu_ns_per_frame)" "$(figure "relay$cpus" cpu_ns_per_frame)")" "-" "-"
  dp=$(figure "driver$cpus" ping_median_us)
  rp=$(figure "relay$cpus" ping_median_us)
  added=$((dp - rp))
  report "lab ping RTT added by the driver, median 56 B ($cpus CPU)" "$added us" \
    "relay $rp us, driver $dp us" "$(ratio "$dp" "$rp")" "< 200 us" \
    "$([ "$added" -lt 200 ] && echo yes || echo no)"
  idle=$(figure "driver$cpus" idle_cpu_centipercent)
  report "lab ubethd idle CPU, link up ($cpus CPU)" "$(awk -v c="$idle" 'BEGIN { printf "%.2f %%", c / 100 }')" \
    "one core" "$(awk -v c="$idle" 'BEGIN { printf "%.4f", c / 10000 }')" "< 1 %" \
    "$([ "$idle" -lt 100 ] && echo yes || echo no)"

  if session "shaped$cpus" shaped QBX_LAB_SHAPING=1 QBX_LAB_CPUS="$cpus"; then
    for way in down up; do
      s=$(figure "shaped$cpus" shaped_${way}_bps)
      l=$(figure "shaped$cpus" line_${way}_bps)
      x=$(ratio "$s" "$l")
      report "lab shaped throughput $way ($cpus CPU), frames on the wire" "$(mbit "$s")" \
        "line $(mbit "$l")" "$x" ">= 0.95" "$(at_least "$x" 0.95)"
    done
  fi
done
