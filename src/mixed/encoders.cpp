// encoders.cpp — the table of levels: which encoder each level runs in mixed mode, with what settings.
#include "mixed/encoders.h"

#include <cassert>

namespace qarn {

namespace {

// window_log, hash_log, hash_bytes, chain, lazy, nice
constexpr mixed_level levels[level_max] = {
    {"greedy", greedy_parse, {20, 18, 7, 1, 0, 0}, true},
    {"greedy", greedy_parse, {22, 18, 6, 1, 0, 0}, true},
    {"lazy", lazy_parse, {18, 16, 6, 1, 1, 32}, true},
    {"lazy", lazy_parse, {18, 16, 5, 1, 1, 32}, true},
    {"lazy", lazy_parse, {19, 17, 5, 2, 1, 32}, true},
    {"lazy, rows", lazy_rows_parse, {20, 15, 5, 8, 1, 32}, true},
    {"lazy, rows", lazy_rows_parse, {20, 16, 5, 8, 2, 32}, true},
    {"optimal", optimal_parse, {21, 16, 5, 8, 0, 24}, true},
    {"optimal", optimal_parse, {22, 17, 5, 8, 0, 24}, true},
};

}  // namespace

const mixed_level& mixed_level_of(int level) {
  assert(level >= level_min && level <= level_max);
  return levels[level - level_min];
}

void match_encoder::encode(uint8_t* data, int32_t n, out_buffer* out) {
  token_writer w(data, n, &mem_.tokens);
  level_.parse(data, n, level_.params, mem_, w);
  section_tokens t = w.finish();
  write_section(n, t, out);
  give(mem_.tokens, std::move(t.own));
}

}  // namespace qarn
