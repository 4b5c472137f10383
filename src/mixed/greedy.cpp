// greedy.cpp — the fastest encoder: one latest position per bucket, the last match's distance tried first, and
// every match taken as soon as it is found.
#include <algorithm>
#include <cstring>

#include "mixed/encoders.h"
#include "mixed/match.h"

namespace qarn {

void greedy_parse(const uint8_t* data, int32_t n, const match_params& p, match_memory& mem, token_writer& out) {
  using namespace match;
  // Too short to look for matches in (and an empty stream's one byte): literal bytes.
  constexpr int32_t shortest = 16;
  if (n < shortest) {
    out.literal(out.end());
    return;
  }
  const size_t buckets = size_t{1} << p.hash_log;
  mem.head = take(mem.head, buckets);
  uint32_t* const head = mem.head.data();
  std::memset(head, 0, buckets * sizeof(uint32_t));
  const uint32_t window = (uint32_t{1} << p.window_log) - 1;
  const int hb = p.hash_bytes, hl = p.hash_log;
  // Positions whose eight bytes lie in the stream; the last few bytes stay literal.
  const int32_t last = n - 8;
  // After this many literal bytes in a row the search steps over more positions: incompressible stretches go fast.
  constexpr int skip_log = 7;
  int32_t ip = 1, anchor = 0;
  uint32_t rep = 1;
  while (ip < last) {
    const uint32_t h = hash_bytes(data + ip, hb, hl);
    const int32_t cand = static_cast<int32_t>(head[h]);
    head[h] = static_cast<uint32_t>(ip);
    const uint32_t here = load32(data + ip);
    int32_t len = 0;
    uint32_t dist = 0;
    if (rep <= static_cast<uint32_t>(ip) && load32(data + ip - rep) == here) {
      len = 4 + match_length(data + ip + 4, data + ip + 4 - rep, n - ip - 4);
      dist = rep;
    }
    const uint32_t d = static_cast<uint32_t>(ip - cand);
    if (d <= window && d != dist && load32(data + cand) == here) {
      const int32_t l = 4 + match_length(data + ip + 4, data + cand + 4, n - ip - 4);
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
    // One position near the match's end goes into the table, so that a match right after it can be found.
    const int32_t end = ip + len;
    if (end - 2 < last) head[hash_bytes(data + end - 2, hb, hl)] = static_cast<uint32_t>(end - 2);
    ip = anchor = end;
  }
  if (anchor < n) out.literal(n - anchor);
}

}  // namespace qarn
