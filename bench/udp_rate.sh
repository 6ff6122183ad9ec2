#!/usr/bin/env bash
# Highest loss-free UDP receive rate of the bare drain (the machine's receive-path limit)
# and of the collector, for NetFlow datagrams sent to 127.0.0.1: 30-record v5 (the
# default), 30-record v9, 24-record IPFIX, or sFlow v5 datagrams of 8 flow samples, each
# sender its own agent (--format; see bench/loadgen.cc, which also re-sends the v9/IPFIX
# template every 2 s).
#
#   bench/udp_rate.sh [--build DIR] [--senders N] [--trial-seconds S] [--format v5|v9|ipfix|sflow]
#                     [--only drain|receiver|collector] [--collector PATH]
#                     [--one-sender] [--prefixes 1000|65536] [--accounting simplest|heaviest]
#                     [--steps N] [--cpu] [--chrt PRIO]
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
# --one-sender: one sending process (127.0.0.1) for every target, so the drain and the
# collector are judged against the same single sender (--senders 1, said once).
# --prefixes N: the senders draw destinations at random over N /24s instead of the fixed
# 1,000. Above 1,000 every collector trial first sends 10,000/s for 4 s from the same
# sender, so that every /24 is tracked before the measured load starts; the loss is judged
# over both phases against the datagrams of the measured one.
# --accounting heaviest: the collector evaluates total bit rate, bit rate on the six
# IP-protocol categories, packet rate on syn/ack/synack/rst and one exclusive /24, instead
# of the total packet rate alone (thresholds far above the load: no alert fires).
# --steps N: instead of a search, N trials of each load step (fresh collector each): a cold
# start at --step-rate (default 200,000/s) for 10 s, and 3 s at 10,000/s then 10 s at
# --step-rate. Prints each trial's counters; the target is no loss at all.
# --cpu: instead of a search, fixed loads of 10,000/s and 100,000/s for --cpu-seconds
# (default 5) against the drain and the collector, reporting the CPU time of the whole
# process (every thread: utime + stime of /proc/PID/stat) per datagram and per flow.
#
# --chrt PRIO: runs the senders, the drain and the collector under SCHED_FIFO at PRIO
# (chrt -f), so that other work on a shared machine cannot take the CPUs from them: the
# figures are then the programs' own, not the machine's load. Every run is bounded, and
# the kernel keeps 5 % of each second for other tasks (kernel.sched_rt_runtime_us).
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
prefixes=1000
accounting=simplest
steps=0
step_rate=200000
cpu=0
cpu_seconds=5
rt=()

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
    --one-sender) senders=1; shift ;;
    --prefixes) prefixes=$2; shift 2 ;;
    --accounting) accounting=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --step-rate) step_rate=$2; shift 2 ;;
    --cpu) cpu=1; shift ;;
    --cpu-seconds) cpu_seconds=$2; shift 2 ;;
    --chrt) rt=(chrt -f "$2"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--senders N] [--trial-seconds S] [--only drain|receiver|collector]" \
         "[--start-rate R] [--max-rate R] [--budget S] [--format v5|v9|ipfix|sflow] [--collector PATH] [--one-sender]" \
         "[--prefixes 1000|65536] [--accounting simplest|heaviest] [--steps N [--step-rate R]]" \
         "[--cpu [--cpu-seconds S]] [--chrt PRIO]" >&2; exit 2 ;;
  esac
done
if (( prefixes < 1 || prefixes > 65536 )); then echo "--prefixes must be 1..65536" >&2; exit 2; fi
case "$accounting" in simplest|heaviest) ;; *) echo "--accounting simplest|heaviest" >&2; exit 2 ;; esac
if (( steps < 0 || steps > 20 )); then echo "--steps must be 0..20" >&2; exit 2; fi
if (( cpu_seconds < 1 || cpu_seconds > 60 )); then echo "--cpu-seconds must be 1..60" >&2; exit 2; fi
if (( senders < 1 || senders > 16 )); then echo "--senders must be 1..16" >&2; exit 2; fi
case "$format" in
  v5|v9) records=30 ;;
  ipfix) records=24 ;;
  sflow) records=8 ;;
  *) echo "--format must be v5, v9, ipfix or sflow" >&2; exit 2 ;;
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

