#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "geometry/bounding_box.h"
#include "stochastic/internal/large_page_allocator.h"

namespace kest {

namespace neighborhood_internal {
// Defined in stochastic/internal/: the node layout and the memory of the last
// queries. Only the implementation and the tests of the index include them.
template <std::size_t N>
struct Node;
template <std::size_t N>
struct Entry;
template <std::size_t N>
class QueryCache;
template <std::size_t N>
struct GridCell;
}  // namespace neighborhood_internal

// Spatial index of keys by axis-aligned boxes: an R-tree of at most 8 entries
// per node. A full node that takes one more entry is split in two of at least
// 4 each; a removal that leaves a node other than the root with fewer than 3
// dissolves it and inserts its entries again (the root may hold fewer).
//
// - insert returns a handle that names the entry until it is removed; the
//   handle never changes while the entry lives, even when the tree moves the
//   entry between nodes, so the owner can remove an entry, re-box it or change
//   its key in time independent of the number of entries (no search).
// - The key is the owner's value, handed back by query. It can be changed in
//   place (set_key) without touching the tree.
// - Boxes are kept in single precision, relative to an origin fixed by the
//   first insertion into an empty index, and rounded outwards: a stored box
//   always holds the given one and exceeds it by a few single-precision steps
//   of the coordinates' distance to the origin. Queries round their box
//   outwards too, so a query visits every entry whose box meets the query box,
//   and possibly entries that miss it by such a step; the owner filters with
//   an exact test. Half the bytes of double boxes mean half the memory traffic
//   of a query.
// - Query order is a function of the sequence of inserts, updates, removals
//   and key changes only, so a replayed history gives the same order.
// - The index remembers what its last two queries found. A query whose box
//   lies within a remembered one, with no change to the index in between, is
//   answered from that list instead of a walk of the tree, with the same
//   entries in the same order (the energy terms of one proposal ask for the
//   neighbours of one object at a radius, then at a smaller one). Queries
//   therefore write to the index: they are not safe to run from several
//   threads at once.
// - Copies are independent and deep; a copy or a move starts with nothing
//   remembered, and a moved-from index is empty and usable.
//
// A grid layout (use_grid) replaces the tree by square cells: an entry lives
// in one cell, that of its box's lower corner, on the coarsest of a ladder of
// grids (cell sides c, 2c, 4c, ...) whose side holds the box; a query reads
// the cells its box reaches on each grid in use. For many small entries and
// small query boxes (short fractures, small search radii) a query reads a few
// cells instead of a path of nodes, and neighbours in space share cells, so a
// large index costs far fewer cache misses. Everything above holds in both
// layouts, with one difference: the order in which a query visits its
// entries is the grid's (grids from the finest, cells row by row, in each
// cell the order its entries came), so a seeded simulation whose result
// depends on that order (floating sums over neighbours, say) gives another
// result than with the tree.
//
// Errors (an unknown handle, a box that is not finite or has min > max)
// throw KestovaException "[ObjectNeighborhood] ..." and leave the index as it
// was.
template <std::size_t N>
class ObjectNeighborhood {
 public:
  // The owner's value stored with each entry.
  using Key = std::uint64_t;
  // Names an entry from insert to remove; freed handles are given out again.
  using Handle = std::uint32_t;

  // Most entries of a node, and fewest that a split leaves in each half.
  static constexpr std::uint32_t kMaxEntries = 8;
  static constexpr std::uint32_t kMinEntries = 4;
  // Fewest entries of a node other than the root. Below the split's minimum:
  // under births and deaths a node's count wanders up and down, and a node
  // fresh from a split, with 4 entries, would otherwise be dissolved by the
  // next removal that reaches it more often than not; one entry of margin
  // makes rebuilding nodes rarer, at little cost to the queries.
  static constexpr std::uint32_t kKeepEntries = 3;

  ObjectNeighborhood();
  ObjectNeighborhood(const ObjectNeighborhood& other);
  ObjectNeighborhood(ObjectNeighborhood&& other) noexcept;
  ObjectNeighborhood& operator=(const ObjectNeighborhood& other);
  ObjectNeighborhood& operator=(ObjectNeighborhood&& other) noexcept;
  ~ObjectNeighborhood();

  // Adds an entry and returns its handle. A box with a non-finite coordinate
  // or min > max on an axis is refused.
  Handle insert(const BoundingBox<N>& box, Key key);
  // Removes the entry; its handle may be given out again by a later insert.
  void remove(Handle handle);
  // Gives the entry a new box (checked as by insert); its handle and key stay.
  void update(Handle handle, const BoundingBox<N>& box);
  // Gives the entry a new key; the tree does not change.
  void set_key(Handle handle, Key key);
  // The entry's key.
  Key key(Handle handle) const;
  // The entry's stored box: the given one rounded outwards (see above).
  BoundingBox<N> box(Handle handle) const;

