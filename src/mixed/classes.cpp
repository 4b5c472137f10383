// classes.cpp — block classes and the stride transform of mixed mode.
#include "mixed/classes.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace qarn {

namespace {

inline uint64_t load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Block classes.

namespace {

// Pair flags, indexed by the first byte + 256 x the second (a little-endian 16-bit load).
constexpr uint8_t pair_opcode = 1, pair_letters = 2;
// Frequent two-byte openings of x86-64 instructions (REX prefixes with mov/lea/test, call rel32, nop forms, ...).
constexpr uint8_t opcode_pairs[13][2] = {{0x48, 0x89}, {0x49, 0x89}, {0x48, 0x8B}, {0x48, 0x8D}, {0xE8, 0x00},
                                         {0x4C, 0x89}, {0x44, 0x24}, {0x48, 0x83}, {0x84, 0x24}, {0xFF, 0x48},
                                         {0x0F, 0x84}, {0x0F, 0x1F}, {0x48, 0x85}};

// Built by the compiler: a table made at run time would cost its pages and its loop in every process, which
// matters for small files.
struct pair_table {
  uint8_t t[65536] = {};
  constexpr pair_table() {
    // Letters as the C library classifies them in the default locale: A to Z and a to z.
    auto letter = [](int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    for (int i = 0; i < 65536; i++) t[i] = letter(i & 255) && letter(i >> 8) ? pair_letters : 0;
    for (const auto& p : opcode_pairs) t[p[0] | p[1] << 8] |= pair_opcode;
  }
};
constexpr pair_table pair_flags;
const pair_table& pairs() { return pair_flags; }

// The bytes a block's classification reads: 24 before it, its 100, and one after.
constexpr int class_window_front = periodic_distance_b;
constexpr int class_window = class_window_front + mixed_block + 1;

}  // namespace

namespace {

uint8_t class_of_counts(int opcodes, int same16, int same24, int letters) {
  if (opcodes >= code_pair_threshold) return class_code;
  if (same16 >= periodic_threshold || same24 >= periodic_threshold) return class_periodic;
  if (letters >= text_pair_threshold) return class_text;
  return class_other;
}

uint8_t block_class_scalar(const uint8_t* data) {
  const uint8_t* t = pairs().t;
  int opcodes = 0, letters = 0, same16 = 0, same24 = 0;
  for (int i = 0; i < mixed_block; i++) {
    uint8_t f = t[data[i] | data[i + 1] << 8];
    opcodes += f & pair_opcode;
    letters += f >> 1;
    same16 += data[i] == data[i - periodic_distance_a];
    same24 += data[i] == data[i - periodic_distance_b];
  }
  return class_of_counts(opcodes, same16, same24, letters);
}

// The letters among 32 bytes. Bytes of 0x80 and up are negative here, so below 'a': only a to z and A to Z (folded
// to lower case) pass.
__attribute__((target("avx2"))) inline __m256i letter_mask(__m256i v) {
  const __m256i x = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
  return _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8('a' - 1)), _mm256_cmpgt_epi8(_mm256_set1_epi8('z' + 1), x));
}

__attribute__((target("avx2,popcnt"))) inline int count_mask(__m256i m, uint32_t keep) {
  return __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(m)) & keep);
}

