// greedy.cpp — the fastest encoder: one latest position per bucket, the last match's distance tried first, and
// every match taken as soon as it is found.
#include <algorithm>
#include <cstring>

#include "mixed/encoders.h"
#include "mixed/match.h"

namespace qarn {

void greedy_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                  match_memory& mem, parse_ops& out) {
  using namespace match;
  // Each bucket holds its latest position and the four bytes there, so that a candidate is read from the stream
  // (a cache miss, far back) only when its first bytes agree.
  const int hl = table_log(p.hash_log, n);
  const size_t buckets = size_t{1} << hl;
  mem.head = take(mem.head, 2 * buckets);
  uint64_t* const head = reinterpret_cast<uint64_t*>(mem.head.data());
  std::memset(head, 0, buckets * sizeof(uint64_t));
  const uint32_t window = (uint32_t{1} << p.window_log) - 1;
  const int hb = p.hash_bytes;
  auto insert = [&](int32_t at) {
    const uint64_t b = load64(data + at);
    head[static_cast<uint32_t>(((b << (64 - 8 * hb)) * 0x9e3779b185ebca87ULL) >> (64 - hl))] =
        (uint64_t{static_cast<uint32_t>(b)} << 32) | static_cast<uint32_t>(at);
  };
  // The positions before the segment, as far back as it learns them (never position 0: an entry there is an empty
  // bucket).
  for (int32_t at = std::max(prime_start(from, p.window_log), 1); at < from; at++) insert(at);
  // Positions whose eight bytes lie in the segment; its last few bytes stay literal.
  const int32_t last = to - 8;
  // After this many literal bytes in a row the search steps over more positions: incompressible stretches go fast.
  constexpr int skip_log = 7;
  int32_t ip = std::max(from, 1), anchor = from;
  uint32_t rep = 1;
  while (ip < last) {
    const uint64_t bytes8 = load64(data + ip);
    const uint32_t here = static_cast<uint32_t>(bytes8);
    const uint32_t h = static_cast<uint32_t>(((bytes8 << (64 - 8 * hb)) * 0x9e3779b185ebca87ULL) >> (64 - hl));
    const uint64_t e = head[h];
    head[h] = (uint64_t{here} << 32) | static_cast<uint32_t>(ip);
    int32_t len = 0;
    uint32_t dist = 0;
    if (rep <= static_cast<uint32_t>(ip) && load32(data + ip - rep) == here) {
      len = 4 + match_length(data + ip + 4, data + ip + 4 - rep, to - ip - 4);
      dist = rep;
    }
    const uint32_t d = static_cast<uint32_t>(ip) - static_cast<uint32_t>(e);
    // (Position 0 is never stored: an entry there is an empty bucket.)
    if (static_cast<uint32_t>(e >> 32) == here && d - 1 < window && d != dist && static_cast<uint32_t>(e) != 0) {
      const int32_t cand = static_cast<int32_t>(static_cast<uint32_t>(e));
      const int32_t l = 4 + match_length(data + ip + 4, data + cand + 4, to - ip - 4);
      if (l >= hb && match_gain(l, d, false) > (len ? match_gain(len, dist, true) : 0)) {
        len = l;
        dist = d;
      }
    }
    if (len == 0) {
      ip += 1 + ((ip - anchor) >> skip_log);
      continue;
    }
    // The match may begin among the literal bytes before it.
    while (ip > anchor && static_cast<uint32_t>(ip - 1) >= dist && data[ip - 1] == data[ip - 1 - dist]) {
      ip--;
      len++;
    }
    if (ip > anchor) out.literal(ip - anchor);
    out.match(dist, len);
    rep = dist;
    // A few positions of the match go into the table: its second, and two near its end, so that a match right
    // after it can be found.
    const int32_t end = ip + len;
    if (end - 1 < last) {
      insert(ip + 1);
      insert(end - 2);
      insert(end - 1);
    }
    ip = anchor = end;
  }
  if (anchor < to) out.literal(to - anchor);
}

}  // namespace qarn
