// tokens.cpp — the token writers of mixed mode (from a run list, or token by token), the sub-blocks of a section
// and the section decoder.
#include "mixed/tokens.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <emmintrin.h>

#include "ransavx.h"

namespace qarn {

namespace {

inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

}  // namespace

mixed_stream::mixed_stream(size_t n, bool sparse)
    : buf(sparse ? byte_buffer(stream_front + n + stream_tail) : populated<uint8_t>(stream_front + n + stream_tail)),
      size(n) {
  std::memset(buf.data(), 0, stream_front);
  std::memset(buf.data() + stream_front + n, 0, stream_tail);
}

mixed_stream::mixed_stream(size_t n, byte_buffer&& room)
    : buf(room.size() >= stream_front + n + stream_tail ? std::move(room)
                                                        : populated<uint8_t>(stream_front + n + stream_tail)),
      size(n) {
  std::memset(buf.data(), 0, stream_front);
  std::memset(buf.data() + stream_front + n, 0, stream_tail);
}

// ---------------------------------------------------------------------------------------------------------------
// Tokens and sub-blocks.

namespace {

inline int bit_length(uint32_t d) { return d ? 32 - __builtin_clz(d) : 0; }

}  // namespace

bool literal_run(int32_t length, int32_t start, int32_t d) {
  // 8 L < 2 bl(d) + 1: the bytes cost less than the distance would.
  return 4 * length <= bit_length(static_cast<uint32_t>(d)) || start <= d;
}

int convert_int(int d, uint8_t* code, uint32_t* extra, int* nbits) {
  if (d <= 0) {  // only 0 is ever given; no token carries it
    *code = 1;
    *extra = 0;
    *nbits = 0;
    return 0;
  }
  const int e = bit_length(static_cast<uint32_t>(d)) - 1;
  if (e < 3) {
    *code = static_cast<uint8_t>(8 * e + ((d - (1 << e)) << (3 - e)));
    *extra = 0;
    *nbits = 0;
  } else {
    *code = static_cast<uint8_t>(8 * e + ((d >> (e - 3)) & 7));
    *nbits = e - 3;
    *extra = static_cast<uint32_t>(d) & ((1u << (e - 3)) - 1);
  }
  return 0;
}

uint64_t distance_of_code(uint8_t code, uint32_t extra) {
  const int e = code >> 3, t = code & 7;
  if (e < 3) return uint64_t((8 + t) << e) >> 3;
  return (uint64_t(8 + t) << (e - 3)) + extra;
}


section_tokens ordercv2_tokens(convert* c, const uint8_t* data, uint8_t* stream) {
  const int32_t runs = c->count;
  int32_t* a3 = c->a3.data();
  const int32_t* start = c->starts.data();

  // A first pass sizes the literal bytes exactly; every other sub-block has at most one entry per run.
  int64_t literal_bytes = start[1] - start[0];
  for (int32_t i = 1; i < runs; i++) {
    const int32_t L = start[i + 1] - start[i];
    if (literal_run(L, start[i], a3[i])) literal_bytes += L;
  }
  section_tokens t;
  const size_t rn = static_cast<size_t>(runs);
  size_t need[sub_block_count];
  const size_t total = token_room(rn, static_cast<size_t>(literal_bytes), need);
  // The sub-blocks lie back to back behind the runs' distances when the rest of that array (which held the
  // distances of all positions) is large enough, else in memory of their own, mapped only where written (their
  // room is for the most tokens there could be; mostly literal streams have far fewer).
  // When they do not fit there and the stream may be overwritten, the literal bytes are gathered in the stream
  // itself, at its front: a mostly literal stream (one that will be stored) then takes no second copy of itself.
  const size_t a3_free = c->a3.size() - rn;
  const size_t a3_room = a3_free >= 2 ? (a3_free - 2) * sizeof(int32_t) : 0;
  const bool in_place = stream && a3_room < total;
  const size_t region_size = in_place ? total - need[sb_literals] : total;
  uint8_t* region;
  if (a3_room >= region_size) {
    region = reinterpret_cast<uint8_t*>(a3 + ((rn + 2) & ~size_t{1}));  // 8-byte aligned
  } else {
    t.own = raw_array<uint8_t>(region_size);
    region = t.own.data();
  }
  for (int k = 0; k < sub_block_count; k++) {
    if (k == sb_literals && in_place) {
      t.sub[k] = stream;
      continue;
    }
    t.sub[k] = region;
    region += need[k];
  }
  uint8_t* types = t.sub[sb_types];
  uint8_t* rep_len = t.sub[sb_repeat_lengths];
  uint8_t* new_len = t.sub[sb_new_lengths];
  uint8_t* lit_len = t.sub[sb_literal_lengths];
  uint8_t* lits = t.sub[sb_literals];
  uint8_t* codes = t.sub[sb_codes];
  uint8_t* extra = t.sub[sb_extra];
  size_t ntypes = 0, nrep = 0, nnew = 0, nlit = 0, nlits = 0;
  extra_bit_writer extra_bits(extra);
  // The token of each of the last sixteen runs (repeats look nine runs back).
  int32_t token_of_run[16];
  constexpr int32_t ring = 15;

  // In place, the bytes move towards the front (nlits <= start[i]); the stream past them is still unread.
  auto literal_bytes_of = [&](int32_t i, int32_t L) {
    if (lits + nlits != data + start[i]) std::memmove(lits + nlits, data + start[i], static_cast<size_t>(L));
    nlits += static_cast<size_t>(L);
  };
  a3[0] = 0;
  types[ntypes++] = token_literal;
  lit_len[nlit++] = static_cast<uint8_t>(start[1] - start[0]);
  literal_bytes_of(0, start[1] - start[0]);
  for (int32_t i = 1; i < runs; i++) {
    const int32_t d = a3[i], S = start[i], L = start[i + 1] - S;
    if (literal_run(L, S, d)) {
      // A literal run: too short to pay for its distance, or its source would lie before the stream.
      a3[i] = 0;
      if (a3[i - 1] == 0 && lit_len[nlit - 1] + L <= literal_extend_limit) {
        lit_len[nlit - 1] = static_cast<uint8_t>(lit_len[nlit - 1] + L);
      } else {
        types[ntypes++] = token_literal;
        lit_len[nlit++] = static_cast<uint8_t>(L);
      }
      literal_bytes_of(i, L);
      continue;
    }
    assert(d > 0);
    int32_t repeat = -1;
    if (i >= repeat_first_run)
      for (int32_t j = i - 1; j >= i - repeat_window; j--)
        if (a3[j] == d) {
          repeat = j;
          break;
        }
    token_of_run[i & ring] = static_cast<int32_t>(ntypes);
    if (repeat >= 0) {
      const int type = 2 + static_cast<int>(ntypes) - token_of_run[repeat & ring];
      assert(type >= token_repeat_first && type <= token_repeat_last);
      types[ntypes++] = static_cast<uint8_t>(type);
      rep_len[nrep++] = static_cast<uint8_t>(L);
    } else {
      types[ntypes++] = token_new;
      new_len[nnew] = static_cast<uint8_t>(L);
      // The distance's code byte, and its extra bits packed least significant bit first.
      uint32_t x;
      int nb;
      convert_int(d, &codes[nnew], &x, &nb);
      assert(distance_of_code(codes[nnew], x) == static_cast<uint64_t>(d));
      nnew++;
      extra_bits.put(x, nb);
    }
  }
  t.size[sb_types] = ntypes;
  t.size[sb_repeat_lengths] = nrep;
  t.size[sb_new_lengths] = nnew;
  t.size[sb_literal_lengths] = nlit;
  t.size[sb_literals] = nlits;
  t.size[sb_codes] = nnew;
  t.size[sb_extra] = extra_bits.finish();
  return t;
}

token_writer::token_writer(uint8_t* data, int32_t n, byte_buffer* pool) : data_(data), end_(n > 0 ? n : 1) {
  // At most one token per byte. The literal bytes stay in the stream until finish() gathers them.
  const size_t most = static_cast<size_t>(end_);
  size_t need[sub_block_count];
  mem_ = take(*pool, token_room(most, 0, need) - need[sb_literals], true);
  uint8_t* region = mem_.data();
  uint8_t** sub[sub_block_count] = {&types_, &rep_len_, &new_len_, &lit_len_, nullptr, &codes_, &extra_};
  for (int k = 0; k < sub_block_count; k++) {
    if (!sub[k]) continue;
    *sub[k] = region;
    region += need[k];
  }
  extra_bits_ = extra_bit_writer(extra_);
}

void token_writer::new_distance(uint32_t d, int32_t len) {
  new_len_[nnew_] = static_cast<uint8_t>(len);
  uint32_t x;
  int nb;
  convert_int(static_cast<int>(d), &codes_[nnew_], &x, &nb);
  nnew_++;
  extra_bits_.put(x, nb);
}

section_tokens token_writer::finish() {
  assert(pos_ == end_);
  section_tokens t;
  // The literal bytes move to the stream's front, token by token: each lies at or after where it goes.
  size_t from = 0, to = 0, rep = 0, fresh = 0, lit = 0;
  for (uint32_t k = 0; k < tokens_; k++) {
    const uint8_t type = types_[k];
    if (type == token_literal) {
      const size_t len = lit_len_[lit++];
      if (from != to) std::memmove(data_ + to, data_ + from, len);
      to += len;
      from += len;
    } else {
      from += type == token_new ? new_len_[fresh++] : rep_len_[rep++];
    }
  }
  assert(to == nlits_ && from == static_cast<size_t>(end_));
  uint8_t* sub[sub_block_count] = {types_, rep_len_, new_len_, lit_len_, data_, codes_, extra_};
  const size_t size[sub_block_count] = {tokens_, nrep_, nnew_, nlit_, nlits_, nnew_, extra_bits_.finish()};
  for (int k = 0; k < sub_block_count; k++) {
    t.sub[k] = sub[k];
    t.size[k] = size[k];
  }
  t.own = std::move(mem_);
  return t;
}

void write_section(int32_t n, const section_tokens& t, out_buffer* out, int workers) {
  out->reserve(section_header_size);
  const size_t pos0 = out->pos;
  out->pos += section_header_size;
  write_sub_blocks(t, out, workers);
  put_u32(out->buf.data() + pos0, static_cast<uint32_t>(n));
  put_u32(out->buf.data() + pos0 + 4, static_cast<uint32_t>(out->pos - pos0 - section_header_size));
}

void out_buffer::reserve(size_t extra) {
  const size_t need = pos + extra;
  if (need <= buf.size()) return;
  size_t cap = std::max(need, buf.size() + buf.size() / 2 + 4096);
  byte_buffer bigger(cap);
  if (pos) std::memcpy(bigger.data(), buf.data(), pos);
  buf = std::move(bigger);
}

namespace {

// Whether sub-block k of `raw` bytes is written as it is.
inline bool sub_block_plain(int k, size_t raw) { return raw <= sub_block_plain_limit || k == sb_extra; }

// The room sub-blocks from..to-1 can come to.
size_t sub_block_room(const section_tokens& t, int from, int to) {
  size_t room = 0;
  for (int k = from; k < to; k++)
    room += sub_block_header_size +
            (sub_block_plain(k, t.size[k]) ? t.size[k] : rans_compress_bound(static_cast<uint32_t>(t.size[k])));
  return room;
}

// Writes sub-block k at base + at, which has its room; returns where it ends.
size_t put_sub_block_at(const section_tokens& t, int k, uint8_t* base, size_t at) {
  const uint32_t raw = static_cast<uint32_t>(t.size[k]);
  uint8_t* p = base + at;
  if (sub_block_plain(k, raw)) {
    put_u32(p, raw);
    put_u32(p + 4, raw);
    if (raw) std::memcpy(p + sub_block_header_size, t.sub[k], raw);
    return at + sub_block_header_size + raw;
  }
  unsigned room = rans_compress_bound(raw);
  unsigned char* r = rans_compress_O1_32x16(t.sub[k], raw, p + sub_block_header_size, &room);
  assert(r);
  (void)r;
  put_u32(p, room);
  put_u32(p + 4, raw);
  return at + sub_block_header_size + room;
}

// Appends sub-block k at out->pos, which has its room.
void put_sub_block(const section_tokens& t, int k, out_buffer* out) {
  out->pos = put_sub_block_at(t, k, out->buf.data(), out->pos);
}

// Below this many bytes of sub-blocks a second thread costs more than it saves.
constexpr size_t parallel_sub_blocks_min = size_t{1} << 20;

}  // namespace

void write_sub_blocks(const section_tokens& t, out_buffer* out, int workers) {
  // Room for the largest the sub-blocks can come to, taken at once (it is mapped only where written): a buffer
  // that grew on the way would copy what it holds.
  out->reserve(sub_block_room(t, 0, sub_block_count));
  size_t total = 0;
  for (int k = 0; k < sub_block_count; k++) total += t.size[k];
  if (workers < 2 || total < parallel_sub_blocks_min) {
    for (int k = 0; k < sub_block_count; k++) put_sub_block(t, k, out);
    return;
  }
  // Two workers: the literal bytes on one, written behind the room of the sub-blocks before them and moved into
  // place after; the other sub-blocks on the other, those after the literal bytes into a buffer of their own.
  const size_t start = out->pos;
  out_buffer literals{std::move(out->buf), start + sub_block_room(t, 0, sb_literals)};
  out_buffer after;
  after.reserve(sub_block_room(t, sb_literals + 1, sub_block_count));
  // Both write into the one buffer, at places apart (each sub-block's working space lies within its room).
  uint8_t* const base = literals.buf.data();
  size_t front_end = start;
  auto work = [&](int w) {
    if (w == 0) {
      put_sub_block(t, sb_literals, &literals);
    } else {
      for (int k = 0; k < sb_literals; k++) front_end = put_sub_block_at(t, k, base, front_end);
      for (int k = sb_literals + 1; k < sub_block_count; k++) put_sub_block(t, k, &after);
    }
  };
  if (!run_workers(2, work, [] {})) {
    work(0);
    work(1);
  }
  const size_t lits_from = start + sub_block_room(t, 0, sb_literals), lits_size = literals.pos - lits_from;
  std::memmove(base + front_end, base + lits_from, lits_size);
  out->buf = std::move(literals.buf);
  out->pos = front_end + lits_size;
  std::memcpy(out->at(), after.buf.data(), after.pos);
  out->pos += after.pos;
}

// ---------------------------------------------------------------------------------------------------------------
// Section decoder.

namespace {

// Longest distance a code can stand for: 27 extra bits (codes up to 247 for distances below 2^31).
constexpr int max_extra_bits = 28;
// Tokens the decoder reads and checks before it copies them: one bit of a 64-bit mask each.
constexpr uint32_t token_batch = 64;
// Spare bytes after each restored sub-block but the literal bytes (the stream's zero tail follows those): a damaged
// batch of tokens may read up to a batch's worth of entries, or of extra bits (at most 28 a token, 8 bytes at a
// time), past the end of a sub-block before it is refused.
constexpr size_t restore_slack = 256;
static_assert(restore_slack >= token_batch + 1 && restore_slack >= (token_batch * max_extra_bits + 7) / 8 + 8);
static_assert((uint64_t(15) << 28) + (uint64_t(1) << 28) - 1 <= 0xFFFFFFFFu, "every distance code fits 32 bits");

// The extra bits and the smallest distance of each distance code (as distance_of_code gives them).
struct distance_codes {
  uint8_t bits[256];
  uint32_t base[256];
  constexpr distance_codes() : bits(), base() {
    for (int code = 0; code < 256; code++) {
      const int e = code >> 3, t = code & 7;
      bits[code] = static_cast<uint8_t>(e < 3 ? 0 : e - 3);
      base[code] = e < 3 ? static_cast<uint32_t>(((8 + t) << e) >> 3) : static_cast<uint32_t>(uint64_t(8 + t) << (e - 3));
    }
  }
};
constexpr distance_codes distance_table;
inline uint32_t extra_bits_of_code(uint8_t code) { return distance_table.bits[code]; }
inline uint32_t distance_base_of_code(uint8_t code) { return distance_table.base[code]; }

// The tokens of types[0..64) as three masks, bit j for token j: literal (0), new distance (1) and repeat (3 to 11)
// tokens. (SSE2, which every x86-64 processor has.)
inline void type_masks(const uint8_t* types, uint64_t* lit, uint64_t* fresh, uint64_t* rep) {
  static_assert(token_batch == 64, "a batch's types are four vectors");
  const __m128i zero = _mm_setzero_si128();
  uint64_t m[3] = {};
  for (int h = 0; h < 4; h++) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(types + 16 * h));
    const __m128i is_lit = _mm_cmpeq_epi8(t, zero), is_new = _mm_cmpeq_epi8(t, _mm_set1_epi8(1));
    const __m128i at_least_3 = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_set1_epi8(3), t), zero);
    const __m128i at_most_11 = _mm_cmpeq_epi8(_mm_subs_epu8(t, _mm_set1_epi8(11)), zero);
    m[0] |= static_cast<uint64_t>(_mm_movemask_epi8(is_lit)) << (16 * h);
    m[1] |= static_cast<uint64_t>(_mm_movemask_epi8(is_new)) << (16 * h);
    m[2] |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_and_si128(at_least_3, at_most_11))) << (16 * h);
  }
  *lit = m[0];
  *fresh = m[1];
  *rep = m[2];
}

