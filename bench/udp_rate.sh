#!/usr/bin/env bash
# Highest loss-free UDP receive rate of the bare drain (the machine's receive-path limit)
# and of the collector, for NetFlow datagrams sent to 127.0.0.1: 30-record v5 (the
# default), 30-record v9 or 24-record IPFIX (--format; see bench/loadgen.cc, which also
# re-sends the v9/IPFIX template every 2 s).
#
#   bench/udp_rate.sh [--build DIR] [--senders N] [--trial-seconds S] [--format v5|v9|ipfix]
#                     [--only drain|receiver|collector] [--collector PATH]
#
# Three targets: "drain", a bare recvmmsg loop (the machine's limit); "receiver", the
# collector's receiver thread and queue with a main loop that only gives buffers back
# (the receive path less decode and accounting); "collector", the real binary.
# For each target the sending rate is doubled from --start-rate until a trial loses 0.1 %
# or more of its datagrams, then bisected between the last pass and the first failure.
# The drain is judged by datagrams sent minus datagrams it read; the collector by its own
# status counters "datagrams", "queue_drops" and "socket_drops". A loss-free trial whose
# senders could not reach the asked rate ends the search: the result is then sender-bound
# and says so.
#
# Runs as root: net.core.rmem_max is raised to 33554432 for the run (so the 32 MiB
# SO_RCVBUF is granted) and restored on exit. Every process it starts is ended by its pid.
# Total runtime is bounded by --budget seconds (default 240).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
senders=2
trial_seconds=2
only=""
start_rate=50000
max_rate=3200000
budget=240
bisect_steps=4
collector_arg=""
format=v5

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --senders) senders=$2; shift 2 ;;
    --trial-seconds) trial_seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --collector) collector_arg=$2; shift 2 ;;
    --start-rate) start_rate=$2; shift 2 ;;
    --max-rate) max_rate=$2; shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    --format) format=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--senders N] [--trial-seconds S] [--only drain|receiver|collector]" \
         "[--start-rate R] [--max-rate R] [--budget S] [--format v5|v9|ipfix] [--collector PATH]" >&2; exit 2 ;;
  esac
done
if (( senders < 1 || senders > 16 )); then echo "--senders must be 1..16" >&2; exit 2; fi
case "$format" in
  v5|v9) records=30 ;;
  ipfix) records=24 ;;
  *) echo "--format must be v5, v9 or ipfix" >&2; exit 2 ;;
esac

loadgen="$build/bench/loadgen"
drain="$build/bench/drain"
collector="${collector_arg:-$build/halvex-collector}"
for tool in "$loadgen" "$drain"; do
  [[ -x $tool ]] || { echo "missing $tool: build first (cmake --build $build)" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "jq is needed to read the status document" >&2; exit 1; }

work=$(mktemp -d)
old_rmem=$(sysctl -n net.core.rmem_max)
# Trials run in subshells, so the processes they start are noted in a file; on exit each
# one that still runs one of our programs is ended by its pid.
track() { echo "$1" >> "$work/pids"; }
cleanup() {
  local pid exe
  if [[ -f $work/pids ]]; then
    while read -r pid; do
      exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
      case "$exe" in
        "$(readlink -f "$loadgen")"|"$(readlink -f "$drain")"|"$(readlink -f "$collector")")
          kill "$pid" 2>/dev/null || true ;;
      esac
    done < "$work/pids"
  fi
  sysctl -qw net.core.rmem_max="$old_rmem" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if ! sysctl -qw net.core.rmem_max=33554432; then
  echo "warning: cannot raise net.core.rmem_max (not root?); SO_RCVBUF stays capped at $old_rmem" >&2
fi

deadline=$(( SECONDS + budget ))

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for CMD...: polls CMD every 50 ms for at most 5 s.
wait_for() {
  local i
  for (( i = 0; i < 100; i++ )); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}

# send PORT RATE: runs the senders for one trial; prints "sent achieved_rate".
send() {
  local port=$1 rate=$2 i per count gen=()
  per=$(( (rate + senders - 1) / senders ))
  count=$(( per * trial_seconds ))
  for (( i = 0; i < senders; i++ )); do
    "$loadgen" --port "$port" --source "127.0.0.$(( i + 1 ))" --engine "$i" --rate "$per" \
      --format "$format" --count "$count" --seconds $(( trial_seconds + 2 )) > "$work/send.$i" &
    gen+=($!)
    track $!
  done
  for pid in "${gen[@]}"; do wait "$pid"; done
  awk '{ for (f = 1; f <= NF; f++) { split($f, kv, "="); v[kv[1]] += kv[2] } }
       END { printf "%d %d\n", v["sent"], v["rate"] }' "$work"/send.*
  rm -f "$work"/send.*
}