// The opcode pairs as seven groups, each a set of first bytes and a set of second bytes that pair with all of
// them, every set a product of high and low nibbles (so that a nibble table lookup finds it exactly):
// 48 with 83 85 89 8B 8D; 49 4C with 89; E8 with 00; 44 84 with 24; FF with 48; 0F with 84; 0F with 1F.
// Nibble tables give each byte the groups whose first (or second) bytes it is in, as bits; a pair is an opcode
// pair when its two bytes share a group.
struct opcode_nibbles {
  uint8_t first_lo[16], first_hi[16], second_lo[16], second_hi[16];
  constexpr opcode_nibbles() : first_lo(), first_hi(), second_lo(), second_hi() {
    struct group {
      uint8_t first[2], firsts, second[5], seconds;
    };
    constexpr group groups[] = {{{0x48}, 1, {0x83, 0x85, 0x89, 0x8B, 0x8D}, 5}, {{0x49, 0x4C}, 2, {0x89}, 1},
                                {{0xE8}, 1, {0x00}, 1}, {{0x44, 0x84}, 2, {0x24}, 1}, {{0xFF}, 1, {0x48}, 1},
                                {{0x0F}, 1, {0x84}, 1}, {{0x0F}, 1, {0x1F}, 1}};
    for (int g = 0; g < 7; g++) {
      for (int k = 0; k < groups[g].firsts; k++) {
        first_lo[groups[g].first[k] & 15] |= static_cast<uint8_t>(1 << g);
        first_hi[groups[g].first[k] >> 4] |= static_cast<uint8_t>(1 << g);
      }
      for (int k = 0; k < groups[g].seconds; k++) {
        second_lo[groups[g].second[k] & 15] |= static_cast<uint8_t>(1 << g);
        second_hi[groups[g].second[k] >> 4] |= static_cast<uint8_t>(1 << g);
      }
    }
  }
};
constexpr opcode_nibbles opcode_groups;

// Checked by the compiler: the groups give exactly the pairs of the table, no more.
constexpr bool groups_are_the_pairs() {
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++) {
      const bool grouped = opcode_groups.first_lo[a & 15] & opcode_groups.first_hi[a >> 4] &
                           opcode_groups.second_lo[b & 15] & opcode_groups.second_hi[b >> 4];
      if (grouped != bool(pair_flags.t[a | b << 8] & pair_opcode)) return false;
    }
  return true;
}
static_assert(groups_are_the_pairs());

__attribute__((target("avx2"))) inline __m256i nibble_lookup(__m256i v, const uint8_t (&lo)[16],
                                                              const uint8_t (&hi)[16]) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i tl = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo)));
  const __m256i th = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)));
  return _mm256_and_si256(_mm256_shuffle_epi8(tl, _mm256_and_si256(v, low)),
                          _mm256_shuffle_epi8(th, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

// The same counts 32 positions at a time: the pair at i is data[i] and data[i + 1], so a second load one byte on
// gives every pair's second byte. The block's 100 positions are covered by [0, 32), [32, 64), [64, 96) and the
// last four of [68, 100), whose loads end at data[100], the last byte the block may read.
__attribute__((target("avx2,popcnt"))) uint8_t block_class_avx2(const uint8_t* data) {
  int opcodes = 0, letters = 0, same16 = 0, same24 = 0;
  for (int i : {0, 32, 64, 68}) {
    const uint32_t keep = i == 68 ? 0xF0000000u : ~0u;  // the last load counts only positions 96 to 99
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i groups = _mm256_and_si256(nibble_lookup(a, opcode_groups.first_lo, opcode_groups.first_hi),
                                            nibble_lookup(b, opcode_groups.second_lo, opcode_groups.second_hi));
    opcodes += count_mask(_mm256_xor_si256(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256()),
                                           _mm256_set1_epi8(-1)), keep);
    letters += count_mask(_mm256_and_si256(letter_mask(a), letter_mask(b)), keep);
    const __m256i a16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - periodic_distance_a));
    const __m256i a24 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - periodic_distance_b));
    same16 += count_mask(_mm256_cmpeq_epi8(a, a16), keep);
    same24 += count_mask(_mm256_cmpeq_epi8(a, a24), keep);
  }
  return class_of_counts(opcodes, same16, same24, letters);
}

}  // namespace

uint8_t block_class(const uint8_t* data, bool use_avx2) {
  return use_avx2 && cpu_has_avx2() ? block_class_avx2(data) : block_class_scalar(data);
}

void smooth_classes(uint8_t* classes, int64_t count) {
  if (count < 3) return;
  for (int64_t j = 1; j + 1 < count; j++)
    if (classes[j] != classes[j - 1] && classes[j] != classes[j + 1] && classes[j - 1] == classes[j + 1])
      classes[j] = classes[j - 1];
}

