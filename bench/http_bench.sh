#!/bin/bash
# http_bench.sh [BUILD_DIR]: drives the HTTP server (bench/tools/http_echo_server,
# a fixed 11-byte JSON reply) and, for comparison, nginx serving the same
# bytes as a static file, with wrk at 1, 16, 64 and 1000 keep-alive
# connections on 127.0.0.1, and prints a Markdown table. Not run by CI. Needs
# wrk and nginx (Debian packages wrk and nginx-light); DURATION sets the
# seconds per run (default 5), CONNECTIONS the list of connection counts.
#
# PINNED=1: both servers run on the cores SERVER_CPUS (default 0,1), nginx
# with as many workers as those cores, and wrk on WRK_CPUS (default 2,3)
# with as many threads; every connection count is run RUNS times (default
# 5, at least 5), the two servers alternating and taking turns at going
# first, and the table gives the medians with the server's ratio to nginx.
# Then the slow-client case (SLOW connections, default 1000; 0 skips it):
# bench/tools/http_slow_clients opens SLOW connections that each send one
# byte, times a normal request and counts each server's threads, RUNS
# times alternating; the table gives the medians.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
duration=${DURATION:-5}
connections=${CONNECTIONS:-1 16 64 1000}
server_port=${SERVER_PORT:-18791}
nginx_port=${NGINX_PORT:-18792}
pinned=${PINNED:-0}
runs=${RUNS:-5}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
slow=${SLOW:-1000}
echo_server=$build/bench/http_echo_server
slow_clients=$build/bench/http_slow_clients

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "http_bench: $tool is missing (apt-get install wrk nginx-light)" >&2; exit 1; }
done
[ -x "$echo_server" ] || { echo "http_bench: build $echo_server first" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# The number of cores in a taskset list such as "0,1" or "4-7".
count_cpus() {
  echo "$1" | tr ',' '\n' | awk -F- '{ n += (NF == 2 ? $2 - $1 + 1 : 1) } END { print n }'
}

server_pin= wrk_pin= nginx_workers=auto
if [ "$pinned" = 1 ]; then
  command -v taskset >/dev/null 2>&1 || { echo "http_bench: taskset is missing" >&2; exit 1; }
  [ "$runs" -ge 5 ] || { echo "http_bench: RUNS must be at least 5 when pinned" >&2; exit 1; }
  [ "$slow" = 0 ] || [ -x "$slow_clients" ] || {
    echo "http_bench: build $slow_clients first" >&2; exit 1; }
  server_pin="taskset -c $server_cpus"
  wrk_pin="taskset -c $wrk_cpus"
  nginx_workers=$(count_cpus "$server_cpus")
  wrk_cores=$(count_cpus "$wrk_cpus")
else
  runs=1
  wrk_cores=$(nproc)
fi

# 1000 connections are 1000 descriptors on each side, plus the server's own,
# and every process started below inherits this limit.
want_fds=16384
hard_fds=$(ulimit -Hn)
[ "$hard_fds" != unlimited ] && [ "$hard_fds" -lt "$want_fds" ] && want_fds=$hard_fds
ulimit -n "$want_fds" || { echo "http_bench: cannot raise the descriptor limit" >&2; exit 1; }

work=$(mktemp -d)
server_pid= nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# nginx: as many workers as the cores it may use, no logging, keep-alive
# without a request cap, and room for far more than 1000 connections per
# worker.
mkdir -p "$work/html" "$work/logs"
printf '{"ok":true}' > "$work/html/index.json"
user_line=
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes $nginx_workers;
worker_rlimit_nofile $want_fds;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  types { application/json json; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
    location / { try_files /index.json =404; }
  }
}
CONF

QUORLEDGER_BIND=127.0.0.1 $server_pin "$echo_server" "$server_port" > "$work/server.out" 2>&1 &
server_pid=$!
$server_pin "$nginx_bin" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!

wait_port() {
  i=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 50 ] && { echo "http_bench: nothing on port $1" >&2; exit 1; }
    sleep 0.1
  done
}
wait_port "$server_port"
wait_port "$nginx_port"

# wrk's latency text (e.g. 830.00us, 1.25ms, 1.02s) in microseconds.
to_us() {
  echo "$1" | awk '{ v = $1 + 0
    if ($1 ~ /us$/) print v; else if ($1 ~ /ms$/) print v * 1000;
    else if ($1 ~ /s$/) print v * 1000000; else print v }'
}