# trial_drain RATE [--receiver 1]: prints "sent received achieved [queue_drops socket_drops]".
trial_drain() {
  local rate=$1 port pid sent achieved received extra=""
  shift
  port=$(free_port)
  "$drain" --port "$port" --idle-ms 400 --seconds $(( trial_seconds + 20 )) "$@" \
    > "$work/drain.out" &
  pid=$!
  track "$pid"
  wait_for grep -q '^ready' "$work/drain.out" || { echo "drain did not start" >&2; exit 1; }
  read -r sent achieved < <(send "$port" "$rate")
  wait "$pid" || true
  received=$(sed -n 's/^datagrams=\([0-9]*\).*/\1/p' "$work/drain.out")
  if [[ $# -gt 0 ]]; then
    extra=$(sed -n 's/.*socket_drops=\([0-9]*\) queue_drops=\([0-9]*\).*/\2 \1/p' "$work/drain.out")
  fi
  echo "$sent ${received:-0} $achieved $extra"
}

# trial_receiver RATE: the collector's receiver thread with an empty main loop.
trial_receiver() { trial_drain "$1" --receiver 1; }

status_total() {
  jq -r '[.counters.datagrams, .queue_drops, .socket_drops] | map(tostring) | join(" ")' \
    "$work/status.json" 2>/dev/null
}

# trial_collector RATE: prints "sent received achieved queue_drops socket_drops", or
# nothing when the collector does not start.
trial_collector() {
  local rate=$1 port pid sent achieved exporters i dg=0 qd=0 sd=0 last="" same=0
  port=$(free_port)
  exporters=""
  for (( i = 1; i <= senders; i++ )); do exporters+="${exporters:+, }\"127.0.0.$i\""; done
  rm -f "$work/status.json"
  cat > "$work/collector.json" <<EOF
{
  "listen": ["127.0.0.1:$port"],
  "exporters": [$exporters],
  "allowed_networks": ["10.0.0.0/8"],
  "threshold_pps": 1000000000,
  "sampling_multiplier": 1,
  "ingress_only_confirmed": true,
  "max_prefixes": 262144,
  "max_export_age_ms": 4000,
  "max_flow_duration_ms": 4000,
  "status_path": "$work/status.json"
}
EOF
  "$collector" -config "$work/collector.json" > "$work/collector.log" 2>&1 &
  pid=$!
  track "$pid"
  if ! wait_for test -s "$work/status.json"; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "collector did not start: $(tail -n 1 "$work/collector.log")" >&2
    return 0
  fi
  read -r sent achieved < <(send "$port" "$rate")
  # The document is rewritten every 250 ms: wait until it accounts for every datagram
  # sent, or has not moved for a second (at most 10 s).
  for (( i = 0; i < 200; i++ )); do
    read -r dg qd sd < <(status_total || echo "0 0 0")
    if (( dg + qd + sd >= sent )); then break; fi
    if [[ "$dg $qd $sd" == "$last" ]]; then
      same=$(( same + 1 ))
      (( same >= 20 )) && break
    else
      same=0
      last="$dg $qd $sd"
    fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$sent $dg $achieved $qd $sd"
}

# search KIND: prints the trials and sets `best` (datagrams/s, loss-free) and `bound`.
search() {
  local kind=$1 rate=$start_rate fail=0 lo hi step out sent received achieved extra loss
  best=0
  bound=""
  trial() {
    out=$("trial_$kind" "$1")
    [[ -n $out ]] || return 2
    read -r sent received achieved extra <<< "$out"
    loss=$(( sent > received ? sent - received : 0 ))
    printf '  %-9s asked %8d/s  sent %9d at %8d/s  received %9d  lost %7d %s\n' \
      "$kind" "$1" "$sent" "$achieved" "$received" "$loss" "${extra:+(queue_drops socket_drops: $extra)}"
    (( loss * 1000 < sent )) || return 1
    if (( achieved * 10 < $1 * 9 )); then
      # Loss-free, but only because the senders fell short: no higher rate can be shown.
      bound="sender-bound: $senders senders reached $achieved/s of $1/s asked"
      (( achieved > best )) && best=$achieved
      return 3
    fi
    return 0
  }
  while (( rate <= max_rate && SECONDS < deadline )); do
    local rc=0
    trial "$rate" || rc=$?
    if (( rc == 2 )); then return 1; fi
    if (( rc == 3 )); then return 0; fi
    if (( rc == 0 )); then best=$rate; rate=$(( rate * 2 )); else fail=$rate; break; fi
  done
  (( fail > 0 )) || return 0
  lo=$best
  hi=$fail
  for (( step = 0; step < bisect_steps && SECONDS < deadline; step++ )); do
    rate=$(( (lo + hi) / 2 ))
    local rc=0
    trial "$rate" || rc=$?
    if (( rc == 2 )); then return 1; fi
    if (( rc == 3 )); then return 0; fi
    if (( rc == 0 )); then lo=$rate; best=$rate; else hi=$rate; fi
  done
  return 0
}

report() {
  local kind=$1
  printf '%-9s loss-free rate: %d datagrams/s = %d flows/s%s\n' "$kind" "$best" \
    $(( best * records )) "${bound:+ ($bound)}"
}

echo "format: $format ($records records per data datagram)"
echo "senders: $senders processes (127.0.0.1..127.0.0.$senders), trials of ${trial_seconds}s," \
  "loss limit 0.1%, net.core.rmem_max $(sysctl -n net.core.rmem_max), $(nproc) cores"
drain_best=0
receiver_best=0
collector_best=0
if [[ -z $only || $only == drain ]]; then
  search drain
  drain_best=$best
  report drain
fi
if [[ -z $only || $only == receiver ]]; then
  search receiver
  receiver_best=$best
  report receiver
fi
if [[ -z $only || $only == collector ]]; then
  if [[ ! -x $collector ]]; then
    echo "collector: $collector not built" >&2
  elif search collector; then
    collector_best=$best
    report collector
  else
    echo "collector: not runnable here; no figure" >&2
  fi
fi
for kind in receiver collector; do
  var="${kind}_best"
  if (( drain_best > 0 && ${!var} > 0 )); then
    awk -v c="${!var}" -v d="$drain_best" -v k="$kind" \
      'BEGIN { printf "ratio %s/drain: %.2f\n", k, c / d }'
  fi
done
