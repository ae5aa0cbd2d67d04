#!/bin/sh
# Builds the program (only it: the tests and benchmarks are left to
# `make test` and `make bench`) and runs `serve` on a local configuration kept
# under var/: the configuration var/cloud.json (made on the first run, with
# absolute paths), the state directory var/state and the logs var/log. Extra
# arguments go to serve (e.g. --stats 10).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/build.sh build plain kestrix-cloud
program=$top/build/kestrix-cloud
config=$top/var/cloud.json
scripts/local-config.sh "$program" "$top/var"

# One member of the configuration as written by local-config.sh or
# default-config (one member per line); empty when absent or not of that form.
member() {
  sed -n -e "s/^ *\"$1\": \"\([^\"]*\)\".*/\1/p" -e "s/^ *\"$1\": \([0-9][0-9]*\).*/\1/p" "$config"
}
bind=$(member adminBind)
port=$(member adminPort)
token=$(member adminToken)
web=$(member webDir)
case ${bind:=127.0.0.1} in
  *:*) host="[$bind]" ;;
  *) host=$bind ;;
esac
address=http://$host:${port:=8790}

if [ "$port" = 0 ]; then
  echo "run: the cabinet is off (adminPort 0 in $config)"
else
  echo "run: cabinet on $address: a JSON API under /api/v1 (routes: src/cloud/API.md), e.g."
  if [ -n "$token" ]; then
    # The command reads the token from the file, so it is never shown.
    printf '       curl -H "Authorization: Bearer $(sed -n %s %s)" %s/api/v1/me\n' \
      "'s/^ *\"adminToken\": \"\\([^\"]*\\)\".*/\\1/p'" "'$config'" "$address"
  else
    echo "       curl $address/api/v1/config   (no adminToken in $config: set one for operator calls)"
  fi
  # The hub reads webDir from its own current folder, which is $top here.
  if [ -n "$web" ] && [ -f "$web/index.html" ]; then
    echo "run: web pages at $address/ (from $web)"
  else
    echo "run: no web pages are installed in webDir ${web:-(unset)}: the cabinet serves them" \
         "from there when they are; until then the address answers only under /api/v1"
  fi
fi
# Relative state paths are only found again from the folder the hub runs in.
case $(member stateDir) in
  /*) from= ;;
  *) from="cd '$top' && " ;;
esac
echo "run: administer it from another shell: $from'$program' --config '$config' status; stop with Ctrl-C"
exec "$program" --config "$config" serve "$@"
