#!/usr/bin/env bash
# ubethd in real time: frames per second each way through the bare relay and
# through the driver on 1 and 2 virtual CPUs (1514-byte frames, a window of
# 32 in flight, the far side ubethd_frame_rate), the CPU ubethd spends per
# frame, the one-way latency of a 98-byte frame sent only when the last one
# arrived (a ping's size) and the CPU of an idle ubethd (link up, no
# traffic) over 10 s.
# Runs itself inside a private network namespace; the TAPs live only there.
#
#   bench/ubethd_rate.sh build/bench [FRAMES]
# UBETHD=path measures another ubethd binary with the same far side.
set -euo pipefail

if [ "${QBX_NETNS:-}" != "1" ]; then
  exec "$(dirname "$0")/../scripts/netns-run" "$0" "$@"
fi
build=${1:?usage: bench/ubethd_rate.sh BUILD_DIR [FRAMES]}
frames=${2:-20000}
ubethd=${UBETHD:-$build/driver/ubethd/ubethd}
peer=$build/bench/ubethd_frame_rate
idle_s=10

pid=
stop() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || echo "ubethd exited with $?" >&2
    pid=
  fi
}
trap stop EXIT

start() {  # args: ubethd options
  "$ubethd" --pc-tap ubb-pc --modem-tap ubb-modem "$@" 2>/tmp/ubethd-bench.$$ &
  pid=$!
  for _ in $(seq 100); do ip link show ubb-modem >/dev/null 2>&1 && break; sleep 0.05; done
  for dev in ubb-pc ubb-modem; do
    echo 1 >/proc/sys/net/ipv6/conf/$dev/disable_ipv6
    ip link set $dev up
  done
  for _ in $(seq 100); do
    ip -o link show ubb-pc | grep -q LOWER_UP && break
    sleep 0.05
  done
  sleep 0.3
}

mac() { ip -o link show ubb-pc | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p' | tr -d :; }

declare -A rate cpu latency
measure() {  # name, ubethd options...
  local name=$1
  shift
  start "$@"
  local out
  out=$("$peer" ubb-pc ubb-modem "$(mac)" "$pid" "$frames" 1514)
  echo "$name: $out" | sed 's/^/# /' >&2
  while read -r way rest; do
    rate[$name.$way]=$(sed -n 's/.* frames_per_s=\([0-9.]*\).*/\1/p' <<<"$rest")
    cpu[$name.$way]=$(sed -n 's/.*cpu_us_per_frame=\([0-9.]*\).*/\1/p' <<<"$rest")
  done <<<"$out"
  out=$("$peer" ubb-pc ubb-modem "$(mac)" "$pid" 2000 98 1)
  echo "$name, one at a time: $out" | sed 's/^/# /' >&2
  while read -r way rest; do
    latency[$name.$way]=$(sed -n 's/.* us_per_frame=\([0-9.]*\).*/\1/p' <<<"$rest")
  done <<<"$out"
  stop
}

measure relay --relay
measure cpus1 --cpus 1
measure cpus2 --cpus 2

report() {  # measure figure reference goal-ratio
  local ratio met
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  met=$(awk -v r="$ratio" -v g="$4" 'BEGIN { print (r >= g ? "yes" : "no") }')
  printf 'REPORT\t%s\t%s\t%s\t%s\t>= %s\t%s\n' "$1" "$2" "$3" "$ratio" "$4" "$met"
}
for way in pc_to_modem modem_to_pc; do
  for cpus in cpus1 cpus2; do
    report "ubethd $way frames/s, $cpus, vs relay (1514 B)" "${rate[$cpus.$way]}" \
      "${rate[relay.$way]}" 0.5
    printf 'REPORT\t%s\t%s\t%s\t-\t-\t-\n' "ubethd $way CPU us/frame, $cpus (relay: reference)" \
      "${cpu[$cpus.$way]}" "${cpu[relay.$way]}"
    # A ping crosses both ways: half of its 200 us budget each way.
    added=$(awk -v a="${latency[$cpus.$way]}" -v b="${latency[relay.$way]}" \
      'BEGIN { printf "%.1f", a - b }')
    met=$(awk -v x="$added" 'BEGIN { print (x < 100 ? "yes" : "no") }')
    printf 'REPORT\t%s\t%s\t%s\t-\t< 100\t%s\n' \
      "ubethd $way one-way us added to the relay's (98 B, one at a time), $cpus" "$added" \
      "${latency[relay.$way]}" "$met"
  done
done

for cpus in 1 2; do
  start --cpus "$cpus"
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  sleep "$idle_s"
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  stop
  percent=$(awk -v a="$before" -v b="$after" -v t="$(getconf CLK_TCK)" -v s="$idle_s" \
    'BEGIN { printf "%.2f", (b - a) / t / s * 100 }')
  met=$(awk -v p="$percent" 'BEGIN { print (p < 1 ? "yes" : "no") }')
  printf 'REPORT\t%s\t%s\t%s\t%s\t%s\t%s\n' "ubethd idle CPU %, link up, $cpus CPU(s), ${idle_s} s" \
    "$percent" "-" "-" "< 1" "$met"
done
