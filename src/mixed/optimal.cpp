// optimal.cpp — the strongest encoder: for stretches of up to a few thousand positions, the cheapest way through
// them by estimated prices (literal bytes priced by their frequency in the stream, matches by their distance, the
// distances of the path's last three matches as repeats), over every length of every candidate a hash chain
// offers at every position.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mixed/encoders.h"
#include "mixed/match.h"
#include "mixed/rows.h"

namespace qarn {

namespace {

constexpr int reps_kept = 3;  // (the candidates test three by name)
// Positions a stretch covers before its cheapest path is taken.
constexpr int32_t stretch = 2048;
// Shortest repeat considered.
constexpr int32_t shortest_repeat = 2;
// Prices in eighths of a bit. On binaries the sub-blocks come out at about 1.3 bits for a token's type, 2.7 for
// the length of a literal token, 4.2 for a repeat's, 3.5 for a new distance's, 7.2 for a distance's code and its
// extra bits as they are; the prices below, a little above those for repeats and new distances, measured smaller
// files than those figures. A literal byte after a match starts a literal token.
constexpr int literal_token_price = 24;
constexpr int opt_repeat_price = 56;
inline int opt_new_distance_price(uint32_t d) {
  const int e = match::bit_length(d) - 1;
  return 104 + 8 * (e > 3 ? e - 3 : 0);
}
constexpr int infinite = 1 << 30;
// A match this long leaves its positions but the last few unsearched.
constexpr int32_t covering_match = 16;
constexpr int32_t covering_tail = 8;
// Lengths of a match tried one by one from its shortest.
constexpr int32_t shorter_lengths = 16;

struct node {
  int32_t price;
  int32_t length;  // of the step that reaches this position: 0 for a literal byte
  uint32_t dist;   // the step's distance, for a match
  uint32_t reps[reps_kept];
};

}  // namespace

void optimal_parse(const uint8_t* data, int32_t n, int32_t from, int32_t to, const match_params& p,
                   match_memory& mem, parse_ops& out) {
  using namespace match;
  // Literal prices from the bytes' frequencies in the segment (eighths of a bit).
  int lit_price[256];
  {
    uint32_t count[256] = {};
    for (int32_t i = from; i < to; i++) count[data[i]]++;
    for (int c = 0; c < 256; c++) {
      const double bits = std::log2(static_cast<double>(to - from) / (count[c] + 0.5));
      lit_price[c] = std::clamp(static_cast<int>(8 * bits), 8, 120);
    }
  }
  row_finder finder(data, n, prime_start(from, p.window_log), p, mem);
  finder.insert_to(from);
  std::vector<node> opt(stretch + max_run_length + 2);
  int32_t len[64];
  uint32_t dist[64];
  const int32_t last = to - 8;
  uint32_t reps[reps_kept] = {};
  int32_t s = from;  // everything before s is written
  int32_t covered = 0;
  std::vector<int32_t> path;
  while (s < last) {
    const int32_t room = std::min(stretch, last - s);
    opt[0].price = 0;
    opt[0].length = 0;
    std::memcpy(opt[0].reps, reps, sizeof reps);
    // Nodes are made unreached as the steps first get to them.
    int32_t filled = 0;
    int32_t reached = 1, j = 0, end = -1;
    // The path after position 0 of the stream: position 0 is always a literal byte.
    auto relax = [&](int32_t k, int32_t price, int32_t length, uint32_t d, const node& from) {
      for (; filled < k; filled++) opt[filled + 1].price = infinite;
      node& t = opt[k];
      if (price >= t.price) return;
      t.price = price;
      t.length = length;
      t.dist = d;
      if (length == 0) {
        std::memcpy(t.reps, from.reps, sizeof t.reps);
      } else {
        t.reps[0] = d;
        int r = 1;
        for (int i = 0; i < reps_kept && r < reps_kept; i++)
          if (from.reps[i] != d) t.reps[r++] = from.reps[i];
      }
    };
    // A match's shorter lengths end where other steps may go on better; past the first few, only its whole
    // length is tried (a shorter one that pays is found from the positions inside it).
    auto relax_lengths = [&](int32_t from, int32_t to, int32_t price, uint32_t d, const node& here) {
      const int32_t upto = std::min(to, from + shorter_lengths);
      for (int32_t L = from; L <= upto; L++) relax(j + L, price, L, d, here);
      if (to > upto) relax(j + to, price, to, d, here);
    };
    for (; j < reached && j < room; j++) {
      const node& here = opt[j];
      const int32_t ip = s + j;
      const int32_t limit = std::min(to - ip, static_cast<int32_t>(max_run_length));
      relax(j + 1, here.price + lit_price[data[ip]] + (here.length ? literal_token_price : 0), 0, 0, here);
      reached = std::max(reached, j + 1);
      if (ip == 0) {
        finder.insert_to(1);
        continue;
      }
      int32_t longest = 0;
      uint32_t longest_dist = 0;
      for (int r = 0; r < reps_kept; r++) {
        const uint32_t d = here.reps[r];
        // (A repeat of the distance of the match that reached here would only lengthen that match.)
        if (d == 0 || d > static_cast<uint32_t>(ip) || (here.length && d == here.dist)) continue;
        if (data[ip] != data[ip - d] || data[ip + 1] != data[ip + 1 - d]) continue;
        const int32_t l = 2 + match_length(data + ip + 2, data + ip + 2 - d, limit - 2);
        relax_lengths(shortest_repeat, l, here.price + opt_repeat_price, d, here);
        reached = std::max(reached, j + l);
        if (l > longest) longest = l, longest_dist = d;
      }
      // Inside a long match found before, new candidates are rarely better: the positions are only added.
      const int found = ip < covered ? 0 : finder.candidates(ip, limit, len, dist);
      int32_t from_len = p.hash_bytes;
      for (int c = 0; c < found; c++) {
        // A distance among the repeats was tried above, at a repeat's price.
        if (dist[c] == here.reps[0] || dist[c] == here.reps[1] || dist[c] == here.reps[2]) continue;
        const int price = here.price + opt_new_distance_price(dist[c]);
        relax_lengths(from_len, len[c], price, dist[c], here);
        from_len = len[c] + 1;
        reached = std::max(reached, j + len[c]);
        if (len[c] > longest) longest = len[c], longest_dist = dist[c];
      }
      if (found && len[found - 1] >= covering_match) covered = ip + len[found - 1] - covering_tail;
      // A long match is taken as it is: the stretch ends after it.
      if (longest >= p.nice) {
        opt[j + longest].price = infinite;  // whatever reached it before
        relax(j + longest, here.price, longest, longest_dist, here);
        end = j + longest;
        break;
      }
    }
    if (end < 0) end = j;
    // The path back from the end, then its steps in order.
    path.clear();
    for (int32_t k = end; k > 0;) {
      path.push_back(k);
      k -= opt[k].length ? opt[k].length : 1;
    }
    int32_t lits = 0, at = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const node& t = opt[*it];
      if (t.length == 0) {
        lits++;
      } else {
        if (lits) out.literal(lits);
        lits = 0;
        out.match(t.dist, t.length);
      }
      at = *it;
    }
    if (lits) out.literal(lits);
    std::memcpy(reps, opt[end].reps, sizeof reps);
    s += at;
  }
  if (s < to) out.literal(to - s);
}

}  // namespace qarn
