// exact.cpp — the exact encoder of mixed mode: the distance model and its run list.
#include "mixed/exact.h"

#include <immintrin.h>

#include <atomic>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "hash.h"

namespace qarn {

namespace {

inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The match table.

namespace {

constexpr int table_log = 24;
constexpr size_t table_entries = size_t{1} << table_log;
// Bucket counts of the four-byte finder, the eight-byte finder and the pair matcher.
constexpr int four_byte_shift = 64 - 14;
constexpr int eight_byte_shift = 64 - 24;
constexpr int pair_log = 22;
constexpr int pair_shift = 64 - pair_log;
constexpr size_t four_byte_buckets = size_t{1} << 14;
constexpr size_t pair_buckets = size_t{1} << 22;
// Multiplier of both position finders; its low 32 bits are odd, so equal tags mean equal four-byte keys.
constexpr uint64_t finder_multiplier = 0x106689d45497fdb5ULL;
// An entry of the model is a 32-bit tag and a 32-bit position (or run number + 1), 0 meaning empty. The tag is
// a function of what sits at that position: the first four bytes there (the low 32 bits of the product with an
// odd multiplier are a bijection of them), or the low half of the pair's hash. So the table keeps the position in
// the low bits of a 32-bit entry and as many top bits of the tag as the position leaves free; only when those
// agree is the whole tag read back from the position. That halves the table and skips most of the reads back.
using slot_t = uint32_t;

struct slot_packing {
  uint32_t pos_mask;
  explicit slot_packing(uint64_t max_value) {
    int bits = 1;
    while (bits < 32 && (max_value >> bits) != 0) bits++;
    pos_mask = bits >= 32 ? ~0u : (1u << bits) - 1;
  }
  slot_t pack(uint32_t pos, uint32_t tag) const { return pos | (tag & ~pos_mask); }
  uint32_t pos(slot_t e) const { return e & pos_mask; }
  bool tag_may_match(slot_t e, uint32_t tag) const { return ((e ^ tag) & ~pos_mask) == 0; }
};

// A use of the table by its hashes h: bucket h >> shift, tag the low 32 bits of h. exchange(h, v) stores v
// (a position or run number + 1, never 0) as the bucket's latest value and returns the value the bucket held when
// that one's tag may equal h's (the caller compares the bytes), else 0.

// All the buckets as one array.
struct direct_slots {
  slot_t* t;
  int shift;
  slot_packing pk;
  uint32_t exchange(uint64_t h, uint32_t v) {
    const uint32_t tag = static_cast<uint32_t>(h);
    slot_t& s = t[h >> shift];
    const slot_t old = s;
    s = pk.pack(v, tag);
    return pk.pos(old) & (0u - static_cast<uint32_t>(pk.tag_may_match(old, tag)));
  }
  static constexpr bool peeks = false;
  void prefetch(uint64_t h) { __builtin_prefetch(t + (h >> shift), 1); }
  void peek(uint64_t) {}
};

// The same buckets in a table sized to the values stored rather than to the bucket count: open addressing from
// the top bits of the bucket number, each entry a value with as many low bits of its bucket number as the value
// leaves free. Whose bucket an entry is in is worked out again from its value (`hash_of(v)` hashes what sits
// there), so each bucket reads exactly as in the full array: its latest value, or empty.
template <class HashOf>
struct compact_slots {
  uint32_t* t;
  uint32_t mask;
  int shift;       // the bucket number is h >> shift
  int home_shift;  // the entry a bucket starts looking from is h >> home_shift
  slot_packing pk;
  HashOf hash_of;
  uint32_t exchange(uint64_t h, uint32_t v) {
    const uint64_t b = h >> shift;
    // The low bits of the bucket number above the value (the top bits pick where the search starts).
    const uint32_t filter = static_cast<uint32_t>(b * (uint64_t{pk.pos_mask} + 1));
    for (uint32_t i = static_cast<uint32_t>(h >> home_shift);; i = (i + 1) & mask) {
      const uint32_t e = t[i];
      if (e == 0) {
        t[i] = v | filter;
        return 0;
      }
      if ((e & ~pk.pos_mask) != filter) continue;
      const uint32_t old = e & pk.pos_mask;
      const uint64_t g = hash_of(old);
      if ((g >> shift) != b) continue;
      t[i] = v | filter;
      return static_cast<uint32_t>(g) == static_cast<uint32_t>(h) ? old : 0;
    }
  }
  static constexpr bool peeks = true;
  void prefetch(uint64_t h) { __builtin_prefetch(t + (h >> home_shift), 1); }
  // Once the entry a bucket starts from is cached: asks for what the exchange will read to tell its bucket (a
  // hint only, the entry may change before then).
  void peek(uint64_t h) {
    if (const uint32_t e = t[h >> home_shift]) hash_of.prefetch(e & pk.pos_mask);
  }
};

// Entries of a compact table for `stores` values: at most two thirds full.
inline size_t compact_entries(size_t stores) {
  size_t cap = 64;
  while (cap < stores + stores / 2) cap *= 2;
  return cap;
}

}  // namespace

// The eight-byte finder's lookup and store at position p: the earlier position that the bucket held when its
// tag may match (the caller compares four bytes to be sure), else 0.
inline uint64_t eight_byte_hash(const uint8_t* data, uint32_t p) { return load64(data + p) * finder_multiplier; }

template <class Slots>
inline uint32_t eight_byte_step(const uint8_t* data, int32_t p, Slots& slots) {
  return slots.exchange(eight_byte_hash(data, static_cast<uint32_t>(p)), static_cast<uint32_t>(p));
}

// The eight-byte finder's buckets in a compact table: an entry's bucket is the hash of the bytes at its position.
struct eight_byte_hash_of {
  const uint8_t* data;
  uint64_t operator()(uint32_t p) const { return eight_byte_hash(data, p); }
  void prefetch(uint32_t p) const { __builtin_prefetch(data + p); }
};

// The eight-byte finder of one long section run by a second thread a few thousand positions ahead of the thread
// that sets the distances: the helper makes the random accesses to the large table (and checks each candidate's
// four bytes), the main thread everything else. Candidates pass through a ring of chunks.
class finder_partner {
 public:
  static constexpr int32_t chunk = 4096;  // positions; a multiple of the distance loop's block
  static constexpr int64_t ring = 16;     // chunks

