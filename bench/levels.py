#!/usr/bin/python3
"""levels.py — qz's levels against zstd's on the comparison binaries: the section "Mixed-mode levels" of
docs/benchmarks.md and its plot.

Measured, in rounds that take the commands in an order that turns from round to round:
- size and compression CPU (user + system) of whole files on one thread: `qz --format=qarn -N -T1` (one plain qarn
  file per input) and `qz --format=qarn --exact -T1` against `zstd -N -T1`;
- wall time at qz's default threads (`qz -N`, the .qz stream) against zstd on as many threads (`zstd -N -T2` on a
  2-core machine), with the sizes of those files;
- the peak memory of each plain-file compression (largest over the corpus, and on incompressible input);
- restoring the plain files of every level, the exact level and zstd -3, in rounds of their own after the
  compression rounds (each binary's five files in turn): on one thread, `qz -d -T1` against `zstd -d --no-asyncio`
  (zstd's command line otherwise writes its output on a second thread), and each at its defaults, `qz -d` against
  `zstd -d`.
Every file written is restored (qz -d, zstd -d) and compared with its input before anything is reported. Medians are given with the spread of the rounds (lowest to highest).
"""
import argparse
import filecmp
import json
import os
import statistics
import subprocess
import sys
import time

from pagesection import write_section

TITLE = "## Mixed-mode levels"
LEVELS = list(range(1, 10))
# The encoder of each level, as the README's table gives it.
ENCODERS = {1: "greedy", 2: "lazy, no step", 3: "lazy, chain 1", 4: "lazy, chain 2", 5: "lazy, chain 3",
            6: "lazy over rows", 7: "lazy over rows, 2 steps", 8: "optimal", 9: "optimal, larger window"}


def run(argv, out_path=None):
    """Runs argv (stdout to out_path); returns (wall seconds, CPU seconds, peak KiB)."""
    out = open(out_path, "wb") if out_path else subprocess.DEVNULL
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    if out_path:
        out.close()
    if status != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {err.strip()}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def commands(qz, qarn, threads):
    """name: (kind, level label, compress argv, restore argv); {i} input, {z} compressed, {o} restored."""
    cmds = {}
    for lv in LEVELS + ["exact"]:
        flag = "--exact" if lv == "exact" else f"-{lv}"
        cmds[f"qz {flag}"] = ("qz", lv, [qz, "--format=qarn", flag, "-T1", "-c", "{i}"], [qz, "-d", "-T1", "-c", "{z}"],
                              "cpu")
        if lv != "exact":
            cmds[f"qz {flag} wall"] = ("qz", lv, [qz, flag, "-c", "{i}"], [qz, "-d", "-c", "{z}"], "wall")
    for lv in LEVELS:
        cmds[f"zstd -{lv}"] = ("zstd", lv, ["zstd", "-q", f"-{lv}", "-T1", "-c", "{i}"],
                               ["zstd", "-q", "-d", "-c", "{z}"], "cpu")
        cmds[f"zstd -{lv} wall"] = ("zstd", lv, ["zstd", "-q", f"-{lv}", f"-T{threads}", "-c", "{i}"],
                                    ["zstd", "-q", "-d", "-c", "{z}"], "wall")
    return cmds


# The plain files timed restoring, and the zstd level they are compared with.
RESTORED = [f"qz -{n}" for n in range(1, 10)] + ["qz --exact"]
RESTORE_BASE = "zstd -3"


# How each command restores in the restoring rounds: the row's key, and the command by kind.
# One thread each; then each at its defaults, two threads both: qz's default threads, and zstd's one decoding
# thread beside the one that writes its output.
def restore_commands(qz):
    return {"restore": {"qz": [qz, "-d", "-T1", "-c"], "zstd": ["zstd", "-q", "-d", "--no-asyncio", "-c"]},
            "restore_default": {"qz": [qz, "-d", "-c"], "zstd": ["zstd", "-q", "-d", "-c"]}}


def kept(work, name, f):
    """Where the plain file of command `name` for input f waits for the restoring rounds."""
    return os.path.join(work, name.replace(" ", "_") + "." + os.path.basename(f))


