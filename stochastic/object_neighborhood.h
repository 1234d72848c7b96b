#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry/bounding_box.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KEST_NEIGHBORHOOD_SSE2 1
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace kest {

namespace neighborhood_detail {

// Position of the lowest set bit of a non-zero mask.
inline int lowest_bit(std::uint32_t mask) {
#if defined(_MSC_VER)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<int>(index);
#else
  return __builtin_ctz(mask);
#endif
}

// A float not above / not below the exact value that the double x was
// rounded from (x = fl(a - b) for some a, b). The nearest float f is off by at
// most half a float step; f - (|f| 2^-22 + the smallest float) lies at least
// one float step below f whatever the rounding of that subtraction, hence
// below x by half a step, far more than x's own rounding error. No branch on
// the sign: coordinates on either side of the origin cost the same.
inline float float_at_or_below(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!(x >= -kMax)) return -std::numeric_limits<float>::infinity();
  if (x > kMax) return std::numeric_limits<float>::max();
  const float f = static_cast<float>(x);
  return f - (std::fabs(f) * 0x1p-22f + std::numeric_limits<float>::denorm_min());
}
inline float float_at_or_above(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!(x <= kMax)) return std::numeric_limits<float>::infinity();
  if (x < -kMax) return -std::numeric_limits<float>::max();
  const float f = static_cast<float>(x);
  return f + (std::fabs(f) * 0x1p-22f + std::numeric_limits<float>::denorm_min());
}

}  // namespace neighborhood_detail

// Spatial index of keys by axis-aligned boxes: an R-tree with the quadratic
// split, at most 8 and at least 4 entries per node.
//
// - insert returns a handle that names the entry until it is removed; the
//   handle never changes while the entry lives, even when the tree moves the
//   entry between nodes, so the owner can remove an entry, re-box it or change
//   its key in time independent of the number of entries (no search).
// - The key is the owner's value, handed back by query. It can be changed in
//   place (set_key) without touching the tree.
// - Boxes are kept in single precision, relative to an origin fixed by the
//   first insertion, and rounded outwards: a stored box always holds the given
//   one and exceeds it by a few single-precision steps of the coordinates'
//   distance to the origin. Queries round their box outwards too, so a query
//   visits every entry whose box meets the query box, and possibly entries
//   that miss it by such a step; the owner filters with an exact test. Half
//   the bytes of double boxes mean half the memory traffic of a query.
// - Query order is a function of the sequence of inserts, updates, removals
//   and key changes only, so a replayed history gives the same order.
// - The index remembers the entries found by its last two queries. A query
//   whose box lies within a remembered one, with no change to the index in
//   between, picks its entries from that list instead of walking the tree:
//   same entries, same order. The energy terms of one proposal ask for the
//   neighbours of the same object at a radius and then at a smaller one, so
//   half the walks are saved. Queries are therefore not safe to run from
//   several threads at once.
template <std::size_t N>
class ObjectNeighborhood {
 public:
  using Key = std::uint64_t;
  using Handle = std::uint32_t;

  static constexpr std::uint32_t kMaxEntries = 8;
  static constexpr std::uint32_t kMinEntries = 4;

  ObjectNeighborhood();
  // Copies do not take the remembered queries along.
  ObjectNeighborhood(const ObjectNeighborhood& other);
  ObjectNeighborhood(ObjectNeighborhood&& other) noexcept;  // leaves `other` empty and usable
  ObjectNeighborhood& operator=(const ObjectNeighborhood& other);
  ObjectNeighborhood& operator=(ObjectNeighborhood&& other) noexcept;
  ~ObjectNeighborhood() = default;

  // Adds an entry; a box with a non-finite coordinate or min > max is refused.
  Handle insert(const BoundingBox<N>& box, Key key);
  // Removes the entry. Throws when the handle names no entry.
  void remove(Handle handle);
  // Gives the entry a new box; its handle and key stay.
  void update(Handle handle, const BoundingBox<N>& box);
  void set_key(Handle handle, Key key);
  Key key(Handle handle) const;
  // The stored box: the given one rounded outwards (see above).
  BoundingBox<N> box(Handle handle) const;

  // Calls visit(key) for every entry whose box meets the closed box `box`
  // (and possibly for entries within rounding of it, see above); a query box
  // with a NaN coordinate meets nothing. The index must not be modified from
  // inside visit.
  template <typename Visit>
  void query(const BoundingBox<N>& box, Visit&& visit) const;

  std::size_t size() const { return size_; }
  void clear();

