#include "stochastic/object_neighborhood.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "basic/kestova_exception.h"
#include "stochastic/internal/float_bounds.h"
#include "stochastic/internal/neighborhood_node.h"
#include "stochastic/internal/query_cache.h"

namespace kest {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Content (area in 2-D) of a box given axis by axis, in double precision.
template <std::size_t N>
double content(const float (&lo)[N], const float (&hi)[N]) {
  double c = 1.0;
  for (std::size_t a = 0; a < N; ++a) c *= static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
  return c;
}

// A box's corners as arrays of doubles: the form in which the index's memory
// keeps a walked box as given, to compare it without rounding.
template <std::size_t N>
void to_double(const BoundingBox<N>& box, double (&lo)[N], double (&hi)[N]) {
  for (std::size_t a = 0; a < N; ++a) {
    const auto axis = static_cast<std::uint8_t>(a);
    lo[a] = box.min().value(axis);
    hi[a] = box.max().value(axis);
  }
}

template <std::size_t N>
void enlarge(float (&lo)[N], float (&hi)[N], const float (&other_lo)[N], const float (&other_hi)[N]) {
  for (std::size_t a = 0; a < N; ++a) {
    lo[a] = std::min(lo[a], other_lo[a]);
    hi[a] = std::max(hi[a], other_hi[a]);
  }
}

using neighborhood_internal::Entry;
using neighborhood_internal::kNodeCapacity;
using neighborhood_internal::Node;

// The entry in a slot of a node.
template <std::size_t N>
Entry<N> entry_of(const Node<N>& node, std::uint32_t slot) {
  Entry<N> entry;
  for (std::size_t a = 0; a < N; ++a) {
    entry.lo[a] = node.lo[a][slot];
    entry.hi[a] = node.hi[a][slot];
  }
  entry.ref = node.ref[slot];
  entry.handle = node.handle[slot];
  return entry;
}

// Marks a slot unused: a NaN box, which meets nothing.
template <std::size_t N>
void clear_slot(Node<N>& node, std::uint32_t slot) {
  for (std::size_t a = 0; a < N; ++a) {
    node.lo[a][slot] = kNaN;
    node.hi[a][slot] = kNaN;
  }
  node.ref[slot] = 0;
  node.handle[slot] = neighborhood_internal::kNone;
}

// The smallest box holding a node's entries. All slots are taken in: the
// NaN boxes of unused ones drop out (std::min(x, NaN) is x), so the loop has
// a fixed length and no branch on the count.
template <std::size_t N>
void node_box(const Node<N>& node, float (&lo)[N], float (&hi)[N]) {
  for (std::size_t a = 0; a < N; ++a) {
    float l = std::numeric_limits<float>::infinity();
    float h = -std::numeric_limits<float>::infinity();
    for (std::uint32_t i = 0; i < kNodeCapacity; ++i) {
      l = std::min(l, node.lo[a][i]);
      h = std::max(h, node.hi[a][i]);
    }
    lo[a] = l;
    hi[a] = h;
  }
}

}  // namespace

static_assert(ObjectNeighborhood<2>::kMaxEntries == kNodeCapacity, "a node holds kMaxEntries slots");
static_assert(kNodeCapacity % 4 == 0, "the vector node tests work on groups of four slots");

// Defined here, where the node layout and the cache are complete types.
template <std::size_t N>
ObjectNeighborhood<N>::ObjectNeighborhood() = default;
template <std::size_t N>
ObjectNeighborhood<N>::ObjectNeighborhood(const ObjectNeighborhood&) = default;
template <std::size_t N>
ObjectNeighborhood<N>::ObjectNeighborhood(ObjectNeighborhood&&) noexcept = default;
template <std::size_t N>
ObjectNeighborhood<N>& ObjectNeighborhood<N>::operator=(const ObjectNeighborhood&) = default;
template <std::size_t N>
ObjectNeighborhood<N>& ObjectNeighborhood<N>::operator=(ObjectNeighborhood&&) noexcept = default;
template <std::size_t N>
ObjectNeighborhood<N>::~ObjectNeighborhood() = default;

template <std::size_t N>
typename ObjectNeighborhood<N>::Cache& ObjectNeighborhood<N>::CacheSlot::get() {
  if (!cache_) cache_ = std::make_unique<Cache>();
  return *cache_;
}

