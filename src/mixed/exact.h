// exact.h — the distance model: every byte of a stream given the distance to an equal earlier byte by two hash
// finders, propagated backwards, grouped into runs that pair matching and refinement make agree; the run list then
// goes through the run-based token writer. Its files are those of the qarn program, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include "mixed/tokens.h"

namespace qarn {

// ---- The section encoder's run list and the distance model. ----

// Pair matching starts with this many runs; the refinement passes with these many.
constexpr int pair_min_runs = 51;
constexpr int backward_refine_min_runs = 22;
constexpr int forward_refine_min_runs = 21;

// Working memory of the section encoder shared by the sections of one file: the finders' match table (kept empty
// between uses, so that a section clears only what it touched) and arrays reused from section to section.
class section_workspace;

// The distance model of data[0..n): writes the identity prefix into data[-256..-1] (data[n] and data[n + 1] must
// be zero) and returns the merged run list.
convert section_runs(uint8_t* data, int32_t n, section_workspace* ws);
// Where the model keeps the buckets of its two large hash tables: chosen by the number of entries, or forced.
enum class bucket_table { automatic, full, compact };
convert section_runs(uint8_t* data, int32_t n, bucket_table tables = bucket_table::automatic);
// The last three steps of the model on their own, on a run list (data with its identity prefix written):
// pair matching (from 51 runs), the two refinement passes (from 22 and 21 runs) and the merge.
void match_pairs(const uint8_t* data, convert* c);
// fasthash64 of p[0..len) (len >= 1), reading whole 8-byte words only: p[0..max(len + 7, 16)) must be readable,
// as every pair of runs that pair matching looks up is (50 runs or more follow it, then the zero tail).
uint64_t pair_hash(const uint8_t* p, int32_t len);
void refine_runs(const uint8_t* data, convert* c);
void merge_runs(convert* c);

// The eight-byte finder of one long section, run by a second thread ahead of the thread that codes the section.
class finder_partner;
struct finder_partner_deleter {
  void operator()(finder_partner* p) const;
};
using partner_ptr = std::unique_ptr<finder_partner, finder_partner_deleter>;
partner_ptr new_finder_partner();
// Runs the finder of the next section that a workspace handed to it, until that section is done or cancelled.
void run_partner(finder_partner& p);
void cancel_partner(finder_partner& p);

// One worker's exact encoder: a workspace reused by the sections it codes.
class exact_encoder {
 public:
  exact_encoder();
  ~exact_encoder();
  exact_encoder(const exact_encoder&) = delete;
  exact_encoder& operator=(const exact_encoder&) = delete;
  // The next section with an eight-byte finder hands that finder to p.
  void share_finder(finder_partner* p);
  void encode(uint8_t* data, int32_t n, out_buffer* out);

 private:
  std::unique_ptr<section_workspace> ws_;
};

// Appends one section coding data[0..n) (with the room of a mixed_stream around it).
void encode_section(uint8_t* data, int32_t n, out_buffer* out, section_workspace* ws);
void encode_section(uint8_t* data, int32_t n, out_buffer* out);

}  // namespace qarn