  // Walks the whole tree and throws KestovaException at the first broken rule
  // (fill bounds, equal leaf depth, parent links, boxes that are exactly the
  // union of their children, handle table). For tests and debugging.
  void check_structure() const;
  // Number of levels (1: the root is a leaf; 0: nothing was ever inserted).
  std::uint32_t height() const;

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // A node keeps its entries' boxes axis by axis in single precision so that
  // the overlap tests of a query run four at a time; the boxes fill the first
  // cache lines, the references the next one, and what only changes need
  // comes last. Unused slots hold NaN boxes, which meet nothing.
  struct alignas(64) Node {
    float lo[N][kMaxEntries];
    float hi[N][kMaxEntries];
    // Leaf: the entry's key. Inner node: the child node's position.
    std::uint64_t ref[kMaxEntries];
    // Leaf: the entry's handle.
    std::uint32_t handle[kMaxEntries];
    std::uint32_t count;
    std::uint32_t level;   // 0 for a leaf
    std::uint32_t parent;  // kNone for the root
  };

  // One entry lifted out of a node (for splits and re-insertion).
  struct Entry {
    float lo[N];
    float hi[N];
    std::uint64_t ref;
    std::uint32_t handle;
  };

  struct Location {
    std::uint32_t node;
    std::uint32_t slot;
  };
  // Where a live handle's entry is: its leaf (recorded) and its slot there
  // (found among the leaf's eight handles).
  Location locate(Handle handle) const;

  std::uint32_t new_node(std::uint32_t level);
  void free_node(std::uint32_t node);
  Entry entry_of(const Node& node, std::uint32_t slot) const;
  // Writes an entry into a slot; with `relink`, points the entry back at
  // `node` (not needed when it stays in the node it was in).
  void put_entry(std::uint32_t node, std::uint32_t slot, const Entry& entry, bool relink = true);
  void clear_slot(Node& node, std::uint32_t slot);
  void erase_slot(std::uint32_t node, std::uint32_t slot);
  std::uint32_t slot_in_parent(std::uint32_t node) const;
  void node_box(const Node& node, float (&lo)[N], float (&hi)[N]) const;

  static void slot_growths(const Node& node, const Entry& entry, float (&area)[kMaxEntries],
                           float (&growth)[kMaxEntries]);
  void insert_entry(const Entry& entry, std::uint32_t level);
  void split(std::uint32_t node, const Entry& extra);
  void detach(Handle handle);
  void check_handle(Handle handle, const char* action) const;
  void check_box(const BoundingBox<N>& box) const;
  // Rounds a box outwards to single precision relative to the origin.
  void to_float(const BoundingBox<N>& box, float (&lo)[N], float (&hi)[N]) const;
  Entry leaf_entry(const BoundingBox<N>& box, Key key, Handle handle) const;
  void check_node(std::uint32_t node, std::uint32_t parent, std::size_t& leaf_entries) const;

  // The entries found by a query (keys and boxes, in the order visited),
  // valid while the index is at `version`.
  static constexpr std::uint32_t kMemoEntries = 48;
  struct QueryMemo {
    std::uint64_t version = 0;  // 0: holds nothing
    float box_lo[N];
    float box_hi[N];
    std::uint32_t count = 0;
    std::uint64_t keys[kMemoEntries];
    float lo[N][kMemoEntries];
    float hi[N][kMemoEntries];
  };
  // Every change makes the memos stale (2^64 changes never happen).
  void changed() { ++version_; }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_nodes_;
  std::vector<std::uint32_t> leaf_of_;  // by handle: the entry's leaf; kNone for a free handle
  std::vector<Handle> free_handles_;
  std::array<double, N> origin_{};
  std::uint32_t root_ = kNone;
  std::size_t size_ = 0;
  std::uint64_t version_ = 1;  // memos of another version are stale
  mutable QueryMemo memos_[2];
  mutable std::uint32_t next_memo_ = 0;
};

template <std::size_t N>
void ObjectNeighborhood<N>::to_float(const BoundingBox<N>& box, float (&lo)[N], float (&hi)[N]) const {
  for (std::size_t a = 0; a < N; ++a) {
    const auto axis = static_cast<std::uint8_t>(a);
    lo[a] = neighborhood_detail::float_at_or_below(box.min().value(axis) - origin_[a]);
    hi[a] = neighborhood_detail::float_at_or_above(box.max().value(axis) - origin_[a]);
  }
}

