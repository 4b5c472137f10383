#!/usr/bin/env bash
# threads.sh — qz's pool of block workers: one worker against two on 200,000,000 bytes of text, of binaries and of
# photos, both ways, each run pinned with taskset (one core for -T1, two for -T2) and the two taking turns; each
# block's own time on one core, the serial part of a run, a model of N cores from them, and the peak memory at qz's
# default threads for every kind of input (random bytes, which mixed mode models whole before it gives them up for
# stored blocks, the costliest).
# Usage: bench/threads.sh <build dir>   (THREADS_RUNS: rounds of timed runs, 3 by default, each with one run of each
# compression and three of each restoration; THREADS_DOC=FILE writes the tables of the section "Threads" of
# docs/benchmarks.md into FILE)
#
# Inputs: text is the corpus's texts, then manual pages, Python's and Perl's modules and C headers; binaries are the comparison corpus's programs, ICU's data library
# and the start of LLVM's; photos are the corpus's photos scaled from 150% down (so that no two are alike), as
# P6 PNM one after another. Each is cut at 200,000,000 bytes. Stored data is reading and writing: it is left out of
# the speed-up, and in for memory. Every output is compared with the one-thread output, and every restored file with
# the input.
set -Eeuo pipefail
trap 'echo "threads.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
runs=${THREADS_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "threads.sh: THREADS_RUNS must be a positive whole number" >&2; exit 1; }
. "$here/lib.sh"
bench_need "${corpus_packages[@]}" libicu72 libllvm14 python3 util-linux manpages-dev perl-modules-5.36
[ -x "$build/qz" ] || { echo "threads.sh: no qz in $build (make build first)" >&2; exit 1; }
build=$(realpath "$build")
size=200000000

base=/tmp
[ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt 3000000 ] && base=/dev/shm
work=$(mktemp -d "$base/qarn-threads-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bench_corpus "$work/corpus"

first_bytes() {  # first_bytes N FILES...: the first N bytes of the files' concatenation
  local n=$1; shift
  { cat "$@" || true; } | head -c "$n"
}
# Text: the corpus's texts, this machine's manual pages (troff source), Python's and Perl's modules and C headers,
# each set in name order: no copies of one another.
find /usr/share/man -name '*.gz' -print0 | LC_ALL=C sort -z | xargs -0 zcat >"$work/man" 2>/dev/null || true
find /usr/lib/python3* -name '*.py' -print0 | LC_ALL=C sort -z | xargs -0 cat >"$work/py"
find /usr/share/perl* -name '*.pm' -print0 | LC_ALL=C sort -z | xargs -0 cat >"$work/pm"
find /usr/include -name '*.h' -print0 | LC_ALL=C sort -z | xargs -0 cat >"$work/h"
first_bytes "$size" "${corpus_texts[@]}" "$work/man" "$work/py" "$work/pm" "$work/h" >"$work/text"
rm -f "$work/man" "$work/py" "$work/pm" "$work/h"
first_bytes "$size" "${corpus_programs[@]}" "$(readlink -f /usr/lib/x86_64-linux-gnu/libicudata.so.72)" \
  "$(readlink -f /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1)" >"$work/binaries"
mkdir "$work/photos.d"
percent=150
while [ "$(cat "$work/photos.d/"* 2>/dev/null | wc -c)" -lt "$size" ]; do
  for p in "${corpus_images[@]}"; do
    /usr/bin/convert "$p" -resize "$percent%" -depth 8 "ppm:$work/photos.d/$(printf %03d "$percent")-$(basename "$p")"
  done
  percent=$((percent - 4))
done
first_bytes "$size" "$work/photos.d/"* >"$work/photos"
rm -rf "$work/photos.d"
head -c "$size" /dev/urandom >"$work/random"
for f in text binaries photos random; do
  [ "$(stat -c %s "$work/$f")" -eq "$size" ] || { echo "threads.sh: $f is not $size bytes" >&2; exit 1; }
done

/usr/bin/python3 "$here/threads.py" "$build" "$work" "$runs" "${THREADS_DOC:-}"
