// classes.h — mixed mode's first stage: 100-byte blocks sorted into four classes, and the stride transform of the
// periodic class's stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mixed/layout.h"

namespace qarn {

// ---- Block classes. ----

constexpr int mixed_block = 100;
enum : uint8_t { class_code = 0, class_periodic = 1, class_text = 2, class_other = 3 };
constexpr int class_count = 4;
// A block is code with this many opcode pairs, periodic with this many bytes equal to the byte 16 or 24 back,
// text with this many letter pairs.
constexpr int code_pair_threshold = 2;
constexpr int periodic_threshold = 51;
constexpr int text_pair_threshold = 21;
constexpr int periodic_distance_a = 16;
constexpr int periodic_distance_b = 24;

struct block_classes {
  mixed_stream classes;               // one class byte per block
  mixed_stream streams[class_count];  // the blocks of each class, in file order, indexed by class
  int64_t blocks = 0;
};

// The class of the block at data[0..100): data[-24..-1] and data[100] are read too. use_avx2 picks the vector
// loop (when the CPU has it); both give the same class.
uint8_t block_class(const uint8_t* data, bool use_avx2 = true);
// Cuts in[0..n) into ceil(n / 100) blocks (the last padded with zeros, the first reading zeros before the input),
// classifies and smooths them, and gathers each class's blocks into its stream.
// With `one_stream`, every block that is not periodic goes to the code class: one stream for them all, in which
// matches reach across kinds (the format leaves the classes to the encoder; the decoder reads them from the file).
// With two workers, the second one takes the second half of the blocks (the same classes and streams).
block_classes classify_blocks(const uint8_t* in, int64_t n, bool one_stream = false, int workers = 1);
// The smoothing pass on its own: a block whose two neighbours agree with each other but not with it takes their
// class, in increasing order, so each test sees the already smoothed block before it.
void smooth_classes(uint8_t* classes, int64_t count);

// ---- Stride transform of the periodic stream, in 64-byte chunks. ----

constexpr int stride_chunk = 64;
constexpr int stride_candidates = 17;  // strides 4, 8, ..., 68
constexpr int stride_step = 4;
constexpr int stride_max = stride_step * stride_candidates;

struct stride_streams {
  mixed_stream strides;     // one stride per chunk
  mixed_stream flags;       // 8 bytes per chunk, the chunk's first byte in the top bit; 1 marks an exception
  mixed_stream exceptions;  // the bytes flagged 1, in order
};

// p[0..lp) with zeros in the 256 bytes before and the 64 after. use_avx2 picks the vector loop (when the CPU has
// it); both loops give the same streams.
stride_streams stride_transform(const uint8_t* p, int64_t lp, bool use_avx2 = true);
// Rebuilds the 64 * chunks bytes of the periodic stream at p, whose 256 bytes before are zero. Throws
// qarn_error (corrupt) on a stride the encoder never chooses or an exception stream of the wrong length (which
// must have zero bytes after it). use_vector picks the byte-shuffle loop (when the CPU has AVX2); both loops give
// the same bytes.
void stride_rebuild(const uint8_t* strides, int64_t chunks, const uint8_t* flags, const uint8_t* exceptions,
                    int64_t exception_count, uint8_t* p, bool use_vector = true);

}  // namespace qarn
