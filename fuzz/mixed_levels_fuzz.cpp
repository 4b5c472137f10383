// mixed_levels_fuzz.cpp — the fuzz input's first byte picks a level (the exact level among them), the rest is the
// data: every section's tokens at that level, and those of the data as one stream, keep the rules, and the file
// comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "mixed/encoders.h"
#include "mixed/exact.h"
#include "mixed/mixed.h"
#include "mixed/tokens.h"
#include "util.h"

using namespace qarn;

namespace {

// The tokens of s by the level's encoder `enc` (without one, by the exact level's run list), checked against the
// bytes s held.
void check_tokens(match_encoder* enc, mixed_stream& s) {
  const int32_t n = static_cast<int32_t>(s.size);
  const std::vector<uint8_t> original(s.data(), s.data() + s.size);
  if (!enc) {
    convert c = section_runs(s.data(), n);
    if (token_rule_broken(ordercv2_tokens(&c, s.data()), original.data(), n)) __builtin_trap();
    return;
  }
  section_tokens t = enc->tokens(s.data(), n);
  if (token_rule_broken(t, original.data(), n)) __builtin_trap();
  enc->recycle(std::move(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int level = data[0] % (level_max + 1);
  const uint8_t* in = data + 1;
  const size_t n = size - 1;

  // One encoder for all the streams, as in a file.
  std::optional<match_encoder> enc;
  if (level != level_exact) enc.emplace(level);
  match_encoder* e = enc ? &*enc : nullptr;
  std::array<mixed_stream, mixed_section_count> streams = mixed_streams(in, n, level);
  for (mixed_stream& s : streams) check_tokens(e, s);
  // The data as one stream too: the encoders see it as it is, not cut into blocks.
  mixed_stream whole(n);
  if (n) std::memcpy(whole.data(), in, n);
  check_tokens(e, whole);

  // Odd levels go through two workers.
  const int workers = 1 + (level & 1);
  std::optional<byte_buffer> packed = encode_mixed(in, n, SIZE_MAX, workers, {}, level);
  if (!packed) __builtin_trap();
  byte_buffer back = decompress_mixed_buffer(packed->data(), packed->size(), workers);
  if (back.size() != n || (n && std::memcmp(back.data(), in, n) != 0)) __builtin_trap();
  return 0;
}
