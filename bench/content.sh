#!/usr/bin/env bash
# content.sh — how often the content rule (the mode qz picks from the bytes) picks the mode whose file is smallest.
# Every file is compressed in each of the four modes by qz to a plain file (--format=qarn --mode=M, at qz's default
# level, or CONTENT_LEVEL: 1 to 9, or exact for the qarn program's files; the usual fallbacks apply), and the
# rule's choice is read from the library. Files: the comparison corpus (texts, photos,
# binaries) and other real files of this machine: manual pages, licences, logs, headers, tables, photos under other
# names, programs without an extension. Sizes only: no timing.
# Usage: bench/content.sh <build dir>
set -euo pipefail
build=$(realpath "${1:-build}")
level=${CONTENT_LEVEL:-$(sed -n 's/^#define QARN_LEVEL_DEFAULT \([0-9]*\).*/\1/p' "$(dirname "$0")/../include/libqarn.h")}
if [ "$level" = exact ]; then level_flag=--exact; else level_flag=-$level; fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_need bible-kjv dict-gcide wamerican-huge fortunes libjxl-testdata imagemagick
work=$(mktemp -d /tmp/qarn-content.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
in=$work/in

# The rule's choice, through the library's C interface.
cat >"$work/choice.c" <<'C'
#include <libqarn.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  FILE* f = fopen(argv[1], "rb");
  if (!f || fseek(f, 0, SEEK_END)) return 1;
  long n = ftell(f);
  rewind(f);
  unsigned char* d = malloc(n + 1);
  if (fread(d, 1, n, f) != (size_t)n) return 1;
  puts(qarn_mode_name(qarn_mode_for_content(d, n)));
  return 0;
}
C
cc -O2 -o "$work/choice" "$work/choice.c" -I"$here/../include" "$build/libqarn.a" -lstdc++ -lm -pthread

# The comparison corpus.
bible -f 'Gen1:1-Rev22:21' >"$in/bible"
zcat /usr/share/dictd/gcide.dict.dz >"$in/gcide"
cp /usr/share/dict/american-english-huge "$in/american-english-huge"
find /usr/share/games/fortunes -maxdepth 1 -type f ! -name '*.dat' ! -name '*.u8' -print0 | LC_ALL=C sort -z |
  xargs -0 cat >"$in/fortunes"
t=/usr/share/libjxl-testdata
for p in jxl/flower/flower.png jxl/flower/flower_cropped.jpg jxl/hdr_room.png \
  external/wesaturate/500px/cvo9xd_keong_macan_srgb8.png external/wesaturate/500px/tmshre_riaphotographs_srgb8.png \
  external/wesaturate/500px/u76c0g_bliznaca_srgb8.png; do
  n=$(basename "${p%.*}"); /usr/bin/convert "$t/$p" -depth 8 "ppm:$in/${n%_srgb8}.ppm"
