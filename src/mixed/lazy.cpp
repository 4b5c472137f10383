// lazy.cpp — the encoder of the middle levels: candidates from a hash chain over a window (or from rows of recent
// positions), the distances of the last two matches tried first as repeats, and each match put off by up to `lazy`
// positions when the next position offers a better one.
#include <algorithm>
#include <cstring>

#include "mixed/encoders.h"
#include "mixed/match.h"
#include "mixed/rows.h"

namespace qarn {

namespace {

struct found {
  int32_t len = 0;
  uint32_t dist = 0;
  int gain = 0;  // eighths of a bit saved over literal bytes
};

// The better of the last two matches' distances at ip (limit bytes left in the segment), as a repeat.
inline found best_repeat(const uint8_t* here, int32_t ip, int32_t limit, const uint32_t (&reps)[2]) {
  using namespace match;
  found b;
  for (uint32_t d : reps) {
    if (d - 1 >= static_cast<uint32_t>(ip)) continue;  // none yet (0), or before the stream
    if ((load32(here) ^ load32(here - d)) & 0xffffff) continue;
    const int32_t len = 3 + match_length(here + 3, here + 3 - d, limit - 3);
    const int g = match_gain(len, d, true);
    if (g > b.gain) b = {len, d, g};
  }
  return b;
}

// Candidates from a hash chain over a window: `chain` of them per position, one cache miss each.
class chain_finder {
 public:
  chain_finder(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p, match_memory& mem)
      : data_(data), to_(to), p_(p), window_((uint32_t{1} << p.window_log) - 1), log_(match::table_log(p.hash_log, n)) {
    const size_t buckets = size_t{1} << log_;
    mem.head = take(mem.head, buckets);
    head_ = mem.head.data();
    std::memset(head_, 0, buckets * sizeof(uint32_t));
    // The chain is a ring over the window: only the positions of the stream (or of the window) are touched.
    size_t ring = 1;
    while (ring < size_t{window_} + 1 && ring < static_cast<size_t>(n)) ring *= 2;
    mem.chain = take(mem.chain, ring, true);
    chain_ = mem.chain.data();
    ring_mask_ = static_cast<uint32_t>(ring - 1);
    next_ = prime_start(from, p.window_log);
    for (int32_t k = 0; k < hash_ahead; k++)
      hashes_[(next_ + k) & (hash_ahead - 1)] = match::hash_bytes(data_ + next_ + k, p_.hash_bytes, log_);
    insert_to(from);
  }

  // Puts the positions up to (not including) `to` into the chains. The bucket of a position a little ahead is
  // hashed and asked for early, so that its cache miss overlaps the work between.
  void insert_to(int32_t to) {
    for (; next_ < to; next_++) {
      const uint32_t ahead = match::hash_bytes(data_ + next_ + hash_ahead, p_.hash_bytes, log_);
      __builtin_prefetch(&head_[ahead]);
      const uint32_t h = hashes_[next_ & (hash_ahead - 1)];
      hashes_[next_ & (hash_ahead - 1)] = ahead;
      chain_[slot(next_)] = head_[h];
      head_[h] = static_cast<uint32_t>(next_) + 1;
    }
  }

  // The best match at ip (inserted first), against the literal bytes it would replace: the distances of the last
  // two matches are tried first, as repeats, then the chain's candidates.
  found best(int32_t ip, const uint32_t (&reps)[2]) {
    using namespace match;
    insert_to(ip + 1);
    const int32_t limit = to_ - ip;
    const uint8_t* here = data_ + ip;
    found b = best_repeat(here, ip, limit, reps);
    const uint32_t key = load32(here);
    uint32_t cand = chain_[slot(ip)];  // the latest earlier position with this hash, + 1
    for (int depth = p_.chain; cand && depth > 0; depth--) {
      const int32_t c = static_cast<int32_t>(cand) - 1;
      const uint32_t d = static_cast<uint32_t>(ip - c);
      if (d > window_) break;
      cand = chain_[slot(c)];
      // The byte that would make this match longer than the best so far, then the first four.
      if (b.len >= limit || data_[c + b.len] != here[b.len] || load32(data_ + c) != key) continue;
      const int32_t len = 4 + match_length(here + 4, data_ + c + 4, limit - 4);
      if (len < p_.hash_bytes) continue;
      const int g = match_gain(len, d, false);
      if (g > b.gain) {
        b = {len, d, g};
        if (len >= p_.nice) break;
      }
    }
    return b;
  }

 private:
  size_t slot(int32_t pos) const { return static_cast<uint32_t>(pos) & ring_mask_; }

  const uint8_t* data_;
  int32_t to_;
  const match_params& p_;
  uint32_t window_;
  int log_;
  uint32_t* head_;
  uint32_t* chain_;
  uint32_t ring_mask_;
  int32_t next_ = 0;
  // The hashes of the next hash_ahead positions to insert, by position modulo hash_ahead.
  static constexpr int32_t hash_ahead = 8;
  uint32_t hashes_[hash_ahead];
};

// Candidates from a row of recent positions per bucket (one or two cache lines for all of them).
class rows_finder {
 public:
  rows_finder(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p, match_memory& mem)
      : data_(data), to_(to), rows_(data, n, prime_start(from, p.window_log), p, mem) {
    rows_.insert_to(from);
  }
  found best(int32_t ip, const uint32_t (&reps)[2]) {
    using namespace match;
    const int32_t limit = to_ - ip;
    const uint8_t* here = data_ + ip;
    found b = best_repeat(here, ip, limit, reps);
    int32_t len[row_finder::ways];
    uint32_t dist[row_finder::ways];
    const int found = rows_.candidates(ip, std::min(limit, static_cast<int32_t>(max_run_length)), len, dist);
    for (int c = 0; c < found; c++) {
      const int g = match_gain(len[c], dist[c], false);
      if (g > b.gain) b = {len[c], dist[c], g};
    }
    return b;
  }

 private:
  const uint8_t* data_;
  int32_t to_;
  row_finder rows_;
};

template <class Finder>
void lazy_loop(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p, match_memory& mem,
               parse_ops& out) {
  Finder finder(data, n, from, to, p, mem);
  const int32_t last = to - 8;
  // After this many literal bytes in a row the search steps over more positions.
  constexpr int skip_log = 8;
  int32_t ip = std::max(from, 1), anchor = from;
  uint32_t reps[2] = {0, 0};
  while (ip < last) {
    found m = finder.best(ip, reps);
    if (m.gain <= 0) {
      ip += 1 + ((ip - anchor) >> skip_log);
      continue;
    }
    // A better match one position on is worth one more literal byte.
    for (int step = 0; step < p.lazy && m.len < p.nice && ip + 1 < last; step++) {
      const found next = finder.best(ip + 1, reps);
      if (next.gain <= m.gain + match::literal_price) break;
      ip++;
      m = next;
    }
    if (ip > anchor) out.literal(ip - anchor);
    out.match(m.dist, m.len);
    if (m.dist != reps[0]) {
      reps[1] = reps[0];
      reps[0] = m.dist;
    }
    ip = anchor = ip + m.len;
  }
  if (anchor < to) out.literal(to - anchor);
}

}  // namespace

void lazy_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p, match_memory& mem,
                parse_ops& out) {
  lazy_loop<chain_finder>(data, n, from, to, p, mem, out);
}

void lazy_rows_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                     match_memory& mem, parse_ops& out) {
  lazy_loop<rows_finder>(data, n, from, to, p, mem, out);
}

}  // namespace qarn
