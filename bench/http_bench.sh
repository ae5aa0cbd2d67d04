#!/bin/bash
# http_bench.sh [BUILD_DIR]: drives the HTTP server (bench/tools/http_echo_server,
# a fixed 11-byte JSON reply) and, for comparison, nginx serving the same
# bytes as a static file, with wrk at 1, 16, 64 and 1000 keep-alive
# connections on 127.0.0.1, and prints a Markdown table. Not run by CI. Needs
# wrk and nginx (Debian packages wrk and nginx-light); DURATION sets the
# seconds per run (default 5), CONNECTIONS the list of connection counts.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
duration=${DURATION:-5}
connections=${CONNECTIONS:-1 16 64 1000}
server_port=${SERVER_PORT:-18791}
nginx_port=${NGINX_PORT:-18792}
echo_server=$build/bench/http_echo_server

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "http_bench: $tool is missing (apt-get install wrk nginx-light)" >&2; exit 1; }
done
[ -x "$echo_server" ] || { echo "http_bench: build $echo_server first" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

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

# nginx: as many workers as cores, no logging, keep-alive without a request
# cap, and room for far more than 1000 connections per worker.
mkdir -p "$work/html" "$work/logs"
printf '{"ok":true}' > "$work/html/index.json"
user_line=
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes auto;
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

QUORLEDGER_BIND=127.0.0.1 "$echo_server" "$server_port" > "$work/server.out" 2>&1 &
server_pid=$!
"$nginx_bin" -p "$work" -c "$work/nginx.conf" &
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

cores=$(nproc)
# wrk counts a request without a reply within --timeout (2 s by default) as a
# time-out; its other socket errors (connect, read, write) and non-2xx
# replies go into the errors column.
run() {  # name port connections -> one table row
  threads=$3; [ "$threads" -gt "$cores" ] && threads=$cores
  out=$(wrk -t"$threads" -c"$3" -d"${duration}s" --latency "http://127.0.0.1:$2/")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {printf "%.0f", $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  errors=$(echo "$out" | awk '
    /Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 }
    /Non-2xx/ { n += $NF }
    END { print n + 0 }')
  timeouts=$(echo "$out" | awk '/Socket errors:/ { print $NF + 0; found = 1 } END { if (!found) print 0 }')
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$3" "$rps" "$p50" "$p99" "$errors" "$timeouts"
}

echo "wrk ${duration}s per row, $cores cores, $(uname -m), 11-byte body, keep-alive"
echo
echo "| server | connections | requests/s | p50 latency | p99 latency | errors | time-outs |"
echo "|---|---|---|---|---|---|---|"
for c in $connections; do
  run kx::HttpServer "$server_port" "$c"
  run nginx "$nginx_port" "$c"
done
