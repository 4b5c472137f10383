// tokens.h — the one contract between mixed mode's encoders and its format: a stream described as tokens (literal
// bytes, matches with a new distance, matches that repeat a recent token's distance), written as the seven
// sub-blocks of a section, and the section decoder that reads them back. The decoder never learns which encoder
// wrote a section.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cassert>
#include <cstring>

#include "mixed/layout.h"

namespace qarn {

// ---- The run list, as the run-based writer takes it. ----

// Longest run before the merge and after it.
constexpr int run_split_length = 251;
constexpr int max_run_length = 254;
// Longest literal token that later literal runs may extend.
constexpr int literal_extend_limit = 249;
// Runs from this index on may repeat the distance of one of the nine runs before them.
constexpr int repeat_first_run = 21;
// Repeat tokens refer to one of the nine tokens before them.
constexpr int repeat_window = 9;
// The run list: runs back to back in stream order, each with one distance d such that every byte of it equals the
// byte d places back (the identity prefix counting as stream). starts has one more entry, the end of the last
// run: n, or 1 for an empty stream (whose one run covers the zero byte after it).
struct convert {
  raw_array<int32_t> a3;  // distance of each run; 0 once coded as literal
  raw_array<int32_t> starts;
  int32_t count = 0;
  // Runs are back to back, so each one's length is the distance to the next start.
  int32_t length(int32_t i) const { return starts[i + 1] - starts[i]; }
};

// ---- Tokens and sub-blocks. ----

// Sub-blocks by number, as laid out in a section body.
enum { sb_types = 0, sb_repeat_lengths, sb_new_lengths, sb_literal_lengths, sb_literals, sb_codes, sb_extra };

// Room for the sub-blocks of `tokens` tokens with `literal_bytes` literal bytes, each sub-block's in need[k] when
// need is given (8-byte multiples): at most one entry per token, and at most 27 extra bits per distance with room
// for the 32-bit stores of their packing.
inline size_t token_room(size_t tokens, size_t literal_bytes, size_t* need = nullptr) {
  size_t total = 0;
  for (int k = 0; k < sub_block_count; k++) {
    const size_t n = k == sb_literals ? literal_bytes + 1 : k == sb_extra ? tokens * 27 / 8 + 16 : tokens + 1;
    const size_t room = (n + 7) & ~size_t{7};
    if (need) need[k] = room;
    total += room;
  }
  return total;
}

// One token type per token: 0 literal, 1 new distance, 3 to 11 repeat of the distance of token t + 2 - type.
enum : uint8_t { token_literal = 0, token_new = 1, token_repeat_first = 3, token_repeat_last = 11 };

// The raw contents of the seven sub-blocks, in order: sub[k][0..size[k]), in `own`, or (when `own` is empty)
// behind the run list's distances, in the unused rest of its a3 array; the literal bytes may lie in the stream
// instead. So valid while the run list and the stream live.
struct section_tokens {
  uint8_t* sub[sub_block_count] = {};
  size_t size[sub_block_count] = {};
  byte_buffer own;
};

// The first rule the sub-blocks t (before rANS) break of those the section decoder relies on, for a stream of n
// bytes whose bytes are original[0..n); nullptr when they keep them all. Token types 0, 1 and 3 to 11 only, the
// first one literal; lengths 1 to 254; a repeat only of a match token among the nine before it; every source at or
// after the stream's first byte; tokens that cover the stream exactly (one byte for n = 0); sub-block sizes that
// agree with the tokens; and the bytes the tokens make those of original. Reads nothing outside t's sub-blocks.
const char* token_rule_broken(const section_tokens& t, const uint8_t* original, int32_t n);

// Whether a run (not the first) of that length, start and distance is coded as literal bytes: too short to pay
// for its distance, or its source at or before the stream's first byte.
bool literal_run(int32_t length, int32_t start, int32_t d);
// Distance d (1 to 2^31 - 1; 0 gives code 1) as a code byte and nbits extra bits. Returns 0.
int convert_int(int d, uint8_t* code, uint32_t* extra, int* nbits);
// The distance that code and its extra bits stand for.
uint64_t distance_of_code(uint8_t code, uint32_t extra);
// Turns the run list into tokens (setting a3 to 0 for the runs coded as literal). `stream`, when given, is data
// itself, which may then be overwritten: the literal bytes may be gathered there, in place.
section_tokens ordercv2_tokens(convert* c, const uint8_t* data, uint8_t* stream = nullptr);

// The extra bits of the distances as sub-block 6 holds them: least significant first, stored 32 at a time.
class extra_bit_writer {
 public:
  explicit extra_bit_writer(uint8_t* out = nullptr) : out_(out) {}
  void put(uint32_t x, int nb) {
    if (!nb) return;
    pending_ |= uint64_t{x} << pending_bits_;
    pending_bits_ += nb;
    if (pending_bits_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(pending_);
      std::memcpy(out_ + written_, &word, 4);
      written_ += 4;
      pending_ >>= 32;
      pending_bits_ -= 32;
    }
    bits_ += static_cast<uint64_t>(nb);
  }
  // Stores the last bits, then zero bits up to the end of the byte after the last whole one; returns the
  // sub-block's size.
  size_t finish() {
    const size_t size = static_cast<size_t>(bits_ >> 3) + 1;
    for (; written_ < size; pending_ >>= 8) out_[written_++] = static_cast<uint8_t>(pending_);
    return size;
  }