block_classes classify_blocks(const uint8_t* in, int64_t n, bool one_stream, int workers) {
  block_classes r;
  r.blocks = (n + mixed_block - 1) / mixed_block;
  r.classes = mixed_stream(static_cast<size_t>(r.blocks));
  uint8_t* cls = r.classes.data();
  // Blocks near either end read through a zero-padded copy of their window (one per worker).
  auto block_view = [&](int64_t start, uint8_t* window) -> const uint8_t* {
    if (start >= class_window_front && start + mixed_block < n) return in + start;
    std::memset(window, 0, class_window + 8);
    int64_t lo = std::max<int64_t>(start - class_window_front, 0);
    int64_t hi = std::min<int64_t>(start + mixed_block + 1, n);
    if (hi > lo) std::memcpy(window + (lo - (start - class_window_front)), in + lo, static_cast<size_t>(hi - lo));
    return window + class_window_front;
  };
  // Too little work for a second thread below a few megabytes.
  constexpr int64_t parallel_min_blocks = int64_t{1} << 15;
  if (r.blocks < parallel_min_blocks) workers = 1;
  const int64_t half = workers >= 2 ? r.blocks / 2 : r.blocks;
  const bool vec = cpu_has_avx2();
  auto classify = [&](int64_t b0, int64_t b1) {
    uint8_t window[class_window + 8];
    for (int64_t b = b0; b < b1; b++) cls[b] = block_class(block_view(b * mixed_block, window), vec);
  };
  auto halves = [&](auto&& part) {
    auto stop = [] {};
    if (half == r.blocks || !run_workers(2, [&](int w) { part(w); }, stop)) {
      part(0);
      if (half < r.blocks) part(1);
    }
  };
  halves([&](int w) { w == 0 ? classify(0, half) : classify(half, r.blocks); });
  smooth_classes(cls, r.blocks);
  if (one_stream)
    for (int64_t b = 0; b < r.blocks; b++) cls[b] = cls[b] == class_periodic ? class_periodic : class_code;

  // Each worker maps and fills its half's part of every stream.
  int64_t count[class_count] = {}, first_half[class_count] = {};
  for (int64_t b = 0; b < r.blocks; b++) {
    count[cls[b]]++;
    if (b + 1 == half)
      for (int c = 0; c < class_count; c++) first_half[c] = count[c];
  }
  for (int c = 0; c < class_count; c++)
    r.streams[c] = mixed_stream(static_cast<size_t>(count[c] * mixed_block), true);
  auto gather = [&](int64_t b0, int64_t b1, const int64_t* skip, const int64_t* upto) {
    uint8_t window[class_window + 8];
    uint8_t* at[class_count];
    for (int c = 0; c < class_count; c++) {
      at[c] = r.streams[c].data() + skip[c] * mixed_block;
      populate(at[c], static_cast<size_t>((upto[c] - skip[c]) * mixed_block));
    }
    for (int64_t b = b0; b < b1; b++) {
      std::memcpy(at[cls[b]], block_view(b * mixed_block, window), mixed_block);
      at[cls[b]] += mixed_block;
    }
  };
  const int64_t none[class_count] = {};
  if (half == r.blocks) {
    gather(0, r.blocks, none, count);
  } else {
    halves([&](int w) { w == 0 ? gather(0, half, none, first_half) : gather(half, r.blocks, first_half, count); });
  }
  return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Stride transform.

namespace {

// Equal bytes of the chunk at p against each candidate stride back.
void stride_counts_scalar(const uint8_t* p, int counts[stride_candidates]) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL, high = 0x8080808080808080ULL;
  for (int c = 0; c < stride_candidates; c++) {
    const int k = stride_step * (c + 1);
    int equal = 0;
    for (int w = 0; w < stride_chunk; w += 8) {
      uint64_t x = load64(p + w) ^ load64(p + w - k);
      uint64_t nonzero = (((x & low7) + low7) | x) & high;  // top bit of each byte set where the bytes differ
      equal += 8 - __builtin_popcountll(nonzero);
    }
    counts[c] = equal;
  }
}

// Bit j set when p[j] differs from p[j - s].
uint64_t stride_flags_scalar(const uint8_t* p, int s) {
  uint64_t m = 0;
  for (int j = 0; j < stride_chunk; j++) m |= uint64_t(p[j] != p[j - s]) << j;
  return m;
}

__attribute__((target("avx2,popcnt"))) void stride_counts_avx2(const uint8_t* p, int counts[stride_candidates]) {
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  for (int c = 0; c < stride_candidates; c++) {
    const uint8_t* q = p - stride_step * (c + 1);
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    uint32_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0)));
    uint32_t m1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1)));
    counts[c] = __builtin_popcount(m0) + __builtin_popcount(m1);
  }
}

