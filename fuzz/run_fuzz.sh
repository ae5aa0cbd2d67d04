#!/bin/sh
# Replay a seed corpus once, then fuzz for a few seconds from it into a
# scratch folder (the committed corpus is never written).
set -eu
bin=$1 corpus=$2 work=$3 seconds=$4
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work/new" "$work/artifacts"
"$bin" -runs=0 "$corpus"
if [ "$seconds" -gt 0 ]; then
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$work/new" "$corpus"
fi
