#!/bin/sh
# Builds with g++ and runs every test, then builds with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (with the fuzz targets)
# and runs every test and corpus replay again; in each build the
# `kestrix-cloud selftest` run comes last. Any failure or sanitizer
# report fails the run.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The end-to-end self test runs after the unit tests, alone, so that its
# time limits are not measured against a machine full of other tests.
run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" -E '^selftest$'
  ctest --test-dir "$1" --output-on-failure -R '^selftest$'
}
scripts/build.sh build plain
run_tests build
scripts/build.sh build-san sanitize
run_tests build-san
echo "all tests passed"
