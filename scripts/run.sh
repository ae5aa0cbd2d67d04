#!/bin/sh
# Builds and runs `serve` on a local configuration kept under var/: the
# configuration var/cloud.json (made on the first run), the state directory
# var/state and the logs var/log. Extra arguments go to serve (e.g. --stats 10).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/build.sh build plain
mkdir -p var
config=var/cloud.json
if [ ! -f "$config" ]; then
  # The fresh admin token comes from the program's own starting file.
  token=$(build/kestrix-cloud default-config | sed -n 's/^  "adminToken": "\([0-9a-f]*\)",*$/\1/p')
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
  "stateDir": "var/state",
  "logDir": "var/log",
  "adminPort": 8790,
  "adminBind": "127.0.0.1",
  "accountServer": "",
  "adminToken": "$token",
  "webDir": "web"
}
JSON
  mv "$config.tmp" "$config"
  echo "run: wrote $config"
fi
bind=$(sed -n 's/^ *"adminBind": "\([^"]*\)".*/\1/p' "$config")
port=$(sed -n 's/^ *"adminPort": \([0-9]*\).*/\1/p' "$config")
echo "run: cabinet on http://${bind:-127.0.0.1}:${port:-8790} (admin token in $config); stop with Ctrl-C"
exec build/kestrix-cloud --config "$config" serve "$@"
