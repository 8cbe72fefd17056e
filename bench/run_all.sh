#!/usr/bin/env bash
# Runs every benchmark of bench/ and prints one markdown table: each figure,
# its target on this 2-core machine, and the ceiling or floor measured in the
# same run. Configures and builds the plain build when needed.
#
#   bench/run_all.sh [BUILD_DIR] [IDLE_SECONDS]   build/plain, 60
#
# The outputs of the single benchmarks stay in BUILD_DIR/bench/last_run/,
# with the smaps of the idle local master and of another agent
# (bench/smaps_by_mapping.py sums them per mapped file). Takes about three
# minutes once built; needs python3 (the development server and this table),
# mpirun and the real lldb-server. Other load on the machine shows in the
# start-up and intake figures: the table gives the load average.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/plain}")
idle_seconds=${2:-60}
out=$build/bench/last_run

targets=(agent agent_https dravi fake_lldb_server test_workload stamp_server
         floor_cxx floor_https startup_bench node_bench server_bench intake_bench dravi_bench
         node_sink)
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" >/dev/null || exit 1
fi
if [[ $(cmake --build "$build" --target help) =~ scale_bench ]]; then
  targets+=(scale_bench)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null || {
  echo "run_all: the build failed (cmake --build $build --target ${targets[*]})" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Runs one benchmark with its output in $out/NAME.log; a failure is noted and
# the others still run.
run() {
  local name=$1
  shift
  echo "running $name ..." >&2
  if ! "$@" >"$out/$name.log" 2>"$out/$name.err"; then
    echo "$name.failed 1" >>"$out/failures"
    echo "  $name failed; see $out/$name.err" >&2
  fi
}

run startup "$build/bench/startup_bench" 50
run intake "$build/bench/server_bench" --benchmark_filter='BM_TraceIntake/writers:(8|64)/' \
  --benchmark_format=json
run intake_proc "$build/bench/intake_bench"
run tracing bench/run_dravi_bench.sh "$build"
if [[ -x $build/bench/scale_bench ]]; then
  run scale "$build/bench/scale_bench"
  run scale768 "$build/bench/scale_bench" --agents 768
fi
run node "$build/bench/node_bench" "$idle_seconds" "$out"

python3 - "$out" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import json, os, re, subprocess, sys

out, load_before, load_after = sys.argv[1:4]
kv = {}
for name in ("startup", "scale", "node", "intake_proc", "scale768"):
    path = os.path.join(out, name + ".log")
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 2:
                key = parts[0]
                if name == "scale768":
                    key = key.replace("scale.", "scale768.", 1)
                try:
                    kv[key] = float(parts[1])
                except ValueError:
                    pass

intake = {}
try:
    for b in json.load(open(os.path.join(out, "intake.log")))["benchmarks"]:
        m = re.search(r"writers:(\d+)/", b["name"])
        if m and not b.get("error_occurred"):
            intake[int(m.group(1))] = b
except (OSError, ValueError, KeyError):
    pass

tracing = {}
sink_cpu = None
try:
    lines = open(os.path.join(out, "tracing.log")).read().splitlines()
    for line in lines:
        m = re.search(r"node socket server CPU: ([0-9.]+) ms per million", line)
        if m:
            sink_cpu = float(m.group(1))
    # The untraced call's time from the runs' table; what the library adds
    # from the rounds paired in one process (traced less untraced).
    untraced = {}
    section = ""
    for line in lines:
        if line.startswith("=="):
            section = line
            continue
        p = line.split()
        if section.startswith("== ns per call") and len(p) == 6 and p[0].startswith("MPI_"):
            untraced[p[0]] = float(p[1])
        if section.startswith("== paired") and len(p) == 7 and p[0].startswith("MPI_"):
            tracing[p[0]] = [untraced.get(p[0], float("nan")), float(p[3]), float(p[5])]
except (OSError, ValueError):
    pass

def get(key):
    return kv.get(key)

def mib(kib):
    return None if kib is None or kib < 0 else kib / 1024

def fmt(value, unit, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f} {unit}"

def verdict(value, limit, at_least=False):
    if value is None:
        return "not measured"
    return "met" if (value >= limit if at_least else value <= limit) else "**missed**"

rows = []
def row(figure, measured, target, reference, check):
    rows.append((figure, measured, target, reference, check))

med, p90 = get("startup.agent_median_ms"), get("startup.agent_p90_ms")
row(f"Start-up: exec of an agent that is not the local master -> its debug server's start (median / p90 of {int(get('startup.runs') or 0)})",
    f"{fmt(med, 'ms')} / {fmt(p90, 'ms')}", "<= 3 ms",
    f"debug server spawned directly: {fmt(get('startup.direct_median_ms'), 'ms')} / "
    f"{fmt(get('startup.direct_p90_ms'), 'ms')}; agent's own CPU: {fmt(get('startup.agent_cpu_median_ms'), 'ms')}",
    verdict(med, 3))

seconds = get("idle.seconds")
others = int(get("node.others") or 0)
for who, key in (("local master (with %d other agents)" % others, "master"), ("agent that is not the local master", "other")):
    pct = get(f"idle.{key}_cpu_pct")
    row(f"Idle CPU over {fmt(seconds, 's', 0)}, {who}, lldb-server running",
        fmt(pct, "% of a core", 4), "<= 0.05 %",
        f"its lldb-server: {fmt(get(f'idle.{key}_lldb_server_cpu_pct'), '%', 4)}",
        verdict(pct, 0.05))

lldb_ref = (f"lldb-server: {fmt(mib(get('memory.lldb_server_hwm_kib')), 'MiB')} peak, "
            f"{fmt(mib(get('memory.lldb_server_pss_kib')), 'MiB')} Pss")
other_hwm = mib(get("memory.other_hwm_kib"))
row("Peak RSS (VmHWM), agent that is not the local master",
    fmt(other_hwm, "MiB"), "<= 3 MiB",
    f"one-thread C++ program: {fmt(mib(get('floor.cxx_hwm_kib')), 'MiB')}; {lldb_ref}",
    verdict(other_hwm, 3))
master_hwm = mib(get("memory.master_hwm_kib"))
row(f"Peak RSS (VmHWM), local master with {others} other agents",
    fmt(master_hwm, "MiB"), "<= 12 MiB",
    f"C++ program with libcurl+OpenSSL: {fmt(mib(get('floor.https_init_hwm_kib')), 'MiB')} set up, "
    f"{fmt(mib(get('floor.https_post_hwm_kib')), 'MiB')} after one HTTPS post; {lldb_ref}",
    verdict(master_hwm, 12))
above = (None if master_hwm is None or get("floor.https_post_hwm_kib") is None
         else master_hwm - mib(get("floor.https_post_hwm_kib")))
row(f"Peak RSS, local master with {others} other agents, above the C++ program with libcurl after one post",
    fmt(above, "MiB"), "<= 1.5 MiB", "-", verdict(above, 1.5))
row("Pss (smaps_rollup), agent that is not the local master",
    fmt(mib(get("memory.other_pss_kib")), "MiB"), "-",
    f"one-thread C++ program: {fmt(mib(get('floor.cxx_pss_kib')), 'MiB')}", "-")
row(f"Pss (smaps_rollup), local master with {others} other agents",
    fmt(mib(get("memory.master_pss_kib")), "MiB"), "-",
    f"libcurl+OpenSSL program after one post: {fmt(mib(get('floor.https_post_pss_kib')), 'MiB')}", "-")

for writers in (8, 64):
    b = intake.get(writers)
    ratio = b["ratio"] * 100 if b else None
    row(f"Node socket intake, {writers} writers",
        f"{fmt(b['items_per_second'] / 1e3 if b else None, 'k traces/s', 0)} = {fmt(ratio, '%', 0)} of plain",
        ">= 80 % of plain loop",
        f"plain read loop: {fmt(b['plain_per_s'] / 1e3 if b else None, 'k traces/s', 0)}",
        verdict(ratio, 80, at_least=True))

for writers in (8, 64):
    ratio = get(f"intake.w{writers}_ratio")
    row(f"Node socket intake, master as a process of its own, {writers} writer processes",
        f"{fmt(get(f'intake.w{writers}_master_per_s') / 1e3 if ratio else None, 'k traces/s', 0)} = "
        f"{fmt(ratio * 100 if ratio else None, '%', 0)} of plain; "
        f"{fmt(get(f'intake.w{writers}_master_cpu_ns'), 'ns', 0)} CPU a trace",
        ">= 80 % of plain loop",
        f"plain read loop: {fmt(get(f'intake.w{writers}_plain_per_s') / 1e3 if ratio else None, 'k traces/s', 0)}, "
        f"{fmt(get(f'intake.w{writers}_plain_cpu_ns'), 'ns', 0)} CPU a trace",
        verdict(ratio * 100 if ratio else None, 80, at_least=True))

for op, v in sorted(tracing.items()):
    plain, sent_extra, dropped_extra = v
    row(f"Tracing library cost per call, {op} (1 rank, against the untraced call in the same process)",
        f"{sent_extra:+.0f} ns sent, {dropped_extra:+.0f} ns without node socket",
        "<= 100 ns", f"untraced call: {plain:.0f} ns", verdict(sent_extra, 100))
if not tracing:
    row("Tracing library cost per call", "n/a", "<= 100 ns", "-", "not measured")
row("Node socket server CPU per million traces received (tracing benchmark)",
    fmt(sink_cpu, "ms", 0), "-", "-", "-")

last = get("scale.first_start_to_last_status_s")
row(f"{int(get('scale.agents') or 128)} agents of one node: first start -> last status at the server",
    fmt(last, "s"), "<= 11 s", "5 s launch probe + 5 s status pace + 1 s slack", verdict(last, 11))
row(f"{int(get('scale.agents') or 128)} agents: local master's peak RSS / Pss",
    f"{fmt(mib(get('scale.master_peak_rss_kib')), 'MiB')} / {fmt(mib(get('scale.master_pss_kib')), 'MiB')}",
    "-", "-", "-")

big = get("scale768.first_start_to_last_status_s")
row("768 ranks of one node (each program holding its node connection): first start -> last status, every rank's trace in",
    fmt(big, "s"), "-", "the benchmark's own start of 768 agents one after another: most of it", "-")
big_hwm = mib(get("scale768.master_peak_rss_kib"))
row("768 ranks: local master's peak RSS / threads at most",
    f"{fmt(big_hwm, 'MiB')} / {fmt(get('scale768.master_threads'), '', 0)}", "<= 64 MiB",
    f"128 agents: {fmt(mib(get('scale.master_peak_rss_kib')), 'MiB')} / "
    f"{fmt(get('scale.master_threads'), '', 0)}", verdict(big_hwm, 64))
big_idle = get("scale768.master_idle_cpu_percent")
row("768 ranks: local master's idle CPU (10 s, every connection held)",
    fmt(big_idle, "% of a core", 4), "<= 0.1 %",
    f"128 agents: {fmt(get('scale.master_idle_cpu_percent'), '%', 4)}", verdict(big_idle, 0.1))

def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return subprocess.run(["uname", "-m"], capture_output=True, text=True).stdout.strip()

print(f"Machine: {os.cpu_count()} CPUs, {cpu_model()}, Linux {os.uname().release}; "
      f"load average {load_before} before, {load_after} after")
print("Date: " + subprocess.run(["date", "-u", "+%Y-%m-%d %H:%M UTC"], capture_output=True, text=True).stdout.strip())
print()
print("| Figure | Measured | Target | Ceiling / floor, same run | |")
print("|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
failures = os.path.join(out, "failures")
if os.path.exists(failures):
    print()
    print("Failed: " + ", ".join(l.split(".")[0] for l in open(failures)) + f" (logs in {out})")
EOF
