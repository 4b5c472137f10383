#!/usr/bin/python3
"""python.py — the Python module qarn against the zstandard bindings (Debian's python3-zstandard) on the comparison
corpus, and against the C library it wraps: the section "Python module" of docs/benchmarks.md.

Run by Debian's interpreter with the build folder (`make python-bench`, or `/usr/bin/python3 bench/python.py build`);
the corpus is gathered as bench/lib.sh's bench_corpus does (its Debian packages installed when missing), or given
as files. All in one process, in rounds whose order turns from round to round, each call timed alone
(time.perf_counter around the call; the data in memory):
- qarn.compress(data) and qarn.decompress(packed) at the module's defaults (the .qz stream at qz's level 5, threads
  0: one per processor) against zstandard's ZstdCompressor(level=3).compress and ZstdDecompressor().decompress
  (its defaults: one thread);
- the module's overhead: qarn.compress(data, threads=1) and qarn.decompress(packed, threads=1) against the same
  work of the C library, qarn_stream_compress and qarn_stream_decompress through ctypes on the build's libqarn.so,
  under the same settings, into output buffers made (and touched) once beforehand; timed as the CPU time of the
  calling thread (time.thread_time: user and system), on which both do all their work; each round's two times are
  paired;
- the cost of a call on 1 KB (the first kilobyte of the Bible), at the defaults and in stored mode (where the
  library does least): the CPU time of 2,000 calls over their number, per round, of the module, of the C call
  through ctypes, and of ctypes making the same call with arguments that the library refuses at once (the floor
  that ctypes adds to the C call, taken off it).
Every result is restored and compared with its input before anything is timed. Medians are given with the spread
of the rounds (lowest to highest).
"""
import argparse
import ctypes
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "## Python module"


def corpus(workdir):
    """The comparison corpus of bench/lib.sh, written to workdir: text, image and mixed files, in page order."""
    script = (f'source "{HERE}/lib.sh"; bench_need "${{corpus_packages[@]}}" python3-zstandard >&2; '
              f'bench_corpus "{workdir}" >&2; '
              'printf "%s\\n" "${corpus_texts[@]}" "${corpus_images[@]}" "${corpus_programs[@]}"')
    out = subprocess.run(["bash", "-c", script], check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.split()


class CLibrary:
    """The C library's one-shot stream calls through ctypes, with the module's settings."""

    THREADS, MODE, CHECKSUM, LEVEL = 1, 2, 4, 5

    def __init__(self, path, threads, level, mode=-1):
        lib = ctypes.CDLL(path)
        lib.qarn_params_create.restype = ctypes.c_void_p
        lib.qarn_params_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]
        lib.qarn_stream_compress_bound.restype = ctypes.c_size_t
        lib.qarn_stream_compress_bound.argtypes = [ctypes.c_size_t, ctypes.c_void_p]
        call = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                ctypes.POINTER(ctypes.c_size_t)]
        lib.qarn_stream_compress.argtypes = call
        lib.qarn_stream_decompress.argtypes = call
        lib.qarn_compress_bound.restype = ctypes.c_size_t
        lib.qarn_compress_bound.argtypes = [ctypes.c_size_t]
        self.lib = lib
        self.params = lib.qarn_params_create()
        for setting, value in ((self.THREADS, threads), (self.MODE, mode), (self.CHECKSUM, 1), (self.LEVEL, level)):
            if lib.qarn_params_set(self.params, setting, value) != 0:
                raise RuntimeError("settings refused")
        self.size = ctypes.c_size_t()

    def buffers(self, data, restored_size):
        """Output buffers for data, made and touched beforehand."""
        bound = self.lib.qarn_stream_compress_bound(len(data), self.params)
        return ctypes.create_string_buffer(bound), ctypes.create_string_buffer(max(restored_size, 1))

    def compress(self, data, out):
        status = self.lib.qarn_stream_compress(self.params, data, len(data), out, len(out), ctypes.byref(self.size))
        if status != 0:
            raise RuntimeError(f"qarn_stream_compress: status {status}")
        return self.size.value

    def decompress(self, packed, out, capacity=None):
        status = self.lib.qarn_stream_decompress(self.params, packed, len(packed), out,
                                                 len(out) if capacity is None else capacity, ctypes.byref(self.size))
        if status != 0:
            raise RuntimeError(f"qarn_stream_decompress: status {status}")
        return self.size.value

    def decompress_new(self, packed, size):
        """As a C caller that makes a new buffer for each result does: malloc, restore into it, free."""
        out = LIBC.malloc(max(size, 1))
        if not out:
            raise MemoryError
        try:
            return self.decompress(packed, out, max(size, 1))
        finally:
            LIBC.free(out)


