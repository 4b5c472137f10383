#!/usr/bin/env bash
# profiles.sh — where mixed mode's time goes: perf profiles (cpu-clock samples, by function) of compressing the
# comparison binaries at levels 1, 5, 9 and the exact level on one thread (`qz --format=qarn -N -T1`), and of
# restoring those files on one thread (`qz -d -T1`, three times over). Prints the leading functions of each.
# Usage: bench/profiles.sh <build dir> [functions shown, 12]
set -Eeuo pipefail
build=${1:-build}
top=${2:-12}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_need "${corpus_packages[@]}" linux-perf
[ -x "$build/qz" ] || { echo "profiles.sh: no qz in $build (make build first)" >&2; exit 1; }
qz=$(realpath "$build/qz")
work=$(mktemp -d /tmp/qarn-profiles.XXXXXX)
trap 'rm -rf "$work"' EXIT
bench_corpus "$work" >/dev/null
report() {  # report DATA: the leading functions, by share of the samples
  perf report -i "$1" --stdio --sort sym >"$work/report.txt" 2>/dev/null
  grep -v -e '^#' -e '^$' "$work/report.txt" | head -"$top" || true
}
for level in 1 5 9 exact; do
  flag=-$level; [ "$level" = exact ] && flag=--exact
  echo "== compressing, qz --format=qarn $flag -T1"
  perf record -q -e cpu-clock -o "$work/perf.data" -- bash -c \
    'qz=$1; flag=$2; out=$3; shift 3; for f; do "$qz" --format=qarn "$flag" -T1 -c "$f" >"$out/$(basename "$f").qarn"; done' \
    _ "$qz" "$flag" "$work" "${corpus_programs[@]}" >/dev/null 2>&1
  report "$work/perf.data"
  echo "== restoring those files, qz -d -T1 (three times)"
  perf record -q -e cpu-clock -o "$work/perf.data" -- bash -c \
    'qz=$1; shift; for r in 1 2 3; do for f; do "$qz" -d -T1 -c "$f" >/dev/null; done; done' \
    _ "$qz" "$work"/*.qarn >/dev/null 2>&1
  report "$work/perf.data"
  rm -f "$work"/*.qarn
done
