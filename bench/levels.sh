#!/usr/bin/env bash
# levels.sh — qz's levels against zstd's levels on the comparison binaries (sizes, CPU on one thread, wall time at
# the default threads, peak memory): writes the section "Mixed-mode levels" of docs/benchmarks.md and levels.png.
# Usage: bench/levels.sh <build dir>
# LEVELS_RUNS (5) sets the rounds; LEVELS_KEEP=FILE keeps the measurements, LEVELS_FROM=FILE writes the section from
# measurements so kept; LEVELS_OUT=DIR writes the page section and plot into DIR/benchmarks.md instead of docs/.
set -Eeuo pipefail
trap 'echo "levels.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
docs=${LEVELS_OUT:-$(dirname "$here")/docs}
. "$here/lib.sh"
bench_need "${corpus_packages[@]}" zstd gnuplot-nox python3
[ -x "$build/qz" ] && [ -x "$build/qarn" ] || { echo "levels.sh: no qz or qarn in $build (make build first)" >&2; exit 1; }
commit=$(git -C "$(dirname "$here")" describe --always --dirty --abbrev=10 2>/dev/null || echo unknown)
default_level=$(sed -n 's/^#define QARN_LEVEL_DEFAULT \([0-9]*\).*/\1/p' "$(dirname "$here")/include/libqarn.h")

base=/tmp
[ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt 2000000 ] && base=/dev/shm
work=$(mktemp -d "$base/qarn-levels.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$docs"
args=(--qz "$(realpath "$build/qz")" --qarn "$(realpath "$build/qarn")" --work "$work" --commit "$commit"
  --runs "${LEVELS_RUNS:-5}" --threads "$(nproc)" --default-level "$default_level" --doc "$docs/benchmarks.md")
if [ -n "${LEVELS_FROM:-}" ]; then
  /usr/bin/python3 "$here/levels.py" "${args[@]}" --from "$LEVELS_FROM"
else
  bench_corpus "$work"
  /usr/bin/python3 "$here/levels.py" "${args[@]}" ${LEVELS_KEEP:+--json "$LEVELS_KEEP"} "${corpus_programs[@]}"
fi
