// stream_roundtrip_fuzz.cpp — arbitrary bytes through the stream encoder of the C interface on a pool of threads,
// offered in pieces and drained into windows whose sizes the input chooses: the stream must be the one the one-shot
// call writes on one thread, and it must restore, on a pool too, to the input.
//
// The input: a byte that picks the block size, the threads (2 to 5) and the mode; a byte whose two halves give the
// sizes of the pieces of input and of the output windows; then the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libqarn.h"

namespace {

constexpr size_t block_sizes[8] = {1, 7, 100, 333, 1000, 4096, 20000, 65536};
constexpr size_t piece_sizes[16] = {1, 2, 3, 5, 8, 13, 64, 100, 500, 1000, 4096, 5000, 20000, 65536, 100000,
                                    size_t{1} << 20};

qarn_params* params_with(size_t block, int threads, int mode) {
  qarn_params* p = qarn_params_create();
  if (!p || qarn_params_set(p, QARN_PARAM_BLOCK_SIZE, static_cast<int64_t>(block)) != QARN_OK ||
      qarn_params_set(p, QARN_PARAM_THREADS, threads) != QARN_OK ||
      qarn_params_set(p, QARN_PARAM_MODE, mode) != QARN_OK)
    __builtin_trap();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (size_t{1} << 18)) return 0;
  const size_t block = block_sizes[data[0] & 7];
  const int threads = 2 + ((data[0] >> 3) & 3);
  const int mode = static_cast<int>(data[0] >> 5) % 5 - 1;  // -1 (each block's own) to 3
  const size_t piece = piece_sizes[data[1] & 15], room = piece_sizes[data[1] >> 4];
  const uint8_t* in = data + 2;
  const size_t n = size - 2;
  if (block == 1 && n > 2000) return 0;  // a block per byte: enough at this length

  // The one-shot stream on one thread.
  qarn_params* one = params_with(block, 1, mode);
  std::vector<uint8_t> expected(qarn_stream_compress_bound(n, one));
  size_t expected_n = 0;
  const qarn_status s = qarn_stream_compress(one, n ? in : nullptr, n, expected.data(), expected.size(), &expected_n);
  qarn_params_free(one);
  if (s == QARN_ERROR_OUT_OF_MEMORY) return 0;
  if (s != QARN_OK) __builtin_trap();
  expected.resize(expected_n);

  // A context on a pool, in pieces, with its content size: the same bytes.
  qarn_params* pool = params_with(block, threads, mode);
  qarn_cstream* c = qarn_cstream_create(pool);
  if (!c) {
    qarn_params_free(pool);
    return 0;
  }
  if (qarn_cstream_set_content_size(c, n) != QARN_OK) __builtin_trap();
  std::vector<uint8_t> made, window(room);
  size_t at = 0;
  for (int calls = 0;; calls++) {
    if (calls > 10000000) __builtin_trap();  // a context that stands still
    const size_t k = std::min(piece, n - at);
    const bool end = at + k == n;
    qarn_in_buffer i{in + at, k, 0};
    qarn_out_buffer o{window.data(), window.size(), 0};
    size_t pending = 0;
    const qarn_status st = qarn_compress_stream(c, &o, &i, end ? QARN_END : QARN_CONTINUE, &pending);
    if (st == QARN_ERROR_OUT_OF_MEMORY) break;
    if (st != QARN_OK || i.pos > k || o.pos > o.size) __builtin_trap();
    made.insert(made.end(), window.begin(), window.begin() + static_cast<ptrdiff_t>(o.pos));
    at += i.pos;
    if (end && at == n && pending == 0) {
      if (made != expected) __builtin_trap();
      break;
    }
  }
  qarn_cstream_free(c);

  // Restored on the pool: the input.
  std::vector<uint8_t> back(n + 1);
  size_t back_n = 0;
  const qarn_status r = qarn_stream_decompress(pool, expected.data(), expected.size(), back.data(), back.size(), &back_n);
  qarn_params_free(pool);
  if (r == QARN_ERROR_OUT_OF_MEMORY) return 0;
  if (r != QARN_OK || back_n != n || (n && std::memcmp(back.data(), in, n) != 0)) __builtin_trap();
  return 0;
}
