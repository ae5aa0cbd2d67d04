#!/bin/sh
# local-config.sh PROGRAM DIR: writes DIR/cloud.json, the configuration of a
# hub run from this checkout, unless that file exists already. State goes to
# DIR/state, logs to DIR/log and pages come from the checkout's web/, all
# written as absolute paths, so that the commands of another shell find the
# same state from any folder. PROGRAM is the built kestrix-cloud: the fresh
# admin token comes from its own starting file. An existing file is left as
# it is; the script only says when it holds relative paths.
set -eu
program=$1 dir=$2
top=$(cd "$(dirname "$0")/.." && pwd)
# The hub's control socket lives in the state directory; a Unix socket path
# holds at most this many bytes.
max_socket_path=107

case $dir in
  /*) ;;
  *) dir=$(pwd)/$dir ;;
esac
config=$dir/cloud.json

if [ -f "$config" ]; then
  relative=$(sed -n 's/^ *"\(stateDir\|logDir\|webDir\)": "\([^/"][^"]*\)".*/\1 "\2"/p' "$config" |
             tr '\n' ' ')
  if [ -n "$relative" ]; then
    echo "run: $config holds relative paths (${relative% }); every command takes them" \
         "from its current folder, so run the other commands from $top or make them absolute"
  fi
  exit 0
fi

case $top$dir in
  *[[:cntrl:]]*)
    echo "run: $dir: a folder name with control characters cannot go into $config" >&2
    exit 1
    ;;
esac
socket=$dir/state/control.sock
if [ "$(printf '%s' "$socket" | wc -c)" -gt "$max_socket_path" ]; then
  echo "run: $socket is longer than $max_socket_path bytes, too long for a Unix socket:" \
       "use a checkout with a shorter path" >&2
  exit 1
fi

mkdir -p "$dir"

# The text of a JSON string: backslashes and double quotes escaped.
json_text() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

token=$("$program" default-config | sed -n 's/^  "adminToken": "\([0-9a-f]*\)",*$/\1/p')
if [ -z "$token" ]; then
  echo "run: $program default-config gave no admin token" >&2
  exit 1
fi
umask 077
cat > "$config.tmp" <<JSON
{
  "port": 8443,
  "hub": "Kestrix Cloud (local)",
  "domainSuffix": "gates.localhost",
  "publicPort": 8443,
  "tunnelHost": "localhost",
  "tunnelPort": 8443,
  "relays": [],
  "maxGates": 1000,
  "maxStreamsPerGate": 32,
  "stateDir": "$(json_text "$dir/state")",
  "logDir": "$(json_text "$dir/log")",
  "adminPort": 8790,
  "adminBind": "127.0.0.1",
  "accountServer": "",
  "adminToken": "$token",
  "webDir": "$(json_text "$top/web")"
}
JSON
mv "$config.tmp" "$config"
echo "run: wrote $config"
