#!/bin/bash
# channel2_loss.sh BEFORE_BIN AFTER_BIN: runs every case of
# bench_channel2_loss_bench once per binary per round, the two binaries
# alternating case by case (the one going first swaps every round), so both
# see the same load on a shared machine. ROUNDS sets the rounds (default 5),
# CASES a space-separated subset (default: every case the binary lists).
# Each run's line goes to LOG (default channel2_loss.log) with the binary's
# label; at the end a table of medians and slowest runs (a run not done
# counts as the time-out) is printed from LOG.
set -eu
before=$1 after=$2
rounds=${ROUNDS:-5}
log=${LOG:-channel2_loss.log}
limit=${KX_BENCH_LOSS_LIMIT_S:-20}
cases=${CASES:-$("$after" --benchmark_list_tests | sed 's|^BM_Channel2UnderLoss/||; s|/iterations:.*||')}

for r in $(seq 1 "$rounds"); do
  echo "# round $r: $(uptime)" >>"$log"
  for c in $cases; do
    if [ $((r % 2)) -eq 1 ]; then order="before after"; else order="after before"; fi
    for side in $order; do
      if [ "$side" = before ]; then bin=$before; else bin=$after; fi
      KX_BENCH_LOSS_RUNS=1 KX_BENCH_LOSS_ONLY=$c "$bin" 2>&1 >/dev/null |
        sed -n "s|^run 1 |$side |p" | tee -a "$log" >&2
    done
  done
done
echo "# done: $(uptime)" >>"$log"

# "SIDE CASE: 3.41 s, retransmissions N, at the floor F s, ..." or
# "SIDE CASE: not done in 20 s, ..." per line.
awk -v limit="$limit" '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
    return v[int((n + 1) / 2)]
  }
  $1 == "before" || $1 == "after" {
    c = $2; sub(/:$/, "", c); k = $1 SUBSEP c
    if (!(c in seen)) { seen[c] = 1; order[++ncases] = c }
    late = $3 == "not" || $3 == "FAILED"
    s = late ? limit : $3
    if (late) notdone[k]++
    secs[k] = secs[k] " " s
    if (s + 0 > slow[k] + 0) slow[k] = s
    for (i = 1; i < NF; i++) {
      if ($i == "retransmissions") { x = $(i+1); sub(/,$/, "", x); retx[k] = retx[k] " " x }
      if ($i == "floor") { x = $(i+1); floors[k] = floors[k] " " x }
    }
    runs[k]++
  }
  /MISMATCH/ { print "CONTENT MISMATCH: " $0 }
  END {
    print "| case | before median | before slowest | after median | after slowest | retransmissions (median) before/after | at the floor (median) before/after |"
    print "|---|---|---|---|---|---|---|"
    for (n = 1; n <= ncases; n++) {
      c = order[n]; b = "before" SUBSEP c; a = "after" SUBSEP c
      printf "| %s | %s | %s | %s | %s | %s / %s | %s / %s |\n", c,
        fmt(median(secs[b]), notdone[b], runs[b]), fmt(slow[b], slow[b] >= limit, 0),
        fmt(median(secs[a]), notdone[a], runs[a]), fmt(slow[a], slow[a] >= limit, 0),
        median(retx[b]), median(retx[a]), median(floors[b]) " s", median(floors[a]) " s"
    }
  }
  function fmt(s, late, total) {
    if (s + 0 >= limit) return "not done in " limit " s" (total ? " (" late " of " total ")" : "")
    return sprintf("%.2f s", s) (total && late ? " (" late " of " total " not done)" : "")
  }
' "$log"
