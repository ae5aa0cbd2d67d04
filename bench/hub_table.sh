#!/bin/bash
# hub_table.sh [BUILD_DIR]: runs the hub relay and linking benchmarks
# (bench_hub_bench) and the relay peer (bench_hub_peer_bench: haproxy, when
# installed) in alternating rounds, so that both sides see the same load on a
# shared machine, and prints the hub table of bench/README.md: medians over
# every repetition of every round. Not run by CI. ROUNDS sets the rounds
# (default 3); the JSON of each run stays in OUT (default a temporary
# directory that is removed). ROUNDS=0 with OUT tabulates the JSON already in
# OUT, e.g. the runs of several calls together.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${ROUNDS:-3}
hub=$build/bench/bench_hub_bench
peer=$build/bench/bench_hub_peer_bench
for b in "$hub" "$peer"; do
  [ -x "$b" ] || { echo "hub_table: build $b first (cmake --build $build --target $(basename "$b"))" >&2; exit 1; }
done
if [ -n "${OUT:-}" ]; then
  out=$OUT; mkdir -p "$out"
else
  out=$(mktemp -d); trap 'rm -rf "$out"' EXIT INT TERM
fi

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds: $(uptime)" >&2
  "$peer" --benchmark_out="$out/peer$r.json" --benchmark_out_format=json >/dev/null
  "$hub" --benchmark_filter='BM_Relay|BM_LinkGates' \
    --benchmark_out="$out/hub$r.json" --benchmark_out_format=json >/dev/null
done
echo "done: $(uptime)" >&2

python3 - "$out" <<'PY'
import glob, json, statistics, sys

samples = {}  # case name without the repetition suffix -> list of runs
skipped = []
for path in sorted(glob.glob(sys.argv[1] + "/*.json")):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            skipped.append(b["run_name"] + ": " + b.get("error_message", ""))
            continue
        samples.setdefault(b["run_name"], []).append(b)

def med(name, key):
    runs = samples.get(name, [])
    return statistics.median(r[key] for r in runs) if runs else None

def relay(streams, idle):
    n = f"BM_Relay/streams:{streams}/idle:{idle}/iterations:1/repeats:5/manual_time"
    return med(n, "MiB_s"), med(n, "hub_cpu_s_per_GiB"), len(samples.get(n, []))

def peer(streams, threads):
    n = f"BM_PeerRelay/streams:{streams}/threads:{threads}/iterations:1/repeats:5/manual_time"
    return med(n, "MiB_s"), med(n, "peer_cpu_s_per_GiB")

def link(gates):
    n = f"BM_LinkGates/gates:{gates}/iterations:1/repeats:3/manual_time"
    return med(n, "real_time"), med(n, "hub_cpu_us_per_link")

def f(x, fmt="{:.0f}"):
    return "n/a" if x is None else fmt.format(x)

def met(ok):
    return "n/a" if ok is None else ("yes" if ok else "no")

def ratio(a, b):
    return None if a is None or b is None else a / b

rows = []
h1, c1, n1 = relay(1, 0)
h16, c16, _ = relay(16, 0)
p1, pc1 = peer(1, 1)
p16, pc16 = peer(16, 1)
p16x8, _ = peer(16, 8)
r = ratio(h1, p1)
rows.append(("relay, 1 stream, no idle links", f"{f(h1)} MiB/s, {f(c1, '{:.2f}')} CPU s/GiB",
             f"haproxy 1 thread {f(p1)} MiB/s, {f(pc1, '{:.2f}')} CPU s/GiB", f(r, "{:.2f}"),
             f"at least 1.0: {met(None if r is None else r >= 1.0)}"))
rows.append(("relay, 16 streams, no idle links", f"{f(h16)} MiB/s, {f(c16, '{:.2f}')} CPU s/GiB",
             f"haproxy 1 thread {f(p16)} MiB/s, {f(pc16, '{:.2f}')} CPU s/GiB; 8 threads {f(p16x8)} MiB/s",
             f"{f(ratio(h16, p16), '{:.2f}')} / {f(ratio(h16, p16x8), '{:.2f}')}", "none"))
for streams, base in ((1, h1), (16, h16)):
    hi, ci, _ = relay(streams, 4000)
    r = ratio(hi, base)
    rows.append((f"relay, {streams} stream{'s' if streams > 1 else ''}, 4000 idle linked gates",
                 f"{f(hi)} MiB/s, {f(ci, '{:.2f}')} CPU s/GiB", f"same hub, no idle links: {f(base)} MiB/s",
                 f(r, "{:.2f}"), f"at least 0.8: {met(None if r is None else r >= 0.8)}"))
(l1, u1), (l2, u2), (l4, u4) = link(1000), link(2000), link(4000)
r = ratio(l4, None if l1 is None else 4 * l1)
rows.append(("linking 1000 / 2000 / 4000 gates one after another",
             f"{f(l1 and l1 / 1000, '{:.2f}')} / {f(l2 and l2 / 1000, '{:.2f}')} / {f(l4 and l4 / 1000, '{:.2f}')} s "
             f"(hub CPU {f(u1)} / {f(u2)} / {f(u4)} us per link)",
             f"linear from 1000: {f(l1 and l1 / 500, '{:.2f}')} / {f(l1 and l1 / 250, '{:.2f}')} s",
             f"{f(ratio(l2, None if l1 is None else 2 * l1), '{:.2f}')} / {f(r, '{:.2f}')}",
             f"at most 1.25: {met(None if r is None else r <= 1.25)}"))

print(f"Medians over {n1} runs of 256 MiB each (linking: over every repetition).\n")
print("| case | this hub | peer / reference | ratio | target met? |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
for s in dict.fromkeys(skipped):
    print(f"\nskipped: {s}")
PY