// A token's source: the literal bytes for a literal token (distance 0), else the stream dj bytes behind q. Literal
// and match tokens follow each other in no pattern a predictor could learn, so the choice is a conditional move,
// not a branch (the compiler makes a branch of the plain conditional).
inline const uint8_t* pick_source(uint32_t dj, const uint8_t* q, const uint8_t* literal) {
#if defined(__x86_64__)
  const uint8_t* behind = q - dj;
  asm("test %[d], %[d]\n\tcmovne %[b], %[s]" : [s] "+r"(literal) : [d] "r"(dj), [b] "r"(behind) : "cc");
  return literal;
#else
  return dj ? q - dj : literal;
#endif
}

}  // namespace

size_t decode_section(const uint8_t* sec, size_t avail, uint64_t max_length, mixed_stream* out) {
  byte_buffer work;
  return decode_section(sec, avail, max_length, out, &work);
}

size_t decode_section(const uint8_t* sec, size_t avail, uint64_t max_length, mixed_stream* out,
                      byte_buffer* work_pool) {
  section_reader r(sec, avail, max_length, out, work_pool);
  for (int k = 0; k < sub_block_count; k++) r.restore(k);
  return r.rebuild();
}

section_reader::section_reader(const uint8_t* sec, size_t avail, uint64_t max_length, mixed_stream* out,
                               byte_buffer* work_pool)
    : out_(out), work_pool_(work_pool) {
  if (avail < section_header_size) corrupt();
  n_ = get_u32(sec);
  body_ = get_u32(sec + 4);
  if (n_ > max_length || body_ > avail - section_header_size) corrupt();
  // The decoded bytes: a stream of length 0 still holds the one byte after it.
  const uint64_t cap = n_ ? n_ : 1;

  size_t left = body_;
  const uint8_t* p = sec + section_header_size;
  for (int k = 0; k < sub_block_count; k++) {
    if (left < sub_block_header_size) corrupt();
    stored_[k] = get_u32(p);
    raw_[k] = get_u32(p + 4);
    left -= sub_block_header_size;
    if (stored_[k] > left) corrupt();
    at_[k] = p + sub_block_header_size;
    p += sub_block_header_size + stored_[k];
    left -= stored_[k];
  }
  if (left != 0) corrupt();

  // Counts that every section the encoder writes keeps to.
  const uint32_t tokens = raw_[sb_types];
  if (tokens < 1 || tokens > cap || raw_[sb_literals] > cap || raw_[sb_codes] != raw_[sb_new_lengths] ||
      uint64_t(raw_[sb_repeat_lengths]) + raw_[sb_new_lengths] + raw_[sb_literal_lengths] != tokens ||
      raw_[sb_extra] < 1 || raw_[sb_extra] > (uint64_t(raw_[sb_codes]) * max_extra_bits >> 3) + 1)
    corrupt();

  // The stream's buffer. The literal bytes are restored at its end, where the stream's own bytes reach them only
  // as they are used up (the bytes of the stream before the literal bytes still to come are the matches' bytes so
  // far: see rebuild()); the other sub-blocks go into one work buffer, each followed by slack.
  *out = mixed_stream(static_cast<size_t>(cap));
  out->size = n_;
  size_t total = 0;
  for (int k = 0; k < sub_block_count; k++)
    if (k != sb_literals) total += raw_[k] + restore_slack;
  work_ = take(*work_pool, total);
  uint8_t* w = work_.data();
  for (int k = 0; k < sub_block_count; k++) {
    if (k == sb_literals) {
      sub_[k] = out->data() + (cap - raw_[sb_literals]);
      continue;
    }
    sub_[k] = w;
    w += raw_[k] + restore_slack;
  }
}