# The median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# wrk counts a request without a reply within --timeout (2 s by default) as a
# time-out; its other socket errors (connect, read, write) and non-2xx
# replies go into the errors column.
run() {  # name port connections -> fields: rps p50 p99 errors timeouts
  threads=$3; [ "$threads" -gt "$wrk_cores" ] && threads=$wrk_cores
  out=$($wrk_pin wrk -t"$threads" -c"$3" -d"${duration}s" --latency "http://127.0.0.1:$2/")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {printf "%.0f", $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errors=$(echo "$out" | awk '
    /Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 }
    /Non-2xx/ { n += $NF }
    END { print n + 0 }')
  timeouts=$(echo "$out" | awk '/Socket errors:/ { print $NF + 0; found = 1 } END { if (!found) print 0 }')
  echo "$rps $p50 $p99 $errors $timeouts"
}

if [ "$pinned" != 1 ]; then
  echo "wrk ${duration}s per row, $(nproc) cores, $(uname -m), 11-byte body, keep-alive"
  echo
  echo "| server | connections | requests/s | p50 latency | p99 latency | errors | time-outs |"
  echo "|---|---|---|---|---|---|---|"
  for c in $connections; do
    for s in "kx::HttpServer $server_port" "nginx $nginx_port"; do
      set -- $s
      read -r rps p50 p99 errors timeouts <<< "$(run "$1" "$2" "$c")"
      printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$c" "$rps" "$p50" "$p99" "$errors" "$timeouts"
    done
  done
  exit 0
fi

# Pinned: RUNS rounds; in each, every connection count once per server, the
# order of the two servers swapped from round to round.
results=$work/results
: > "$results"
for round in $(seq 1 "$runs"); do
  for c in $connections; do
    if [ $((round % 2)) = 1 ]; then order="kx $server_port nginx $nginx_port"
    else order="nginx $nginx_port kx $server_port"; fi
    set -- $order
    while [ $# -gt 0 ]; do
      read -r rps p50 p99 errors timeouts <<< "$(run "$1" "$2" "$c")"
      echo "$1 $c $rps $(to_us "$p99") $errors $timeouts" >> "$results"
      echo "http_bench: round $round, $1, $c connections: $rps requests/s, p99 $p99" >&2
      shift 2
    done
  done
done

pick() {  # server connections field(3 rps, 4 p99 us, 5 errors, 6 timeouts) -> median
  awk -v s="$1" -v c="$2" -v f="$3" '$1 == s && $2 == c { print $f }' "$results" | median
}
sum() {  # server connections field -> sum over runs
  awk -v s="$1" -v c="$2" -v f="$3" '$1 == s && $2 == c { n += $f } END { print n + 0 }' "$results"
}

echo "Pinned: servers on cores $server_cpus (nginx $nginx_workers workers), wrk on $wrk_cpus" \
     "($wrk_cores threads at most), ${duration}s per run, medians of $runs alternating runs," \
     "$(uname -m), 11-byte body, keep-alive"
echo
echo "| connections | kx requests/s | nginx requests/s | kx/nginx | kx p99 | nginx p99 | kx/nginx | errors + time-outs (kx, nginx) |"
echo "|---|---|---|---|---|---|---|---|"
for c in $connections; do
  kr=$(pick kx "$c" 3) nr=$(pick nginx "$c" 3)
  kp=$(pick kx "$c" 4) np=$(pick nginx "$c" 4)
  ke=$(( $(sum kx "$c" 5) + $(sum kx "$c" 6) )) ne=$(( $(sum nginx "$c" 5) + $(sum nginx "$c" 6) ))
  awk -v c="$c" -v kr="$kr" -v nr="$nr" -v kp="$kp" -v np="$np" -v ke="$ke" -v ne="$ne" 'BEGIN {
    printf "| %s | %.0f | %.0f | %.2fx | %.2f ms | %.2f ms | %.2fx | %d, %d |\n",
      c, kr, nr, kr / nr, kp / 1000, np / 1000, kp / np, ke, ne }'
done

[ "$slow" = 0 ] && exit 0
# The slow-client case: threads without and with the slow clients, and the
# time a normal request takes while they are open.
slow_results=$work/slow
: > "$slow_results"
for round in $(seq 1 "$runs"); do
  if [ $((round % 2)) = 1 ]; then order="kx nginx"; else order="nginx kx"; fi
  for s in $order; do
    if [ "$s" = kx ]; then port=$server_port pids=$server_pid
    else port=$nginx_port pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; fi
    line=$($wrk_pin "$slow_clients" "$port" "$slow" $pids)
    echo "$s $line" >> "$slow_results"
    echo "http_bench: round $round, $s, $slow slow clients: threads without, answer ms, threads with: $line" >&2
    sleep 1  # the slow connections' closing settles
  done
done
pick_slow() {  # server field(2 without, 3 answer ms, 4 with)
  awk -v s="$1" -v f="$2" '$1 == s { print $f }' "$slow_results" | median
}
range_slow() {
  awk -v s="$1" -v f="$2" '$1 == s { print $f }' "$slow_results" | sort -g |
    awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'
}
echo
echo "Slow clients: $slow connections that each sent one byte, then one normal request; medians (and ranges) of $runs alternating runs"
echo
echo "| server | answer time | threads without | threads with |"
echo "|---|---|---|---|"
for s in kx nginx; do
  printf '| %s | %s ms (%s) | %s | %s (%s) |\n' "$s" "$(pick_slow "$s" 3)" "$(range_slow "$s" 3)" \
    "$(pick_slow "$s" 2)" "$(pick_slow "$s" 4)" "$(range_slow "$s" 4)"
done