  finder_partner() : cand_(static_cast<size_t>(ring * chunk)) {}
  // Main thread: the job (positions 4 to end - 1 of data, with the finder's buckets, empty, in `table`).
  template <class Slots>
  void post(const uint8_t* data, int32_t end, const Slots& table) {
    data_ = data;
    end_ = end;
    table_ = table;
    state_.store(state_posted, std::memory_order_release);
  }
  // Thrown by a wait when the job is given up.
  struct cancelled {};
  // Either thread: gives up the job (a failure elsewhere); the helper returns from run() soon after.
  void cancel() { state_.store(state_cancelled, std::memory_order_release); }
  // Helper thread: waits for the job, if any, and does it.
  void run();
  // Main thread: the verified candidates (0 for none) of the positions of chunk c, once the helper has them.
  const uint32_t* candidates(int64_t c) {
    wait([&] { return produced_.load(std::memory_order_acquire) > c; });
    return cand_.data() + (c % ring) * chunk;
  }
  // Main thread: done with chunk c, whose slot the helper may fill again.
  void done(int64_t c) { consumed_.store(c + 1, std::memory_order_release); }

 private:
  enum { state_waiting, state_posted, state_cancelled };
  template <class Ready>
  void wait(Ready&& ready) {
    for (int spins = 0; !ready(); spins++) {
      if (state_.load(std::memory_order_acquire) == state_cancelled) throw cancelled();
      if (spins < 1000) {
        _mm_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
  raw_array<uint32_t> cand_;
  std::atomic<int> state_{state_waiting};
  std::atomic<int64_t> produced_{0}, consumed_{0};
  const uint8_t* data_ = nullptr;
  int32_t end_ = 0;
  std::variant<std::monostate, direct_slots, compact_slots<eight_byte_hash_of>> table_;
  template <class Slots>
  void find(Slots& table);
};

void finder_partner::run() {
  try {
    wait([&] { return state_.load(std::memory_order_acquire) == state_posted; });
    std::visit(
        [&](auto& table) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(table)>, std::monostate>) find(table);
        },
        table_);
  } catch (const cancelled&) {
  }
}

template <class Slots>
void finder_partner::find(Slots& table) {
  constexpr int32_t block = 256;
  uint32_t q[block];
  const int64_t chunks = (end_ + chunk - 1) / chunk;
  for (int64_t c = 0; c < chunks; c++) {
    wait([&] { return c - consumed_.load(std::memory_order_acquire) < ring; });
    uint32_t* out = cand_.data() + (c % ring) * chunk;
    const int32_t c0 = static_cast<int32_t>(c * chunk), c1 = std::min(end_, c0 + chunk);
    for (int32_t b0 = c0; b0 < c1; b0 += block) {
      const int32_t b1 = std::min(c1, b0 + block);
      // The lookups and stores in order, noting candidates and asking for their bytes; the buckets asked for a
      // block ahead, and what tells whose a bucket's entry is half a block ahead.
      for (int32_t p = std::max(b0, 4); p < b1; p++) {
        if (p + block < end_) table.prefetch(eight_byte_hash(data_, p + block));
        if constexpr (Slots::peeks)
          if (p + block / 2 < end_) table.peek(eight_byte_hash(data_, p + block / 2));
        const uint32_t cand = eight_byte_step(data_, p, table);
        q[p - b0] = cand;
        __builtin_prefetch(data_ + cand);
      }
      // A candidate counts when its first four bytes equal the position's, which is what the whole tag says.
      for (int32_t p = b0; p < b1; p++) {
        const uint32_t cand = p >= 4 ? q[p - b0] : 0;
        out[p - c0] = cand && load32(data_ + cand) == load32(data_ + p) ? cand : 0;
      }
    }
    produced_.store(c + 1, std::memory_order_release);
  }
}

// The match table (invariant between uses: every bucket is empty) and arrays handed from section to section, so
// that later sections reuse the memory of the first, usually largest, one.
class section_workspace {
 public:
  // Where the large tables keep their buckets.
  bucket_table tables = bucket_table::automatic;
  // When set, the next section with an eight-byte finder hands that finder to this partner.
  finder_partner* partner = nullptr;
  // The distances of the positions, which become the distances of the runs in place.
  raw_array<int32_t> positions;
  // The starts of the runs, and the marks of the places where the distance changes.
  raw_array<int32_t> starts;
  raw_array<uint64_t> changes;
  // The entries of the compact tables, and the pair hashes that go with the pair matcher's.
  raw_array<uint32_t> compact;
  raw_array<uint64_t> hashes;

