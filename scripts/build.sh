#!/bin/sh
# build.sh DIR [plain|sanitize]: configure (once) and build one build tree.
set -eu
dir=$1 flavour=${2:-plain}
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$dir/build.ninja" ]; then
  if [ "$flavour" = sanitize ]; then
    CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKX_SANITIZE=ON -DKX_FUZZ=ON -DKX_BENCH=OFF
  else
    CC=gcc CXX=g++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
fi
cmake --build "$dir"
