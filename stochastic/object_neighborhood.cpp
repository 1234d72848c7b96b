#include "stochastic/object_neighborhood.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "basic/kestova_exception.h"
#include "stochastic/internal/float_bounds.h"
#include "stochastic/internal/neighborhood_grid.h"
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
void ObjectNeighborhood<N>::prefetch(Handle handle) const {
#if defined(__GNUC__)
  if (handle >= leaf_of_.size()) return;
  const std::uint32_t at = leaf_of_[handle];
  const char* first = nullptr;
  std::size_t bytes = 0;
  if (grid_.cell_size > 0.0) {
    if (at >= grid_.cells.size()) return;
    first = reinterpret_cast<const char*>(&grid_.cells[at]);
    bytes = sizeof(GridCell);
  } else {
    if (at >= nodes_.size()) return;
    first = reinterpret_cast<const char*>(&nodes_[at]);
    bytes = sizeof(Node);
  }
  for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(first + line, 1);
#else
  static_cast<void>(handle);
#endif
}

template <std::size_t N>
void ObjectNeighborhood<N>::clear() {
  nodes_.clear();
  free_nodes_.clear();
  leaf_of_.clear();
  free_handles_.clear();
  origin_.fill(0.0);
  root_.set(kNone);
  const double cell_size = grid_.cell_size;
  grid_ = Grid{};
  if (cell_size > 0.0) use_grid(cell_size);  // an empty index: only the ladder is set
  changed();
}

template <std::size_t N>
std::size_t ObjectNeighborhood<N>::memory_bytes() const {
  return nodes_.capacity() * sizeof(Node) + free_nodes_.capacity() * sizeof(std::uint32_t) +
         leaf_of_.capacity() * sizeof(std::uint32_t) + free_handles_.capacity() * sizeof(Handle) +
         (cache_.allocated() ? sizeof(Cache) : 0) + grid_memory_bytes();
}