 private:
  uint8_t* out_;
  uint64_t pending_ = 0;  // bits not yet stored
  int pending_bits_ = 0;
  size_t written_ = 0;  // bytes stored
  uint64_t bits_ = 0;   // bits in all
};

// The direct writer: an encoder hands it the stream from front to back as literal stretches and matches, and it
// makes the tokens. A match takes a repeat token when its distance is that of one of the nine tokens before it (the
// nearest), else a new-distance token; literal stretches join the literal token before them up to 254 bytes; any
// length is cut into tokens of at most 254. What it writes is what the decoder accepts: the first token literal,
// every match's source at or after the stream's first byte, repeats only of match tokens.
class token_writer {
 public:
  static constexpr int max_length = max_run_length;
  // Tokens for data[0..n) (for n = 0, the zero byte after it: the section decoder restores one byte), in memory
  // taken from *pool, which finish() hands on in section_tokens::own. finish() gathers the literal bytes at the
  // front of data itself, which the caller gives up then.
  token_writer(uint8_t* data, int32_t n, byte_buffer* pool);
  // The position the next token starts at, and the end of what the tokens must cover (n, or 1 for n = 0).
  int32_t pos() const { return pos_; }
  int32_t end() const { return end_; }
  // The distance of the token k back (1 to 9; 0 for a literal token or before the first).
  uint32_t recent(int k) const { return ring_[(tokens_ - static_cast<uint32_t>(k)) & ring_mask]; }
  // The next len bytes as literal bytes.
  void literal(int32_t len) {
    assert(len > 0 && len <= end_ - pos_);
    nlits_ += static_cast<size_t>(len);
    pos_ += len;
    if (last_literal_) {
      const int32_t room = max_length - lit_len_[nlit_ - 1];
      const int32_t add = len < room ? len : room;
      lit_len_[nlit_ - 1] = static_cast<uint8_t>(lit_len_[nlit_ - 1] + add);
      len -= add;
    }
    for (; len > 0; len -= max_length) {
      const int32_t l = len < max_length ? len : max_length;
      lit_len_[nlit_++] = static_cast<uint8_t>(l);
      push(token_literal, 0);
    }
    last_literal_ = true;
  }
  // The next len bytes as a copy of the bytes d places back (1 <= d <= pos()).
  void match(uint32_t d, int32_t len) {
    assert(len > 0 && len <= end_ - pos_ && d >= 1 && d <= static_cast<uint32_t>(pos_));
    assert(std::memcmp(data_ + pos_, data_ + pos_ - d, 1) == 0);
    pos_ += len;
    last_literal_ = false;
    for (;;) {
      const int32_t l = len < max_length ? len : max_length;
      int k = 1;
      while (k <= repeat_window && recent(k) != d) k++;
      if (k <= repeat_window) {
        rep_len_[nrep_++] = static_cast<uint8_t>(l);
        push(static_cast<uint8_t>(2 + k), d);
      } else {
        new_distance(d, l);
        push(token_new, d);
      }
      len -= l;
      if (len == 0) break;
    }
  }
  // The sub-blocks (pos() must have reached end()); the literal bytes among them are data's first bytes now.
  section_tokens finish();