  section_workspace() : small_(four_byte_buckets) { std::memset(small_.data(), 0, four_byte_buckets * sizeof(uint64_t)); }
  ~section_workspace() {
    if (big_) zeroed_free(big_, table_entries * sizeof(slot_t));
  }
  section_workspace(const section_workspace&) = delete;
  section_workspace& operator=(const section_workspace&) = delete;
  // The four-byte finder's 2^14 buckets, whole tags beside their positions.
  uint64_t* small() { return small_.data(); }
  // All 2^24 buckets, empty: mapped on first use (fresh anonymous pages read as zero), cleared again only when a
  // use that left many entries is followed by another.
  slot_t* big() {
    if (!big_) big_ = static_cast<slot_t*>(zeroed_alloc(table_entries * sizeof(slot_t)));
    if (big_used_) std::memset(big_, 0, big_used_ * sizeof(slot_t));
    big_used_ = 0;
    return big_;
  }
  // Gives the full table back, its address space too; a later use maps it afresh (empty).
  void release_big() {
    if (!big_) return;
    zeroed_free(big_, table_entries * sizeof(slot_t));
    big_ = nullptr;
    big_used_ = 0;
  }
  // After a use of the first `buckets` buckets that stored `stores` entries: clear_entry(i) empties the entries
  // one by one when that is cheaper than clearing them all, which is otherwise left to the next use.
  template <class ClearEntries>
  void used_big(size_t buckets, size_t stores, ClearEntries&& clear_entries) {
    if (stores > buckets / 16) {
      big_used_ = std::max(big_used_, buckets);
    } else {
      clear_entries(big_);
    }
  }
  // A compact table for `stores` values, empty.
  template <class HashOf>
  compact_slots<HashOf> compact_table(size_t stores, int bucket_bits, uint64_t max_value, HashOf hash_of) {
    const size_t entries = compact_entries(stores);
    int bits = 0;
    while ((size_t{1} << bits) < entries) bits++;
    compact = take(compact, entries);
    std::memset(compact.data(), 0, entries * sizeof(uint32_t));
    return compact_slots<HashOf>{compact.data(), static_cast<uint32_t>(entries - 1), 64 - bucket_bits, 64 - bits,
                                 slot_packing(max_value), hash_of};
  }

