// mixed.cpp — the mixed-mode file: block classes, the seven sections coded by the level's encoder on one or two
// workers, and the decoder that puts the blocks back in place.
#include "mixed/mixed.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "mixed/classes.h"
#include "mixed/encoders.h"
#include "mixed/exact.h"
#include "mixed/tokens.h"

namespace qarn {

// ---------------------------------------------------------------------------------------------------------------
// The mixed-mode file.

namespace {

// The shortest longest stream whose eight-byte finder is worth handing to the second worker.
constexpr size_t partner_min_stream = size_t{1} << 18;
// Below this many input bytes a second worker costs more than it saves.
constexpr size_t parallel_min_input = size_t{1} << 20;

// Workers for a file of n input bytes: `asked`, or when that is 0, two for large files if two processors are free.
int worker_count(int asked, uint64_t n) {
  if (asked > 0) return std::min(asked, 2);
  return n >= parallel_min_input && usable_cpus() >= 2 ? 2 : 1;
}

// Sections (or sub-blocks) in the order workers take them: largest first (ties in file order).
template <class Size, size_t N>
std::array<int, N> largest_first(const Size (&size)[N]) {
  std::array<int, N> order;
  for (int k = 0; k < static_cast<int>(N); k++) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return size[a] > size[b]; });
  return order;
}

}  // namespace

std::array<mixed_stream, mixed_section_count> mixed_streams(const uint8_t* in, size_t n, int level, int workers,
                                                            const std::function<void()>& done_reading) {
  assert(level == level_exact || (level >= level_min && level <= level_max));
  block_classes bc = classify_blocks(in, static_cast<int64_t>(n),
                                     level != level_exact && mixed_level_of(level).one_stream, workers);
  if (done_reading) done_reading();
  mixed_stream& periodic = bc.streams[class_periodic];
  stride_streams ss = stride_transform(periodic.data(), static_cast<int64_t>(periodic.size));
  periodic = mixed_stream();
  return {std::move(bc.streams[class_code]), std::move(bc.streams[class_text]), std::move(bc.streams[class_other]),
          std::move(bc.classes), std::move(ss.strides), std::move(ss.flags), std::move(ss.exceptions)};
}