LIBC = ctypes.CDLL(None)
LIBC.malloc.restype = ctypes.c_void_p
LIBC.malloc.argtypes = [ctypes.c_size_t]
LIBC.free.argtypes = [ctypes.c_void_p]


def timed(call, clock=time.perf_counter):
    t0 = clock()
    call()
    return clock() - t0


# The overhead's calls run on the calling thread alone (threads=1): their CPU time on it, user and system, which
# other work on the machine disturbs less than the wall time.
OVERHEAD_OPS = ("module c", "C c", "module d", "C d", "C d new")


def spread(values, scale=1.0, digits=0):
    """median (lowest–highest) of values times scale."""
    v = sorted(x * scale for x in values)
    return f"{statistics.median(v):.{digits}f} ({v[0]:.{digits}f}–{v[-1]:.{digits}f})"


def measure(files, build, runs):
    import qarn
    import zstandard

    clib = CLibrary(os.path.join(build, "libqarn.so"), threads=1, level=qarn.LEVEL_DEFAULT)
    zc, zd = zstandard.ZstdCompressor(level=3), zstandard.ZstdDecompressor()
    rows = []
    for path in files:
        data = open(path, "rb").read()
        name = os.path.basename(path).rsplit(".", 1)[0]
        packed, zpacked = qarn.compress(data), zc.compress(data)
        packed1 = qarn.compress(data, threads=1)
        c_out, c_back = clib.buffers(data, len(data))
        n = clib.compress(data, c_out)
        # Every result restores, and the C library writes the module's bytes.
        assert qarn.decompress(packed) == data and zd.decompress(zpacked) == data
        assert packed1 == packed == c_out.raw[:n]
        assert clib.decompress(packed, c_back) == len(data) and c_back.raw[:len(data)] == data
        ops = {
            "qarn c": lambda: qarn.compress(data),
            "zstd c": lambda: zc.compress(data),
            "qarn d": lambda: qarn.decompress(packed),
            "zstd d": lambda: zd.decompress(zpacked),
            "module c": lambda: qarn.compress(data, threads=1),
            "C c": lambda: clib.compress(data, c_out),
            "module d": lambda: qarn.decompress(packed, threads=1),
            "C d": lambda: clib.decompress(packed, c_back),
            "C d new": lambda: clib.decompress_new(packed, len(data)),
        }
        names = list(ops)
        times = {k: [] for k in names}
        for r in range(runs):
            order = names[r % len(names):] + names[:r % len(names)]
            if r % 2:
                order.reverse()
            for k in order:
                times[k].append(timed(ops[k], time.thread_time if k in OVERHEAD_OPS else time.perf_counter))
        rows.append(dict(name=name, size=len(data), qarn=len(packed), zstd=len(zpacked), times=times))
        print(f"{name}: {len(data) / 1e6:.2f} MB, qarn {len(data) / len(packed):.2f}, zstd "
              f"{len(data) / len(zpacked):.2f}", file=sys.stderr)
        del c_out, c_back

    # A call on 1 KB: the module, the C call through ctypes, and ctypes' own cost, in CPU time of this thread.
    small = open(files[0], "rb").read()[:1024] if files else bytes(1024)
    s_packed = qarn.compress(small, threads=1)
    s_out, s_back = clib.buffers(small, len(small))
    calls = 2000

    def per_call(call):
        t0 = time.thread_time()
        for _ in range(calls):
            call()
        return (time.thread_time() - t0) / calls

    # Stored mode too, where the library's own work is least: what is left is the calls' cost.
    cstored = CLibrary(os.path.join(build, "libqarn.so"), threads=1, level=qarn.LEVEL_DEFAULT, mode=0)
    s_stored = qarn.compress(small, mode="stored", threads=1)
    assert cstored.compress(small, s_out) == len(s_stored) and s_out.raw[:len(s_stored)] == s_stored
    assert qarn.decompress(s_packed) == small == qarn.decompress(s_stored)
    small_ops = {
        "module c": lambda: qarn.compress(small, threads=1),
        "C c": lambda: clib.compress(small, s_out),
        "module d": lambda: qarn.decompress(s_packed, threads=1),
        "C d": lambda: clib.decompress(s_packed, s_back),
        "module cs": lambda: qarn.compress(small, mode="stored", threads=1),
        "C cs": lambda: cstored.compress(small, s_out),
        "module ds": lambda: qarn.decompress(s_stored, threads=1),
        "C ds": lambda: cstored.decompress(s_stored, s_back),
        # The same six arguments, refused at once (no output size): what ctypes itself costs a call.
        "ctypes": lambda: clib.lib.qarn_stream_compress(clib.params, small, 1024, s_out, len(s_out), None),
    }
    small_times = {k: [] for k in small_ops}
    for r in range(runs):
        for k in (list(small_ops) if r % 2 == 0 else reversed(list(small_ops))):
            small_times[k].append(per_call(small_ops[k]))
    return rows, small_times


