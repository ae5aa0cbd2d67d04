#!/bin/sh
# tsan.sh [DIR] [CTEST_REGEX]: build the stream tests alone with clang and
# ThreadSanitizer in their own tree (default build-tsan) and run them. Not
# part of scripts/test.sh: TSan slows the session tests several times over.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-tsan}
regex=${2:-.}
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_TSAN=ON -DKX_TESTS=ON -DKX_BENCH=OFF
fi
cmake --build "$dir" --target stream_tests
# halt_on_error: a race fails its test instead of scrolling past in the log.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" -L stream -R "$regex" --output-on-failure \
  -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