template <std::size_t N>
void ObjectNeighborhood<N>::CacheSlot::forget() {
  if (cache_) cache_->forget();
}

template <std::size_t N>
void ObjectNeighborhood<N>::clear() {
  nodes_.clear();
  free_nodes_.clear();
  leaf_of_.clear();
  free_handles_.clear();
  origin_.fill(0.0);
  root_.set(kNone);
  changed();
}

template <std::size_t N>
std::size_t ObjectNeighborhood<N>::memory_bytes() const {
  return nodes_.capacity() * sizeof(Node) + free_nodes_.capacity() * sizeof(std::uint32_t) +
         leaf_of_.capacity() * sizeof(std::uint32_t) + free_handles_.capacity() * sizeof(Handle) +
         (cache_.allocated() ? sizeof(Cache) : 0);
}

template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::height() const {
  return root_.get() == kNone ? 0 : nodes_[root_.get()].level + 1;
}

// ---------------------------------------------------------------------------
// Queries

// Rounds a box outwards to single precision relative to the origin.
template <std::size_t N>
void ObjectNeighborhood<N>::to_float(const BoundingBox<N>& box, float (&lo)[N], float (&hi)[N]) const {
  for (std::size_t a = 0; a < N; ++a) {
    const auto axis = static_cast<std::uint8_t>(a);
    lo[a] = neighborhood_internal::float_at_or_below(box.min().value(axis) - origin_[a]);
    hi[a] = neighborhood_internal::float_at_or_above(box.max().value(axis) - origin_[a]);
  }
}

template <std::size_t N>
const typename ObjectNeighborhood<N>::Key* ObjectNeighborhood<N>::remembered_keys(const BoundingBox<N>& box,
                                                                                 std::size_t& count) const {
  count = 0;
  if (size() == 0 || !cache_.allocated()) return nullptr;
  // Compared with the walked boxes as given, in double precision (a NaN
  // coordinate is held by none): no rounding to the stored form is needed.
  double lo[N];
  double hi[N];
  to_double(box, lo, hi);
  std::uint32_t found = 0;
  const Key* keys = cache_.get().holding(lo, hi, found);
  count = found;
  return keys;
}

template <std::size_t N>
void ObjectNeighborhood<N>::find(const BoundingBox<N>& box, const BoundingBox<N>* walk, FoundKeys& found) const {
  if (size() == 0) return;
  float qlo[N];
  float qhi[N];
  to_float(box, qlo, qhi);  // a NaN coordinate stays NaN and meets nothing

  // A remembered query around the same place: filter its entries.
  Cache& cache = cache_.get();
  if (cache.answer(qlo, qhi, [&found](Key key) { found.push(key); })) return;

  // Otherwise walk the tree over the walk box (the query box, or the union of
  // it and the box to remember), remember every entry met there and keep those
  // that meet the query box. The walk of a larger box visits the nodes of the
  // query box's walk in the same order, so the kept entries come in the order
  // a walk of the query box alone would give.
  float wlo[N];
  float whi[N];
  std::copy(qlo, qlo + N, wlo);
  std::copy(qhi, qhi + N, whi);
  // The walked box as given (double precision), which the rounded one holds.
  double given_lo[N];
  double given_hi[N];
  to_double(box, given_lo, given_hi);
  bool wider = false;
  if (walk != nullptr) {
    float rlo[N];
    float rhi[N];
    to_float(*walk, rlo, rhi);
    for (std::size_t a = 0; a < N; ++a) {
      // A NaN query box stays NaN (it meets nothing, and nothing is remembered
      // for it); a box to remember not holding the query box is widened to do
      // so, and a NaN in it is ignored.
      if (std::isnan(qlo[a]) || std::isnan(qhi[a])) continue;
      wlo[a] = rlo[a] < qlo[a] ? rlo[a] : qlo[a];
      whi[a] = rhi[a] > qhi[a] ? rhi[a] : qhi[a];
      wider = wider || wlo[a] != qlo[a] || whi[a] != qhi[a];
      const auto axis = static_cast<std::uint8_t>(a);
      const double low = walk->min().value(axis);
      const double high = walk->max().value(axis);
      given_lo[a] = low < given_lo[a] ? low : given_lo[a];
      given_hi[a] = high > given_hi[a] ? high : given_hi[a];
    }
  }
  cache.begin(wlo, whi, given_lo, given_hi);
  // Depth-first walk. The tree is at most 32 levels deep (every node but the
  // root holds at least 3 entries and there are fewer than 2^32 entries), and
  // the stack holds at most 7 pending siblings per level plus one. Levels
  // travel with the nodes so that the walk reads only the boxes and
  // references of a node.
  struct Pending {
    std::uint32_t node;
    std::uint32_t level;
  };
  Pending stack[8 * 32];  // left uninitialised: only pushed entries are read
  std::size_t top = 0;
  stack[top++] = Pending{root_.get(), nodes_[root_.get()].level};
  const neighborhood_internal::QueryBox<N> query(wlo, whi);
  while (top > 0) {
    const auto [index, level] = stack[--top];
    const Node& node = nodes_[index];
    std::uint32_t mask = neighborhood_internal::meeting_slots(node, query);
    if (level == 0) {
      while (mask != 0) {
        const int i = neighborhood_internal::lowest_bit(mask);
        mask &= mask - 1;
        float lo[N];
        float hi[N];
        for (std::size_t a = 0; a < N; ++a) {
          lo[a] = node.lo[a][i];
          hi[a] = node.hi[a][i];
        }
        cache.add(node.ref[i], lo, hi);
        if (wider) {
          bool meets = true;
          for (std::size_t a = 0; a < N; ++a) meets &= (lo[a] <= qhi[a]) & (hi[a] >= qlo[a]);
          if (!meets) continue;
        }
        found.push(node.ref[i]);
      }
    } else {
      // The last child pushed is walked first. The boxes of every child to
      // walk are asked for now, so that in a large tree their cache misses
      // overlap instead of following one another.
      while (mask != 0) {
        const int i = neighborhood_internal::lowest_bit(mask);
        mask &= mask - 1;
        const auto child = static_cast<std::uint32_t>(node.ref[i]);
        neighborhood_internal::prefetch_for_query(nodes_[child]);
        stack[top++] = Pending{child, level - 1};
      }
    }
  }
  cache.end();
}

