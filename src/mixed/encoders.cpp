// encoders.cpp — the table of levels: which encoder each level runs in mixed mode, with what settings.
#include "mixed/encoders.h"

#include <cassert>

namespace qarn {

namespace {

// window_log, hash_log, hash_bytes, chain, lazy, nice
constexpr mixed_level levels[level_max] = {
    {"greedy", greedy_parse, {17, 16, 5, 1, 0, 0}},
    {"greedy", greedy_parse, {20, 17, 5, 1, 0, 0}},
    {"lazy", lazy_parse, {18, 16, 4, 2, 1, 32}},
    {"lazy", lazy_parse, {18, 17, 4, 4, 1, 48}},
    {"lazy", lazy_parse, {18, 17, 4, 6, 1, 64}},
    {"lazy", lazy_parse, {20, 18, 4, 8, 2, 96}},
    {"lazy", lazy_parse, {20, 18, 4, 16, 2, 128}},
    {"lazy", lazy_parse, {21, 18, 4, 32, 2, 192}},
    {"lazy", lazy_parse, {22, 18, 4, 64, 2, 254}},
};

}  // namespace

const mixed_level& mixed_level_of(int level) {
  assert(level >= level_min && level <= level_max);
  return levels[level - level_min];
}

void match_encoder::encode(const uint8_t* data, int32_t n, out_buffer* out) {
  token_writer w(data, n, &mem_.tokens);
  level_.parse(data, n, level_.params, mem_, w);
  section_tokens t = w.finish();
  write_section(n, t, out);
  give(mem_.tokens, std::move(t.own));
}

}  // namespace qarn
