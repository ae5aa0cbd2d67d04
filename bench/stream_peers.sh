#!/bin/bash
# stream_peers.sh [BUILD_DIR]: a stream session's two ends, each in its own
# process on 127.0.0.1 (bench/tools/stream_end), against peer programs in
# the same run, and prints Markdown tables. Not run by CI.
#
# idle: a connected session with nothing to send, against a connected
#   srt-live-transmit pair (listener and caller, the caller's UDP input
#   never fed): CPU per second and wake-ups (context switches of all
#   threads) per second of each process over DURATION seconds, 1 s after
#   both ends are connected.
# bulk: channel 2 from viewer to host under a file-rate limit of RATE_MBIT
#   (stream_end bulk: measured once the rate has reached 90 % of the limit),
#   against iperf3 -u -l 1200 -b RATE_MBIT and a bare loop that seals each
#   1200-byte datagram with AES-256-GCM and moves them with sendmmsg and
#   recvmmsg (bench/tools/bare_mmsg_end) at the same rate: CPU and wake-ups
#   per MiB of payload delivered, sender against sender and receiver against
#   receiver, over DURATION seconds' worth at the rate.
#
# Each case runs RUNS times (default 5, at least 5), the cases of a mode
# taking turns at going first; the tables give medians. One end per core:
# the receiving (host, listener, server) end on the first core of CORES, the
# other on the second (default "6 7"). A peer whose program is missing is
# skipped with a message. Our ends report their own figures; the peers' are
# read by this script from /proc/<pid>/task/*/schedstat (CPU time) and
# /proc/<pid>/task/*/status (context switches) over the same length of
# window. MODES (default "idle bulk") picks the parts.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${RUNS:-5}
duration=${DURATION:-10}
rate=${RATE_MBIT:-200}
read -r core_a core_b <<<"${CORES:-6 7}"
modes=${MODES:-idle bulk}
settle=1
stream_end=$build/bench/stream_end
bare_end=$build/bench/bare_mmsg_end

[ "$runs" -ge 5 ] || { echo "stream_peers: RUNS must be at least 5" >&2; exit 1; }
for tool in "$stream_end" "$bare_end"; do
  [ -x "$tool" ] || { echo "stream_peers: build $tool first" >&2; exit 1; }
done
command -v taskset >/dev/null 2>&1 || { echo "stream_peers: taskset is missing" >&2; exit 1; }
have_srt=1 have_iperf=1
command -v srt-live-transmit >/dev/null 2>&1 || {
  have_srt=0; echo "stream_peers: srt-live-transmit is missing (Debian srt-tools): idle peer skipped" >&2; }
command -v iperf3 >/dev/null 2>&1 && command -v jq >/dev/null 2>&1 || {
  have_iperf=0; echo "stream_peers: iperf3 or jq is missing: bulk peer skipped" >&2; }

work=$(mktemp -d /tmp/stream_peers.XXXXXX)
data=$work/data
: >"$data"
# Only this shell's own children still running.
cleanup() {
  local pid
  for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }

# A port nothing listens on now, for UDP and TCP alike (iperf3 takes both).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    ss -Hltun "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return; }
  done
}

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_line() {
  local deadline=$(($(date +%s) + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Waits up to $2 seconds for a TCP socket listening on port $1.
wait_listening() {
  local deadline=$(($(date +%s) + $2))
  until ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# "cpu_ns switches" of every live thread of process $1.
sample() {
  awk 'FILENAME ~ /schedstat$/ { cpu += $1; next }
       /^(non)?voluntary_ctxt_switches:/ { sw += $2 }
       END { printf "%d %d\n", cpu, sw }' /proc/"$1"/task/*/schedstat /proc/"$1"/task/*/status 2>/dev/null
}

# Stops the processes given (ours on SIGTERM) and reaps them.
stop() {
  local pid i
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "$@"; do
    for i in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

# The value of key $2 in the result line of file $1.
field() { sed -n "s/^result .* $2=\([^ ]*\).*/\1/p" "$1"; }

# Starts a pair of our own processes: receiving end ($1: command line) on
# core_a, printing its port, then the other end ($2, given --port) on
# core_b; waits for both result lines. Sets rx and tx to their output files.
run_pair() {
  local out=$work/$3
  rx=$out.rx tx=$out.tx
  taskset -c "$core_a" $1 >"$rx" 2>"$rx.err" &
  local rpid=$!
  if ! wait_line "$rx" '^port ' 10; then
    echo "stream_peers: $1 did not start: $(cat "$rx.err")" >&2; stop "$rpid"; return 1
  fi
  local port
  port=$(awk '/^port /{ print $2; exit }' "$rx")
  taskset -c "$core_b" $2 --port "$port" >"$tx" 2>"$tx.err" &
  local tpid=$!
  local limit=$((60 + 4 * duration))
  if ! wait_line "$rx" '^result ' "$limit" || ! wait_line "$tx" '^result ' "$limit"; then
    echo "stream_peers: $3 failed: $(cat "$rx.err" "$tx.err")" >&2; stop "$rpid" "$tpid"; return 1
  fi
  stop "$rpid" "$tpid"
}

idle_ours() {
  run_pair "$stream_end host idle --seconds $duration" \
           "$stream_end viewer idle --seconds $duration" "idle-ours-$1" || return
  echo "idle $1 session host $(field "$rx" cpu_ms_per_s) $(field "$rx" wakeups_per_s)" >>"$data"
  echo "idle $1 session viewer $(field "$tx" cpu_ms_per_s) $(field "$tx" wakeups_per_s)" >>"$data"
}

idle_srt() {
  [ "$have_srt" = 1 ] || return
  local srt_port out_port in_port l=$work/srt-l-$1 c=$work/srt-c-$1
  srt_port=$(free_port) out_port=$(free_port) in_port=$(free_port)
  taskset -c "$core_a" srt-live-transmit -v "srt://:$srt_port?mode=listener" \
    "udp://127.0.0.1:$out_port" >"$l" 2>&1 &
  local lpid=$!
  sleep 0.2
  taskset -c "$core_b" srt-live-transmit -v "udp://:$in_port" \
    "srt://127.0.0.1:$srt_port?mode=caller" >"$c" 2>&1 &
  local cpid=$!
  if ! wait_line "$l" 'Accepted SRT source connection' 10 || ! wait_line "$c" 'SRT target connected' 10; then
    echo "stream_peers: srt-live-transmit pair did not connect" >&2; stop "$lpid" "$cpid"; return
  fi
  sleep "$settle"
  local t0 l0 c0 t1 l1 c1
  t0=$(now) l0=$(sample "$lpid") c0=$(sample "$cpid")
  sleep "$duration"
  t1=$(now) l1=$(sample "$lpid") c1=$(sample "$cpid")
  stop "$lpid" "$cpid"
  echo "$1 $t0 $t1 $l0 $l1 listener
$1 $t0 $t1 $c0 $c1 caller" | awk '{ s = $3 - $2;
    printf "idle %s srt %s %.3f %.1f\n", $1, $8, ($6 - $4) / 1e6 / s, ($7 - $5) / s }' >>"$data"
}

bulk_ours() {
  run_pair "$stream_end host bulk --seconds $duration --rate-mbit $rate" \
           "$stream_end viewer bulk --seconds $duration --rate-mbit $rate" "bulk-ours-$1" || return
  [ "$(field "$tx" ramped)" = 1 ] || echo "stream_peers: run $1: channel 2 did not reach 90 % of $rate Mbit/s" >&2
  echo "bulk $1 session send $(field "$tx" cpu_ms_per_mib) $(field "$tx" wakeups_per_mib) $(field "$tx" mbit_s)" >>"$data"
  echo "bulk $1 session recv $(field "$rx" cpu_ms_per_mib) $(field "$rx" wakeups_per_mib) $(field "$rx" mbit_s)" >>"$data"
}

bulk_bare() {
  run_pair "$bare_end recv --seconds $duration --rate-mbit $rate" \
           "$bare_end send --seconds $duration --rate-mbit $rate" "bulk-bare-$1" || return
  echo "bulk $1 bare send $(field "$tx" cpu_ms_per_mib) $(field "$tx" wakeups_per_mib) $(field "$tx" mbit_s)" >>"$data"
  echo "bulk $1 bare recv $(field "$rx" cpu_ms_per_mib) $(field "$rx" wakeups_per_mib) $(field "$rx" mbit_s)" >>"$data"
}

bulk_iperf() {
  [ "$have_iperf" = 1 ] || return
  local port s=$work/iperf-s-$1 c=$work/iperf-c-$1
  port=$(free_port)
  taskset -c "$core_a" iperf3 -s -1 -p "$port" >"$s" 2>&1 &
  local spid=$!
  if ! wait_listening "$port" 10; then
    echo "stream_peers: iperf3 server did not start" >&2; stop "$spid"; return
  fi
  local warm=2
  taskset -c "$core_b" iperf3 -c 127.0.0.1 -p "$port" -u -l 1200 -b "${rate}M" \
    -t $((warm + duration + 1)) --json >"$c" 2>"$c.err" &
  local cpid=$!
  sleep "$warm"
  local t0 s0 c0 t1 s1 c1
  t0=$(now) s0=$(sample "$spid") c0=$(sample "$cpid")
  sleep "$duration"
  t1=$(now) s1=$(sample "$spid") c1=$(sample "$cpid")
  wait "$cpid" 2>/dev/null
  stop "$spid"
  local bps lost
  bps=$(jq '.end.sum.bits_per_second // empty' "$c" 2>/dev/null)
  lost=$(jq '.end.sum.lost_percent // 0' "$c" 2>/dev/null)
  if [ -z "$bps" ]; then
    echo "stream_peers: iperf3 run $1 failed: $(cat "$c.err"; jq -r '.error // empty' "$c" 2>/dev/null)" >&2
    return
  fi
  # Bytes in the window: the client's average rate over its run (its pacing
  # holds -b), less what the server reported lost for the receiver.
  echo "$1 $t0 $t1 $c0 $c1 send $bps 0
$1 $t0 $t1 $s0 $s1 recv $bps $lost" | awk '{ s = $3 - $2; rate = $9 * (1 - $10 / 100);
    mib = rate * s / 8 / 1048576;
    printf "bulk %s iperf3 %s %.3f %.1f %.1f\n", $1, $8, ($6 - $4) / 1e6 / mib, ($7 - $5) / mib, rate / 1e6 }' >>"$data"
}

echo "stream_peers: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(load) at the start," \
     "runs $runs, window ${duration} s, bulk at $rate Mbit/s, cores $core_a (receiving end) and $core_b" >&2
load_start=$(load) time_start=$(date -u '+%Y-%m-%d %H:%M')
for run in $(seq "$runs"); do
  for mode in $modes; do
    case $mode in
      idle) cases=(idle_ours idle_srt) ;;
      bulk) cases=(bulk_ours bulk_iperf bulk_bare) ;;
      *) echo "stream_peers: unknown mode $mode" >&2; exit 1 ;;
    esac
    n=${#cases[@]}
    for k in $(seq 0 $((n - 1))); do
      c=${cases[$(((k + run - 1) % n))]}
      echo "stream_peers: run $run $c (load $(load))" >&2
      "$c" "$run"
    done
  done
done
load_end=$(load)

# Median of column $4 of the rows of mode $1, peer $2 and side $3 ("-": none).
median() {
  awk -v m="$1" -v p="$2" -v s="$3" -v col="$4" '$1 == m && $3 == p && $4 == s { print $col }' "$data" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-";
      else printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Median over the runs of the ratio of peer $2 side $3 to peer $4 side $5 in
# the same run (mode $1, column $6).
run_ratio() {
  awk -v m="$1" -v p="$2" -v s="$3" -v q="$4" -v t="$5" -v col="$6" '
    $1 == m && $3 == p && $4 == s { a[$2] = $col }
    $1 == m && $3 == q && $4 == t { b[$2] = $col }
    END { for (r in a) if ((r in b) && b[r] > 0) print a[r] / b[r] }' "$data" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-";
      else printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
check() { awk -v v="$1" -v lim="$2" 'BEGIN { if (v == "-") print "skipped"; else print (v <= lim ? "met" : "**missed**") }'; }
count() { awk -v m="$1" -v p="$2" -v s="$3" '$1 == m && $3 == p && $4 == s { n++ } END { print n + 0 }' "$data"; }

echo
echo "$time_start to $(date -u '+%H:%M') UTC, $(nproc) cores, load average $load_start at the start and $load_end at the end;" \
     "$runs runs, medians; ends pinned to cores $core_a and $core_b."
if [[ " $modes " == *" idle "* ]]; then
  echo
  echo "Idle, ${duration} s window ($(count idle session host) session runs, $(count idle srt listener) srt-live-transmit runs):"
  echo
  echo "| end | session CPU | srt-live-transmit CPU | session / srt: of medians, median per run | session wake-ups | srt-live-transmit wake-ups | CPU at most 2 ms/s | at most half of srt | wake-ups at most 150/s |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for pair in "host listener" "viewer caller"; do
    read -r ours peer <<<"$pair"
    cpu=$(median idle session "$ours" 5) wake=$(median idle session "$ours" 6)
    pcpu=$(median idle srt "$peer" 5) pwake=$(median idle srt "$peer" 6)
    r=$(ratio "$cpu" "$pcpu") rr=$(run_ratio idle session "$ours" srt "$peer" 5)
    echo "| $ours (srt $peer) | $cpu ms/s | $pcpu ms/s | $r, $rr | $wake /s | $pwake /s | $(check "$cpu" 2) | $(check "$r" 0.5) | $(check "$wake" 150) |"
  done
fi
if [[ " $modes " == *" bulk "* ]]; then
  echo
  echo "Bulk at $rate Mbit/s, ${duration} s worth of payload per window ($(count bulk session send) session runs," \
       "$(count bulk iperf3 send) iperf3 runs, $(count bulk bare send) bare-loop runs); CPU and wake-ups per MiB of payload:"
  echo
  echo "| side | session CPU | iperf3 -u CPU | session / iperf3: of medians, median per run | bare sealed mmsg CPU | session / bare | session wake-ups | iperf3 wake-ups | bare wake-ups | rate: session, iperf3, bare | at most 2x iperf3 |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for side in send recv; do
    cpu=$(median bulk session $side 5) wake=$(median bulk session $side 6) mbit=$(median bulk session $side 7)
    icpu=$(median bulk iperf3 $side 5) iwake=$(median bulk iperf3 $side 6) imbit=$(median bulk iperf3 $side 7)
    bcpu=$(median bulk bare $side 5) bwake=$(median bulk bare $side 6) bmbit=$(median bulk bare $side 7)
    r=$(ratio "$cpu" "$icpu") rr=$(run_ratio bulk session $side iperf3 $side 5)
    label=$([ $side = send ] && echo "sender (viewer)" || echo "receiver (host)")
    echo "| $label | $cpu ms | $icpu ms | $r, $rr | $bcpu ms | $(ratio "$cpu" "$bcpu") | $wake | $iwake | $bwake | $mbit, $imbit, $bmbit Mbit/s | $(check "$r" 2) |"
  done
fi
echo
echo "Runs (mode run peer side CPU wake-ups [Mbit/s]; CPU in ms/s idle, ms/MiB bulk; wake-ups per s idle, per MiB bulk):"
echo
sed 's/^/    /' "$data"
