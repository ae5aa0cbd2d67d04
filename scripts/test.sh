#!/bin/sh
# Builds with g++ and runs every test, then builds with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (with the fuzz targets)
# and runs every test and corpus replay again. Any failure or sanitizer
# report fails the run.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/build.sh build plain
ctest --test-dir build --output-on-failure -j "$jobs"
scripts/build.sh build-san sanitize
ctest --test-dir build-san --output-on-failure -j "$jobs"
echo "all tests passed"