done
cp -L "$(readlink -f /usr/lib/x86_64-linux-gnu/libstdc++.so.6)" "$in/libstdc++.so"
cp -L /usr/bin/git "$in/git"
cp -L "$(dpkg -L libssl3 | grep -m1 '/libcrypto\.so\.3$')" "$in/libcrypto.so.3"
cp -L "$(dpkg -L libpython3.11 | grep -m1 '/libpython3\.11\.so\.1\.0$')" "$in/libpython3.11.so"
cp -L /usr/bin/cmake "$in/cmake"
cp -L /usr/bin/gdb "$in/gdb"
cp -L "$(g++ -print-prog-name=cc1plus)" "$in/cc1plus"
# Other real files.
zcat /usr/share/man/man1/bash.1.gz >"$in/bash.1"
cp /usr/share/common-licenses/GPL-3 "$in/GPL-3"
cat /usr/share/doc/*/copyright 2>/dev/null | head -c 3000000 >"$in/copyrights" || true  # cat stops at the cut
cat /usr/include/*.h >"$in/headers.h"
[ -s /var/log/dpkg.log ] && cp /var/log/dpkg.log "$in/dpkg.log"
cp /etc/services "$in/services"
python3 -c "
import json, random
random.seed(1)
print(json.dumps([{'id': i, 'name': 'item%d' % i, 'value': random.random()} for i in range(20000)]))" >"$in/items.json"
python3 -c "
import random
random.seed(2)
for i in range(50000): print('%d,%s,%.4f' % (i, random.choice(['red', 'green', 'blue']), random.random()))" >"$in/table.csv"
python3 -c "
import json, random
random.seed(3)
words = ['alpha', 'beta', 'gamma', 'delta', 'error', 'warning', 'info', 'request', 'done', 'user', 'disk', 'net']
for i in range(200000):
    print(json.dumps({'time': 1700000000 + i * 7, 'level': random.choice(words[4:7]), 'user': 'u%d' % random.randrange(500),
                      'message': ' '.join(random.choice(words) for _ in range(random.randrange(3, 9))),
                      'bytes': random.randrange(100000), 'ok': random.random() < 0.9}))" >"$in/events.jsonl"  # JSON lines
python3 -c "
import json, random
random.seed(4)
paths = ['/api/v1/users', '/api/v1/orders', '/static/app.js', '/login', '/api/v2/search', '/health', '/api/v1/items']
for i in range(150000):
    t = 1700000000 + i * 3 + random.randrange(3)
    print(json.dumps({'ts': '2026-11-%02dT%02d:%02d:%02d.%03dZ' % (1 + t // 86400 % 28, t // 3600 % 24, t // 60 % 60, t % 60,
                                                              random.randrange(1000)),
                      'level': random.choice(['info', 'info', 'info', 'warn', 'error']), 'req': '%016x' % random.getrandbits(64),
                      'ip': '10.%d.%d.%d' % (random.randrange(4), random.randrange(256), random.randrange(256)),
                      'method': random.choice(['GET', 'GET', 'POST', 'PUT']),
                      'path': random.choice(paths) + ('/%d' % random.randrange(10000) if random.random() < 0.5 else ''),
                      'status': random.choice([200, 200, 200, 201, 304, 404, 500]), 'ms': round(random.expovariate(0.05), 2),
                      'bytes': random.randrange(50000)}))" >"$in/requests.jsonl"  # a request log as JSON lines
/usr/bin/convert "$t/jxl/flower/flower.png" -resize 50% -depth 8 "ppm:$in/flower-half"  # a photo with no extension
cp -L /usr/bin/ls "$in/ls"
cp -L "$(readlink -f /usr/lib/x86_64-linux-gnu/libc.so.6)" "$in/libc.so.6"
ar_file=$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name 'lib*.a' -size +500k | LC_ALL=C sort | head -1)
[ -n "$ar_file" ] && cp "$ar_file" "$in/$(basename "$ar_file")"
tar -cf "$in/docs.tar" -C /usr/share/doc bash coreutils 2>/dev/null || true
gzip -c "$in/bash.1" >"$in/bash.1.gz"

printf '%-28s %11s | %10s %10s %10s %10s | %-6s %-6s %s\n' file bytes stored text image mixed chosen best hit
hits=0 total=0 lost=0 all=0
for f in "$in"/*; do
  name=$(basename "$f")
  declare -A size=() made=()
  words=(stored text image mixed)
  for m in stored:bin text:txt image:pnm mixed:dat; do
    "$build/qz" -q --format=qarn "--mode=${m%%:*}" "$level_flag" -c "$f" >"$work/x.q"
    size[${m%%:*}]=$(stat -c %s "$work/x.q")
    made[${m%%:*}]=${words[$(od -An -tu4 -N4 "$work/x.q" | tr -d ' ')]}  # the mode of the file written
  done
  # The smallest file, named by the mode it was written in (a fallback writes another mode's file).
  best=stored
  for m in text image mixed; do [ "${size[$m]}" -lt "${size[$best]}" ] && best=$m; done
  best=${made[$best]}
  chosen=$("$work/choice" "$f"); [ "$chosen" = default ] && chosen=stored
  min=${size[stored]}
  for m in text image mixed; do [ "${size[$m]}" -lt "$min" ] && min=${size[$m]}; done
  hit=yes
  [ "${size[$chosen]}" -gt "$min" ] && hit="no, +$(( (size[$chosen] - min) * 1000 / min ))‰"
  [ "$hit" = yes ] && hits=$((hits + 1))
  total=$((total + 1)) lost=$((lost + size[$chosen] - min)) all=$((all + min))
  printf '%-28s %11d | %10d %10d %10d %10d | %-6s %-6s %s\n' "$name" "$(stat -c %s "$f")" "${size[stored]}" \
    "${size[text]}" "${size[image]}" "${size[mixed]}" "$chosen" "$best" "$hit"
  unset size made
done
echo "Level $level. The content rule picked the smallest mode for $hits of $total files; its files total $lost bytes more than the" \
  "smallest ($((lost * 1000 / all))‰ of $all)."