__attribute__((target("avx2,popcnt"))) uint64_t stride_flags_avx2(const uint8_t* p, int s) {
  __m256i e0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - s)));
  __m256i e1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 - s)));
  uint64_t eq = static_cast<uint32_t>(_mm256_movemask_epi8(e0)) |
                uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(e1))) << 32;
  return ~eq;
}

struct bit_reverse_table {
  uint8_t t[256];
  bit_reverse_table() {
    for (int i = 0; i < 256; i++) {
      int r = 0;
      for (int b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
      t[i] = static_cast<uint8_t>(r);
    }
  }
};
const uint8_t* bit_reverse() {
  static const bit_reverse_table table;
  return table.t;
}

}  // namespace

stride_streams stride_transform(const uint8_t* p, int64_t lp, bool use_avx2) {
  const bool vec = use_avx2 && cpu_has_avx2();
  const int64_t chunks = (lp + stride_chunk - 1) / stride_chunk;
  stride_streams r;
  r.strides = mixed_stream(static_cast<size_t>(chunks));
  r.flags = mixed_stream(static_cast<size_t>(chunks * 8));
  mixed_stream exc(static_cast<size_t>(chunks * stride_chunk));
  uint8_t* strides = r.strides.data();
  uint8_t* flags = r.flags.data();
  uint8_t* e = exc.data();
  const uint8_t* rev = bit_reverse();
  for (int64_t c = 0; c < chunks; c++) {
    const uint8_t* q = p + c * stride_chunk;
    int counts[stride_candidates];
    if (vec) stride_counts_avx2(q, counts);
    else stride_counts_scalar(q, counts);
    int best = 0;
    for (int k = 1; k < stride_candidates; k++)
      if (counts[k] > counts[best]) best = k;  // ties keep the smaller stride
    const int s = stride_step * (best + 1);
    strides[c] = static_cast<uint8_t>(s);
    uint64_t m = vec ? stride_flags_avx2(q, s) : stride_flags_scalar(q, s);
    for (int b = 0; b < 8; b++) flags[c * 8 + b] = rev[(m >> (8 * b)) & 0xFF];
    while (m) {
      *e++ = q[__builtin_ctzll(m)];
      m &= m - 1;
    }
  }
  const size_t exceptions = static_cast<size_t>(e - exc.data());
  r.exceptions = mixed_stream(exceptions);
  if (exceptions) std::memcpy(r.exceptions.data(), exc.data(), exceptions);
  return r;
}

