#!/bin/sh
# build.sh DIR [plain|sanitize] [TARGET...]: configure (once) and build one
# build tree; with targets named, only those (and what they link) are built.
set -eu
dir=$1 flavour=${2:-plain}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$dir/build.ninja" ]; then
  if [ "$flavour" = sanitize ]; then
    CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKX_SANITIZE=ON -DKX_FUZZ=ON -DKX_BENCH=OFF
  else
    CC=gcc CXX=g++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