  // Calls visit(key) for every entry whose box meets the closed box `box`
  // (and possibly for entries within rounding of it, see above), each once, in
  // the index's order. A query box with a NaN coordinate meets nothing; an
  // infinite one may reach every entry. visit must not modify the index; it
  // may query it.
  template <typename Visit>
  void query(const BoundingBox<N>& box, Visit&& visit) const {
    FoundKeys found;
    find(box, nullptr, found);
    found.visit_all(visit);
  }

  // Calls visit(key) for the entries of query(box, visit), in the same order;
  // but when the tree must be walked, the walk covers `remembered` (a box
  // holding `box`, taken as their union otherwise) and the index remembers
  // what it finds there, so that a later query within `remembered`, with no
  // change to the index in between, is answered without a walk. For an owner
  // that asks around one object at several radii, the largest last.
  template <typename Visit>
  void query(const BoundingBox<N>& box, const BoundingBox<N>& remembered, Visit&& visit) const {
    FoundKeys found;
    find(box, &remembered, found);
    found.visit_all(visit);
  }

  // As query(box, visit) and query(box, *remembered, visit) (null: no box
  // to remember), for the entries whose key keeps(key) accepts: keeps is
  // asked of every entry found before visit is called for the kept ones, in
  // the same order. keeps must not modify or query the index.
  template <typename Keeps, typename Visit>
  void query_kept(const BoundingBox<N>& box, const BoundingBox<N>* remembered, Keeps&& keeps, Visit&& visit) const {
    query_kept(box, remembered, keeps, [](const Key*, std::size_t) {}, visit);
  }
  // The same, with touch(keys, count) called once before the first visit,
  // for the first `count` kept keys (a query's usual all): for an owner that
  // asks for what visit will read (its objects' memory, say), so that the
  // reads of the kept entries overlap instead of each waiting for the last.
  // touch must not modify or query the index.
  template <typename Keeps, typename Touch, typename Visit>
  void query_kept(const BoundingBox<N>& box, const BoundingBox<N>* remembered, Keeps&& keeps, Touch&& touch,
                  Visit&& visit) const {
    FoundKeys found;
    find(box, remembered, found);
    found.visit_kept(keeps, touch, visit);
  }

  // The keys of a remembered walk (see the query above) whose box, as given,
  // holds `box`, in the walk's order, and their number in `count`: every
  // entry whose given box meets `box`, and others whose box meets the walked
  // box only. Null (count 0) when no remembered walk holds `box`; nothing is
  // walked. The keys stay valid until the next query or change of the index.
  // For owners that decide with an exact test of their own and whose result
  // depends neither on the order nor on extra candidates.
  const Key* remembered_keys(const BoundingBox<N>& box, std::size_t& count) const;

  // Switches to the grid layout with cells of side `cell_size` (a finite
  // number > 0), or back to the tree with 0. The entries stay, with their
  // handles and keys; they are placed again in the order of their handles.
  // Any other value is refused.
  void use_grid(double cell_size);
  // The grid's cell side; 0 for the tree.
  double grid_cell_size() const { return grid_.cell_size; }

  // Number of entries.
  std::size_t size() const { return leaf_of_.size() - free_handles_.size(); }
  // A hint that the entry `handle` is about to be removed, re-boxed or
  // re-keyed: asks for the memory of its leaf (or cell), which lies anywhere
  // in a large index, so that the miss comes early and overlaps other work.
  // No effect on any result; an unknown handle is ignored.
  void prefetch(Handle handle) const;

  // Removes every entry; handles start again from 0.
  void clear();

  // Bytes the index holds on the heap (node storage, handle table, free
  // lists and the memory of the last queries), counted by capacity: what the
  // entries cost beyond the object itself.
  std::size_t memory_bytes() const;

  // Walks the whole tree and throws KestovaException at the first broken rule
  // (fill bounds: kKeepEntries to kMaxEntries, equal leaf depth, parent links, boxes that are exactly the
  // union of their children, handle table, free lists). For tests and
  // debugging.
  void check_structure() const;
  // Number of levels (1: the root is a leaf; 0: the index holds no tree yet).
  // With the grid layout: the number of grids in the ladder that hold
  // entries.
  std::uint32_t height() const;

 private:
  using Node = neighborhood_internal::Node<N>;
  using Entry = neighborhood_internal::Entry<N>;
  using Cache = neighborhood_internal::QueryCache<N>;
  using GridCell = neighborhood_internal::GridCell<N>;