std::optional<byte_buffer> encode_mixed(const uint8_t* in, size_t n, size_t size_limit, int workers,
                                        const std::function<void()>& done_reading, int level) {
  assert(level == level_exact || (level >= level_min && level <= level_max));
  // Positions are 32-bit throughout the model.
  if (n >= static_cast<size_t>(input_size_limit)) return std::nullopt;
  workers = worker_count(workers, n);
  std::array<mixed_stream, mixed_section_count> streams = mixed_streams(in, n, level, workers, done_reading);
  mixed_stream* order[mixed_section_count];
  size_t length[mixed_section_count];
  for (int k = 0; k < mixed_section_count; k++) {
    order[k] = &streams[k];
    length[k] = streams[k].size;
  }
  const size_t longest = *std::max_element(length, length + mixed_section_count);
  // Each section is coded on its own into a part of the file; the first part begins with the file's header.
  out_buffer parts[mixed_section_count];
  parts[0].reserve(mixed_header_size);
  put_u32(parts[0].at(), mode_mixed);
  put_u32(parts[0].at() + 4, static_cast<uint32_t>(n));
  parts[0].pos = mixed_header_size;
  // The sections go longest first to one or two workers (the sections are independent, and the longest usually
  // takes as long as all the others together), each with a workspace of its own. Either way every part holds
  // the same bytes.
  const std::array<int, mixed_section_count> by_length = largest_first(length);
  // With two workers and a longest stream that needs the large table, the second worker first runs that
  // section's eight-byte finder (the part of the model that waits on memory most), then takes the next sections.
  bool shared = level == level_exact && workers >= 2 && longest >= partner_min_stream;
  partner_ptr partner;
  if (shared) partner = new_finder_partner();
  // The exact model, or the level's encoder: each worker has its own, with memory for all its sections.
  std::optional<exact_encoder> exact[2];
  std::optional<match_encoder> matches[2];
  // A level's encoder parses a long stream in segments: with two workers, both parse the longest stream's
  // segments first, and the first worker hands each one to the stream's token writer as soon as the segments
  // before it are in; the section is then written from that writer.
  const int longest_section = by_length[0];
  const int32_t longest_n = static_cast<int32_t>(length[longest_section]);
  const bool split = level != level_exact && workers >= 2 && longest_n >= shortest_parsed &&
                     segment_count(longest_n, mixed_level_of(level).params) >= 2;
  const int segment_total = split ? segment_count(longest_n, mixed_level_of(level).params) : 0;
  std::vector<parse_ops> segments(static_cast<size_t>(segment_total));
  std::unique_ptr<std::atomic<bool>[]> parsed(new std::atomic<bool>[static_cast<size_t>(segment_total)]());
  std::atomic<int> next_segment{0};
  int segments_written = 0;
  std::optional<token_writer> writer;
  std::atomic<int> next{shared ? 1 : 0};
  std::atomic<size_t> written{mixed_header_size};
  auto encoder_of = [&](int worker) -> match_encoder& {
    if (!matches[worker]) matches[worker].emplace(level);
    return *matches[worker];
  };
  auto write_parsed = [&] {
    for (; segments_written < segment_total && parsed[segments_written].load(std::memory_order_acquire);
         segments_written++) {
      segments[static_cast<size_t>(segments_written)].replay(*writer);
      segments[static_cast<size_t>(segments_written)] = parse_ops();
    }
  };
  // Section i (in the order by length) on a worker: the exact model, or the level's encoder.
  auto section = [&](int worker, int i) {
    const int k = by_length[i];
    mixed_stream* s = order[k];
    parts[k].reserve(s->size / 2 + 4096);
    const size_t before = parts[k].pos;
    if (level == level_exact) {
      exact[worker]->encode(s->data(), static_cast<int32_t>(s->size), &parts[k]);
    } else {
      encoder_of(worker).encode(s->data(), static_cast<int32_t>(s->size), &parts[k]);
    }
    *s = mixed_stream();
    // Past the limit the file is not wanted: the other worker stops too.
    if (written.fetch_add(parts[k].pos - before) + parts[k].pos - before > size_limit)
      next.store(mixed_section_count);
  };
  auto parse = [&](int worker) {
    match_encoder& enc = encoder_of(worker);
    const uint8_t* data = order[longest_section]->data();
    for (int i; (i = next_segment.fetch_add(1)) < segment_total;) {
      enc.parse_segment(data, longest_n, i, segments[static_cast<size_t>(i)]);
      parsed[i].store(true, std::memory_order_release);
      if (worker == 0) write_parsed();
    }
    // The segments are all given out: the second worker codes the other sections while the first finishes.
    if (worker == 1)
      for (int i; (i = next.fetch_add(1)) < mixed_section_count;) section(1, i);
  };
  auto work = [&](int worker) {
    if (level == level_exact && !exact[worker]) exact[worker].emplace();
    if (shared && worker == 0) {
      exact[0]->share_finder(partner.get());
      section(0, 0);
    } else if (shared) {
      run_partner(*partner);
    }
    for (int i; (i = next.fetch_add(1)) < mixed_section_count;) section(worker, i);
  };
  if (split) {
    next.store(1);  // the longest section is written from the segments
    writer.emplace(encoder_of(0).writer(order[longest_section]->data(), longest_n));
    auto stop_parse = [&] {
      next_segment.store(segment_total);
      next.store(mixed_section_count);
    };
    if (!run_workers(2, parse, stop_parse)) parse(0);
    write_parsed();
    for (auto& m : matches)
      if (m) m->drop_large_tables();
    assert(segments_written == segment_total);
    // Its section first, the sub-blocks coded on both workers; the other sections after.
    mixed_stream* s = order[longest_section];
    out_buffer& part = parts[longest_section];
    part.reserve(s->size / 2 + 4096);
    const size_t before = part.pos;
    encoder_of(0).finish_section(*writer, longest_n, &part, 2);
    writer.reset();
    *s = mixed_stream();
    if (written.fetch_add(part.pos - before) + part.pos - before > size_limit) next.store(mixed_section_count);
  }
  auto stop = [&] {
    next.store(mixed_section_count);
    if (partner) cancel_partner(*partner);
  };
  if (next.load() >= mixed_section_count) {
    // Every section is written (or the file is past its limit).
  } else if (!run_workers(workers, work, stop)) {
    // Nothing ran: one worker takes every section (but the longest, when it is written already).
    if (shared) next.store(0);
    shared = false;
    partner.reset();
    (void)run_workers(1, work, stop);
  }
  const size_t total = written.load();
  if (total > size_limit) return std::nullopt;
  out_buffer& out = parts[0];
  out.reserve(total - out.pos);
  for (int k = 1; k < mixed_section_count; k++) {
    std::memcpy(out.at(), parts[k].buf.data(), parts[k].pos);
    out.pos += parts[k].pos;
    parts[k] = out_buffer();
  }
  assert(out.pos == total);
  out.buf.shrink(out.pos);
  return std::move(out.buf);
}

