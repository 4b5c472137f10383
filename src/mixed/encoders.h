// encoders.h — mixed mode's encoders by level: each one parses a stream into literal stretches and matches for the
// direct token writer, with bounded match finders (a window, a number of candidates, a length that ends the
// search) and memory reused by the sections of one worker. They share nothing but this signature; the exact model
// (exact.h) is the level apart whose files are the qarn program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <algorithm>

#include "mixed/tokens.h"

namespace qarn {

// The settings of a match-finding encoder.
struct match_params {
  int window_log;  // matches reach at most 2^window_log - 1 bytes back
  int hash_log;    // buckets of the table of latest positions
  int hash_bytes;  // bytes hashed (4 to 8): a new distance needs a match at least this long
  int chain;       // candidates looked at per position along a hash chain (rows hold eight)
  int lazy;        // positions a found match may be put off for a better one at the next (0: greedy)
  int nice;        // a match this long ends the search
};

// Working memory of the encoders, kept by one worker from section to section (its pages are faulted in once).
struct match_memory {
  raw_array<uint32_t> head;   // latest position + 1 of each bucket (0: none)
  raw_array<uint32_t> chain;  // the position before, with the same bucket, of each position in the window
  byte_buffer tokens;         // the token writer's sub-blocks
  raw_array<uint32_t> extra;  // for encoders that need more
};

// A parse: the stretch it covers as literal stretches and matches, in order, one entry per match (with the literal
// bytes before it), handed to the token writer afterwards. Parses of several segments of a stream may so run at
// once, each into its own list.
class parse_ops {
 public:
  void literal(int32_t len) { lits_ += static_cast<uint32_t>(len); }
  void match(uint32_t d, int32_t len) {
    ops_.push_back({d, lits_, static_cast<uint32_t>(len)});
    lits_ = 0;
  }
  void clear() {
    ops_.clear();
    lits_ = 0;
  }
  // Writes the parse, in order.
  void replay(token_writer& w) const {
    for (const op& o : ops_) {
      if (o.lits) w.literal(static_cast<int32_t>(o.lits));
      w.match(o.dist, static_cast<int32_t>(o.len));
    }
    if (lits_) w.literal(static_cast<int32_t>(lits_));
  }

 private:
  struct op {
    uint32_t dist, lits, len;
  };
  std::vector<op> ops_;
  uint32_t lits_ = 0;
};

// One encoder: parses data[from..to) of the stream data[0..n) (with a mixed_stream's room around it), with matches
// that end by `to` and reach back as far as the window allows, before `from` too. The finder learns the positions
// of up to segment_prime bytes before `from` first, so what a segment's parse writes depends only on the stream and
// the segment's bounds.
using parse_fn = void (*)(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                          match_memory& mem, parse_ops& out);

void greedy_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                  match_memory& mem, parse_ops& out);
void lazy_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p, match_memory& mem,
                parse_ops& out);
void lazy_rows_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                     match_memory& mem, parse_ops& out);
void optimal_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                   match_memory& mem, parse_ops& out);

// Streams are parsed in segments of about segment_target bytes, or the window when that is longer (at least one;
// their count and bounds depend only on the stream's length and the level), which two workers may parse at once.
constexpr int32_t segment_target = int32_t{2} << 20;
// The bytes before a segment whose positions its finder learns first (or the window, when that is shorter).
constexpr int32_t segment_prime = int32_t{1} << 20;
// Shorter streams are literal bytes.
constexpr int32_t shortest_parsed = 16;
int segment_count(int32_t n, const match_params& p);
// The first position of segment i of `count` (i = count: n).
inline int32_t segment_start(int32_t n, int i, int count) {
  return static_cast<int32_t>(static_cast<int64_t>(n) * i / count);
}
// Where a finder over data[0..n) starts learning positions for a segment from `from`, with a window of
// 2^window_log bytes.
inline int32_t prime_start(int32_t from, int window_log) {
  const int32_t back = std::min(segment_prime, static_cast<int32_t>((int64_t{1} << window_log) - 1));
  return from > back ? from - back : 0;
}

// What a level runs in mixed mode.
struct mixed_level {
  const char* encoder;  // its name, as the documentation's table gives it
  parse_fn parse;
  match_params params;
  bool one_stream;  // code, text and other blocks in one stream (see classify_blocks)
};
// Levels level_min to level_max.
const mixed_level& mixed_level_of(int level);

// One worker's encoder for a level: the memory of its sections.
class match_encoder {
 public:
  explicit match_encoder(int level) : level_(mixed_level_of(level)) {}
  // Appends one section coding data[0..n), which it may overwrite: its segments parsed one after the other.
  void encode(uint8_t* data, int32_t n, out_buffer* out);
  // The sub-blocks before rANS that encode writes for data[0..n) (which it overwrites: the literal bytes gather at
  // its front), to check the tokens; in this encoder's memory until handed back with recycle().
  section_tokens tokens(uint8_t* data, int32_t n);
  void recycle(section_tokens&& t) { give(mem_.tokens, std::move(t.own)); }
  // The same in steps, so that several workers may share the parse: segment i of segments(n) into ops
  // (streams of at least shortest_parsed bytes); a writer over the stream with this encoder's memory, which takes
  // every segment's ops in order; and the section from the writer (by any encoder of the level, its sub-blocks
  // coded on `workers` threads).
  int segments(int32_t n) const { return segment_count(n, level_.params); }
  void parse_segment(const uint8_t* data, int32_t n, int i, parse_ops& ops);
  token_writer writer(uint8_t* data, int32_t n) { return token_writer(data, n, &mem_.tokens); }
  void finish_section(token_writer& w, int32_t n, out_buffer* out, int workers = 1);
  // Gives back the finders' tables when they are large: the section's coding that follows a long stream's parse
  // needs room of its own (as much again as the stream when it does not compress), and the short streams after it
  // take small tables.
  void drop_large_tables();

 private:
  const mixed_level& level_;
  match_memory mem_;
};

}  // namespace qarn
