#pragma once

// The spatial index's memory of its last two queries (see
// stochastic/object_neighborhood.h). Used by the index's implementation and
// its tests only.

#include <cstddef>
#include <cstdint>

namespace kest::neighborhood_internal {

// The entries (keys and single-precision boxes, in the order the walk found
// them) of the last two tree walks. The energy terms of one proposal ask for
// the neighbours of the same object at one radius and then at a smaller one;
// the second query lies within the first and is answered by filtering the
// first one's entries instead of walking the tree again: same entries, same
// order. The owner calls forget() on every change of the index.
template <std::size_t N>
class QueryCache {
 public:
  // Walks that find more entries than this are not remembered.
  static constexpr std::uint32_t kEntries = 48;

  QueryCache() = default;
  // One index, one cache: never copied (a copy of the index starts empty).
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  void forget() {
    for (Memo& memo : memos_) memo.valid = false;
  }

  // When a remembered walk's box holds [lo, hi], calls found(key, meets) for
  // each of its entries, in the remembered order, with meets telling whether
  // the entry's box meets [lo, hi], and returns true; otherwise returns false
  // and calls nothing. (The caller keeps the meeting ones without a branch.)
  template <typename Found>
  bool answer(const float (&lo)[N], const float (&hi)[N], Found&& found) const {
    for (const Memo& memo : memos_) {
      if (!memo.valid) continue;
      bool within = true;
      for (std::size_t a = 0; a < N; ++a) within &= (memo.box_lo[a] <= lo[a]) & (hi[a] <= memo.box_hi[a]);
      if (!within) continue;
      for (std::uint32_t i = 0; i < memo.count; ++i) {
        bool meets = true;
        for (std::size_t a = 0; a < N; ++a) meets &= (memo.lo[a][i] <= hi[a]) & (memo.hi[a][i] >= lo[a]);
        found(memo.keys[i], meets);
      }
      return true;
    }
    return false;
  }

  // The keys of a remembered walk whose given box (see begin) holds the
  // double box [lo, hi], in walk order, unfiltered (count: their number);
  // null when none holds it.
  const std::uint64_t* holding(const double (&lo)[N], const double (&hi)[N], std::uint32_t& count) const {
    for (const Memo& memo : memos_) {
      if (!memo.valid) continue;
      bool within = true;
      for (std::size_t a = 0; a < N; ++a) within &= (memo.given_lo[a] <= lo[a]) & (hi[a] <= memo.given_hi[a]);
      if (!within) continue;
      count = memo.count;
      return memo.keys;
    }
    count = 0;
    return nullptr;
  }

  // Recording of a walk over the box [lo, hi]: begin, one add per entry found,
  // in walk order, then end. The older memo is overwritten; the walk is
  // remembered from end() on, when all its entries fitted. [given_lo,
  // given_hi] is the box in the owner's double coordinates that [lo, hi]
  // holds (the one it was rounded outwards from).
  void begin(const float (&lo)[N], const float (&hi)[N], const double (&given_lo)[N], const double (&given_hi)[N]) {
    recording_ = next_;
    next_ ^= 1u;
    Memo& memo = memos_[recording_];
    memo.valid = false;
    memo.complete = true;
    memo.count = 0;
    for (std::size_t a = 0; a < N; ++a) {
      memo.box_lo[a] = lo[a];
      memo.box_hi[a] = hi[a];
      memo.given_lo[a] = given_lo[a];
      memo.given_hi[a] = given_hi[a];
    }
  }
  void add(std::uint64_t key, const float (&lo)[N], const float (&hi)[N]) {
    Memo& memo = memos_[recording_];
    if (memo.count == kEntries) {
      memo.complete = false;
      return;
    }
    memo.keys[memo.count] = key;
    for (std::size_t a = 0; a < N; ++a) {
      memo.lo[a][memo.count] = lo[a];
      memo.hi[a][memo.count] = hi[a];
    }
    ++memo.count;
  }
  void end() { memos_[recording_].valid = memos_[recording_].complete; }

 private:
  struct Memo {
    bool valid = false;
    bool complete = false;
    std::uint32_t count = 0;
    float box_lo[N];
    float box_hi[N];
    double given_lo[N];
    double given_hi[N];
    std::uint64_t keys[kEntries];
    float lo[N][kEntries];
    float hi[N][kEntries];
  };
  Memo memos_[2];
  std::uint32_t next_ = 0;       // the memo the next walk overwrites
  std::uint32_t recording_ = 0;  // the memo of the walk being recorded
};

}  // namespace kest::neighborhood_internal