template <std::size_t N>
template <typename Visit>
void ObjectNeighborhood<N>::query(const BoundingBox<N>& box, Visit&& visit) const {
  if (size_ == 0) return;
  float qlo[N];
  float qhi[N];
  to_float(box, qlo, qhi);  // a NaN coordinate meets nothing

  // A remembered query around the same place: filter its entries.
  for (const QueryMemo& memo : memos_) {
    if (memo.version != version_) continue;
    bool within = true;
    for (std::size_t a = 0; a < N; ++a) within &= (memo.box_lo[a] <= qlo[a]) & (qhi[a] <= memo.box_hi[a]);
    if (!within) continue;
    for (std::uint32_t i = 0; i < memo.count; ++i) {
      bool meets = true;
      for (std::size_t a = 0; a < N; ++a) meets &= (memo.lo[a][i] <= qhi[a]) & (memo.hi[a][i] >= qlo[a]);
      if (meets) visit(memo.keys[i]);
    }
    return;
  }
  // Otherwise walk the tree and remember what it finds, unless too much.
  // The memo becomes valid only once the walk is complete.
  QueryMemo& memo = memos_[next_memo_];
  next_memo_ ^= 1u;
  memo.version = 0;
  memo.count = 0;
  bool memo_full = false;

  // Depth-first walk. The tree is at most 32 levels deep (every node but the
  // root holds at least 4 entries and there are fewer than 2^32 entries), and
  // the stack holds at most 7 pending siblings per level plus one. Levels
  // travel with the nodes so that the walk reads only the boxes and
  // references of a node.
  struct Pending {
    std::uint32_t node;
    std::uint32_t level;
  };
  Pending stack[8 * 32];  // left uninitialised: only pushed entries are read
  std::size_t top = 0;
  stack[top++] = Pending{root_, nodes_[root_].level};
#if defined(KEST_NEIGHBORHOOD_SSE2)
  __m128 vlo[N];
  __m128 vhi[N];
  for (std::size_t a = 0; a < N; ++a) {
    vlo[a] = _mm_set1_ps(qlo[a]);
    vhi[a] = _mm_set1_ps(qhi[a]);
  }
#endif
  while (top > 0) {
    const auto [index, level] = stack[--top];
    const Node& node = nodes_[index];
    std::uint32_t mask = 0;
#if defined(KEST_NEIGHBORHOOD_SSE2)
    for (std::uint32_t quad = 0; quad < kMaxEntries; quad += 4) {
      __m128 meets = _mm_castsi128_ps(_mm_set1_epi32(-1));
      for (std::size_t a = 0; a < N; ++a) {
        meets = _mm_and_ps(meets, _mm_cmple_ps(_mm_load_ps(&node.lo[a][quad]), vhi[a]));
        meets = _mm_and_ps(meets, _mm_cmpge_ps(_mm_load_ps(&node.hi[a][quad]), vlo[a]));
      }
      mask |= static_cast<std::uint32_t>(_mm_movemask_ps(meets)) << quad;
    }
#else
    for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
      bool meets = true;
      for (std::size_t a = 0; a < N; ++a) meets &= (node.lo[a][i] <= qhi[a]) & (node.hi[a][i] >= qlo[a]);
      mask |= static_cast<std::uint32_t>(meets) << i;
    }
#endif
    if (level == 0) {
      while (mask != 0) {
        const int i = neighborhood_detail::lowest_bit(mask);
        mask &= mask - 1;
        if (memo.count < kMemoEntries) {
          memo.keys[memo.count] = node.ref[i];
          for (std::size_t a = 0; a < N; ++a) {
            memo.lo[a][memo.count] = node.lo[a][i];
            memo.hi[a][memo.count] = node.hi[a][i];
          }
          ++memo.count;
        } else {
          memo_full = true;
        }
        visit(node.ref[i]);
      }
    } else {
      // The last child pushed is walked first.
      while (mask != 0) {
        const int i = neighborhood_detail::lowest_bit(mask);
        mask &= mask - 1;
        stack[top++] = Pending{static_cast<std::uint32_t>(node.ref[i]), level - 1};
      }
    }
  }
  if (!memo_full) {
    for (std::size_t a = 0; a < N; ++a) {
      memo.box_lo[a] = qlo[a];
      memo.box_hi[a] = qhi[a];
    }
    memo.version = version_;
  }
}

// `box` grown by `distance` on every side plus a rounding allowance of
// 2^-40 (|coordinate| + distance + 1): every box within `distance` of `box` in
// exact arithmetic intersects the result, and so does every segment whose
// computed (Boost.Geometry) distance to a segment in `box` is at most
// `distance`, since that computation is off by far less than the allowance.
template <std::size_t N>
BoundingBox<N> grown_search_box(const BoundingBox<N>& box, double distance);

extern template class ObjectNeighborhood<2>;
extern template BoundingBox<2> grown_search_box<2>(const BoundingBox<2>&, double);

}  // namespace kest