// ---------------------------------------------------------------------------
// Node and entry bookkeeping

template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::new_node(std::uint32_t level) {
  static_assert(kNone == neighborhood_internal::kNone, "one value for no node and no handle");
  std::uint32_t index;
  if (!free_nodes_.empty()) {
    index = free_nodes_.back();
    free_nodes_.pop_back();
  } else {
    if (nodes_.size() >= kNone) throw KestovaException("[ObjectNeighborhood] Too many index nodes.");
    nodes_.emplace_back();
    index = static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  Node& node = nodes_[index];
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) clear_slot(node, i);
  node.count = 0;
  node.level = level;
  node.parent = kNone;
  return index;
}

template <std::size_t N>
void ObjectNeighborhood<N>::free_node(std::uint32_t node) {
  nodes_[node].count = 0;
  nodes_[node].parent = kNone;
  free_nodes_.push_back(node);
}

// Writes `entry` into a slot and, with `relink`, points the entry back at its
// node: the handle's leaf for a leaf entry, the child's parent for an inner
// one. Entries that move within their node need no relinking, which spares a
// write to a random place of a large table.
template <std::size_t N>
void ObjectNeighborhood<N>::put_entry(std::uint32_t node_index, std::uint32_t slot, const Entry& entry,
                                      bool relink) {
  Node& node = nodes_[node_index];
  for (std::size_t a = 0; a < N; ++a) {
    node.lo[a][slot] = entry.lo[a];
    node.hi[a][slot] = entry.hi[a];
  }
  node.ref[slot] = entry.ref;
  node.handle[slot] = entry.handle;
  if (!relink) return;
  if (node.level == 0) {
    leaf_of_[entry.handle] = node_index;
  } else {
    nodes_[static_cast<std::uint32_t>(entry.ref)].parent = node_index;
  }
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Location ObjectNeighborhood<N>::locate(Handle handle) const {
  const std::uint32_t leaf = leaf_of_[handle];
  const Node& node = nodes_[leaf];
  for (std::uint32_t i = 0; i < node.count; ++i) {
    if (node.handle[i] == handle) return Location{leaf, i};
  }
  throw KestovaException("[ObjectNeighborhood] Broken index: handle ", handle, " is missing from its leaf.");
}

// Removes the entry in `slot`; the node's last entry takes its place.
template <std::size_t N>
void ObjectNeighborhood<N>::erase_slot(std::uint32_t node_index, std::uint32_t slot) {
  const std::uint32_t last = nodes_[node_index].count - 1;
  if (slot != last) put_entry(node_index, slot, entry_of(nodes_[node_index], last), false);
  clear_slot(nodes_[node_index], last);
  nodes_[node_index].count = last;
}

template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::slot_in_parent(std::uint32_t node) const {
  const Node& parent = nodes_[nodes_[node].parent];
  for (std::uint32_t i = 0; i < parent.count; ++i) {
    if (parent.ref[i] == node) return i;
  }
  throw KestovaException("[ObjectNeighborhood] Broken index: node ", node, " is missing from its parent.");
}

// ---------------------------------------------------------------------------
// Insertion

// Places `entry` in a node of `level` (0: a leaf entry; above: a subtree whose
// root is at level - 1). On the way down every box on the path grows to hold
// the entry, so after a split only the split nodes' own boxes need setting.
template <std::size_t N>
void ObjectNeighborhood<N>::insert_entry(const Entry& entry, std::uint32_t level) {
  std::uint32_t node_index = root_.get();
  if (nodes_[node_index].level < level) {
    throw KestovaException("[ObjectNeighborhood] Broken index: no level ", level, " to insert into.");
  }
  while (nodes_[node_index].level > level) {
    Node& node = nodes_[node_index];
    // Guttman's choice: the child whose box grows least, then the smallest.
    // The areas of all eight slots and their growths are computed side by
    // side in single precision (unused slots give NaN and are not looked at),
    // then the best used slot is picked.
    float area[kMaxEntries];
    float growth[kMaxEntries];
    neighborhood_internal::slot_growths(node, entry.lo, entry.hi, area, growth);
    // Growths and areas are never negative, and the bits of floats that are
    // not negative order like the floats (NaN last): the pair compares as one
    // integer, without the branches that float comparisons take, since which
    // slot wins is data no branch predictor guesses well. Ties go to the
    // first slot.
    auto rank = [&growth, &area](std::uint32_t i) {
      std::uint32_t g;
      std::uint32_t c;
      std::memcpy(&g, &growth[i], sizeof g);
      std::memcpy(&c, &area[i], sizeof c);
      return (std::uint64_t{g} << 32) | c;
    };
    std::uint32_t best = 0;
    std::uint64_t best_rank = rank(0);
    for (std::uint32_t i = 1; i < node.count; ++i) {
      const std::uint64_t r = rank(i);
      const bool better = r < best_rank;
      best = better ? i : best;
      best_rank = better ? r : best_rank;
    }
    for (std::size_t a = 0; a < N; ++a) {
      node.lo[a][best] = std::min(node.lo[a][best], entry.lo[a]);
      node.hi[a][best] = std::max(node.hi[a][best], entry.hi[a]);
    }
    node_index = static_cast<std::uint32_t>(node.ref[best]);
  }
  Node& target = nodes_[node_index];
  if (target.count < kMaxEntries) {
    const std::uint32_t slot = target.count++;
    put_entry(node_index, slot, entry);
  } else {
    split(node_index, entry);
  }
}

// Splits a full node that must also take `extra`. On each axis the nine
// entries are ordered by their boxes' centres (ties: the order they had), and
// the two cuts of that order leaving at least kMinEntries on each side are
// candidates; the cut whose two boxes overlap least wins, then the one whose
// two boxes are smallest together, then the earlier axis and the smaller
// first group. The entries before the cut stay in the node, the others go to
// a new sibling, which is added to the parent (splitting it in turn when full;
// a split root gets a new root). Sorting nine entries and comparing four cuts
// costs a fraction of a quadratic split, and the cuts give boxes with less
// overlap.
template <std::size_t N>
void ObjectNeighborhood<N>::split(std::uint32_t node_index, const Entry& extra) {
  constexpr std::uint32_t kAll = kMaxEntries + 1;
  static_assert(2 * kMinEntries <= kAll, "a split leaves kMinEntries on each side");
  std::array<Entry, kAll> entries;
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) entries[i] = entry_of(nodes_[node_index], i);
  entries[kMaxEntries] = extra;

  std::array<std::uint8_t, kAll> best_order{};
  std::uint32_t best_cut = 0;
  double best_overlap = std::numeric_limits<double>::infinity();
  double best_content = std::numeric_limits<double>::infinity();
  for (std::size_t axis = 0; axis < N; ++axis) {
    // Insertion sort by centre (twice the centre: lo + hi); stable.
    std::array<std::uint8_t, kAll> order;
    std::array<float, kAll> centre;
    for (std::uint32_t i = 0; i < kAll; ++i) {
      const float c = entries[i].lo[axis] + entries[i].hi[axis];
      std::uint32_t j = i;
      while (j > 0 && centre[j - 1] > c) {
        centre[j] = centre[j - 1];
        order[j] = order[j - 1];
        --j;
      }
      centre[j] = c;
      order[j] = static_cast<std::uint8_t>(i);
    }
    // Boxes of every prefix and every suffix of the order.
    float pre_lo[kAll][N];
    float pre_hi[kAll][N];
    float suf_lo[kAll][N];
    float suf_hi[kAll][N];
    for (std::size_t a = 0; a < N; ++a) {
      pre_lo[0][a] = entries[order[0]].lo[a];
      pre_hi[0][a] = entries[order[0]].hi[a];
      suf_lo[kAll - 1][a] = entries[order[kAll - 1]].lo[a];
      suf_hi[kAll - 1][a] = entries[order[kAll - 1]].hi[a];
    }
    for (std::uint32_t i = 1; i < kAll; ++i) {
      const Entry& forward = entries[order[i]];
      const Entry& backward = entries[order[kAll - 1 - i]];
      for (std::size_t a = 0; a < N; ++a) {
        pre_lo[i][a] = std::min(pre_lo[i - 1][a], forward.lo[a]);
        pre_hi[i][a] = std::max(pre_hi[i - 1][a], forward.hi[a]);
        suf_lo[kAll - 1 - i][a] = std::min(suf_lo[kAll - i][a], backward.lo[a]);
        suf_hi[kAll - 1 - i][a] = std::max(suf_hi[kAll - i][a], backward.hi[a]);
      }
    }
    for (std::uint32_t cut = kMinEntries; cut + kMinEntries <= kAll; ++cut) {
      double overlap = 1.0;
      for (std::size_t a = 0; a < N; ++a) {
        const double lo = std::max(pre_lo[cut - 1][a], suf_lo[cut][a]);
        const double hi = std::min(pre_hi[cut - 1][a], suf_hi[cut][a]);
        overlap *= hi > lo ? hi - lo : 0.0;
      }
      const double total = content<N>(pre_lo[cut - 1], pre_hi[cut - 1]) + content<N>(suf_lo[cut], suf_hi[cut]);
      if (best_cut == 0 || overlap < best_overlap || (overlap == best_overlap && total < best_content)) {
        best_overlap = overlap;
        best_content = total;
        best_cut = cut;
        best_order = order;
      }
    }
  }

  std::array<int, kAll> group;
  for (std::uint32_t k = 0; k < kAll; ++k) group[best_order[k]] = k < best_cut ? 0 : 1;
  float lo[2][N];
  float hi[2][N];
  for (std::size_t a = 0; a < N; ++a) {
    lo[0][a] = lo[1][a] = std::numeric_limits<float>::infinity();
    hi[0][a] = hi[1][a] = -std::numeric_limits<float>::infinity();
  }
  for (std::uint32_t i = 0; i < kAll; ++i) enlarge<N>(lo[group[i]], hi[group[i]], entries[i].lo, entries[i].hi);

  const std::uint32_t level = nodes_[node_index].level;
  const std::uint32_t sibling = new_node(level);  // may move the nodes: no references held across
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) clear_slot(nodes_[node_index], i);
  nodes_[node_index].count = 0;
  for (std::uint32_t i = 0; i < kAll; ++i) {
    const std::uint32_t target = group[i] == 0 ? node_index : sibling;
    const std::uint32_t slot = nodes_[target].count++;
    // The node's own entries that stay in it keep their links.
    put_entry(target, slot, entries[i], target == sibling || i == kMaxEntries);
  }

  Entry node_entry;
  Entry sibling_entry;
  for (std::size_t a = 0; a < N; ++a) {
    node_entry.lo[a] = lo[0][a];
    node_entry.hi[a] = hi[0][a];
    sibling_entry.lo[a] = lo[1][a];
    sibling_entry.hi[a] = hi[1][a];
  }
  node_entry.ref = node_index;
  node_entry.handle = kNone;
  sibling_entry.ref = sibling;
  sibling_entry.handle = kNone;

  if (node_index == root_.get()) {
    const std::uint32_t root = new_node(level + 1);
    nodes_[root].count = 2;
    put_entry(root, 0, node_entry);
    put_entry(root, 1, sibling_entry);
    root_.set(root);
    return;
  }
  const std::uint32_t parent = nodes_[node_index].parent;
  const std::uint32_t slot = slot_in_parent(node_index);
  for (std::size_t a = 0; a < N; ++a) {
    nodes_[parent].lo[a][slot] = node_entry.lo[a];
    nodes_[parent].hi[a][slot] = node_entry.hi[a];
  }
  if (nodes_[parent].count < kMaxEntries) {
    const std::uint32_t parent_slot = nodes_[parent].count++;
    put_entry(parent, parent_slot, sibling_entry);
  } else {
    split(parent, sibling_entry);
  }
}

