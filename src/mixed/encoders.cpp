// encoders.cpp — the table of levels: which encoder each level runs in mixed mode, with what settings.
#include "mixed/encoders.h"

#include <cassert>

namespace qarn {

namespace {

// window_log, hash_log, hash_bytes, chain, lazy, nice
constexpr mixed_level levels[level_max] = {
    {"greedy", greedy_parse, {20, 18, 7, 1, 0, 0}, true},
    {"lazy", lazy_parse, {18, 16, 6, 1, 0, 32}, true},
    {"lazy", lazy_parse, {18, 16, 6, 1, 1, 32}, true},
    {"lazy", lazy_parse, {19, 17, 5, 2, 1, 32}, true},
    {"lazy", lazy_parse, {19, 17, 5, 3, 1, 32}, true},
    {"lazy, rows", lazy_rows_parse, {20, 15, 5, 8, 1, 32}, true},
    {"lazy, rows", lazy_rows_parse, {20, 16, 5, 8, 2, 32}, true},
    {"optimal", optimal_parse, {21, 16, 5, 8, 0, 24}, true},
    {"optimal", optimal_parse, {22, 17, 5, 8, 0, 24}, true},
};

}  // namespace

// Levels are numbered from level_min, so level_min maps to levels[0] (greedy); the assert checks
// the range only in debug builds.
const mixed_level& mixed_level_of(int level) {
  assert(level >= level_min && level <= level_max);
  return levels[level - level_min];
}

int segment_count(int32_t n, const match_params& p) {
  // A segment spans at least the window. For example, window_log 22 gives a 4 MiB target, and a 10
  // MiB stream then gets ceil(10 / 4) = 3 segments.
  const int64_t target = std::max<int64_t>(segment_target, int64_t{1} << p.window_log);
  const int64_t count = (static_cast<int64_t>(n) + target - 1) / target;
  // An empty stream gives a count of 0, which is raised to 1.
  return count > 1 ? static_cast<int>(count) : 1;
}

void match_encoder::parse_segment(const uint8_t* data, int32_t n, int i, parse_ops& ops) {
  assert(n >= shortest_parsed);
  const int count = segments(n);
  // The list is cleared, so it holds only this segment's parse.
  ops.clear();
  level_.parse(data, n, segment_start(n, i, count), segment_start(n, i + 1, count), level_.params, mem_, ops);
}

void match_encoder::drop_large_tables() {
  // 1 MiB of uint32_t is 262144 entries; replacing a table with an empty raw_array gives its
  // memory back.
  constexpr size_t large = size_t{1} << 20;
  if (mem_.head.size() * sizeof(uint32_t) >= large) mem_.head = raw_array<uint32_t>();
  if (mem_.chain.size() * sizeof(uint32_t) >= large) mem_.chain = raw_array<uint32_t>();
  if (mem_.extra.size() * sizeof(uint32_t) >= large) mem_.extra = raw_array<uint32_t>();
}

void match_encoder::finish_section(token_writer& w, int32_t n, out_buffer* out, int workers) {
  section_tokens t = w.finish();
  write_section(n, t, out, workers);
  // The sub-blocks' buffer goes back to mem_.tokens only after the section is written, because the
  // tokens live in it.
  give(mem_.tokens, std::move(t.own));
}

section_tokens match_encoder::tokens(uint8_t* data, int32_t n) {
  token_writer w(data, n, &mem_.tokens);
  // Streams under shortest_parsed bytes become a single literal stretch covering the whole stream.
  if (n < shortest_parsed) {
    w.literal(w.end());
  } else {
    // One segment's list at a time.
    parse_ops ops;
    for (int i = 0; i < segments(n); i++) {
      parse_segment(data, n, i, ops);
      // Segments are replayed in file order, and one ops list is reused for each.
      ops.replay(w);
    }
    drop_large_tables();
  }
  return w.finish();
}

void match_encoder::encode(uint8_t* data, int32_t n, out_buffer* out) {
  section_tokens t = tokens(data, n);
  write_section(n, t, out);
  // recycle must follow write_section, since t's sub-blocks live in this encoder's memory.
  recycle(std::move(t));
}

}  // namespace qarn