# send PORT RATE [LOADGEN ARGS...]: runs the senders for one trial; prints "sent
# achieved_rate warm_sent" (warm_sent: datagrams of a --warm-rate phase before the trial).
send() {
  local port=$1 rate=$2 i per count gen=() extra=()
  shift 2
  extra=("$@")
  (( prefixes == 1000 )) || extra+=(--prefixes "$prefixes")
  [[ $format == v5 ]] || extra+=(--format "$format")
  per=$(( (rate + senders - 1) / senders ))
  count=$(( per * trial_seconds ))
  for (( i = 0; i < senders; i++ )); do
    "${rt[@]}" "$loadgen" --port "$port" --source "127.0.0.$(( i + 1 ))" --engine "$i" --rate "$per" \
      --count "$count" --seconds $(( trial_seconds + 2 )) "${extra[@]}" > "$work/send.$i" &
    gen+=($!)
    track $!
  done
  for pid in "${gen[@]}"; do wait "$pid"; done
  awk '{ for (f = 1; f <= NF; f++) { split($f, kv, "="); v[kv[1]] += kv[2] } }
       END { printf "%d %d %d\n", v["sent"], v["rate"], v["warm_sent"] }' "$work"/send.*
  rm -f "$work"/send.*
}

# trial_drain RATE [--receiver 1]: prints "sent received achieved [queue_drops socket_drops]".
trial_drain() {
  local rate=$1 port pid sent achieved received extra=""
  shift
  port=$(free_port)
  "${rt[@]}" "$drain" --port "$port" --idle-ms 400 --seconds $(( trial_seconds + 20 )) "$@" \
    > "$work/drain.out" &
  pid=$!
  track "$pid"
  wait_for grep -qs '^ready' "$work/drain.out" || { echo "drain did not start" >&2; exit 1; }
  read -r sent achieved _ < <(send "$port" "$rate")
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

# collector_config PORT: the collector's configuration for one trial, on standard output.
collector_config() {
  local port=$1 exporters="" i thresholds
  for (( i = 1; i <= senders; i++ )); do exporters+="${exporters:+, }\"127.0.0.$i\""; done
  if [[ $accounting == heaviest ]]; then
    # Every evaluation a /24 can carry, thresholds far above the load: no alert fires.
    thresholds='"threshold_bps": 1e15,
  "protocol_thresholds_bps": {"udp": 1e15, "tcp": 1e15, "icmp": 1e15, "gre": 1e15, "ipip": 1e15, "other": 1e15},
  "protocol_thresholds_pps": {"syn": 1e12, "ack": 1e12, "synack": 1e12, "rst": 1e12},
  "tcp_flags_semantics": "flow_union_lower_bound",
  "prefix_thresholds_bps": {"10.0.0.0/24": 1e15},'
  else
    thresholds='"threshold_pps": 1000000000,'
  fi
  cat <<EOF
{
  "listen": ["127.0.0.1:$port"],
  "exporters": [$exporters],
  "allowed_networks": ["10.0.0.0/8"],
  $thresholds
  "sampling_multiplier": 1,
  "ingress_only_confirmed": true,
  "max_prefixes": 262144,
  "max_export_age_ms": 4000,
  "max_flow_duration_ms": 4000,
  "status_path": "$work/status.json"
}
EOF
}

# start_collector: starts a fresh collector on a free port and waits for its first status
# document; sets `cpid` and `cport`. Returns 1 (after saying why) when it does not start.
start_collector() {
  cport=$(free_port)
  rm -f "$work/status.json"
  collector_config "$cport" > "$work/collector.json"
  "${rt[@]}" "$collector" -config "$work/collector.json" > "$work/collector.log" 2>&1 &
  cpid=$!
  track "$cpid"
  if ! wait_for test -s "$work/status.json"; then
    kill "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
    echo "collector did not start: $(tail -n 1 "$work/collector.log")" >&2
    return 1
  fi
}

# settle TOTAL: waits until the status document accounts for TOTAL datagrams, or has not
# moved for a second (at most 10 s); sets dg, qd and sd from its counters.
settle() {
  local total=$1 i last="" same=0
  dg=0 qd=0 sd=0
  # The document is rewritten every 250 ms.
  for (( i = 0; i < 200; i++ )); do
    read -r dg qd sd < <(status_total || echo "0 0 0")
    if (( dg + qd + sd >= total )); then break; fi
    if [[ "$dg $qd $sd" == "$last" ]]; then
      same=$(( same + 1 ))
      (( same >= 20 )) && break
    else
      same=0
      last="$dg $qd $sd"
    fi
    sleep 0.05
  done
}

# The warm-up each collector trial starts with (loadgen options). With more than 1,000
# destination /24s, 4 s at 10,000/s make every /24 tracked before the measured load.
warm_args=()
(( prefixes <= 1000 )) || warm_args=(--warm-rate 10000 --warm-seconds 4)

# trial_collector RATE: prints "sent received achieved queue_drops socket_drops", or
# nothing when the collector does not start. `received` counts only what is left after
# the warm-up's datagrams, so a loss in either phase is a loss.
trial_collector() {
  local rate=$1 sent achieved warm
  start_collector || return 0
  read -r sent achieved warm < <(send "$cport" "$rate" "${warm_args[@]}")
  settle $(( sent + warm ))
  kill "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  local received=$(( dg > warm ? dg - warm : 0 ))
  echo "$sent $received $achieved $qd $sd"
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

# cpu_ticks PID: the process's CPU time so far (every thread, user + system), in clock ticks.
cpu_ticks() {
  # Fields after the command name (which may hold spaces): utime and stime are the 12th
  # and 13th.
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# cpu_run KIND RATE: one fixed-load run against a fresh drain or collector; prints
# "received cpu_seconds".
cpu_run() {
  local kind=$1 rate=$2 port pid before after sent achieved warm received
  if [[ $kind == drain ]]; then
    port=$(free_port)
    "${rt[@]}" "$drain" --port "$port" --idle-ms 1500 --seconds $(( trial_seconds + 20 )) > "$work/drain.out" &
    pid=$!
    track "$pid"
    wait_for grep -qs '^ready' "$work/drain.out" || { echo "drain did not start" >&2; exit 1; }
    before=$(cpu_ticks "$pid")
    read -r sent achieved warm < <(send "$port" "$rate")
    sleep 0.5  # the drain keeps no backlog worth speaking of; it ends 1.5 s after the last
    after=$(cpu_ticks "$pid")
    wait "$pid" || true
    received=$(sed -n 's/^datagrams=\([0-9]*\).*/\1/p' "$work/drain.out")
  else
    start_collector || return 1
    before=$(cpu_ticks "$cpid")
    read -r sent achieved warm < <(send "$cport" "$rate")
    settle $(( sent + warm ))
    after=$(cpu_ticks "$cpid")
    kill "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
    received=$dg
  fi
  awk -v r="${received:-0}" -v t=$(( after - before )) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%d %.3f\n", r, t / hz }'
}

# cpu_mode: CPU per datagram and per flow at 10,000/s and 100,000/s, drain beside collector.
cpu_mode() {
  local rate kind received secs
  trial_seconds=$cpu_seconds
  for rate in 10000 100000; do
    for kind in drain collector; do
      [[ $kind == collector && ! -x $collector ]] && continue
      read -r received secs < <(cpu_run "$kind" "$rate") || continue
      awk -v k="$kind" -v rate="$rate" -v r="$received" -v s="$secs" -v per="$records" 'BEGIN {
        printf "  %-9s at %6d/s: %9d datagrams, CPU %.2f s: %.2f us per datagram, %.3f us per flow\n",
          k, rate, r, s, (r > 0 ? s * 1e6 / r : 0), (r > 0 ? s * 1e6 / r / per : 0) }'
    done
  done
}

# step_mode: the load steps, each on a fresh collector for 10 s at the step rate: over
# 1,000 /24s a cold start and a step up from 10,000/s after 3 s; over more, the step up
# after the 4 s warm-up that makes every /24 tracked.
step_mode() {
  local n out sent received achieved qd sd warm_seconds=3 what
  trial_seconds=10
  (( prefixes <= 1000 )) || warm_seconds=4
  for (( n = 1; n <= steps; n++ )); do
    for what in cold step; do
      if [[ $what == cold ]]; then
        (( prefixes <= 1000 )) || continue
        warm_args=()
      else
        warm_args=(--warm-rate 10000 --warm-seconds "$warm_seconds")
      fi
      out=$(trial_collector "$step_rate")
      [[ -n $out ]] || return 1
      read -r sent received achieved qd sd <<< "$out"
      printf '  %-4s to %7d/s for 10 s: sent %8d at %7d/s  received %8d  lost %6d  (queue_drops %6d  socket_drops %6d)\n' \
        "$what" "$step_rate" "$sent" "$achieved" "$received" $(( sent > received ? sent - received : 0 )) "$qd" "$sd"
    done
  done
}

report() {
  local kind=$1
  printf '%-9s loss-free rate: %d datagrams/s = %d flows/s%s\n' "$kind" "$best" \
    $(( best * records )) "${bound:+ ($bound)}"
}

echo "format: $format ($records records per data datagram)"
echo "senders: $senders processes (127.0.0.1..127.0.0.$senders), trials of ${trial_seconds}s," \
  "loss limit 0.1%, net.core.rmem_max $(sysctl -n net.core.rmem_max), $(nproc) cores," \
  "$prefixes destination /24s, $accounting accounting," \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)${rt[*]:+, under ${rt[*]}}"
if (( steps > 0 )); then
  step_mode
  exit 0
fi
if (( cpu )); then
  cpu_mode
  exit 0
fi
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