def measure(args):
    files = args.files
    cmds = commands(args.qz, args.qarn, args.threads)
    rows = {name: {f: {"wall": [], "cpu": [], "peak": 0, "size": 0, "restore": []} for f in files} for name in cmds}
    z = os.path.join(args.work, "out.z")
    o = os.path.join(args.work, "out.back")
    names = list(cmds)
    for r in range(args.runs):
        order = names[r % len(names):] + names[:r % len(names)]
        if r % 2:
            order.reverse()
        print(f"levels: round {r + 1} of {args.runs}", file=sys.stderr)
        for name in order:
            kind, lv, comp, back, what = cmds[name]
            for f in files:
                wall, cpu, peak = run([a.replace("{i}", f) for a in comp], z)
                row = rows[name][f]
                row["wall"].append(wall)
                row["cpu"].append(cpu)
                row["peak"] = max(row["peak"], peak)
                row["size"] = os.path.getsize(z)
                # Every file is restored and compared once; those timed restoring are kept for their rounds.
                if r == 0:
                    run([a.replace("{z}", z) for a in back], o)
                    if not filecmp.cmp(f, o, shallow=False):
                        raise RuntimeError(f"{name} did not restore {f}")
                    os.remove(o)
                    if name in RESTORED + [RESTORE_BASE]:
                        os.replace(z, kept(args.work, name, f))
    # Restoring on one thread, each binary's kept files in turn, in an order that turns from round to round.
    timed = RESTORED + [RESTORE_BASE]
    restorers = restore_commands(args.qz)
    for r in range(args.restore_runs):
        print(f"levels: restoring, round {r + 1} of {args.restore_runs}", file=sys.stderr)
        for f in files:
            for name in timed[r % len(timed):] + timed[:r % len(timed)]:
                for key, by_kind in restorers.items():
                    argv = by_kind[cmds[name][0]] + [kept(args.work, name, f)]
                    rows[name][f].setdefault(key, []).append(run(argv, o)[0])
                    os.remove(o)
    for name in timed:
        for f in files:
            os.remove(kept(args.work, name, f))
    # Incompressible input: the peak of each plain-file compression.
    random_peaks = {}
    noise = os.path.join(args.work, "random.dat")
    with open(noise, "wb") as f:
        f.write(os.urandom(args.random_bytes))
    for name, (kind, lv, comp, back, what) in cmds.items():
        if kind == "qz" and what == "cpu":
            random_peaks[name] = run([a.replace("{i}", noise) for a in comp], z)[2]
    os.remove(noise)
    return {"files": {f: os.path.getsize(f) for f in files}, "random_bytes": args.random_bytes,
            "threads": args.threads, "restore_runs": args.restore_runs, "rows": rows, "random_peaks": random_peaks,
            "kinds": {n: [c[0], c[1], c[4]] for n, c in cmds.items()}}


def totals(data, name):
    """Per round sums over the corpus: (size, [cpu per round], [wall per round])."""
    rows = data["rows"][name]
    files = list(data["files"])
    rounds = len(rows[files[0]]["cpu"])
    cpu = [sum(rows[f]["cpu"][r] for f in files) for r in range(rounds)]
    wall = [sum(rows[f]["wall"][r] for f in files) for r in range(rounds)]
    return sum(rows[f]["size"] for f in files), cpu, wall


