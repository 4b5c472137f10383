// rules.cpp — the rules every section's tokens keep, checked on the sub-blocks before rANS by replaying them: what
// the tests and the fuzz targets hold each encoder to, whatever the decoder would let pass.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mixed/tokens.h"

namespace qarn {

const char* token_rule_broken(const section_tokens& t, const uint8_t* original, int32_t n) {
  if (n < 0) return "negative stream length";
  const size_t cap = n > 0 ? static_cast<size_t>(n) : 1;
  const size_t tokens = t.size[sb_types];
  const uint8_t* types = t.sub[sb_types];
  if (tokens == 0) return "no token";
  if (tokens > cap) return "more tokens than bytes";
  if (types[0] != token_literal) return "first token not literal";

  // Token types, and the length sub-blocks sized by them.
  size_t count[token_repeat_first] = {};  // literal, new distance, repeat
  for (size_t k = 0; k < tokens; k++) {
    const uint8_t type = types[k];
    if (type != token_literal && type != token_new && (type < token_repeat_first || type > token_repeat_last))
      return "token type outside 0, 1 and 3 to 11";
    count[std::min<int>(type, 2)]++;
  }
  if (t.size[sb_literal_lengths] != count[0] || t.size[sb_new_lengths] != count[1] ||
      t.size[sb_repeat_lengths] != count[2])
    return "length sub-blocks not sized by the token types";
  if (t.size[sb_codes] != count[1]) return "distance codes not one per new distance";
  for (int k : {sb_repeat_lengths, sb_new_lengths, sb_literal_lengths})
    for (size_t i = 0; i < t.size[k]; i++)
      if (t.sub[k][i] < 1 || t.sub[k][i] > max_run_length) return "length outside 1 to 254";

  // The stream replayed token by token: literal bytes in order, copies byte by byte from their distance back.
  std::vector<uint8_t> out(cap);
  std::vector<uint32_t> dist(tokens);  // of each token; 0 for a literal one
  const uint8_t* extra = t.sub[sb_extra];
  const uint64_t extra_bits = uint64_t{t.size[sb_extra]} * 8;
  uint64_t bit = 0;
  size_t pos = 0, lit_at = 0, nlit = 0, nnew = 0, nrep = 0;
  for (size_t k = 0; k < tokens; k++) {
    const uint8_t type = types[k];
    if (type == token_literal) {
      const size_t len = t.sub[sb_literal_lengths][nlit++];
      if (lit_at + len > t.size[sb_literals]) return "literal bytes run out";
      if (pos + len > cap) return "tokens run past the stream's end";
      std::memcpy(out.data() + pos, t.sub[sb_literals] + lit_at, len);
      lit_at += len;
      pos += len;
      continue;
    }
    size_t len;
    uint64_t d;
    if (type == token_new) {
      const uint8_t code = t.sub[sb_codes][nnew];
      len = t.sub[sb_new_lengths][nnew++];
      const int nb = std::max(code / 8 - 3, 0);
      if (bit + static_cast<uint64_t>(nb) > extra_bits) return "extra bits run out";
      uint32_t x = 0;
      for (int b = 0; b < nb; b++, bit++) x |= static_cast<uint32_t>((extra[bit >> 3] >> (bit & 7)) & 1) << b;
      d = distance_of_code(code, x);
    } else {
      len = t.sub[sb_repeat_lengths][nrep++];
      if (k + 2 < type) return "repeat of a token before the first";
      d = dist[k + 2 - type];
      if (d == 0) return "repeat of a literal token";
    }
    if (d > pos) return "source before the stream's first byte";
    if (pos + len > cap) return "tokens run past the stream's end";
    dist[k] = static_cast<uint32_t>(d);
    for (size_t i = 0; i < len; i++, pos++) out[pos] = out[pos - d];
  }
  if (pos != cap) return "tokens end before the stream does";
  if (lit_at != t.size[sb_literals]) return "literal bytes left over";
  if (t.size[sb_extra] != bit / 8 + 1) return "extra bits sub-block not one byte past the last bit";
  if (n > 0 && std::memcmp(out.data(), original, static_cast<size_t>(n)) != 0) return "bytes differ from the stream";
  return nullptr;
}

}  // namespace qarn
