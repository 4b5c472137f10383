// layout.h — the mixed-mode file's fixed sizes, and the streams it is cut into, with room before and after each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util.h"

namespace qarn {

// ---- The mixed-mode file (mode 3): u32 mode, u32 n, then seven sections back to back, nothing after. ----
constexpr size_t mixed_header_size = 8;
constexpr int mixed_section_count = 7;
// A section: u32 stream length, u32 body size, then the body of seven sub-blocks.
constexpr size_t section_header_size = 8;
// A sub-block: u32 stored length, u32 raw length, then the stored bytes.
constexpr int sub_block_count = 7;
constexpr size_t sub_block_header_size = 8;
// Sub-blocks this long or shorter are stored as they are; longer ones go through the rANS coder. The last one
// (the extra bits of the distances) is always stored as it is.
constexpr uint32_t sub_block_plain_limit = 100;
// Mixed-mode files must be shorter than this; longer results are written as stored files instead.
constexpr int64_t mixed_file_limit = 500000000;

// ---- Streams. ----

// The bytes the model reads further back than a stream's identity prefix: the model was designed on streams whose
// buffer followed a guard zone filled with this word, and its run list depends on what it compares there. In
// memory the bytes 41 38 40 38 43 38 40 38.
constexpr uint64_t rand_value = 0x3840384338403841ULL;

// Every stream has writable room before it (the section encoder puts the identity prefix there; the stride
// transform reads zeros there) and zero bytes after it (the finders read two, the stride transform up to 63, the
// section decoder writes up to 15).
constexpr size_t stream_front = 256;
constexpr size_t stream_tail = 64;

struct mixed_stream {
  byte_buffer buf;
  size_t size = 0;
  mixed_stream() = default;
  // n bytes (not cleared) between a cleared front and a cleared tail; mapped in whole unless `sparse` (for a
  // caller that maps the parts it writes itself).
  explicit mixed_stream(size_t n, bool sparse = false);
  // The same in `room` when it is large enough (its pages are then mapped already), else in new memory.
  mixed_stream(size_t n, byte_buffer&& room);
  uint8_t* data() { return buf.data() + stream_front; }
  const uint8_t* data() const { return buf.data() + stream_front; }
};

}  // namespace qarn
