#!/bin/sh
# Installs whatever this Debian machine lacks to build and test the project.
set -eu
need=""
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev libssl-dev libgtest-dev libgmock-dev \
           libbenchmark-dev ccache openssl; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need="$need $pkg"
done
if [ -n "$need" ]; then
  echo "setup: installing$need"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $need
fi
