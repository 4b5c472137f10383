// rows.h — the match finder of the lazy and optimal encoders: buckets that are rows of recent positions.
#pragma once

#include <cstdint>
#include <cstring>

#include "mixed/encoders.h"
#include "mixed/match.h"

namespace qarn {

// Each bucket is a row of the latest positions that hashed to it, newest first, each beside the eight bytes there:
// two cache lines give every candidate and the length of every match up to eight bytes, so only the matches that
// go on longer are read from the stream.
class row_finder {
 public:
  static constexpr int ways = 8;
  // Over data[0..n), learning positions from `start` on.
  row_finder(const uint8_t* data, int32_t n, int32_t start, const match_params& p, match_memory& mem)
      : data_(data), n_(n), p_(p), window_((uint32_t{1} << p.window_log) - 1),
        log_(match::table_log(p.hash_log, n / ways)) {
    const size_t rows = size_t{1} << log_;
    mem.head = take(mem.head, (rows + 1) * sizeof(row) / sizeof(uint32_t));
    const uintptr_t at = reinterpret_cast<uintptr_t>(mem.head.data());
    rows_ = reinterpret_cast<row*>((at + alignof(row) - 1) & ~uintptr_t{alignof(row) - 1});
    std::memset(static_cast<void*>(rows_), 0, rows * sizeof(row));
    next_ = start;
  }
  // Lists ip's candidates by increasing length (each longer than the one before): lengths in len[], distances in
  // dist[]; returns how many. Positions are taken in increasing order; each is then added to its row.
  int candidates(int32_t ip, int32_t limit, int32_t* len, uint32_t* dist) {
    using namespace match;
    insert_to(ip);
    row& r = row_of(ip);
    const uint8_t* here = data_ + ip;
    const uint64_t key = load64(here);
    int found = 0;
    int32_t best = p_.hash_bytes - 1;
    for (int w = 0; w < ways; w++) {
      if (r.pos[w] == 0) break;
      const int32_t c = static_cast<int32_t>(r.pos[w]) - 1;
      const uint32_t d = static_cast<uint32_t>(ip - c);
      if (d > window_) break;
      const uint64_t x = r.key[w] ^ key;
      int32_t l = x ? __builtin_ctzll(x) >> 3 : 8 + match_length(here + 8, data_ + c + 8, limit - 8);
      if (l > limit) l = limit;
      if (l <= best) continue;
      best = l;
      len[found] = l;
      dist[found++] = d;
      if (l >= p_.nice || l >= limit) break;
    }
    add(ip, r, key);
    next_ = ip + 1;
    return found;
  }
  // Adds the positions before `to` that were passed over.
  void insert_to(int32_t to) {
    for (; next_ < to; next_++) add(next_, row_of(next_), match::load64(data_ + next_));
  }

 private:
  struct alignas(128) row {
    uint32_t pos[ways];  // position + 1; 0: empty
    uint64_t key[ways];  // the eight bytes there
  };
  row& row_of(int32_t p) const { return rows_[match::hash_bytes(data_ + p, p_.hash_bytes, log_)]; }
  void add(int32_t p, row& r, uint64_t key) {
    for (int w = ways - 1; w > 0; w--) {
      r.pos[w] = r.pos[w - 1];
      r.key[w] = r.key[w - 1];
    }
    r.pos[0] = static_cast<uint32_t>(p) + 1;
    r.key[0] = key;
    // The row of a position a little ahead, asked for now.
    if (p + 16 < n_ - 8) {
      const row& ahead = row_of(p + 16);
      __builtin_prefetch(&ahead);
      __builtin_prefetch(&ahead.key[4]);
    }
  }

  const uint8_t* data_;
  int32_t n_;
  const match_params& p_;
  uint32_t window_;
  int log_;
  row* rows_;
  int32_t next_;
};

}  // namespace qarn