  // No node, no handle.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // The keys a query found, in order: the first ones in place (a query finds
  // a handful), any others on the heap. One per query, on the caller's stack,
  // so that visit may query again.
  class FoundKeys {
   public:
    // Keeps `key` when `keep`: without a branch on `keep` while the keys fit
    // in place (whether an entry met the query box is data, which a branch
    // would guess wrong often).
    void push_if(Key key, bool keep) {
      if (count_ < kInPlace) {
        in_place_[count_] = key;
        count_ += keep ? 1 : 0;
      } else if (keep) {
        more_.push_back(key);
        ++count_;
      }
    }
    // visit(key) for the keys keeps(key) accepts, in order. keeps is asked
    // of every key first and the accepted ones packed without a branch on
    // its answer (an owner's filter by set is data: sets found mixed would
    // have a branch guess wrong about as often as they alternate); touch is
    // called once with the packed keys before the first visit.
    template <typename Keeps, typename Touch, typename Visit>
    void visit_kept(Keeps& keeps, Touch& touch, Visit& visit) {
      const std::size_t in_place = count_ < kInPlace ? count_ : kInPlace;
      std::size_t packed = 0;
      for (std::size_t i = 0; i < in_place; ++i) {
        const Key key = in_place_[i];
        in_place_[packed] = key;
        packed += keeps(key) ? 1 : 0;
      }
      touch(static_cast<const Key*>(in_place_), packed);
      for (std::size_t i = 0; i < packed; ++i) visit(in_place_[i]);
      for (const Key key : more_) {
        if (keeps(key)) visit(key);
      }
    }
    template <typename Visit>
    void visit_all(Visit& visit) const {
      const std::size_t in_place = count_ < kInPlace ? count_ : kInPlace;
      for (std::size_t i = 0; i < in_place; ++i) visit(in_place_[i]);
      for (const Key key : more_) visit(key);
    }

   private:
    static constexpr std::size_t kInPlace = 64;
    std::size_t count_ = 0;
    Key in_place_[kInPlace];  // left uninitialised: only pushed keys are read
    std::vector<Key> more_;
  };

  // The query cache of one index object: made at the first query, never
  // shared, so copies and moves of the index (defaulted) start without one.
  class CacheSlot {
   public:
    CacheSlot() = default;
    CacheSlot(const CacheSlot&) noexcept {}
    CacheSlot(CacheSlot&& other) noexcept { other.forget(); }
    CacheSlot& operator=(const CacheSlot&) noexcept {
      forget();
      return *this;
    }
    CacheSlot& operator=(CacheSlot&& other) noexcept {
      forget();
      other.forget();
      return *this;
    }
    ~CacheSlot() = default;

    Cache& get();
    void forget();
    bool allocated() const { return cache_ != nullptr; }

   private:
    std::unique_ptr<Cache> cache_;
  };

  // The root's position, which a move takes along and leaves at kNone (no
  // tree) in the moved-from index, whose node vectors a move empties.
  class RootSlot {
   public:
    RootSlot() = default;
    RootSlot(const RootSlot&) = default;
    RootSlot& operator=(const RootSlot&) = default;
    RootSlot(RootSlot&& other) noexcept : node_(std::exchange(other.node_, kNone)) {}
    RootSlot& operator=(RootSlot&& other) noexcept {
      node_ = std::exchange(other.node_, kNone);
      return *this;
    }
    std::uint32_t get() const { return node_; }
    void set(std::uint32_t node) { node_ = node; }

   private:
    std::uint32_t node_ = kNone;
  };

  struct Location {
    std::uint32_t node;
    std::uint32_t slot;
  };

  // The keys of the entries meeting `box`, in query order (the walk of the
  // tree, or a remembered walk); a walk covers `walk` too when given.
  void find(const BoundingBox<N>& box, const BoundingBox<N>* walk, FoundKeys& found) const;

  Location locate(Handle handle) const;
  std::uint32_t new_node(std::uint32_t level);
  void free_node(std::uint32_t node);
  void put_entry(std::uint32_t node, std::uint32_t slot, const Entry& entry, bool relink = true);
  void erase_slot(std::uint32_t node, std::uint32_t slot);
  std::uint32_t slot_in_parent(std::uint32_t node) const;
  void insert_entry(const Entry& entry, std::uint32_t level);
  void split(std::uint32_t node, const Entry& extra);
  void detach(Handle handle);
  bool refit_slot(std::uint32_t parent, std::uint32_t slot, std::uint32_t node);
  void refit_ancestors(std::uint32_t node);
  void check_handle(Handle handle, const char* action) const;
  void check_box(const BoundingBox<N>& box) const;
  void to_float(const BoundingBox<N>& box, float (&lo)[N], float (&hi)[N]) const;
  Entry leaf_entry(const BoundingBox<N>& box, Key key, Handle handle) const;
  void check_node(std::uint32_t node, std::uint32_t parent, std::size_t& leaf_entries) const;
  // Every change makes the remembered queries stale.
  void changed() { cache_.forget(); }