std::optional<byte_buffer> compress_mixed_buffer(const uint8_t* in, size_t n,
                                                 const std::function<void()>& done_reading, int workers, int level) {
  const size_t limit = std::min<size_t>(n + container_header_size, mixed_file_limit - 1);
  return encode_mixed(in, n, limit, workers, done_reading, level);
}

namespace {

// Decodes and checks the whole file, then hands the restored bytes to emit(bytes, count) in order, in pieces of
// at most a megabyte: nothing is emitted from a damaged file.
template <class Emit>
void decode_mixed(const uint8_t* in, size_t size, int workers, Emit&& emit) {
  if (size < mixed_header_size || size >= static_cast<size_t>(mixed_file_limit) || get_u32(in) != mode_mixed)
    corrupt();
  const uint64_t n = get_u32(in + 4);
  if (n >= static_cast<uint64_t>(input_size_limit)) corrupt();
  const uint64_t blocks = (n + mixed_block - 1) / mixed_block;
  const uint64_t padded = blocks * mixed_block;
  const uint64_t max_chunks = (padded + stride_chunk - 1) / stride_chunk;

  mixed_stream s[mixed_section_count];
  const uint64_t max_length[mixed_section_count] = {padded, padded, padded, blocks, max_chunks, 8 * max_chunks,
                                                    stride_chunk * max_chunks};
  // Where each section starts: its header gives the size of its body.
  size_t at[mixed_section_count], body[mixed_section_count];
  size_t pos = mixed_header_size;
  for (int k = 0; k < mixed_section_count; k++) {
    if (size - pos < section_header_size) corrupt();
    body[k] = get_u32(in + pos + 4);
    if (body[k] > size - pos - section_header_size) corrupt();
    at[k] = pos;
    pos += section_header_size + body[k];
  }
  if (pos != size) corrupt();
  // The sections are independent: one or two workers take them largest first, each restoring sub-blocks in
  // a work buffer of its own (faulted in by its first, largest, section). With two, the largest section (most of
  // a binary's bytes: the other sections would leave the second worker idle) has its sub-blocks restored by both,
  // largest first, and its stream rebuilt by the first worker once they are all in.
  const std::array<int, mixed_section_count> by_size = largest_first(body);
  const int worker_total = worker_count(workers, n);
  const bool split = worker_total > 1;
  std::atomic<int> next{split ? 1 : 0};
  byte_buffer work_buffers[2];
  std::optional<section_reader> largest;
  std::array<int, sub_block_count> sub_order{};
  std::atomic<int> next_sub{0}, subs_done{0};
  std::atomic<bool> stopped{false};
  if (split) {
    const int k = by_size[0];
    largest.emplace(in + at[k], size - at[k], max_length[k], &s[k], &work_buffers[0]);
    sub_order = largest_first(largest->raw_sizes());
  }
  auto work = [&](int worker) {
    if (split) {
      for (int i; (i = next_sub.fetch_add(1)) < sub_block_count; subs_done.fetch_add(1, std::memory_order_release))
        largest->restore(sub_order[i]);
      if (worker == 0) {
        // The other worker's last sub-block: a failure there stops this wait (run_workers calls stop), and is
        // thrown again by run_workers once both are done.
        while (subs_done.load(std::memory_order_acquire) < sub_block_count) {
          if (stopped.load()) return;
          std::this_thread::yield();
        }
        largest->rebuild();
        largest.reset();  // its work buffer goes back to this worker's pool
      }
    }
    for (int i; (i = next.fetch_add(1)) < mixed_section_count;) {
      const int k = by_size[i];
      decode_section(in + at[k], size - at[k], max_length[k], &s[k], &work_buffers[worker]);
    }
  };
  auto stop = [&] {
    next.store(mixed_section_count);
    next_sub.store(sub_block_count);
    stopped.store(true);
  };
  // No second thread: the first worker takes every sub-block and section.
  if (!run_workers(worker_total, work, stop)) (void)run_workers(1, work, stop);

  mixed_stream &code = s[0], &text = s[1], &other = s[2], &classes = s[3];
  mixed_stream &strides = s[4], &flags = s[5], &exceptions = s[6];
  if (classes.size != blocks || flags.size != 8 * strides.size) corrupt();
  uint64_t count[class_count] = {};
  for (uint64_t b = 0; b < blocks; b++) {
    if (classes.data()[b] >= class_count) corrupt();
    count[classes.data()[b]]++;
  }
  if (code.size < count[class_code] * mixed_block || text.size < count[class_text] * mixed_block ||
      other.size < count[class_other] * mixed_block || strides.size * stride_chunk < count[class_periodic] * mixed_block)
    corrupt();

  // The periodic stream goes in the first worker's work buffer when it fits: its pages are mapped already.
  mixed_stream periodic(static_cast<size_t>(strides.size * stride_chunk), std::move(work_buffers[0]));
  stride_rebuild(strides.data(), static_cast<int64_t>(strides.size), flags.data(), exceptions.data(),
                 static_cast<int64_t>(exceptions.size), periodic.data());

  // The block interleave. A run of blocks of one class goes to the sink straight from its stream, in pieces of at
  // most a megabyte; short runs are gathered in a staging buffer of 640 blocks first (small enough to stay in
  // cache and to need few fresh pages, large enough that the sink's calls are few).
  constexpr uint64_t staged_blocks = 640, direct_blocks = 32, piece_blocks = 10000;
  byte_buffer stage(static_cast<size_t>(std::min(blocks, staged_blocks) * mixed_block + 1));
  const uint8_t* from[class_count] = {code.data(), periodic.data(), text.data(), other.data()};
  const uint8_t* cls = classes.data();
  uint64_t staged = 0, emitted = 0;
  auto flush = [&] {
    if (staged) emit(stage.data(), static_cast<size_t>(staged * mixed_block));
    emitted += staged * mixed_block;
    staged = 0;
  };
  for (uint64_t b = 0; b < blocks;) {
    const uint8_t c = cls[b];
    uint64_t run = 1;
    while (run < piece_blocks && b + run < blocks && cls[b + run] == c) run++;
    if (run >= direct_blocks) {
      flush();
      const uint64_t piece = std::min(n, (b + run) * mixed_block) - emitted;  // the last block stops at n
      emit(from[c], static_cast<size_t>(piece));
      emitted += piece;
    } else {
      if (staged + run > staged_blocks) flush();
      std::memcpy(stage.data() + staged * mixed_block, from[c], static_cast<size_t>(run * mixed_block));
      staged += run;
    }
    from[c] += run * mixed_block;
    b += run;
  }
  if (staged) {
    const uint64_t piece = n - emitted;  // the last block stops at n
    emit(stage.data(), static_cast<size_t>(piece));
    emitted += piece;
  }
  assert(emitted == n);
}

}  // namespace

byte_buffer decompress_mixed_buffer(const uint8_t* in, size_t size, int workers) {
  byte_buffer out;
  size_t used = 0;
  decode_mixed(in, size, workers, [&](const uint8_t* p, size_t k) {
    if (!out.data()) out = populated<uint8_t>(static_cast<size_t>(get_u32(in + 4)) + 1);
    std::memcpy(out.data() + used, p, k);
    used += k;
  });
  if (!out.data()) out = byte_buffer(1);
  out.shrink(used);
  return out;
}

void decompress_mixed_to(const uint8_t* in, size_t size, byte_sink& sink, int workers) {
  decode_mixed(in, size, workers, [&](const uint8_t* p, size_t k) { sink.write(p, k); });
}

}  // namespace qarn