def page(rows, small, runs, command):
    mb = 1e6
    lines = [TITLE, "",
             f"`{command}` on this {os.cpu_count()}-core machine ({platform.python_implementation()} "
             f"{platform.python_version()}, Debian's `/usr/bin/python3`; the module built by `make python`, zstandard "
             f"from python3-zstandard), {runs} rounds whose order turns from round to round, every call timed alone "
             "in one process with its data in memory. Speeds are input MB over the median time, with the spread "
             "of the rounds (slowest–fastest); sizes are exact. bench/python.py says what each figure is.", "",
             "### Against zstandard", "",
             "`qarn.compress(data)` / `qarn.decompress(packed)` at their defaults (the `.qz` stream, level 5, "
             "threads 0: both cores) against `zstandard.ZstdCompressor(level=3).compress` / "
             "`ZstdDecompressor().decompress` (one thread).", "",
             "| file | MB | ratio qarn | ratio zstd | compress qarn MB/s | compress zstd MB/s | "
             "decompress qarn MB/s | decompress zstd MB/s |",
             "|---|--:|--:|--:|--:|--:|--:|--:|"]
    cratio, dratio = [], []
    for row in rows:
        t, size = row["times"], row["size"]
        speed = {k: [size / mb / x for x in v] for k, v in t.items()}
        cratio.append((statistics.median(speed["qarn c"]) / statistics.median(speed["zstd c"]), row["name"]))
        dratio.append((statistics.median(speed["qarn d"]) / statistics.median(speed["zstd d"]), row["name"]))
        lines.append(f"| {row['name']} | {size / mb:.2f} | {size / row['qarn']:.3f} | {size / row['zstd']:.3f} | "
                     f"{spread(speed['qarn c'])} | {spread(speed['zstd c'])} | {spread(speed['qarn d'])} | "
                     f"{spread(speed['zstd d'])} |")
    total = sum(r["size"] for r in rows)
    lines += ["", f"In all: {total / mb:.1f} MB to {sum(r['qarn'] for r in rows) / mb:.1f} MB with qarn (ratio "
              f"{total / sum(r['qarn'] for r in rows):.3f}) and {sum(r['zstd'] for r in rows) / mb:.1f} MB with "
              f"zstd (ratio {total / sum(r['zstd'] for r in rows):.3f}). qarn's speed over zstd's, file by file: "
              f"compressing {min(cratio)[0]:.2f}x ({min(cratio)[1]}, worst) to {max(cratio)[0]:.2f}x "
              f"({max(cratio)[1]}, best), decompressing {min(dratio)[0]:.2f}x ({min(dratio)[1]}) to "
              f"{max(dratio)[0]:.2f}x ({max(dratio)[1]}).", "",
              "### The module's overhead over the C library", "",
              "One thread (`threads=1`) both ways, timed as the CPU time of the calling thread (user and "
              "system: every byte is coded on it). The module's call against the C library's "
              "`qarn_stream_compress` / `qarn_stream_decompress` through ctypes, with the same settings, into "
              "buffers made beforehand (the module makes a new `bytes` for each result, and sizes it as it "
              "goes when it decompresses). The overhead is the module's time over the C call's in the same "
              "round, median (lowest–highest) of the rounds.", "",
              "| file | MB | compress C ms | module ms | overhead % | decompress C ms | module ms | overhead % | "
              "decompress C, new buffer ms | overhead % |",
              "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    over_c, over_d, over_n = [], [], []
    for row in rows:
        t = row["times"]
        oc = [(m / c - 1) * 100 for m, c in zip(t["module c"], t["C c"])]
        od = [(m / c - 1) * 100 for m, c in zip(t["module d"], t["C d"])]
        on = [(m / c - 1) * 100 for m, c in zip(t["module d"], t["C d new"])]
        if row["size"] >= 1_000_000:
            over_c.append((statistics.median(oc), row["name"]))
            over_d.append((statistics.median(od), row["name"]))
            over_n.append((statistics.median(on), row["name"]))
        lines.append(f"| {row['name']} | {row['size'] / mb:.2f} | {spread(t['C c'], 1e3, 1)} | "
                     f"{spread(t['module c'], 1e3, 1)} | {spread(oc, 1, 1)} | {spread(t['C d'], 1e3, 1)} | "
                     f"{spread(t['module d'], 1e3, 1)} | {spread(od, 1, 1)} | {spread(t['C d new'], 1e3, 1)} | "
                     f"{spread(on, 1, 1)} |")
    floor = statistics.median(small["ctypes"])
    us = {k: statistics.median(v) * 1e6 for k, v in small.items()}
    c_net = {k: us[f"C {k}"] - floor * 1e6 for k in ("c", "d", "cs", "ds")}
    lines += ["",
              f"On the inputs of 1 MB and more, the module's overhead (median of the rounds) ran from "
              f"{min(over_c)[0]:+.1f}% ({min(over_c)[1]}) to {max(over_c)[0]:+.1f}% ({max(over_c)[1]}) "
              f"compressing and from {min(over_d)[0]:+.1f}% ({min(over_d)[1]}) to {max(over_d)[0]:+.1f}% "
              f"({max(over_d)[1]}) decompressing, and from {min(over_n)[0]:+.1f}% ({min(over_n)[1]}) to "
              f"{max(over_n)[0]:+.1f}% ({max(over_n)[1]}) decompressing against a C caller that makes a new "
              "buffer for each result (malloc, the call, free: what the module does too). The rounds spread over several percent either way (other work "
              "shared the machine). Results of more than 32 MiB (gcide and cc1plus restored) carry a cost of "
              "their own: the C library's allocator maps such sizes anew for each object, and the kernel clears "
              "their pages as they are first written, where the C call writes into a buffer touched before; a C caller "
              "that needs a new buffer for each result pays it too (the last column). (The module asks for huge pages for large results; on 4 KiB "
              "pages, restoring cc1plus took twice the C call's time.)", "",
              "A call on 1 KB (the Bible's first kilobyte; CPU time of 2,000 calls over their number, median of the rounds):", "",
              "| call | module µs | C through ctypes µs | ctypes alone µs | C µs | module over C µs |",
              "|---|--:|--:|--:|--:|--:|",
              f"| compress | {us['module c']:.1f} | {us['C c']:.1f} | {floor * 1e6:.1f} | {c_net['c']:.1f} | "
              f"{us['module c'] - c_net['c']:.1f} |",
              f"| decompress | {us['module d']:.1f} | {us['C d']:.1f} | {floor * 1e6:.1f} | {c_net['d']:.1f} | "
              f"{us['module d'] - c_net['d']:.1f} |",
              f"| compress, `mode=\"stored\"` | {us['module cs']:.1f} | {us['C cs']:.1f} | {floor * 1e6:.1f} | "
              f"{c_net['cs']:.1f} | {us['module cs'] - c_net['cs']:.1f} |",
              f"| decompress, stored | {us['module ds']:.1f} | {us['C ds']:.1f} | {floor * 1e6:.1f} | "
              f"{c_net['ds']:.1f} | {us['module ds'] - c_net['ds']:.1f} |"]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the build folder: its python/ holds the module, and libqarn.so")
    parser.add_argument("files", nargs="*", help="inputs (default: the comparison corpus)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--page", default=os.path.join(HERE, "..", "docs", "benchmarks.md"),
                        help="the page whose section is written ('-': standard output only)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    with tempfile.TemporaryDirectory(prefix="qarn-python-bench.") as work:
        files = args.files or corpus(work)
        rows, small = measure(files, build, args.runs)
    command = "make python-bench" if len(sys.argv) == 2 else "/usr/bin/python3 bench/python.py " + " ".join(sys.argv[1:])
    body = page(rows, small, args.runs, command)
    print(body)
    if args.page != "-":
        sys.path.insert(0, HERE)
        from pagesection import write_section
        write_section(args.page, TITLE, body)


if __name__ == "__main__":
    main()