section_reader::~section_reader() { give(*work_pool_, std::move(work_)); }

void section_reader::restore(int k) {
  uint8_t* to = sub_[k];
  if (raw_[k] <= sub_block_plain_limit || k == sb_extra) {
    if (stored_[k] != raw_[k]) corrupt();
    if (raw_[k]) std::memcpy(to, at_[k], raw_[k]);
  } else {
    unsigned size = raw_[k];
    if (!rans_uncompress_O1_32x16(const_cast<uint8_t*>(at_[k]), stored_[k], to, &size) || size != raw_[k])
      corrupt();
  }
  // The literal bytes are followed by the stream's zero tail; the other sub-blocks by zeroed slack.
  if (k != sb_literals) std::memset(to + raw_[k], 0, restore_slack);
}

size_t section_reader::rebuild() {
  const uint32_t n = n_;
  const uint64_t cap = n ? n : 1;
  const uint32_t* raw = raw_;
  const uint8_t* const* sub = sub_;
  uint8_t* o = out_->data();
  const uint64_t lits_at = cap - raw[sb_literals];
  const uint32_t tokens = raw[sb_types];

  // Rebuild the stream, 64 tokens at a time. The types of a batch become three bit masks (literal, new distance,
  // repeat); each sub-block is then read in a loop of its own over its type's bits, so that no branch depends on
  // the order of the types, which follows no pattern a predictor could learn. Repeat tokens reach at most nine
  // tokens back: the distances of the batch (0 for literal tokens) follow those of the sixteen tokens before it.
  // A damaged batch may read past the end of its sub-blocks before it is refused, by less than the work buffer's
  // slack; nothing is copied from a batch until its counts are checked, and every copy is checked as it is made.
  constexpr uint32_t history = 16;
  uint32_t dist[history + token_batch] = {};
  uint32_t lit_from[token_batch];
  uint8_t length[token_batch];
  const uint8_t* types = sub[sb_types];
  const uint8_t *rep_len = sub[sb_repeat_lengths], *new_len = sub[sb_new_lengths];
  const uint8_t *lit_len = sub[sb_literal_lengths], *lits = sub[sb_literals];
  const uint8_t* codes = sub[sb_codes];
  const uint8_t* extra = sub[sb_extra];
  const uint32_t nnew = raw[sb_codes];
  const uint64_t extra_bits = uint64_t(raw[sb_extra]) * 8;
  uint64_t bit = 0;
  uint32_t nrep = 0, nn = 0, nlit = 0;
  uint64_t lit_at = 0, pos = 0;
  for (uint32_t t0 = 0; t0 < tokens; t0 += token_batch) {
    const uint32_t count = std::min(token_batch, tokens - t0);
    const uint64_t valid = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    uint64_t lit_m, new_m, rep_m;
    type_masks(types + t0, &lit_m, &new_m, &rep_m);
    lit_m &= valid;
    new_m &= valid;
    rep_m &= valid;
    if ((lit_m | new_m | rep_m) != valid) corrupt();  // a type the format does not have
    uint32_t* d = dist + history;
    uint64_t added = 0;
    const uint64_t lit_at0 = lit_at;  // the first literal byte the batch reads
    for (uint64_t m = lit_m; m; m &= m - 1) {
      const int j = __builtin_ctzll(m);
      const uint32_t L = lit_len[nlit++];
      length[j] = static_cast<uint8_t>(L);
      lit_from[j] = static_cast<uint32_t>(lit_at);
      lit_at += L;
      d[j] = 0;
    }
    for (uint64_t m = new_m; m; m &= m - 1) {
      const int j = __builtin_ctzll(m);
      length[j] = new_len[nn];
      const uint8_t code = codes[nn++];
      const uint32_t nb = extra_bits_of_code(code);
      const uint64_t x = (load64(extra + (bit >> 3)) >> (bit & 7)) & ((uint64_t(1) << nb) - 1);
      bit += nb;
      d[j] = distance_base_of_code(code) + static_cast<uint32_t>(x);  // at most 2^32 - 1 (code 255)
    }
    uint32_t zero = 0;
    for (uint64_t m = rep_m; m; m &= m - 1) {
      const int j = __builtin_ctzll(m);
      length[j] = rep_len[nrep++];
      // Types 3 to 11 repeat the distance of the token 1 to 9 before; a token before the first has none (0).
      d[j] = d[j + 2 - static_cast<int>(types[t0 + j])];
      zero |= d[j] == 0;  // the encoder repeats only distances of match tokens
    }
    if (zero || nlit > raw[sb_literal_lengths] || nn > nnew || nrep > raw[sb_repeat_lengths] ||
        lit_at > raw[sb_literals] || bit > extra_bits)
      corrupt();
    for (uint32_t j = 0; j < count; j++) added += length[j];
    if (pos + added > cap) corrupt();
    if (pos + added + 32 > lits_at + lit_at0) {
      // The last matches of the stream: copies moving 32 bytes at a time could reach literal bytes not yet read,
      // so each byte is copied on its own (a literal's bytes lie at or after where they go).
      for (uint32_t j = 0; j < count; j++) {
        uint8_t* q = o + pos;
        const uint32_t L = length[j], dj = d[j];
        pos += L;
        if (dj > q - o) corrupt();  // a source before the stream's start
        const uint8_t* src = pick_source(dj, q, lits + lit_from[j]);
        for (uint32_t k = 0; k < L; k++) q[k] = src[k];
      }
      std::memcpy(dist, dist + token_batch, history * sizeof dist[0]);
      continue;
    }
    for (uint32_t j = 0; j < count; j++) {
      uint8_t* q = o + pos;
      const uint32_t L = length[j], dj = d[j];
      pos += L;
      if (dj > q - o) corrupt();  // a source before the stream's start
      const uint8_t* src = pick_source(dj, q, lits + lit_from[j]);
      if (__builtin_expect(dj - 1 < 15, 0)) {
        if (dj >= 8) {
          for (uint32_t k = 0; k < L; k += 8) std::memcpy(q + k, src + k, 8);
        } else {
          for (uint32_t k = 0; k < L; k++) q[k] = src[k];
        }
        continue;
      }
      std::memcpy(q, src, 16);
      std::memcpy(q + 16, src + 16, 16);
      for (uint32_t k = 32; k < L; k += 16) std::memcpy(q + k, src + k, 16);
    }
    std::memcpy(dist, dist + token_batch, history * sizeof dist[0]);
  }
  if (pos != cap || lit_at != raw[sb_literals] || nrep != raw[sb_repeat_lengths] || nn != nnew ||
      nlit != raw[sb_literal_lengths] || (bit >> 3) + 1 != raw[sb_extra])
    corrupt();
  // The wide copies may have run past the end: the tail is zero again for whoever reads it.
  std::memset(o + n, 0, stream_tail);
  return section_header_size + body_;
}

}  // namespace qarn