 private:
  static constexpr uint32_t ring_mask = 15;
  void push(uint8_t type, uint32_t d) {
    types_[tokens_] = type;
    ring_[tokens_ & ring_mask] = d;
    tokens_++;
  }
  void new_distance(uint32_t d, int32_t len);

  uint8_t* data_;
  int32_t end_, pos_ = 0;
  byte_buffer mem_;
  uint8_t *types_, *rep_len_, *new_len_, *lit_len_, *codes_, *extra_;
  uint32_t tokens_ = 0;
  size_t nrep_ = 0, nnew_ = 0, nlit_ = 0, nlits_ = 0;
  bool last_literal_ = false;
  uint32_t ring_[ring_mask + 1] = {};
  extra_bit_writer extra_bits_;
};

// A growing output buffer for files assembled in memory.
struct out_buffer {
  byte_buffer buf;
  size_t pos = 0;
  // Ensures room for `extra` bytes past pos.
  void reserve(size_t extra);
  uint8_t* at() { return buf.data() + pos; }
};

// Writes the seven sub-blocks at out->pos (the storage rule: empty, as they are, or rANS coded). With two
// workers, large sub-blocks are coded on two threads (the same bytes).
void write_sub_blocks(const section_tokens& t, out_buffer* out, int workers = 1);
// Appends a whole section: the header (stream length n, body size) and the sub-blocks.
void write_section(int32_t n, const section_tokens& t, out_buffer* out, int workers = 1);

// Decodes the section at sec (avail bytes left in the file) into a stream of at most max_length bytes. Returns
// the section's size in the file. Throws qarn_error (corrupt) on any damage.
size_t decode_section(const uint8_t* sec, size_t avail, uint64_t max_length, mixed_stream* out);
// The same, restoring the sub-blocks into *work_pool's memory when it is large enough (else into a new buffer that
// is left in *work_pool), so that the sections of one file share their working memory.
size_t decode_section(const uint8_t* sec, size_t avail, uint64_t max_length, mixed_stream* out,
                      byte_buffer* work_pool);

// decode_section in steps, so that two threads can restore the sub-blocks of one section: the constructor reads
// and checks the section's header and makes its stream and work buffer; restore(k) restores sub-block k (each
// once, on any thread: they are written to places apart); rebuild(), once all seven are restored, rebuilds the
// stream from the tokens and returns the section's size in the file. Any step throws corrupt on damage.
class section_reader {
 public:
  section_reader(const uint8_t* sec, size_t avail, uint64_t max_length, mixed_stream* out, byte_buffer* work_pool);
  ~section_reader();
  section_reader(const section_reader&) = delete;
  section_reader& operator=(const section_reader&) = delete;

  // The restored length of each sub-block, as the section's header gives it.
  const uint32_t (&raw_sizes() const)[sub_block_count] { return raw_; }
  void restore(int k);
  size_t rebuild();

 private:
  mixed_stream* out_;
  byte_buffer* work_pool_;
  byte_buffer work_;
  uint32_t n_ = 0, body_ = 0;
  const uint8_t* at_[sub_block_count] = {};
  uint32_t stored_[sub_block_count] = {}, raw_[sub_block_count] = {};
  uint8_t* sub_[sub_block_count] = {};
};

}  // namespace qarn