template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::height() const {
  if (grid_.cell_size > 0.0) return static_cast<std::uint32_t>(__builtin_popcount(grid_.levels_used));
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
  if (cache.answer(qlo, qhi, [&found](Key key, bool meets) { found.push_if(key, meets); })) return;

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
  // Every entry met over the walk box is remembered; those meeting the query
  // box are found.
  const auto emit = [&](Key key, const float (&lo)[N], const float (&hi)[N]) {
    cache.add(key, lo, hi);
    bool meets = true;
    for (std::size_t a = 0; a < N; ++a) meets &= (lo[a] <= qhi[a]) & (hi[a] >= qlo[a]);
    found.push_if(key, meets | !wider);
  };
  if (grid_.cell_size > 0.0) {
    walk_grid(wlo, whi, emit);
    cache.end();
    return;
  }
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
        emit(node.ref[i], lo, hi);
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
  // As slot_in_parent: every slot compared, no branch on the entry's place.
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) mask |= (node.handle[i] == handle ? 1u : 0u) << i;
  mask &= (std::uint32_t{1} << node.count) - 1u;
  if (mask != 0) return Location{leaf, static_cast<std::uint32_t>(neighborhood_internal::lowest_bit(mask))};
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
  // Every slot compared, the used ones kept by a mask: no branch on where
  // the child sits, which is data.
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) mask |= (parent.ref[i] == node ? 1u : 0u) << i;
  mask &= (std::uint32_t{1} << parent.count) - 1u;
  if (mask != 0) return static_cast<std::uint32_t>(neighborhood_internal::lowest_bit(mask));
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
    // Every slot is ranked (a loop of fixed length, whose end no branch
    // guesses wrong), the unused ones last.
    std::uint32_t best = 0;
    std::uint64_t best_rank = rank(0);
    for (std::uint32_t i = 1; i < kMaxEntries; ++i) {
      const std::uint64_t r = i < node.count ? rank(i) : ~std::uint64_t{0};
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
  const bool grid = grid_.cell_size > 0.0;
  if (grid ? grid_.cells.empty() && size() == 0 : root_.get() == kNone) {
    // Single-precision boxes are kept relative to the first box's corner, so
    // that their rounding scales with the extent of the indexed region, not
    // with the distance of that region from the coordinates' origin.
    for (std::size_t a = 0; a < N; ++a) origin_[a] = box.min().value(static_cast<std::uint8_t>(a));
    if (!grid) root_.set(new_node(0));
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
  if (grid) {
    grid_insert(leaf_entry(box, key, handle));
  } else {
    insert_entry(leaf_entry(box, key, handle), 0);
  }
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
  if (grid_.cell_size > 0.0) {
    grid_erase(grid_locate(handle));
    leaf_of_[handle] = kNone;
  } else {
    detach(handle);
  }
  free_handles_.push_back(handle);
}

template <std::size_t N>
void ObjectNeighborhood<N>::update(Handle handle, const BoundingBox<N>& box) {
  check_handle(handle, "update");
  check_box(box);
  if (grid_.cell_size > 0.0) {
    const Location where = grid_locate(handle);
    const Entry entry = leaf_entry(box, grid_entry(where).ref, handle);
    changed();
    // A new box whose corner stays in the same cell of the same grid keeps
    // the entry's place; otherwise the entry moves to its new cell's end.
    const std::uint32_t level = grid_level(entry);
    if (grid_cell_key(level, entry.lo) == grid_.cells[where.node].key) {
      grid_put(where, entry);
      grid_note_reach(level, entry);
      return;
    }
    grid_erase(where);
    grid_insert(entry);
    return;
  }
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
  if (grid_.cell_size > 0.0) {
    const Location where = grid_locate(handle);
    changed();
    Entry entry = grid_entry(where);
    entry.ref = key;
    grid_put(where, entry);
    return;
  }
  const Location location = locate(handle);
  changed();
  nodes_[location.node].ref[location.slot] = key;
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Key ObjectNeighborhood<N>::key(Handle handle) const {
  check_handle(handle, "read");
  if (grid_.cell_size > 0.0) return grid_entry(grid_locate(handle)).ref;
  const Location location = locate(handle);
  return nodes_[location.node].ref[location.slot];
}

template <std::size_t N>
BoundingBox<N> ObjectNeighborhood<N>::box(Handle handle) const {
  check_handle(handle, "read");
  Entry entry;
  if (grid_.cell_size > 0.0) {
    entry = grid_entry(grid_locate(handle));
  } else {
    const Location location = locate(handle);
    entry = entry_of(nodes_[location.node], location.slot);
  }
  Point<N> lo;
  Point<N> hi;
  for (std::size_t a = 0; a < N; ++a) {
    lo.set_value(static_cast<std::uint8_t>(a), origin_[a] + static_cast<double>(entry.lo[a]));
    hi.set_value(static_cast<std::uint8_t>(a), origin_[a] + static_cast<double>(entry.hi[a]));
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
  if (grid_.cell_size > 0.0) {
    grid_check();
    return;
  }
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

// ---------------------------------------------------------------------------
// Grid layout

template <std::size_t N>
void ObjectNeighborhood<N>::use_grid(double cell_size) {
  if (!(cell_size >= 0.0) || !std::isfinite(cell_size) ||
      (cell_size > 0.0 && !(cell_size * 0x1p31 < static_cast<double>(std::numeric_limits<float>::max())))) {
    throw KestovaException("[ObjectNeighborhood] The grid's cell size must be a finite number > 0 (0: the tree): ",
                           cell_size);
  }
  // Every live entry, in the order of its handle, to be placed again.
  std::vector<Entry> entries;
  entries.reserve(size());
  for (Handle h = 0; h < leaf_of_.size(); ++h) {
    if (leaf_of_[h] == kNone) continue;
    if (grid_.cell_size > 0.0) {
      entries.push_back(grid_entry(grid_locate(h)));
    } else {
      const Location location = locate(h);
      entries.push_back(entry_of(nodes_[location.node], location.slot));
    }
  }
  Grid grid;
  grid.cell_size = cell_size;
  if (cell_size > 0.0) {
    for (std::uint32_t g = 0; g < 32; ++g) grid.side[g] = static_cast<float>(std::ldexp(cell_size, static_cast<int>(g)));
  }
  nodes_.clear();
  free_nodes_.clear();
  root_.set(kNone);
  grid_ = std::move(grid);
  changed();
  if (cell_size > 0.0) {
    for (const Entry& entry : entries) grid_insert(entry);
  } else if (!entries.empty() || !leaf_of_.empty()) {
    root_.set(new_node(0));
    for (const Entry& entry : entries) insert_entry(entry, 0);
  }
}

// The coarsest grid an entry needs: the first whose cell side holds the
// entry's box on every axis (the last grid takes anything larger).
template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::grid_level(const Entry& entry) const {
  float extent = 0.0f;
  for (std::size_t a = 0; a < N; ++a) extent = std::max(extent, entry.hi[a] - entry.lo[a]);
  std::uint32_t level = 0;
  while (level < 31 && !(extent <= grid_.side[level])) ++level;
  return level;
}

template <std::size_t N>
std::uint64_t ObjectNeighborhood<N>::grid_cell_key(std::uint32_t level, const float (&corner)[N]) const {
  const double inverse = 1.0 / static_cast<double>(grid_.side[level]);
  std::int64_t cell[N];
  for (std::size_t a = 0; a < N; ++a) cell[a] = neighborhood_internal::cell_coordinate<N>(corner[a], inverse);
  return neighborhood_internal::cell_key<N>(level, cell);
}

template <std::size_t N>
void ObjectNeighborhood<N>::grid_note_reach(std::uint32_t level, const Entry& entry) {
  for (std::size_t a = 0; a < N; ++a) grid_.reach[level] = std::max(grid_.reach[level], entry.hi[a] - entry.lo[a]);
  grid_.levels_used |= std::uint32_t{1} << level;
}

// Position of the cell with `key` in the table, or kNone.
template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::grid_find_cell(std::uint64_t key) const {
  if (grid_.cells.empty()) return kNone;
  const auto mask = static_cast<std::uint32_t>(grid_.cells.size() - 1);
  const auto bits = static_cast<unsigned>(__builtin_ctzll(grid_.cells.size()));
  for (std::uint32_t at = neighborhood_internal::cell_slot(key, bits);; at = (at + 1) & mask) {
    const std::uint64_t k = grid_.cells[at].key;
    if (k == key) return at;
    if (k == GridCell::kEmptyCell) return kNone;
  }
}

// Position of the cell with `key`, made when missing.
template <std::size_t N>
std::uint32_t ObjectNeighborhood<N>::grid_cell_for(std::uint64_t key) {
  const std::uint32_t found = grid_find_cell(key);
  if (found != kNone) return found;
  if (2 * (grid_.cells_used + 1) > grid_.cells.size()) grid_grow();
  const auto mask = static_cast<std::uint32_t>(grid_.cells.size() - 1);
  const auto bits = static_cast<unsigned>(__builtin_ctzll(grid_.cells.size()));
  std::uint32_t at = neighborhood_internal::cell_slot(key, bits);
  while (grid_.cells[at].key != GridCell::kEmptyCell) at = (at + 1) & mask;
  grid_.cells[at].key = key;
  ++grid_.cells_used;
  return at;
}

// Doubles the table (at least 64 cells) and places the cells that hold
// entries again; empty cells are dropped. Entries follow their cell.
template <std::size_t N>
void ObjectNeighborhood<N>::grid_grow() {
  auto old = std::move(grid_.cells);
  std::size_t capacity = 64;
  while (capacity < 2 * old.size() || capacity < 4 * (grid_.cells_used + 1)) capacity *= 2;
  if (capacity > (std::size_t{1} << 31)) throw KestovaException("[ObjectNeighborhood] Too many grid cells.");
  grid_.cells.assign(capacity, GridCell{});
  grid_.cells_used = 0;
  const auto mask = static_cast<std::uint32_t>(capacity - 1);
  const auto bits = static_cast<unsigned>(__builtin_ctzll(capacity));
  for (const GridCell& cell : old) {
    if (cell.key == GridCell::kEmptyCell || cell.count == 0) {
      if (cell.spill != kNone) grid_.free_spills.push_back(cell.spill);  // never: an empty cell has no spill
      continue;
    }
    std::uint32_t at = neighborhood_internal::cell_slot(cell.key, bits);
    while (grid_.cells[at].key != GridCell::kEmptyCell) at = (at + 1) & mask;
    grid_.cells[at] = cell;
    ++grid_.cells_used;
    for (std::uint32_t i = 0; i < cell.count; ++i) leaf_of_[grid_entry(Location{at, i}).handle] = at;
  }
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Entry ObjectNeighborhood<N>::grid_entry(const Location& where) const {
  const GridCell& cell = grid_.cells[where.node];
  if (where.slot < GridCell::kInPlace) return cell.entries[where.slot];
  return grid_.spills[cell.spill][where.slot - GridCell::kInPlace];
}

template <std::size_t N>
void ObjectNeighborhood<N>::grid_put(const Location& where, const Entry& entry) {
  GridCell& cell = grid_.cells[where.node];
  if (where.slot < GridCell::kInPlace) {
    cell.entries[where.slot] = entry;
  } else {
    grid_.spills[cell.spill][where.slot - GridCell::kInPlace] = entry;
  }
}

// Appends the entry to its cell (made when missing) and points its handle at it.
template <std::size_t N>
void ObjectNeighborhood<N>::grid_insert(const Entry& entry) {
  const std::uint32_t level = grid_level(entry);
  const std::uint32_t at = grid_cell_for(grid_cell_key(level, entry.lo));
  GridCell& cell = grid_.cells[at];
  if (cell.count >= GridCell::kInPlace) {
    if (cell.spill == kNone) {
      if (!grid_.free_spills.empty()) {
        cell.spill = grid_.free_spills.back();
        grid_.free_spills.pop_back();
      } else {
        grid_.spills.emplace_back();
        cell.spill = static_cast<std::uint32_t>(grid_.spills.size() - 1);
      }
    }
    grid_.spills[cell.spill].push_back(entry);
  } else {
    cell.entries[cell.count] = entry;
  }
  ++cell.count;
  leaf_of_[entry.handle] = at;
  grid_note_reach(level, entry);
}

template <std::size_t N>
typename ObjectNeighborhood<N>::Location ObjectNeighborhood<N>::grid_locate(Handle handle) const {
  const std::uint32_t at = leaf_of_[handle];
  const GridCell& cell = grid_.cells[at];
  const std::uint32_t in_place = std::min(cell.count, GridCell::kInPlace);
  for (std::uint32_t i = 0; i < in_place; ++i) {
    if (cell.entries[i].handle == handle) return Location{at, i};
  }
  for (std::uint32_t i = in_place; i < cell.count; ++i) {
    if (grid_.spills[cell.spill][i - GridCell::kInPlace].handle == handle) return Location{at, i};
  }
  throw KestovaException("[ObjectNeighborhood] Broken index: handle ", handle, " is missing from its cell.");
}

// Removes the entry at `where`; the cell's last entry takes its place.
template <std::size_t N>
void ObjectNeighborhood<N>::grid_erase(const Location& where) {
  GridCell& cell = grid_.cells[where.node];
  const std::uint32_t last = cell.count - 1;
  if (where.slot != last) grid_put(where, grid_entry(Location{where.node, last}));
  if (last >= GridCell::kInPlace) {
    std::vector<Entry>& spill = grid_.spills[cell.spill];
    spill.pop_back();
    if (spill.empty()) {
      grid_.free_spills.push_back(cell.spill);
      cell.spill = kNone;
    }
  }
  cell.count = last;
}

// Visits every entry of a cell whose box could meet [lo, hi] on each grid in
// use: the cells from that of lo less the grid's reach (the largest box side
// it ever held: an entry's corner lies at most that far below lo) to that of
// hi. Grids from the finest, cells row by row, entries in cell order.
template <std::size_t N>
template <typename Emit>
void ObjectNeighborhood<N>::walk_grid(const float (&lo)[N], const float (&hi)[N], Emit&& emit) const {
  for (std::size_t a = 0; a < N; ++a) {
    if (std::isnan(lo[a]) || std::isnan(hi[a])) return;  // meets nothing
  }
  const auto visit_cell = [&](const GridCell& cell) {
    for (std::uint32_t i = 0; i < cell.count; ++i) {
      const Entry& entry =
          i < GridCell::kInPlace ? cell.entries[i] : grid_.spills[cell.spill][i - GridCell::kInPlace];
      bool meets = true;
      for (std::size_t a = 0; a < N; ++a) meets &= (entry.lo[a] <= hi[a]) & (entry.hi[a] >= lo[a]);
      if (meets) emit(entry.ref, entry.lo, entry.hi);
    }
  };
  std::uint32_t levels = grid_.levels_used;
  while (levels != 0) {
    const auto level = static_cast<std::uint32_t>(neighborhood_internal::lowest_bit(levels));
    levels &= levels - 1;
    const double inverse = 1.0 / static_cast<double>(grid_.side[level]);
    std::int64_t first[N];
    std::int64_t last[N];
    double cells = 1.0;
    for (std::size_t a = 0; a < N; ++a) {
      const float reach_below =
          neighborhood_internal::float_at_or_below(static_cast<double>(lo[a]) - grid_.reach[level]);
      first[a] = neighborhood_internal::cell_coordinate<N>(reach_below, inverse);
      last[a] = neighborhood_internal::cell_coordinate<N>(hi[a], inverse);
      cells *= static_cast<double>(last[a] - first[a] + 1);
    }
    if (cells > static_cast<double>(grid_.cells_used)) {
      // More cells in range than in the table: the table's cells in range, in
      // key order (the order of the rows).
      std::vector<std::pair<std::uint64_t, std::uint32_t>> in_range;
      for (std::uint32_t at = 0; at < grid_.cells.size(); ++at) {
        const GridCell& cell = grid_.cells[at];
        if (cell.key == GridCell::kEmptyCell || cell.count == 0) continue;
        if (neighborhood_internal::key_level<N>(cell.key) != level) continue;
        bool inside = true;
        std::uint64_t rest = cell.key;
        for (std::size_t a = 0; a < N; ++a) {
          constexpr std::int64_t kOffset = std::int64_t{1} << (neighborhood_internal::kCellBits<N> - 1);
          const auto c = static_cast<std::int64_t>(rest & ((std::uint64_t{1} << neighborhood_internal::kCellBits<N>) - 1)) -
                         kOffset;
          rest >>= neighborhood_internal::kCellBits<N>;
          inside = inside && c >= first[a] && c <= last[a];
        }
        if (inside) in_range.emplace_back(cell.key, at);
      }
      std::sort(in_range.begin(), in_range.end());
      for (const auto& [key, at] : in_range) visit_cell(grid_.cells[at]);
      continue;
    }
    // A few cells: the table slots where their search starts are asked for
    // first, so that the cache misses of the cells overlap, then the cells
    // are looked up and read in order.
    constexpr std::size_t kAhead = 16;
    std::uint64_t keys[kAhead];
    std::size_t pending = 0;
    const auto bits = static_cast<unsigned>(__builtin_ctzll(grid_.cells.size()));
    const auto flush = [&]() {
      for (std::size_t i = 0; i < pending; ++i) {
        const std::uint32_t at = grid_find_cell(keys[i]);
        if (at != kNone) visit_cell(grid_.cells[at]);
      }
      pending = 0;
    };
    std::int64_t cell[N];
    std::copy(first, first + N, cell);
    while (true) {
      keys[pending] = neighborhood_internal::cell_key<N>(level, cell);
      const GridCell& start = grid_.cells[neighborhood_internal::cell_slot(keys[pending], bits)];
      __builtin_prefetch(&start);
      __builtin_prefetch(reinterpret_cast<const char*>(&start) + 64);
      if (++pending == kAhead) flush();
      std::size_t a = 0;
      while (a < N && cell[a] == last[a]) {
        cell[a] = first[a];
        ++a;
      }
      if (a == N) break;
      ++cell[a];
    }
    flush();
  }
}

template <std::size_t N>
std::size_t ObjectNeighborhood<N>::grid_memory_bytes() const {
  std::size_t bytes = grid_.cells.capacity() * sizeof(GridCell) +
                      grid_.spills.capacity() * sizeof(std::vector<Entry>) +
                      grid_.free_spills.capacity() * sizeof(std::uint32_t);
  for (const auto& spill : grid_.spills) bytes += spill.capacity() * sizeof(Entry);
  return bytes;
}

// The grid's rules: every entry in the cell of its corner on its grid, within
// that grid's reach; handles pointing at their cells; counts, spill lists and
// the handle table consistent.
template <std::size_t N>
void ObjectNeighborhood<N>::grid_check() const {
  auto fail = [](auto&&... pieces) { throw KestovaException("[ObjectNeighborhood] Broken grid: ", pieces...); };
  const std::size_t capacity = grid_.cells.size();
  if (capacity != 0 && (capacity & (capacity - 1)) != 0) fail("table of ", capacity, " cells");
  if (nodes_.size() != free_nodes_.size() || root_.get() != kNone) fail("tree nodes beside the grid");
  std::size_t used = 0;
  std::size_t entries = 0;
  std::vector<char> spill_seen(grid_.spills.size(), 0);
  for (std::uint32_t at = 0; at < capacity; ++at) {
    const GridCell& cell = grid_.cells[at];
    if (cell.key == GridCell::kEmptyCell) {
      if (cell.count != 0) fail("unused cell ", at, " holds entries");
      continue;
    }
    ++used;
    if (grid_find_cell(cell.key) != at) fail("cell ", at, " cannot be found by its key");
    if ((cell.count > GridCell::kInPlace) != (cell.spill != kNone)) fail("cell ", at, " spill list");
    if (cell.spill != kNone) {
      if (cell.spill >= grid_.spills.size() || spill_seen[cell.spill]) fail("cell ", at, " spill list ", cell.spill);
      spill_seen[cell.spill] = 1;
      if (grid_.spills[cell.spill].size() != cell.count - GridCell::kInPlace) fail("cell ", at, " spill size");
    }
    for (std::uint32_t i = 0; i < cell.count; ++i) {
      const Entry entry = grid_entry(Location{at, i});
      for (std::size_t a = 0; a < N; ++a) {
        if (!(entry.lo[a] <= entry.hi[a])) fail("cell ", at, " entry ", i, " holds an empty box");
      }
      const std::uint32_t level = grid_level(entry);
      if (grid_cell_key(level, entry.lo) != cell.key) fail("cell ", at, " entry ", i, " belongs to another cell");
      for (std::size_t a = 0; a < N; ++a) {
        if (entry.hi[a] - entry.lo[a] > grid_.reach[level]) fail("cell ", at, " entry ", i, " beyond its reach");
      }
      if (((grid_.levels_used >> level) & 1u) == 0) fail("grid ", level, " not marked in use");
      if (entry.handle >= leaf_of_.size() || leaf_of_[entry.handle] != at) {
        fail("handle ", entry.handle, " of cell ", at, " does not point back");
      }
      ++entries;
    }
  }
  if (used != grid_.cells_used) fail(used, " cells in use, ", grid_.cells_used, " counted");
  for (const std::uint32_t s : grid_.free_spills) {
    if (s >= grid_.spills.size() || spill_seen[s] || !grid_.spills[s].empty()) fail("free spill list ", s);
  }
  if (entries != size()) fail(entries, " entries for size ", size());
  std::size_t live = 0;
  for (const std::uint32_t cell : leaf_of_) live += cell != kNone ? 1 : 0;
  if (live + free_handles_.size() != leaf_of_.size()) {
    fail(live, " live handles and ", free_handles_.size(), " free ones for ", leaf_of_.size(), " handles");
  }
  for (const Handle h : free_handles_) {
    if (h >= leaf_of_.size() || leaf_of_[h] != kNone) fail("free handle ", h, " is in use");
  }
}


template class ObjectNeighborhood<2>;

}  // namespace kest
