// mixed.h — mixed mode (mode 3): binaries cut into classed 100-byte blocks, a stride transform for record tables,
// and each of the seven resulting streams coded as one section of tokens by the encoder its level picks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <array>
#include <functional>
#include <optional>

#include "mixed/layout.h"

namespace qarn {

// ---- Whole files in memory. ----

// The mixed-mode file of in[0..n), or nothing as soon as it would pass size_limit bytes. The sections are coded
// by `workers` threads (1 or 2; 0 picks two for inputs of a megabyte and more when two processors are free); the
// file is the same either way.
// `done_reading`, when given, is called once the input has been sorted into the class streams: the input is not
// read again before the call returns (its owner may let a mapping's pages go meanwhile).
// `level` picks the encoder: level_exact (the distance model) or level_min to level_max.
std::optional<byte_buffer> encode_mixed(const uint8_t* in, size_t n, size_t size_limit, int workers = 0,
                                        const std::function<void()>& done_reading = {}, int level = level_exact);
// The seven streams whose sections make up the mixed-mode file of in[0..n) at `level`, in file order: the code,
// text and other classes' streams, the class bytes, then the strides, flags and exceptions of the periodic
// stream. The blocks are classified by `workers` threads (1 or 2: the same streams); `done_reading` as for
// encode_mixed.
std::array<mixed_stream, mixed_section_count> mixed_streams(const uint8_t* in, size_t n, int level, int workers = 1,
                                                            const std::function<void()>& done_reading = {});
// The mixed-mode file of in[0..n), or nothing when it would be larger than the stored-mode file (n + 4 bytes) or
// reach 500,000,000 bytes: the caller then writes the stored-mode file. `workers` as for encode_mixed.
std::optional<byte_buffer> compress_mixed_buffer(const uint8_t* in, size_t n,
                                                 const std::function<void()>& done_reading = {}, int workers = 0,
                                                 int level = level_exact);
// The input restored from a mixed-mode file; throws qarn_error (corrupt) when the file is damaged. `workers` as for
// encode_mixed, by the length the file gives.
byte_buffer decompress_mixed_buffer(const uint8_t* in, size_t n, int workers = 0);
// The same into a sink, in pieces of at most a megabyte. The whole file is decoded and checked first: nothing reaches the
// sink from a damaged file.
void decompress_mixed_to(const uint8_t* in, size_t n, byte_sink& sink, int workers = 0);

}  // namespace qarn
