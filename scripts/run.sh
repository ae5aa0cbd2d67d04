#!/bin/sh
# Builds and runs the service on a local configuration kept under var/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/build.sh build plain
mkdir -p var
exec build/kestrix-cloud "$@"
