// encoders.h — mixed mode's encoders by level: each one parses a stream into literal stretches and matches for the
// direct token writer, with bounded match finders (a window, a number of candidates, a length that ends the
// search) and memory reused by the sections of one worker. They share nothing but this signature; the exact model
// (exact.h) is the level apart whose files are the qarn program's.
#pragma once

#include <cstddef>
#include <cstdint>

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

// One encoder: parses data[0..n) (with a mixed_stream's room around it) into the writer.
using parse_fn = void (*)(const uint8_t* data, int32_t n, const match_params& p, match_memory& mem,
                          token_writer& out);

void greedy_parse(const uint8_t* data, int32_t n, const match_params& p, match_memory& mem, token_writer& out);
void lazy_parse(const uint8_t* data, int32_t n, const match_params& p, match_memory& mem, token_writer& out);
void lazy_rows_parse(const uint8_t* data, int32_t n, const match_params& p, match_memory& mem, token_writer& out);
void optimal_parse(const uint8_t* data, int32_t n, const match_params& p, match_memory& mem, token_writer& out);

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
  // Appends one section coding data[0..n), which it may overwrite.
  void encode(uint8_t* data, int32_t n, out_buffer* out);

 private:
  const mixed_level& level_;
  match_memory mem_;
};

}  // namespace qarn
