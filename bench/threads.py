"""threads.py — the measurement behind bench/threads.sh: qz -T1 on one core against qz -T2 on two, taking turns,
both ways; each block's time on one core; the serial part; a model of N cores; the peak memory at qz's default
threads. Usage: threads.py BUILD WORK RUNS [DOC]: the inputs are WORK/{text,binaries,photos,random}."""
import os
import statistics
import subprocess
import sys
import time

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
qz = f"{build}/qz"
TASKSET = "/usr/bin/taskset"
BLOCK = 35 << 20  # qz's default block size
GIB = 1 << 30
err = f"{work}/stderr"
began = time.monotonic()


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def run(argv, stdin="/dev/null", stdout="/dev/null"):
    """Runs one program to its end: wall-clock seconds (spawn to reaping), processor seconds (user + system) and
    peak resident KiB, from wait4. A failure stops the whole run."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    t1 = time.perf_counter()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"threads.sh: {' '.join(argv)} failed: {open(err).read().strip()}")
    return t1 - t0, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def same(a, b, what):
    if subprocess.run(["cmp", "-s", a, b]).returncode != 0:
        sys.exit(f"threads.sh: {what}: {a} differs from {b}")


def one_core(args):
    return [TASKSET, "-c", "0", qz, "-T1"] + args


def two_cores(args):
    return [TASKSET, "-c", "0,1", qz, "-T2"] + args


def med(xs):
    return statistics.median(xs)


def spread(xs):
    return f"{min(xs):.2f}–{max(xs):.2f}"


def makespan(times, n):
    """Blocks given out in order to n workers, each to the first that is free: when the last one ends."""
    free = [0.0] * n
    for t in times:
        i = free.index(min(free))
        free[i] += t
    return max(free)


print(f"threads.sh: {runs} run{'s' * (runs > 1)} of each command, taking turns; {os.cpu_count()} processors; "
      f"load average at the start {loadavg()}", flush=True)

results = {}
for name in ["text", "binaries", "photos"]:
    src = f"{work}/{name}"
    size = os.path.getsize(src)
    one, two = f"{work}/{name}.1.qz", f"{work}/{name}.2.qz"
    back1, back2 = f"{work}/{name}.back1", f"{work}/{name}.back2"
    # Each block on its own, on one core, timed inside one process (bench/stream_tool -B): a block-sized piece
    # compressed alone is that block's work, and its stream restored alone that block's (a text block's end moves by
    # at most 64 KiB). Best of two passes.
    block_c, block_d = None, None
    for _ in range(2):
        subprocess.run([TASKSET, "-c", "0", f"{build}/bench/stream_tool", "-B"], stdin=open(src, "rb"),
                       stdout=open(f"{work}/blocks.txt", "w"), check=True)
        rows_ = [line.split() for line in open(f"{work}/blocks.txt")]
        c_, d_ = [float(r[3]) for r in rows_], [float(r[4]) for r in rows_]
        block_c = c_ if block_c is None else [min(a, b) for a, b in zip(block_c, c_)]
        block_d = d_ if block_d is None else [min(a, b) for a, b in zip(block_d, d_)]
    # The machine's own share: the input's two halves as two separate one-worker runs, one after the other on one
    # core, then both at once on two cores. Two cores at once spend more processor time than one core alone when
    # they share caches and memory; what the pool spends beyond that is its own.
    half = size // 2
    ha, hb = f"{work}/{name}.a", f"{work}/{name}.b"
    with open(src, "rb") as f:
        open(ha, "wb").write(f.read(half))
        open(hb, "wb").write(f.read())
    control = {"c_seq": [], "c_par": [], "d_seq": [], "d_par": []}

    def pair(args_a, args_b, parallel):
        """Two one-worker runs: processor seconds in all and wall seconds."""
        if not parallel:
            a = run([TASKSET, "-c", "0", qz, "-T1"] + args_a)
            b = run([TASKSET, "-c", "0", qz, "-T1"] + args_b)
            return a[1] + b[1], a[0] + b[0]
        acts = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                (os.POSIX_SPAWN_OPEN, 2, err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
        t0 = time.perf_counter()
        pa = os.posix_spawn(TASKSET, [TASKSET, "-c", "0", qz, "-T1"] + args_a, os.environ, file_actions=acts)
        pb = os.posix_spawn(TASKSET, [TASKSET, "-c", "1", qz, "-T1"] + args_b, os.environ, file_actions=acts)
        cpu = 0.0
        for pid in (pa, pb):
            _, status, usage = os.wait4(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"threads.sh: a control run failed: {open(err).read().strip()}")
            cpu += usage.ru_utime + usage.ru_stime
        return cpu, time.perf_counter() - t0

    # Whole runs, taking turns; round 0 warms up and is not kept.
    # Restoring takes a fraction of a second, where this machine's page clearing sometimes adds a tenth: three
    # times as many runs each round.
    t = {"c1": [], "c2": [], "d1": [], "d2": []}
    for round_ in range(runs + 1):
        c1 = run(one_core(["-f", "-o", one, src]))
        c2 = run(two_cores(["-f", "-o", two, src]))
        same(one, two, "the stream on two workers")
        ds = []
        for _ in range(3):
            d1 = run(one_core(["-d", "-f", "-o", back1, one]))
            d2 = run(two_cores(["-d", "-f", "-o", back2, one]))
            ds.append((d1, d2))
        same(src, back1, "restored on one worker")
        same(src, back2, "restored on two workers")
        comp_a, comp_b = ["-f", "-o", ha + ".qz", ha], ["-f", "-o", hb + ".qz", hb]
        seq_c = pair(comp_a, comp_b, False)
        par_c = pair(comp_a, comp_b, True)
        rest_a, rest_b = ["-d", "-f", "-o", ha + ".back", ha + ".qz"], ["-d", "-f", "-o", hb + ".back", hb + ".qz"]
        seq_d = min(pair(rest_a, rest_b, False) for _ in range(3))
        par_d = min(pair(rest_a, rest_b, True) for _ in range(3))
        if round_:
            t["c1"].append(c1)
            t["c2"].append(c2)
            for d1_, d2_ in ds:
                t["d1"].append(d1_)
                t["d2"].append(d2_)
            for key, value in (("c_seq", seq_c), ("c_par", par_c), ("d_seq", seq_d), ("d_par", par_d)):
                control[key].append(value)
        print(f"  {name} round {round_}: compress {c1[0]:.2f} s / {c2[0]:.2f} s, "
              f"restore {d1[0]:.2f} s / {d2[0]:.2f} s (one worker / two); load {loadavg()}", flush=True)
    stream_bytes = os.path.getsize(one)
    results[name] = dict(size=size, stream=stream_bytes, blocks=len(block_c), block_c=block_c, block_d=block_d,
                         t=t, control=control, load=loadavg())
    for f in (one, two, back1, back2, ha, hb, ha + ".qz", hb + ".qz", ha + ".back", hb + ".back"):
        os.unlink(f)

# Peak memory at qz's default threads (no -T, no taskset), a file and a pipe, both ways.
memory = {}
for name in ["text", "binaries", "photos", "random"]:
    src = f"{work}/{name}"
    out, back = f"{work}/{name}.qz", f"{work}/{name}.back"
    c_file = run([qz, "-f", "-o", out, src])[2]
    c_pipe = run([qz], stdin=src, stdout=out)[2]
    d_file = run([qz, "-d", "-f", "-o", back, out])[2]
    d_pipe = run([qz, "-d"], stdin=out, stdout=back)[2]
    same(src, back, "restored at the default threads")
    memory[name] = (c_file, c_pipe, d_file, d_pipe)
    for f in (out, back):
        os.unlink(f)
    print(f"  {name}: peak MiB at the default threads: compress {c_file // 1024} (file) {c_pipe // 1024} (pipe), "
          f"restore {d_file // 1024} (file) {d_pipe // 1024} (pipe)", flush=True)

# The serial rate: a stored stream of the binaries on one core is reading, checksumming and writing alone.
src = f"{work}/binaries"
io_c = med([run(one_core(["--mode=stored", "-f", "-o", f"{work}/stored.qz", src]))[0] for _ in range(3)])
io_d = med([run(one_core(["-d", "-f", "-o", f"{work}/stored.back", f"{work}/stored.qz"]))[0] for _ in range(3)])
for f in ("stored.qz", "stored.back"):
    os.unlink(f"{work}/{f}")

# ---- The report. ----
lines = []
say = lines.append
say("| input | blocks | direction | one worker, one core: s (spread) | CPU s | two workers, two cores: s (spread) "
    "| CPU s | speed-up (worst, best) | CPU two / one | the machine's: two runs at once / one after the other "
    "| the pool's own | blocks' sum s | serial s | serial / one-core time | model, two: s | peak MiB one / two |")
say("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
model_rows = []
met = {"cpu": True, "serial": True, "speed": True}
for name, r in results.items():
    for direction, key, blocks in (("compress", "c", r["block_c"]), ("restore", "d", r["block_d"])):
        w1 = [x[0] for x in r["t"][key + "1"]]
        w2 = [x[0] for x in r["t"][key + "2"]]
        cpu1 = med([x[1] for x in r["t"][key + "1"]])
        cpu2 = med([x[1] for x in r["t"][key + "2"]])
        m1 = max(x[2] for x in r["t"][key + "1"]) // 1024
        m2 = max(x[2] for x in r["t"][key + "2"]) // 1024
        t1, t2 = med(w1), med(w2)
        inflation = cpu2 / cpu1
        machine = med([p[0] for p in r["control"][key + "_par"]]) / med([q[0] for q in r["control"][key + "_seq"]])
        work_ = sum(blocks)
        serial = max(0.0, t1 - work_)
        predicted = serial + inflation * makespan(blocks, 2)
        met["cpu"] &= inflation / machine <= 1.05
        met["serial"] &= serial / t1 <= 0.05
        met["speed"] &= t1 / t2 >= 1.8
        say(f"| {name} | {r['blocks']} | {direction} | {t1:.2f} ({spread(w1)}) | {cpu1:.2f} | {t2:.2f} ({spread(w2)}) "
            f"| {cpu2:.2f} | {t1 / t2:.2f}× ({min(w1) / max(w2):.2f}, {max(w1) / min(w2):.2f}) "
            f"| {inflation:.3f} | {machine:.3f} | {inflation / machine:.3f} | {work_:.2f} | {serial:.2f} "
            f"| {100 * serial / t1:.1f}% | {predicted:.2f} | {m1} / {m2} |")
        model_rows.append((name, direction, r, blocks, serial, inflation, t1, m1, m2))

say("")
say("Each block alone on one core (bench/stream_tool -B, best of two), seconds to compress / to restore:")
say("")
for name, r in results.items():
    say(f"- {name}: " + ", ".join(f"{c:.2f} / {d:.3f}" for c, d in zip(r["block_c"], r["block_d"])))
say("")
say("Model of N cores, N workers: T(1) = serial + the blocks' sum; T(N) = serial + (CPU two / one, as measured "
    "for two) × the time the blocks take when each is given, in order, to the first free worker. Speed-up T(1) / "
    "T(N) for these 200 MB inputs and, last, for an input of many blocks (the blocks' work divided evenly). Memory "
    "at N: the one-worker peak plus N − 1 times what the second worker added.")
say("")
ns = [1, 2, 4, 8, 16]
say("| input | direction | " + " | ".join(f"N = {n}" for n in ns) + " | many blocks, N = 16 | limit: serial alone "
    "| memory at N = 4 / 8, MiB |")
say("|---|---|" + "---:|" * len(ns) + "---:|---:|---:|")
for name, direction, r, blocks, serial, inflation, t1, m1, m2 in model_rows:
    work_ = sum(blocks)
    base_ = serial + work_
    sp = [base_ / (serial + (1 if n == 1 else inflation) * makespan(blocks, n)) for n in ns]
    many = base_ / (serial + inflation * work_ / 16)
    limit = f"{base_ / serial:.0f}×" if serial > 0 else "–"
    grow = max(0, m2 - m1)
    say(f"| {name} | {direction} | " + " | ".join(f"{x:.2f}×" for x in sp) +
        f" | {many:.1f}× | {limit} | {m1 + 3 * grow} / {m1 + 7 * grow} |")

say("")
say("Peak resident MiB at qz's default threads (no -T; two workers on this machine), a file and a pipe:")
say("")
say("| input | compress, file | compress, pipe | restore, file | restore, pipe |")
say("|---|---:|---:|---:|---:|")
worst = 0
for name, (cf, cp, df, dp) in memory.items():
    say(f"| {name} | {cf // 1024} | {cp // 1024} | {df // 1024} | {dp // 1024} |")
    worst = max(worst, cf, cp, df, dp)
say("")
rate_c, rate_d = 200 / io_c, 200 / io_d
say(f"Reading, checksumming and writing alone (the binaries as stored blocks, one core): {rate_c:.0f} MB/s "
    f"compressing, {rate_d:.0f} MB/s restoring.")
say("")
say(f"Targets: two workers' CPU within 5% of one's, beyond the machine's own share: {'met' if met['cpu'] else 'MISS'}; serial part within 5% of "
    f"the one-core time: {'met' if met['serial'] else 'MISS'}; speed-up at least 1.8×: "
    f"{'met' if met['speed'] else 'MISS'}; memory at the default threads within 1 GiB: "
    f"{'met' if worst <= GIB // 1024 else 'MISS'} (largest {worst // 1024} MiB).")
say("")
say(f"Load average at the end: {loadavg()}; the run took {(time.monotonic() - began) / 60:.0f} min.")
report = "\n".join(lines)
print(report)
if doc:
    open(doc, "w").write(report + "\n")