 private:
  raw_array<uint64_t> small_;
  slot_t* big_ = nullptr;
  size_t big_used_ = 0;  // the buckets from 0 that may hold entries
};

// ---------------------------------------------------------------------------------------------------------------
// The section encoder's distance model.

namespace {

// The identity prefix in front of every stream: data[-256 + c] = c.
constexpr int prefix_size = 256;

// Stream bytes further back than the prefix: the run model was designed on streams that sat 256 bytes into a
// block whose front guard repeats the bytes of rand_value, and backward propagation compares with those bytes.
// Emulating them keeps the run list (and so the token structure) unchanged; such runs are always coded as
// literal, so the decoded bytes never depend on them.
inline uint8_t byte_before_prefix(int64_t i) {
  const int64_t k = -(prefix_size + 1) - i;  // 0 for the byte just before the prefix
  return static_cast<uint8_t>(rand_value >> (8 * (7 - (k & 7))));
}

// From this stream length on, the section gives back the pages of its run list and of the full table as soon as
// it is done with them (a later, smaller section faults in again what it uses).
constexpr size_t release_min_stream = size_t{8} << 20;

// Positions q, q + 1, q + 2, q + 3 for q = first, first + 4, ... while q < n - 8.
inline int32_t finder_end(int32_t n) { return 4 * ((n - 9) / 4) + 4; }

// The first three steps of the model in one forward pass: the previous occurrence of each byte, overridden by the
// four-byte finder (positions 0 to end - 1, 2^14 buckets), then by the eight-byte finder with continuation
// (positions 4 to end - 1, 2^24 buckets). Each position's distance depends only on the positions before it and on
// the tables as those left them, so doing the three per position equals three whole passes. Positions go in
// blocks: first the table lookups and stores of the block, in order, noting candidates; then the distance
// updates, in order, which touch no table. The cache misses of the lookups then overlap instead of queueing
// behind mispredicted branches.
// With a partner, the partner does the eight-byte finder (and checks its candidates) while this thread does the
// rest.
template <class Slots>
void forward_distances(const uint8_t* data, int32_t n, int32_t* dist, uint64_t* small, Slots* big,
                       finder_partner* partner = nullptr) {
  constexpr int32_t block = 256;
  static_assert(finder_partner::chunk % block == 0);
  const int32_t end = n >= 9 ? finder_end(n) : 0;
  const bool eight = n >= 13;
  uint32_t cand4[block], own8[block];
  const uint32_t* cand8 = own8;  // the candidates of the block's positions from b0 on
  const uint32_t* shared = nullptr;  // the partner's candidates of the current chunk
  if (eight && partner) {
    partner->post(data, end, *big);
  }

  int32_t last[256];
  for (int c = 0; c < 256; c++) last[c] = c - prefix_size;
  for (int32_t b0 = 0; b0 < std::max(n, 1); b0 += block) {
    const int32_t b1 = std::min(std::max(n, 1), b0 + block);
    const int32_t f1 = std::min(b1, end);
    for (int32_t p = b0; p < f1; p++) {
      const uint64_t h = uint64_t(load32(data + p)) * finder_multiplier;
      const uint32_t tag = static_cast<uint32_t>(h);
      uint64_t& slot = small[h >> four_byte_shift];
      const uint64_t old = slot;
      slot = uint64_t(tag) << 32 | uint32_t(p);
      // Position 0 is stored with 0 and so never serves as a source. (A mask, not a branch: hits and misses
      // alternate unpredictably.)
      cand4[p - b0] = static_cast<uint32_t>(old) & (0u - static_cast<uint32_t>((old >> 32) == tag));
    }
    if (eight && partner && b0 < end) {
      const int64_t c = b0 / finder_partner::chunk;
      if (b0 % finder_partner::chunk == 0) shared = partner->candidates(c);
      cand8 = shared + (b0 - c * finder_partner::chunk);
    } else if (eight) {
      // The buckets asked for a block ahead (the table is far larger than the caches, and a lookup is mostly
      // waiting for memory), what tells whose a bucket's entry is half a block ahead.
      for (int32_t p = std::max(b0, 4); p < f1; p++) {
        if (p + block < end) big->prefetch(eight_byte_hash(data, p + block));
        if constexpr (Slots::peeks)
          if (p + block / 2 < end) big->peek(eight_byte_hash(data, p + block / 2));
        const uint32_t q = eight_byte_step(data, p, *big);
        own8[p - b0] = q;
        __builtin_prefetch(data + q);  // its four bytes are compared when the block's distances are set
      }
    }
    for (int32_t p = b0; p < b1; p++) {
      int32_t d = p == 0 ? prefix_size - data[0] : p - last[data[p]];
      last[data[p]] = p;
      if (p < end) {
        if (cand4[p - b0]) d = p - static_cast<int32_t>(cand4[p - b0]);
        if (eight && p >= 4) {
          const uint32_t q = cand8[p - b0];
          if (data[p - dist[p - 1]] == data[p]) {
            d = dist[p - 1];  // the previous position's match goes on
          } else if (q && (partner || load32(data + q) == load32(data + p))) {
            d = p - static_cast<int32_t>(q);  // the whole tag agrees (the partner has checked its candidates)
          }
        }
      }
      dist[p] = d;
    }
    if (eight && partner && b0 < end && (b1 % finder_partner::chunk == 0 || b1 >= end))
      partner->done(b0 / finder_partner::chunk);
  }
  std::memset(small, 0, four_byte_buckets * sizeof(uint64_t));
}

// Entries the eight-byte finder stores for a stream of n bytes.
size_t eight_byte_stores(int32_t n) { return static_cast<size_t>((n >= 13 ? finder_end(n) : 4) - 4); }

// Whether `stores` values in a table of `buckets` buckets are kept in the full array of buckets, else in a compact
// table. A compact table is slower (each exchange searches, and tells an entry's bucket from what sits at its
// value) but smaller, and memory is what costs most here: a program that touches fresh memory just after another
// program freed much of its own spends more time in the kernel getting the pages than in the model (measured on a
// 3.7 MB binary: 0.21-0.23 s with compact tables, 85 MB at peak, against 0.26-0.33 s with the full finder table,
// 126 MB; back to back with itself the full table was some 10 % faster).
bool uses_full_table(size_t stores, size_t buckets, bucket_table choice = bucket_table::automatic) {
  if (choice != bucket_table::automatic) return choice == bucket_table::full;
  return compact_entries(stores) >= buckets;
}

void forward_distances(const uint8_t* data, int32_t n, int32_t* dist, section_workspace* ws) {
  const int32_t end = n >= 13 ? finder_end(n) : 4;
  const size_t stores = eight_byte_stores(n);
  const uint64_t max_value = static_cast<uint64_t>(std::max(end, 1));
  if (!uses_full_table(stores, table_entries, ws->tables)) {
    auto slots = ws->compact_table(stores, table_log, max_value, eight_byte_hash_of{data});
    forward_distances(data, n, dist, ws->small(), &slots, n >= 13 ? std::exchange(ws->partner, nullptr) : nullptr);
    return;
  }
  direct_slots slots{ws->big(), eight_byte_shift, slot_packing(max_value)};
  // The partner, if any, serves this one section.
  finder_partner* partner = n >= 13 ? std::exchange(ws->partner, nullptr) : nullptr;
  forward_distances(data, n, dist, ws->small(), &slots, partner);
  // A long stream's table goes at once (the pair matcher faults in the quarter it uses).
  if (static_cast<size_t>(n) >= release_min_stream) return ws->release_big();
  ws->used_big(table_entries, stores, [&](slot_t* t) {
    for (int32_t p = 4; p < end; p++) t[eight_byte_hash(data, static_cast<uint32_t>(p)) >> eight_byte_shift] = 0;
  });
}

// Words of a bit set over the positions 0 to n - 1.
inline size_t position_words(int32_t n) { return static_cast<size_t>(n) / 64 + 1; }

// Backward propagation (n >= 2). Sets bit p of `changed` (bit p % 64 of word p / 64) for each place p where the
// distance changes from one position to the next (dist[p - 1] != dist[p]) and clears the others.
void backward_propagation(const uint8_t* data, int32_t n, int32_t* dist, uint64_t* changed) {
  auto byte_at = [data](int64_t i) { return i >= -prefix_size ? data[i] : byte_before_prefix(i); };
  // A position's source is the byte its own distance points at unless the position after it passed its distance
  // on (about one position in eight): a random read, asked for a few positions early.
  constexpr int32_t ahead = 16;
  uint64_t word = 0;
  changed[position_words(n) - 1] = 0;
  int32_t now = dist[n - 1];  // the distance of position p, final
  int32_t own = now;          // the distance position p had before this pass
  for (int32_t p = n - 1; p >= 1; p--) {
    if (p > ahead) __builtin_prefetch(data + (p - ahead - 1) - dist[p - ahead]);
    const int32_t before = dist[p - 1];
    // Reading the source through the position's own distance, and through the final one only when they differ,
    // keeps the load out of the chain that runs from each position's result to the next position.
    uint8_t b = byte_at(int64_t(p) - 1 - own);
    if (__builtin_expect(now != own, 0)) b = byte_at(int64_t(p) - 1 - now);
    // A select, not a branch: whether a match goes on is close to a coin toss.
    const int32_t keep = -static_cast<int32_t>(data[p - 1] == b);
    const int32_t next = (now & keep) | (before & ~keep);
    dist[p - 1] = next;
    word |= uint64_t(next != now) << (p & 63);
    if ((p & 63) == 0) {
      changed[p >> 6] = word;
      word = 0;
    }
    now = next;
    own = before;
  }
  changed[0] = word;
}

// a[0..len) equals b[0..len); len is at least 1 and both ranges are readable 8 bytes at a time up to their ends.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, int32_t len) {
  if (a[0] != b[0]) return false;
  int32_t i = 1;
  for (; i + 8 <= len; i += 8)
    if (load64(a + i) != load64(b + i)) return false;
  for (; i < len; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// Every byte of the run at s, length len, equals the byte d back, the source staying within the prefix. Most
// candidates fail on their first byte.
inline bool run_accepts(const uint8_t* data, int32_t s, int32_t len, int32_t d) {
  if (int64_t(s) - d < -prefix_size) return false;
  return same_bytes(data + s, data + s - d, len);
}

}  // namespace

uint64_t pair_hash(const uint8_t* p, int32_t len) {
  uint64_t h = fasthash_seed ^ (static_cast<uint64_t>(len) * fasthash_m);
  // The rest bytes of a word, the stream's zero tail making the whole word readable.
  auto keep = [](uint64_t w, int32_t rest) { return w & (~uint64_t{0} >> (64 - 8 * rest)); };
  if (len <= 16) {
    // Most pairs: one or two words, hashed both ways and picked without a branch (the number of words of
    // consecutive pairs is a coin toss).
    const uint64_t one = (h ^ fasthash_mix(keep(load64(p), std::min(len, 8)))) * fasthash_m;
    const uint64_t two = (one ^ fasthash_mix(keep(load64(p + 8), std::max(len - 8, 1)))) * fasthash_m;
    return fasthash_mix(len > 8 ? two : one);
  }
  const int32_t whole = len / 8;
  for (int32_t i = 0; i < whole; i++) {
    h ^= fasthash_mix(load64(p + 8 * i));
    h *= fasthash_m;
  }
  if (const int rest = len & 7) {
    h ^= fasthash_mix(keep(load64(p + 8 * whole), rest));
    h *= fasthash_m;
  }
  return fasthash_mix(h);
}

namespace {

// The hash of runs j and j + 1 together.
inline uint64_t hash_of_pair(const uint8_t* data, const int32_t* start, int32_t j) {
  return pair_hash(data + start[j], start[j + 2] - start[j]);
}

template <class Slots>
void pair_pass(const uint8_t* data, convert* c, int32_t last, Slots& slot, const uint64_t* hashes = nullptr) {
  int32_t* a3 = c->a3.data();
  const int32_t* start = c->starts.data();
  // A software pipeline over the runs: the hash of pair j and the prefetch of its bucket 20 runs early, the table
  // lookup and store of run j (in order), the prefetch of its candidate's bytes 16 runs later, and the byte
  // comparison (in order) 32 runs later. Only the comparisons change distances, and they read nothing the table
  // steps write.
  constexpr int32_t ahead = 20, lag_bytes = 16, lag_compare = 32, ring = 63;
  uint64_t hash[ring + 1];
  uint32_t cand[ring + 1];
  for (int32_t j = 0; j < ahead && j <= last; j++) {
    hash[j] = hashes ? hashes[j] : hash_of_pair(data, start, j);
    slot.prefetch(hash[j]);
  }
  for (int32_t j = 0; j <= last + lag_compare; j++) {
    if (j <= last) {
      if (j + ahead <= last) {
        const uint64_t h = hashes ? hashes[j + ahead] : hash_of_pair(data, start, j + ahead);
        hash[(j + ahead) & ring] = h;
        slot.prefetch(h);
      }
      if constexpr (Slots::peeks)
        if (j + ahead / 2 <= last) slot.peek(hash[(j + ahead / 2) & ring]);
      // Run j + 1, so that an empty bucket (0) never reads as a stored pair.
      const uint32_t k1 = slot.exchange(hash[j & ring], static_cast<uint32_t>(j + 1));
      cand[j & ring] = k1;
      if (k1) __builtin_prefetch(start + k1 - 1);
    }
    const int32_t i = j - lag_bytes;
    if (i >= 0 && i <= last && cand[i & ring]) __builtin_prefetch(data + start[cand[i & ring] - 1]);
    const int32_t q = j - lag_compare;
    if (q < 0 || !cand[q & ring]) continue;
    // A hit is taken only when the two pairs really are equal (equal bytes have equal hashes, so the whole tag
    // agrees as well).
    const int32_t k = static_cast<int32_t>(cand[q & ring]) - 1;
    const int32_t pair_len = start[q + 2] - start[q];
    if (start[k + 2] - start[k] != pair_len || !same_bytes(data + start[q], data + start[k], pair_len)) continue;
    const int32_t d = start[q] - start[k];
    a3[q] = d;
    a3[q + 1] = d;
  }
}

// The pair matcher's buckets in a compact table: an entry's bucket is the hash of the pair its run begins, from
// the hashes of all pairs, worked out first.
struct pair_hash_of {
  const uint64_t* hashes;
  uint64_t operator()(uint32_t j1) const { return hashes[j1 - 1]; }
  void prefetch(uint32_t j1) const { __builtin_prefetch(hashes + j1 - 1); }
};

void pair_matching(const uint8_t* data, convert* c, section_workspace* table) {
  const int32_t runs = c->count;
  if (runs < pair_min_runs) return;
  // Only the pairs that start at runs 0 to last are looked up.
  const int32_t last = runs - pair_min_runs;
  const size_t stores = static_cast<size_t>(last) + 1;
  const uint64_t max_value = stores;
  if (!uses_full_table(stores, pair_buckets, table->tables)) {
    raw_array<uint64_t> hashes = take(table->hashes, stores);
    const int32_t* start = c->starts.data();
    for (int32_t j = 0; j <= last; j++) hashes[j] = hash_of_pair(data, start, j);
    auto slots = table->compact_table(stores, pair_log, max_value, pair_hash_of{hashes.data()});
    pair_pass(data, c, last, slots, hashes.data());
    give(table->hashes, std::move(hashes));
    return;
  }
  direct_slots slots{table->big(), pair_shift, slot_packing(max_value)};
  pair_pass(data, c, last, slots);
  table->used_big(pair_buckets, stores, [&](slot_t* t) {
    const int32_t* start = c->starts.data();
    for (int32_t j = 0; j <= last; j++) t[hash_of_pair(data, start, j) >> pair_shift] = 0;
  });
}

void refine_pass(const uint8_t* data, convert* c) {
  const int32_t runs = c->count;
  int32_t* a3 = c->a3.data();
  const int32_t* start = c->starts.data();
  // Whether run k takes distance d. A run that already has d keeps taking it (its bytes equal their sources)
  // unless its source lies before the prefix.
  auto accepts = [&](int32_t k, int32_t d) {
    if (a3[k] == d) return int64_t(start[k]) - d >= -prefix_size;
    return run_accepts(data, start[k], start[k + 1] - start[k], d);
  };
  // The sources a few runs ahead are random reads: ask for them early (a hint only; distances may change).
  constexpr int32_t ahead = 48;
  if (runs >= backward_refine_min_runs) {
    for (int32_t r = runs - 1; r >= 21; r--) {
      if (r - ahead >= 4) {
        __builtin_prefetch(data + start[r - ahead - 1] - a3[r - ahead]);
        __builtin_prefetch(data + start[r - ahead - 4] - a3[r - ahead]);
      }
      const int32_t d = a3[r];
      for (int32_t k = r - 1; k >= r - 4; k--)
        if (accepts(k, d)) {
          a3[k] = d;
          break;
        }
    }
  }
  if (runs >= forward_refine_min_runs) {
    for (int32_t j = 0; j <= runs - 21; j++) {
      if (j + ahead + 4 < runs) {
        __builtin_prefetch(data + start[j + ahead + 1] - a3[j + ahead]);
        __builtin_prefetch(data + start[j + ahead + 4] - a3[j + ahead]);
      }
      const int32_t d = a3[j];
      for (int32_t k = j + 1; k <= j + 4; k++)
        if (accepts(k, d)) {
          a3[k] = d;
          break;
        }
    }
  }
}

void merge_pass(convert* c) {
  int32_t* a3 = c->a3.data();
  int32_t* start = c->starts.data();
  int32_t kept = 1;
  int32_t kept_length = start[1] - start[0];
  // start[i + 1] is still the input's: only entries up to kept <= i are written.
  for (int32_t i = 1; i < c->count; i++) {
    const int32_t length = start[i + 1] - start[i];
    if (a3[i] == a3[kept - 1] && kept_length + length <= max_run_length) {
      kept_length += length;
    } else {
      a3[kept] = a3[i];
      start[kept] = start[i];
      kept++;
      kept_length = length;
    }
  }
  start[kept] = start[c->count];
  c->count = kept;
}

}  // namespace


convert section_runs(uint8_t* data, int32_t n, section_workspace* table) {
  for (int c = 0; c < prefix_size; c++) data[c - prefix_size] = static_cast<uint8_t>(c);
  convert c;
  // The distances of the positions; the runs' distances then take their place from the front.
  c.a3 = take(table->positions, static_cast<size_t>(std::max(n, 1)));
  int32_t* const dist = c.a3.data();
  forward_distances(data, n, dist, table);

  if (n <= 1) {
    c.starts = take(table->starts, 2, true);
    c.starts[0] = 0;  // a3[0] = dist[0]
    c.count = 1;
  } else {
    raw_array<uint64_t> changes = take(table->changes, position_words(n), true);
    const uint64_t* const changed = changes.data();
    backward_propagation(data, n, dist, changes.data());
    // Runs of equal distance, at most 251 long: each stretch of one distance gives ceil(length / 251) runs. They
    // are counted first, so that their starts (and the closing entry) take only the room they need.
    const size_t words = position_words(n);
    size_t runs = 0;
    int32_t s = 0;
    auto count = [&](int32_t e) {  // [s, e) has one distance
      runs += static_cast<size_t>((e - s + run_split_length - 1) / run_split_length);
      s = e;
    };
    for (size_t w = 0; w < words; w++)
      for (uint64_t m = changed[w]; m; m &= m - 1) count(static_cast<int32_t>(64 * w) + __builtin_ctzll(m));
    count(n);
    c.starts = take(table->starts, runs + 1, true);  // used in part by later sections: faulted in as needed
    int32_t* const st = c.starts.data();
    // Run r starts at position r or later, so its distance overwrites only distances already read. The distances
    // past the runs' are read no more once passed: those past the room the sub-blocks may take there go back as
    // the starts fill, which keeps the two arrays from peaking together.
    int32_t* const a3 = dist;
    const size_t keep = runs + 2 + token_room(runs, static_cast<size_t>(n)) / 4;
    size_t given_back = keep;
    constexpr size_t give_back_step = size_t{4} << 20;  // positions
    auto give_back = [&](size_t read) {
      if (read >= given_back + give_back_step) {
        discard(dist + given_back, (read - given_back) * sizeof(int32_t));
        given_back = read;
      }
    };
    int32_t r = 0;
    s = 0;
    auto stretch = [&](int32_t e) {  // [s, e) has one distance
      const int32_t d = dist[s];
      for (; e - s > run_split_length; s += run_split_length, r++) {
        a3[r] = d;
        st[r] = s;
      }
      a3[r] = d;
      st[r] = s;
      r++;
      s = e;
    };
    for (size_t w = 0; w < words; w++) {
      for (uint64_t m = changed[w]; m; m &= m - 1) stretch(static_cast<int32_t>(64 * w) + __builtin_ctzll(m));
      if ((w & 4095) == 0) give_back(static_cast<size_t>(s));
    }
    stretch(n);
    assert(static_cast<size_t>(r) == runs);
    c.count = r;
    give(table->changes, std::move(changes));
    if (given_back < static_cast<size_t>(n))
      discard(dist + given_back, (static_cast<size_t>(n) - given_back) * sizeof(int32_t));
  }
  // The end of the last run: an empty stream's run covers the zero byte after it.
  c.starts[static_cast<size_t>(c.count)] = std::max(n, 1);

  pair_matching(data, &c, table);
  if (static_cast<size_t>(n) >= release_min_stream) table->release_big();
  refine_pass(data, &c);
  merge_pass(&c);
  return c;
}

convert section_runs(uint8_t* data, int32_t n, bucket_table tables) {
  section_workspace table;
  table.tables = tables;
  return section_runs(data, n, &table);
}

void match_pairs(const uint8_t* data, convert* c) {
  section_workspace ws;
  pair_matching(data, c, &ws);
}
void refine_runs(const uint8_t* data, convert* c) { refine_pass(data, c); }
void merge_runs(convert* c) { merge_pass(c); }

void encode_section(uint8_t* data, int32_t n, out_buffer* out, section_workspace* ws) {
  convert c = section_runs(data, n, ws);
  section_tokens t = ordercv2_tokens(&c, data, data);
  // The run list goes back to the workspace once the sub-blocks no longer need it: at once when they have memory
  // of their own (and then a large one gives its pages back: the coded sub-blocks can be about as large as the
  // stream, for a stream that will be stored), else after they are written, since they lie in its memory.
  auto return_run_list = [&] {
    give(ws->positions, std::move(c.a3));
    give(ws->starts, std::move(c.starts));
  };
  const bool in_run_list = !t.own.data();
  if (!in_run_list) {
    if (static_cast<size_t>(n) >= release_min_stream) {
      discard(c.a3.data(), c.a3.size() * sizeof(int32_t));
      discard(c.starts.data(), c.starts.size() * sizeof(int32_t));
    }
    return_run_list();
  }
  out->reserve(section_header_size);
  const size_t pos0 = out->pos;
  out->pos += section_header_size;
  write_sub_blocks(t, out);
  if (in_run_list) return_run_list();
  put_u32(out->buf.data() + pos0, static_cast<uint32_t>(n));
  put_u32(out->buf.data() + pos0 + 4, static_cast<uint32_t>(out->pos - pos0 - section_header_size));
}

void encode_section(uint8_t* data, int32_t n, out_buffer* out) {
  section_workspace table;
  encode_section(data, n, out, &table);
}

void finder_partner_deleter::operator()(finder_partner* p) const { delete p; }
partner_ptr new_finder_partner() { return partner_ptr(new finder_partner); }
void run_partner(finder_partner& p) { p.run(); }
void cancel_partner(finder_partner& p) { p.cancel(); }

exact_encoder::exact_encoder() : ws_(std::make_unique<section_workspace>()) {}
exact_encoder::~exact_encoder() = default;
void exact_encoder::share_finder(finder_partner* p) { ws_->partner = p; }
void exact_encoder::encode(uint8_t* data, int32_t n, out_buffer* out) { encode_section(data, n, out, ws_.get()); }

}  // namespace qarn