  // The grid layout (see use_grid): cells in an open-addressing table keyed
  // by grid and cell coordinates; a cell keeps its first entries in place and
  // the others in a spill list. leaf_of_ names an entry's cell (its position
  // in the table) instead of its leaf.
  struct Grid {
    Grid() = default;
    Grid(const Grid&) = default;
    Grid& operator=(const Grid&) = default;
    // A move leaves the source an empty grid of the same cells (or the tree).
    Grid(Grid&& other) noexcept { take(other); }
    Grid& operator=(Grid&& other) noexcept {
      if (this != &other) take(other);
      return *this;
    }
    ~Grid() = default;
    void take(Grid& other) noexcept {
      cell_size = other.cell_size;
      std::copy(other.side, other.side + 32, side);
      std::copy(other.reach, other.reach + 32, reach);
      levels_used = std::exchange(other.levels_used, 0u);
      cells = std::move(other.cells);
      cells_used = std::exchange(other.cells_used, std::size_t{0});
      spills = std::move(other.spills);
      free_spills = std::move(other.free_spills);
      other.cells.clear();
      other.spills.clear();
      other.free_spills.clear();
      std::fill(other.reach, other.reach + 32, 0.0f);
    }

    double cell_size = 0.0;            // 0: the tree layout
    float side[32] = {};               // cell side of each grid of the ladder
    float reach[32] = {};              // largest box side ever held on each grid
    std::uint32_t levels_used = 0;     // bit g: grid g holds or held entries
    LargePageVector<GridCell> cells;   // table; size a power of two, or empty
    std::size_t cells_used = 0;
    std::vector<std::vector<Entry>> spills;
    std::vector<std::uint32_t> free_spills;
  };
  template <typename Emit>
  void walk_grid(const float (&lo)[N], const float (&hi)[N], Emit&& emit) const;
  std::uint64_t grid_cell_key(std::uint32_t level, const float (&corner)[N]) const;
  std::uint32_t grid_level(const Entry& entry) const;
  std::uint32_t grid_find_cell(std::uint64_t key) const;
  std::uint32_t grid_cell_for(std::uint64_t key);
  void grid_grow();
  void grid_insert(const Entry& entry);
  Location grid_locate(Handle handle) const;
  Entry grid_entry(const Location& where) const;
  void grid_put(const Location& where, const Entry& entry);
  void grid_erase(const Location& where);
  void grid_note_reach(std::uint32_t level, const Entry& entry);
  std::size_t grid_memory_bytes() const;
  void grid_check() const;

  // Nodes, leaves by handle and grid cells, read at random by every step,
  // are on huge pages once large (see LargePageAllocator).
  LargePageVector<Node> nodes_;           // by position; freed ones are on free_nodes_
  std::vector<std::uint32_t> free_nodes_;
  LargePageVector<std::uint32_t> leaf_of_;  // by handle: the entry's leaf; kNone for a free handle
  std::vector<Handle> free_handles_;
  std::array<double, N> origin_{};        // boxes are stored relative to it
  RootSlot root_;
  mutable CacheSlot cache_;
  Grid grid_;
};

// `box` grown by `distance` on every side plus a rounding allowance of
// 2^-40 (|coordinate| + distance + 1): every box within `distance` of `box` in
// exact arithmetic intersects the result, and so does every segment whose
// computed (Boost.Geometry) distance to a segment in `box` is at most
// `distance`, since that computation is off by far less than the allowance.
// Defined here, inline: every neighbour search computes one or two.
template <std::size_t N>
inline BoundingBox<N> grown_search_box(const BoundingBox<N>& box, double distance) {
  // Each subtraction or addition below rounds by at most half a unit in the
  // last place of its result; the allowance, thousands of units in the last
  // place of the coordinates and distance involved, covers that and the
  // rounding of a computed segment distance, so no pair at computed distance
  // `distance` or less is missed.
  constexpr double kAllowance = 0x1p-40;
  Point<N> low = box.min();
  Point<N> high = box.max();
  for (std::size_t axis = 0; axis < N; ++axis) {
    const auto a = static_cast<std::uint8_t>(axis);
    const double lo = low.value(a);
    const double hi = high.value(a);
    low.set_value(a, (lo - distance) - (std::abs(lo) + distance + 1.0) * kAllowance);
    high.set_value(a, (hi + distance) + (std::abs(hi) + distance + 1.0) * kAllowance);
  }
  return BoundingBox<N>(low, high);
}

extern template class ObjectNeighborhood<2>;

}  // namespace kest