namespace {

// For each flag byte (bit 7 for the group's first byte): the bytes that come from the exceptions as a mask, and
// the byte shuffle that puts the next exceptions there, first flag bit first (0x80: a byte left as it is).
struct flag_tables {
  uint64_t mask[256];
  uint64_t shuffle[256];
  constexpr flag_tables() : mask(), shuffle() {
    for (int f = 0; f < 256; f++) {
      int taken = 0;
      for (int j = 0; j < 8; j++) {
        const bool exception = (f >> (7 - j)) & 1;
        mask[f] |= uint64_t{exception ? 0xFFu : 0u} << 8 * j;
        shuffle[f] |= uint64_t(exception ? taken++ : 0x80) << 8 * j;
      }
    }
  }
};
constexpr flag_tables flag_table;

// One group of 8 bytes q[0..8) whose source q - s lies wholly before it (s >= 8), given its flag byte f.
inline void rebuild_group_scalar(uint8_t* q, int s, uint8_t f, const uint8_t*& e) {
  uint64_t v = load64(q - s);
  for (unsigned rest = static_cast<unsigned>(f) << 24; rest;) {
    const int j = __builtin_clz(rest);
    v = (v & ~(uint64_t{0xFF} << 8 * j)) | uint64_t{*e++} << 8 * j;
    rest ^= 0x80000000u >> j;
  }
  std::memcpy(q, &v, 8);
}

// The same with a byte shuffle and no branch: the number of exceptions a group takes follows no pattern. Reads up
// to 8 bytes at e (the exceptions stream has zero bytes after it).
__attribute__((target("ssse3,popcnt"))) inline void rebuild_group_shuffle(uint8_t* q, int s, uint8_t f,
                                                                          const uint8_t*& e) {
  const __m128i taken = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(e)),
                                         _mm_cvtsi64_si128(static_cast<long long>(flag_table.shuffle[f])));
  const uint64_t v = (load64(q - s) & ~flag_table.mask[f]) | static_cast<uint64_t>(_mm_cvtsi128_si64(taken));
  std::memcpy(q, &v, 8);
  e += _mm_popcnt_u32(f);
}

// Chunks whose stride is below 8 copy from the group they are writing: byte by byte.
inline void rebuild_group_near(uint8_t* q, int s, uint8_t f, const uint8_t*& e) {
  for (int j = 0; j < 8; j++) q[j] = (f >> (7 - j)) & 1 ? *e++ : q[j - s];
}

// Each group is stored once, so that a later group copying it (strides are mostly multiples of 8) finds its bytes
// in one store.
template <class Group>
__attribute__((always_inline)) inline void rebuild_chunks(const uint8_t* strides, int64_t chunks, const uint8_t* flags, const uint8_t* e,
                           uint8_t* p, Group group) {
  for (int64_t c = 0; c < chunks; c++) {
    const int s = strides[c];
    uint8_t* q = p + c * stride_chunk;
    const uint8_t* f = flags + c * 8;
    if (s >= 8) {
      for (int b = 0; b < 8; b++) group(q + b * 8, s, f[b], e);
    } else {
      for (int b = 0; b < 8; b++) rebuild_group_near(q + b * 8, s, f[b], e);
    }
  }
}

__attribute__((target("ssse3,popcnt"))) void rebuild_chunks_shuffle(const uint8_t* strides, int64_t chunks,
                                                                    const uint8_t* flags, const uint8_t* e,
                                                                    uint8_t* p) {
  rebuild_chunks(strides, chunks, flags, e, p,
                 [](uint8_t* q, int s, uint8_t f, const uint8_t*& x)
                     __attribute__((target("ssse3,popcnt"))) { rebuild_group_shuffle(q, s, f, x); });
}

}  // namespace

void stride_rebuild(const uint8_t* strides, int64_t chunks, const uint8_t* flags, const uint8_t* exceptions,
                    int64_t exception_count, uint8_t* p, bool use_vector) {
  static const struct popcount_table {
    uint8_t t[256];
    popcount_table() {
      for (int i = 0; i < 256; i++) t[i] = static_cast<uint8_t>((i & 1) + (i > 1 ? t[i >> 1] : 0));
    }
  } bits;
  int64_t ones = 0;
  for (int64_t i = 0; i < chunks * 8; i++) ones += bits.t[flags[i]];
  if (ones != exception_count) corrupt();
  for (int64_t c = 0; c < chunks; c++)
    if (strides[c] % stride_step || strides[c] < stride_step || strides[c] > stride_max) corrupt();
  if (use_vector && cpu_has_avx2())  // (every processor with AVX2 has SSSE3 and POPCNT)
    rebuild_chunks_shuffle(strides, chunks, flags, exceptions, p);
  else
    rebuild_chunks(strides, chunks, flags, exceptions, p, rebuild_group_scalar);
}

}  // namespace qarn
