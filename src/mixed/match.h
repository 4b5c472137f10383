// match.h — small pieces the match-finding encoders share: loads, the length of a match, hashes of the bytes at a
// position and what a token costs in the format, roughly.
#pragma once

#include <cstdint>
#include <cstring>

namespace qarn::match {

inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

// How many bytes from a and b agree, at most limit. Reads up to 7 bytes past a + limit and b + limit (a stream has
// 64 zero bytes after it).
inline int32_t match_length(const uint8_t* a, const uint8_t* b, int32_t limit) {
  int32_t len = 0;
  while (len < limit) {
    const uint64_t x = load64(a + len) ^ load64(b + len);
    if (x) {
      len += __builtin_ctzll(x) >> 3;
      return len < limit ? len : limit;
    }
    len += 8;
  }
  return limit;
}

// Hash of the `bytes` (4 to 8) bytes at p into `bits` bits.
inline uint32_t hash_bytes(const uint8_t* p, int bytes, int bits) {
  const uint64_t x = load64(p) << (64 - 8 * bytes);
  return static_cast<uint32_t>((x * 0x9e3779b185ebca87ULL) >> (64 - bits));
}

inline int bit_length(uint32_t d) { return 32 - __builtin_clz(d); }

// The bucket bits for a stream of n bytes: at most `most`, and no more than a bucket for every few positions (a
// short stream clears and touches a small table).
inline int table_log(int most, int32_t n) {
  const int fit = bit_length(static_cast<uint32_t>(n > 1 ? n : 1)) - 1;
  return fit < 10 ? 10 : fit < most ? fit : most;
}

// Rough prices in eighths of a bit, as the format's sub-blocks come out on binaries: a literal byte (its share of
// its token too), a repeat token and a match with a new distance of d.
constexpr int literal_price = 60;
constexpr int repeat_price = 56;
inline int new_distance_price(uint32_t d) {
  const int e = bit_length(d) - 1;
  return 104 + 8 * (e > 3 ? e - 3 : 0);
}
// What a match of len bytes saves over literal bytes (more is better; at most 0: not worth a token).
inline int match_gain(int32_t len, uint32_t d, bool repeat) {
  return len * literal_price - (repeat ? repeat_price : new_distance_price(d));
}

}  // namespace qarn::match