def spread(values, digits=2):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def plot(data, out_png, work, wall=False):
    """Ratio against speed by level, qz's and zstd's: CPU on one thread, or (wall) the wall time at qz's default
    threads against zstd on as many."""
    total_in = sum(data["files"].values())
    suffix = " wall" if wall else ""
    series = []
    for tool in ("qz", "zstd"):
        pts = []
        for lv in LEVELS:
            size, cpu, walls = totals(data, f"{tool} -{lv}{suffix}")
            pts.append((total_in / 1e6 / statistics.median(walls if wall else cpu), total_in / size, lv))
        series.append((tool, pts))
    size, cpu, _ = totals(data, "qz --exact")
    exact = (total_in / 1e6 / statistics.median(cpu), total_in / size)
    dat = os.path.join(work, "levels-wall.dat" if wall else "levels.dat")
    with open(dat, "w") as f:
        for tool, pts in series:
            for x, y, lv in pts:
                f.write(f"{x:.6g} {y:.6g} {lv}\n")
            f.write("\n\n")
        f.write(f"{exact[0]:.6g} {exact[1]:.6g} exact\n")
    if wall:
        title = (f"Binaries: ratio against compression speed by level, qz at its default threads, "
                 f"zstd -T{data['threads']} (wall, median)")
        xlabel = "Compression speed, MB/s of input, wall clock (log scale)"
        legend = (f"'{dat}' index 0 using 1:2 with linespoints pt 7 ps 1.6 lw 2 lc rgb '#d62728' title 'qz -1 to -9', \\\n"
                  f"     '' index 0 using 1:2:3 with labels offset 1.2,0.8 tc rgb '#d62728' notitle, \\\n"
                  f"     '' index 1 using 1:2 with linespoints pt 5 ps 1.4 lw 2 lc rgb '#1f77b4' "
                  f"title 'zstd -1 to -9 -T{data['threads']}', \\\n"
                  f"     '' index 1 using 1:2:3 with labels offset 1.2,-0.8 tc rgb '#1f77b4' notitle")
    else:
        title = "Binaries: ratio against compression speed on one thread, by level (median of the rounds)"
        xlabel = "Compression speed, MB/s of input per CPU second (log scale)"
        legend = (f"'{dat}' index 0 using 1:2 with linespoints pt 7 ps 1.6 lw 2 lc rgb '#d62728' title 'qz -1 to -9', \\\n"
                  f"     '' index 0 using 1:2:3 with labels offset 1.2,0.8 tc rgb '#d62728' notitle, \\\n"
                  f"     '' index 1 using 1:2 with linespoints pt 5 ps 1.4 lw 2 lc rgb '#1f77b4' title 'zstd -1 to -9', \\\n"
                  f"     '' index 1 using 1:2:3 with labels offset 1.2,-0.8 tc rgb '#1f77b4' notitle, \\\n"
                  f"     '' index 2 using 1:2 with points pt 9 ps 2 lc rgb '#2ca02c' title 'qz --exact'")
    script = f"""
set terminal pngcairo size 1000,640 font 'sans,11' noenhanced
set output '{out_png}'
set title '{title}'
set xlabel '{xlabel}'
set ylabel 'Compression ratio (input / compressed)'
set logscale x
set grid xtics mxtics ytics back lt 1 lw 1 lc rgb '#d8d8d8', lt 1 lw 1 lc rgb '#eeeeee'
set key outside right top box opaque
plot {legend}
"""
    p = subprocess.run(["gnuplot"], input=script.encode(), stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise RuntimeError(f"gnuplot failed: {p.stderr.decode(errors='replace').strip()}")


def section(data, default_level, png_name, commit, load):
    files = list(data["files"])
    total_in = sum(data["files"].values())
    threads = data["threads"]
    rounds = len(data["rows"]["zstd -3"][files[0]]["cpu"])
    _, z3cpu, _ = totals(data, "zstd -3")
    z3size = totals(data, "zstd -3")[0]
    z3 = statistics.median(z3cpu)
    out = [TITLE, ""]
    out.append(f"`bench/levels.sh` (run by `make compare`), commit {commit}: the seven binaries of the mixed-mode "
               f"comparison, {total_in:,} bytes, {rounds} rounds; load average {load} when it started. CPU is user + "
               f"system time summed over the files, on one thread (`qz --format=qarn -N -T1`, one plain file per "
               f"input; `zstd -N -T1`); wall time is qz's default threads (`qz -N`, the .qz stream) against "
               f"`zstd -N -T{threads}`. Medians, with the lowest and highest round in brackets. Every file was "
               f"restored and compared with its input.")
    out.append("")
    out.append("![levels: ratio against CPU speed on one thread](levels.png)")
    out.append(f"![levels: ratio against wall-clock speed at the default threads](levels-wall.png)")
    out.append("")
    out.append("| command | encoder | bytes | ratio | CPU s, one thread | × zstd -3 CPU | wall s, default threads | "
               "stream bytes | peak memory, corpus / random |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    mem = {}
    for tool in ("qz", "zstd"):
        for lv in LEVELS + (["exact"] if tool == "qz" else []):
            name = f"{tool} --exact" if lv == "exact" else f"{tool} -{lv}"
            size, cpu, _ = totals(data, name)
            wall_cell = stream_cell = "–"
            if lv != "exact":
                wsize, _, wall = totals(data, name + " wall")
                wall_cell, stream_cell = spread(wall), f"{wsize:,}"
            peak_cell = ""
            if tool == "qz":
                excess = max((data["rows"][name][f]["peak"] / 1024 - 2 * data["files"][f] / 2**20) for f in files)
                rnd = data["random_peaks"][name] / 1024 - 2 * data["random_bytes"] / 2**20
                worst = max(data["rows"][name][f]["peak"] for f in files) / 1024
                mem[name] = (excess, rnd)
                peak_cell = f"{worst:.0f} / {data['random_peaks'][name] / 1024:.0f} MiB"
            enc = ("exact model" if lv == "exact" else ENCODERS[lv]) if tool == "qz" else ""
            label = f"**{name}** (default)" if tool == "qz" and lv == default_level else name
            out.append(f"| {label} | {enc} | {size:,} | {total_in / size:.3f} | {spread(cpu)} | "
                       f"{statistics.median(cpu) / z3:.2f} | {wall_cell} | {stream_cell} | {peak_cell} |")
    out.append("")
    out.append("Peak memory is the resident peak of one compression to a plain file: the largest over the corpus "
               f"(cc1plus), and on {data['random_bytes']:,} random bytes.")
    out.append("")
    # Targets.
    out.append("### Targets")
    out.append("")
    s1, c1, _ = totals(data, "qz -1")
    out.append(f"- Fastest level, `qz -1`: CPU {statistics.median(c1) / z3:.2f}× zstd -3's (target ≤ 1.5×), "
               f"size {100 * (s1 / z3size - 1):+.2f}% against zstd -3's (target within 2%).")
    sd, cd, wd = totals(data, f"qz -{default_level}")
    se, _, _ = totals(data, "qz --exact")
    wsd, _, wwd = totals(data, f"qz -{default_level} wall")
    out.append(f"- Default level, `qz -{default_level}`: {sd:,} bytes against the exact level's {se:,} "
               f"({100 * (sd / se - 1):+.2f}%); CPU {statistics.median(cd) / z3:.2f}× zstd -3's (target ≤ 3.3×).")
    beaten = []
    for lv in LEVELS:
        zs, _, zw = totals(data, f"zstd -{lv} wall")
        if zs < wsd and statistics.median(zw) < statistics.median(wwd):
            beaten.append(f"zstd -{lv} ({zs:,} bytes, {spread(zw)} s)")
    out.append(f"  On {threads} threads, `qz -{default_level}` writes {wsd:,} bytes in {spread(wwd)} s; zstd levels "
               f"both smaller and faster over the corpus: " + (", ".join(beaten) if beaten else "none") + ".")
    s9, c9, _ = totals(data, "qz -9")
    out.append(f"- Strongest level, `qz -9`: ratio {total_in / s9:.4f} (target ≥ 2.80; zstd -9: "
               f"{total_in / totals(data, 'zstd -9')[0]:.4f}) at {statistics.median(c9) / z3:.2f}× zstd -3's CPU "
               f"(target ≤ 10×).")
    worst = max(mem.items(), key=lambda kv: max(kv[1]) if kv[0] != "qz --exact" else -1e9)
    out.append(f"- Memory: the largest peak over twice the input, every new level, is {max(worst[1]):.0f} MiB "
               f"({worst[0]}; target ≤ 128 MiB over twice the input).")
    out.append("")
    # Per binary, at the default level.
    out.append(f"### Per binary, `qz -{default_level}` against the zstd levels smaller and faster")
    out.append("")
    out.append(f"Wall time at qz's default threads against `zstd -N -T{threads}`; a zstd level is listed where its "
               "file is smaller and its median time shorter.")
    out.append("")
    out.append("| binary | bytes | qz bytes | qz s | zstd levels smaller and faster |")
    out.append("|---|---:|---:|---:|---|")
    for f in files:
        q = data["rows"][f"qz -{default_level} wall"][f]
        hits = []
        for lv in LEVELS:
            zr = data["rows"][f"zstd -{lv} wall"][f]
            if zr["size"] < q["size"] and statistics.median(zr["wall"]) < statistics.median(q["wall"]):
                hits.append(f"-{lv}: {zr['size']:,} B, {spread(zr['wall'], 3)} s")
        out.append(f"| {os.path.basename(f)} | {data['files'][f]:,} | {q['size']:,} | {spread(q['wall'], 3)} | "
                   + ("; ".join(hits) if hits else "none") + " |")
    out.append("")
    # Restoring, one thread and the default threads.
    for key in ("restore", "restore_default"):
        if all(data["rows"]["zstd -3"][f].get(key) for f in files):
            out.extend(restore_table(data, files, key))
    return "\n".join(out)


def restore_table(data, files, key):
    """Restoring the plain files against zstd -3's files, one thread each (key "restore") or each at its defaults
    ("restore_default"): wall ms per binary."""
    rounds = data.get("restore_runs", 5)
    if key == "restore":
        out = ["### Restoring, one thread", ""]
        out.append(f"Wall time of `qz -d -T1` on each level's plain file against `zstd -d --no-asyncio` on zstd -3's "
                   f"file (both on one thread: without that option zstd writes on a second one), output to a file on "
                   f"a tmpfs, in {rounds} rounds of their own; medians of the rounds, lowest to highest in brackets, "
                   f"and the speed as a multiple of zstd -3's (above 1: faster than zstd).")
    else:
        out = ["### Restoring, default threads", ""]
        out.append(f"The same files and rounds, each program at its defaults, both on two threads: `qz -d` (its default "
                   f"threads, {data['threads']} here) against `zstd -d` (one thread decoding, a second writing).")
    out.append("")
    # A row per command, a column per binary: ten rows read better than ten columns.
    out.append("| | " + " | ".join(os.path.basename(f) for f in files) + " |")
    out.append("|---|" + "---:|" * len(files))
    z = {f: data["rows"]["zstd -3"][f][key] for f in files}
    out.append("| zstd -3 ms | " + " | ".join(f"{1000 * statistics.median(z[f]):.1f} [{1000 * min(z[f]):.1f}–"
                                              f"{1000 * max(z[f]):.1f}]" for f in files) + " |")
    slowest = {}
    for n in RESTORED:
        cells = []
        for f in files:
            q = data["rows"][n][f][key]
            speed = statistics.median(z[f]) / statistics.median(q)
            cells.append(f"{1000 * statistics.median(q):.1f} [{1000 * min(q):.1f}–{1000 * max(q):.1f}] "
                         f"({speed:.2f}×)")
            if data["files"][f] >= 1_000_000:
                slowest[n] = min(slowest.get(n, (9e9, "")), (speed, os.path.basename(f)))
        out.append(f"| {n} ms (× zstd -3 speed) | " + " | ".join(cells) + " |")
    out.append("")
    out.append("Slowest binary of 1 MB or more, as a multiple of zstd -3's restoring speed (target ≥ 1): " +
               "; ".join(f"{n} {v[0]:.2f}× ({v[1]})" for n, v in slowest.items()) + ".")
    out.append("")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qz", required=True)
    ap.add_argument("--qarn", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--restore-runs", type=int, default=11)
    ap.add_argument("--random-bytes", type=int, default=100_000_000)
    ap.add_argument("--default-level", type=int, default=5)
    ap.add_argument("--commit", default="unknown")
    ap.add_argument("--json", help="keep the measurements in this file (or read them with --from)")
    ap.add_argument("--from", dest="from_json", help="write the section from measurements kept before")
    ap.add_argument("--doc", help="write the section into this page (the plot beside it)")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    load = open("/proc/loadavg").read().split()[0]
    if args.from_json:
        data = json.load(open(args.from_json))
        load = data.get("load", load)
        args.commit = data.get("commit", args.commit)
    else:
        data = measure(args)
        data["load"] = load
        data["commit"] = args.commit
        if args.json:
            json.dump(data, open(args.json, "w"))
    png = os.path.join(os.path.dirname(args.doc) if args.doc else args.work, "levels.png")
    plot(data, png, args.work)
    plot(data, os.path.join(os.path.dirname(png), "levels-wall.png"), args.work, wall=True)
    body = section(data, args.default_level, os.path.basename(png), args.commit, load)
    if args.doc:
        write_section(args.doc, TITLE, body)
    print(body)


if __name__ == "__main__":
    main()