template <std::size_t N>
void ObjectNeighborhood<N>::check_box(const BoundingBox<N>& box) const {
  for (std::size_t a = 0; a < N; ++a) {
    const double lo = box.min().value(static_cast<std::uint8_t>(a));
    const double hi = box.max().value(static_cast<std::uint8_t>(a));
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo <= hi)) {
      throw KestovaException("[ObjectNeighborhood] An index box needs finite coordinates with min <= max: ",
                             box.string());
    }
  }
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Entry ObjectNeighborhood<N>::leaf_entry(const BoundingBox<N>& box, Key key,
                                                                        Handle handle) const {
  Entry entry;
  to_float(box, entry.lo, entry.hi);
  entry.ref = key;
  entry.handle = handle;
  return entry;
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Handle ObjectNeighborhood<N>::insert(const BoundingBox<N>& box, Key key) {
  check_box(box);
  if (size() >= static_cast<std::size_t>(kNone) - 1) {
    throw KestovaException("[ObjectNeighborhood] The index is full: ", size(), " entries.");
  }
  if (root_.get() == kNone) {
    // Single-precision boxes are kept relative to the first box's corner, so
    // that their rounding scales with the extent of the indexed region, not
    // with the distance of that region from the coordinates' origin.
    for (std::size_t a = 0; a < N; ++a) origin_[a] = box.min().value(static_cast<std::uint8_t>(a));
    root_.set(new_node(0));
  }
  Handle handle;
  if (!free_handles_.empty()) {
    handle = free_handles_.back();
    free_handles_.pop_back();
  } else {
    leaf_of_.push_back(kNone);
    handle = static_cast<Handle>(leaf_of_.size() - 1);
  }
  changed();
  insert_entry(leaf_entry(box, key, handle), 0);
  return handle;
}

// ---------------------------------------------------------------------------
// Removal

// Takes a leaf entry out of the tree (its handle then names no place) and
// restores the fill rule as Guttman's CondenseTree does: going up from the
// leaf, a node left with fewer than kKeepEntries leaves its parent and
// its entries are put back in the tree at their level; the boxes of the nodes
// that stay shrink to their content. The walk stops early where a box is
// unchanged. A root left with one child gives way to it.
template <std::size_t N>
void ObjectNeighborhood<N>::detach(Handle handle) {
  const Location location = locate(handle);
  erase_slot(location.node, location.slot);
  leaf_of_[handle] = kNone;

  // At most kKeepEntries - 1 entries per level come loose, and there are at
  // most 32 levels.
  std::array<Entry, (kKeepEntries - 1) * 32> orphans;
  std::array<std::uint32_t, (kKeepEntries - 1) * 32> orphan_levels;
  std::size_t nb_orphans = 0;

  std::uint32_t node = location.node;
  while (node != root_.get()) {
    const std::uint32_t parent = nodes_[node].parent;
    const std::uint32_t slot = slot_in_parent(node);
    if (nodes_[node].count < kKeepEntries) {
      for (std::uint32_t i = 0; i < nodes_[node].count; ++i) {
        orphans[nb_orphans] = entry_of(nodes_[node], i);
        orphan_levels[nb_orphans] = nodes_[node].level;
        ++nb_orphans;
      }
      erase_slot(parent, slot);
      free_node(node);
    } else if (!refit_slot(parent, slot, node)) {
      break;
    }
    node = parent;
  }

  for (std::size_t i = 0; i < nb_orphans; ++i) insert_entry(orphans[i], orphan_levels[i]);

  while (nodes_[root_.get()].level > 0 && nodes_[root_.get()].count == 1) {
    const auto child = static_cast<std::uint32_t>(nodes_[root_.get()].ref[0]);
    free_node(root_.get());
    root_.set(child);
    nodes_[child].parent = kNone;
  }
}

// Sets the box of slot `slot` of `parent` to the union of the boxes of
// `node`, its child there; true when that changed the box.
template <std::size_t N>
inline bool ObjectNeighborhood<N>::refit_slot(std::uint32_t parent, std::uint32_t slot, std::uint32_t node) {
  float lo[N];
  float hi[N];
  node_box(nodes_[node], lo, hi);
  bool same = true;
  for (std::size_t a = 0; a < N; ++a) {
    same = same && nodes_[parent].lo[a][slot] == lo[a] && nodes_[parent].hi[a][slot] == hi[a];
    nodes_[parent].lo[a][slot] = lo[a];
    nodes_[parent].hi[a][slot] = hi[a];
  }
  return !same;
}

// Sets the boxes of the node's ancestors to the union of their children,
// going up from the node while a box changes.
template <std::size_t N>
void ObjectNeighborhood<N>::refit_ancestors(std::uint32_t node) {
  while (node != root_.get()) {
    const std::uint32_t parent = nodes_[node].parent;
    if (!refit_slot(parent, slot_in_parent(node), node)) return;
    node = parent;
  }
}

template <std::size_t N>
void ObjectNeighborhood<N>::check_handle(Handle handle, const char* action) const {
  if (handle >= leaf_of_.size() || leaf_of_[handle] == kNone) {
    throw KestovaException("[ObjectNeighborhood] No index entry with handle ", handle, " to ", action, ".");
  }
}

template <std::size_t N>
void ObjectNeighborhood<N>::remove(Handle handle) {
  check_handle(handle, "remove");
  changed();
  detach(handle);
  free_handles_.push_back(handle);
}

template <std::size_t N>
void ObjectNeighborhood<N>::update(Handle handle, const BoundingBox<N>& box) {
  check_handle(handle, "update");
  check_box(box);
  const Location location = locate(handle);
  const Entry entry = leaf_entry(box, nodes_[location.node].ref[location.slot], handle);
  changed();
  // A new box within the leaf's box (a small move of the entry) stays in its
  // slot: no ancestor box grows, and they only shrink where the old box held
  // the leaf's box out. Otherwise the entry leaves the tree and comes back as
  // a new one would.
  const std::uint32_t leaf = location.node;
  bool within = leaf == root_.get();
  if (!within) {
    const Node& parent = nodes_[nodes_[leaf].parent];
    const std::uint32_t slot = slot_in_parent(leaf);
    within = true;
    for (std::size_t a = 0; a < N; ++a) {
      within = within && parent.lo[a][slot] <= entry.lo[a] && entry.hi[a] <= parent.hi[a][slot];
    }
  }
  if (within) {
    put_entry(leaf, location.slot, entry, false);
    refit_ancestors(leaf);
    return;
  }
  detach(handle);
  insert_entry(entry, 0);
}

template <std::size_t N>
void ObjectNeighborhood<N>::set_key(Handle handle, Key key) {
  check_handle(handle, "re-key");
  const Location location = locate(handle);
  changed();
  nodes_[location.node].ref[location.slot] = key;
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Key ObjectNeighborhood<N>::key(Handle handle) const {
  check_handle(handle, "read");
  const Location location = locate(handle);
  return nodes_[location.node].ref[location.slot];
}

template <std::size_t N>
BoundingBox<N> ObjectNeighborhood<N>::box(Handle handle) const {
  check_handle(handle, "read");
  const Location location = locate(handle);
  const Node& node = nodes_[location.node];
  Point<N> lo;
  Point<N> hi;
  for (std::size_t a = 0; a < N; ++a) {
    lo.set_value(static_cast<std::uint8_t>(a), origin_[a] + static_cast<double>(node.lo[a][location.slot]));
    hi.set_value(static_cast<std::uint8_t>(a), origin_[a] + static_cast<double>(node.hi[a][location.slot]));
  }
  return BoundingBox<N>(lo, hi);
}

// ---------------------------------------------------------------------------
// Structure check

template <std::size_t N>
void ObjectNeighborhood<N>::check_node(std::uint32_t node_index, std::uint32_t parent,
                                                std::size_t& leaf_entries) const {
  auto fail = [node_index](auto&&... pieces) {
    throw KestovaException("[ObjectNeighborhood] Broken index at node ", node_index, ": ", pieces...);
  };
  if (node_index >= nodes_.size()) fail("no such node");
  const Node& node = nodes_[node_index];
  if (node.parent != parent) fail("parent link ", node.parent, " instead of ", parent);
  const bool is_root = parent == kNone;
  if (node.count > kMaxEntries) fail(node.count, " entries");
  if (!is_root && node.count < kKeepEntries) fail("underfull with ", node.count, " entries");
  if (is_root && node.level > 0 && node.count < 2) fail("inner root with ", node.count, " entries");
  for (std::uint32_t i = node.count; i < kMaxEntries; ++i) {
    for (std::size_t a = 0; a < N; ++a) {
      if (!std::isnan(node.lo[a][i]) || !std::isnan(node.hi[a][i])) fail("unused slot ", i, " holds a box");
    }
  }
  for (std::uint32_t i = 0; i < node.count; ++i) {
    for (std::size_t a = 0; a < N; ++a) {
      if (!(node.lo[a][i] <= node.hi[a][i])) fail("slot ", i, " holds an empty box");
    }
    if (node.level == 0) {
      const Handle h = node.handle[i];
      if (h >= leaf_of_.size() || leaf_of_[h] != node_index) {
        fail("handle ", h, " of slot ", i, " does not point back");
      }
      ++leaf_entries;
    } else {
      const auto child = static_cast<std::uint32_t>(node.ref[i]);
      if (child >= nodes_.size()) fail("slot ", i, " names no node");
      if (nodes_[child].level + 1 != node.level) fail("child ", child, " at level ", nodes_[child].level);
      float lo[N];
      float hi[N];
      node_box(nodes_[child], lo, hi);
      for (std::size_t a = 0; a < N; ++a) {
        if (node.lo[a][i] != lo[a] || node.hi[a][i] != hi[a]) fail("box of slot ", i, " is not its child's box");
      }
      check_node(child, node_index, leaf_entries);
    }
  }
}

template <std::size_t N>
void ObjectNeighborhood<N>::check_structure() const {
  std::size_t leaf_entries = 0;
  std::size_t reachable = 0;
  if (root_.get() != kNone) {
    check_node(root_.get(), kNone, leaf_entries);
    // Count the nodes in use: every node not on the free list.
    reachable = nodes_.size() - free_nodes_.size();
  }
  if (leaf_entries != size()) {
    throw KestovaException("[ObjectNeighborhood] Broken index: ", leaf_entries, " leaf entries for size ", size());
  }
  std::size_t live = 0;
  for (const std::uint32_t leaf : leaf_of_) live += leaf != kNone ? 1 : 0;
  if (live + free_handles_.size() != leaf_of_.size()) {
    throw KestovaException("[ObjectNeighborhood] Broken index: ", live, " live handles and ", free_handles_.size(),
                           " free ones for ", leaf_of_.size(), " handles");
  }
  for (const Handle h : free_handles_) {
    if (h >= leaf_of_.size() || leaf_of_[h] != kNone) {
      throw KestovaException("[ObjectNeighborhood] Broken index: free handle ", h, " is in use");
    }
  }
  // Every node in use is reached exactly once from the root.
  std::vector<char> seen(nodes_.size(), 0);
  std::size_t visited = 0;
  if (root_.get() != kNone) {
    std::vector<std::uint32_t> stack{root_.get()};
    while (!stack.empty()) {
      const std::uint32_t n = stack.back();
      stack.pop_back();
      if (seen[n]) throw KestovaException("[ObjectNeighborhood] Broken index: node ", n, " reached twice");
      seen[n] = 1;
      ++visited;
      if (nodes_[n].level > 0) {
        for (std::uint32_t i = 0; i < nodes_[n].count; ++i) stack.push_back(static_cast<std::uint32_t>(nodes_[n].ref[i]));
      }
    }
  }
  for (const std::uint32_t n : free_nodes_) {
    if (n >= nodes_.size() || seen[n]) {
      throw KestovaException("[ObjectNeighborhood] Broken index: free node ", n, " is in use");
    }
  }
  if (visited != reachable) {
    throw KestovaException("[ObjectNeighborhood] Broken index: ", visited, " nodes reached, ", reachable,
                           " in use");
  }
}

// ---------------------------------------------------------------------------


template class ObjectNeighborhood<2>;

}  // namespace kest
