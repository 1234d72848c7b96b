#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "basic/kestova_exception.h"
#include "basic/range_guard.h"
#include "basic/uuid.h"
#include "geometry/segment.h"
#include "geometry/segment_distance.h"
#include "stochastic/internal/large_page_allocator.h"
#include "stochastic/internal/set_selector.h"
#include "stochastic/object_id.h"
#include "stochastic/object_neighborhood.h"

namespace kest {

// What the object sets need of an object type: its index box, the exact
// distance between two objects (and the comparison of it with a radius) and a
// check that its coordinates are finite.
inline BoundingBox<2> index_box(const OwnerSegment<2>& segment) { return segment_envelope(segment); }
inline double object_distance(const OwnerSegment<2>& a, const OwnerSegment<2>& b) { return segment_distance(a, b); }
// object_distance(a, b) <= distance, decided without the full distance
// computation where plain double arithmetic leaves no doubt.
inline bool objects_within_distance(const OwnerSegment<2>& a, const OwnerSegment<2>& b, double distance) {
  return segments_within_distance(a, b, distance);
}
inline bool has_finite_coordinates(const OwnerSegment<2>& segment) {
  for (const auto& vertex : segment.vertices()) {
    if (!std::isfinite(vertex.value(0)) || !std::isfinite(vertex.value(1))) return false;
  }
  return true;
}
template <typename Object>
class ObjectSets;

// One named set of objects: fixed (observed, never moved) objects and free
// objects, each kept densely in its own index space 0..count-1.
template <typename Object>
class ObjectSet {
 public:
  ObjectSet(const uuid& id, std::string_view name) : id_(id), name_(name) {}

  const uuid& id() const { return id_; }
  const std::string& name() const { return name_; }

  // Fixed and free objects together.
  std::uint32_t nb_objects() const { return nb_fixed_objects() + nb_free_objects(); }
  std::uint32_t nb_free_objects() const { return static_cast<std::uint32_t>(free_.size()); }
  std::uint32_t nb_fixed_objects() const { return static_cast<std::uint32_t>(fixed_.size()); }

  const Object& get_free_object(std::uint32_t index) const {
    if (index >= free_.size()) throw_bad_index(index, false);
    return free_[index];
  }
  const Object& get_fixed_object(std::uint32_t index) const {
    if (index >= fixed_.size()) throw_bad_index(index, true);
    return fixed_[index];
  }

  // A hint that the free object `index` is about to be read and perhaps
  // removed or replaced: in a large set, asks for its memory and its index
  // handle's, which lie anywhere, so that their cache misses overlap. No
  // effect on any result; an index out of range is ignored.
  void prefetch_free_object(std::uint32_t index) const {
    if (ABSL_PREDICT_FALSE(free_.size() >= kPrefetchFrom)) prefetch_free_object_now(index);
  }

  // From this many objects on, sets and their index outgrow the processor's
  // caches and the prefetch hints pay; below, they would only add
  // instructions.
  static constexpr std::size_t kPrefetchFrom = std::size_t{1} << 14;

 private:
  friend class ObjectSets<Object>;

  // Out of line: small sets, which do without, keep their callers' code small.
  ABSL_ATTRIBUTE_NOINLINE void prefetch_free_object_now(std::uint32_t index) const {
#if defined(__GNUC__)
    if (index >= free_.size()) return;
    prefetch_object(&free_[index]);
    __builtin_prefetch(&free_handles_[index]);
#else
    static_cast<void>(index);
#endif
  }

  // Asks for an object's memory: its first and its last byte, which may lie
  // on two cache lines. No effect on any result.
  static void prefetch_object(const Object* object) {
#if defined(__GNUC__)
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char*>(object + 1) - 1);
#else
    static_cast<void>(object);
#endif
  }

  [[noreturn]] void throw_bad_index(std::uint32_t index, bool fixed) const {
    throw KestovaException("[ObjectSets] Invalid ", fixed ? "fixed" : "free", " object index ", index, " in set '",
                           name_, "' (", id_.string(), "), which holds ", fixed ? fixed_.size() : free_.size(), " ",
                           fixed ? "fixed" : "free", " objects.");
  }
  const Object& object(const ObjectId& id) const {
    const auto& store = id.fixed ? fixed_ : free_;
    if (id.index >= store.size()) throw_bad_index(id.index, id.fixed);
    return store[id.index];
  }

  uuid id_;
  std::string name_;
  // The objects and their index handles are what a step reads at random:
  // large sets keep them on huge pages (see LargePageAllocator).
  LargePageVector<Object> fixed_;
  LargePageVector<Object> free_;
  // Spatial index handle of each object, parallel to fixed_ and free_.
  LargePageVector<std::uint32_t> fixed_handles_;
  LargePageVector<std::uint32_t> free_handles_;
};

// The objects of a simulation, grouped in named sets, with a spatial index
// (an R-tree over the objects' boxes) answering neighbour queries in
// O(log n + answers).
//
// - The index stores, for each object, a 64-bit key packing the position of
//   its set (in creation order), its fixed flag and its index; each object
//   also keeps the handle of its index entry. A query thus reaches the
//   candidate objects and filters them by set without any uuid comparison or
//   hash look-up; a removal drops one entry by its handle and only re-keys the
//   free object moved into the hole (no tree search, no re-insertion).
//
// - Sets are created by add_set with a fresh uuid; a name is only a label, so
//   two sets may share a name and then coexist under different uuids.
// - Fixed and free objects of a set have separate dense index spaces (see
//   ObjectId). Removing free object i moves the last free object to index i.
// - Lookups by set uuid compare it with the few set uuids (a hash lookup
//   beyond eight sets); walks over all sets follow their creation order, fixed
//   objects before free ones.
// - A bad id (unknown set, index out of range, a fixed object handed to
//   update or remove) throws KestovaException "[ObjectSets] ...".
template <typename Object>
class ObjectSets {
 public:
  ObjectSets() = default;
  ObjectSets(const ObjectSets& other) { copy_from(other); }
  ObjectSets& operator=(const ObjectSets& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  // A move gives both the target and the source fresh stamps.
  ObjectSets(ObjectSets&& other)
      : sets_(std::move(other.sets_)),
        set_index_(std::move(other.set_index_)),
        set_words_(std::move(other.set_words_)),
        neighborhood_(std::move(other.neighborhood_)),
        query_margin_(other.query_margin_),
        selector_(other.selector_) {
    other.set_words_.clear();
    other.selector_.clear();
    other.renew_stamp();
  }
  ObjectSets& operator=(ObjectSets&& other) {
    if (this != &other) {
      sets_ = std::move(other.sets_);
      set_index_ = std::move(other.set_index_);
      set_words_ = std::move(other.set_words_);
      selector_ = other.selector_;
      neighborhood_ = std::move(other.neighborhood_);
      query_margin_ = other.query_margin_;
      other.set_words_.clear();
      other.selector_.clear();
      renew_stamp();
      other.renew_stamp();
    }
    return *this;
  }
  ~ObjectSets() = default;

  // Names the present state of these sets among every state of every
  // ObjectSets of the process: a new set, an added, updated or removed object,
  // a copy, an assignment or a move gives a stamp never given before (the
  // query margin and neighbour queries leave it as it is). For owners that
  // keep data computed from the objects: equal stamps, same objects. An
  // instance number, drawn from a counter of the process when the sets are
  // made, copied, assigned or moved, and a version counted up by each change
  // of this instance (a plain increment: a step pays no atomic operation).
  struct Stamp {
    std::uint64_t instance = 0;  // 0: no state (what an owner keeps before it has any)
    std::uint64_t version = 0;
    friend bool operator==(const Stamp& a, const Stamp& b) {
      return a.instance == b.instance && a.version == b.version;
    }
    friend bool operator!=(const Stamp& a, const Stamp& b) { return !(a == b); }
  };
  Stamp stamp() const { return Stamp{instance_, version_}; }

  uuid add_set(std::string_view name) {
    check_index_range(sets_.size() + 1);
    if (sets_.size() >= kMaxSets) {
      throw KestovaException("[ObjectSets] Too many object sets: at most ", kMaxSets, " are supported.");
    }
    uuid id;
    while (set_index_.count(id) != 0) id = uuid();
    sets_.push_back(std::make_unique<ObjectSet<Object>>(id, name));
    try {
      set_words_.push_back(UuidWords::of(id));
      set_index_.emplace(id, static_cast<std::uint32_t>(sets_.size() - 1));
    } catch (...) {
      if (set_words_.size() == sets_.size()) set_words_.pop_back();
      sets_.pop_back();
      throw;
    }
    rebuild_selector();
    ++version_;
    return id;
  }

  // Appends `object` to the fixed or the free objects of `set` and returns its id.
  ObjectId add_object(Object object, const uuid& set, bool fixed) {
    const std::uint32_t position = set_position(set);
    ObjectSet<Object>& target = *sets_[position];
    check_coordinates(object);
    auto& store = fixed ? target.fixed_ : target.free_;
    auto& handles = fixed ? target.fixed_handles_ : target.free_handles_;
    check_index_range(store.size() + 1);
    const auto index = static_cast<std::uint32_t>(store.size());
    store.push_back(std::move(object));
    try {
      handles.push_back(0);
      handles.back() = neighborhood_.insert(index_box(store.back()), pack(position, fixed, index));
    } catch (...) {
      if (handles.size() == store.size()) handles.pop_back();
      store.pop_back();
      throw;
    }
    ++version_;
    return ObjectId{index, fixed, set};
  }

  const ObjectSet<Object>& get_set(const uuid& set) const { return *sets_[set_position(set)]; }
  bool has_set(const uuid& set) const { return set_index_.count(set) != 0; }
  std::uint32_t nb_sets() const { return static_cast<std::uint32_t>(sets_.size()); }
  // Set uuids in creation order.
  std::vector<uuid> set_ids() const {
    std::vector<uuid> ids;
    ids.reserve(sets_.size());
    for (const auto& set : sets_) ids.push_back(set->id());
    return ids;
  }

  const Object& get_object(const ObjectId& id) const { return get_set(id.set_id).object(id); }

  // Every object: sets in creation order, in each set the fixed objects then the free ones.
  std::vector<ObjectId> get_all_object() const {
    std::vector<ObjectId> ids;
    ids.reserve(neighborhood_.size());
    for (const auto& set : sets_) append_ids(*set, ids);
    return ids;
  }

  // The fixed objects of the set, then its free objects, by index.
  std::vector<ObjectId> get_objects_in_set(const uuid& set) const {
    const ObjectSet<Object>& source = get_set(set);
    std::vector<ObjectId> ids;
    ids.reserve(source.nb_objects());
    append_ids(source, ids);
    return ids;
  }

  // Replaces a free object; its id stays the same.
  void update_free_object(const ObjectId& id, Object&& object) {
    ObjectSet<Object>& target = mutable_free_target(id, "updated");
    check_coordinates(object);
    neighborhood_.update(target.free_handles_[id.index], index_box(object));
    target.free_[id.index] = std::move(object);
    ++version_;
  }

  // Whether the sets hold so many objects that they and their index outgrow
  // the processor's caches: where the prefetch hints pay.
  bool holds_many_objects() const { return neighborhood_.size() >= ObjectSet<Object>::kPrefetchFrom; }

  // A hint that the free object `id` is about to be removed (`removal`) or
  // replaced: asks for the index memory that change reads (the object's entry
  // and, for a removal, that of the last free object, which takes its index),
  // so that its cache misses come while the proposal is weighed instead of
  // one after another in the change; for large sets (holds_many_objects), out
  // of line since small ones do without. No effect on any result; an unknown
  // set or an index out of range is ignored.
  ABSL_ATTRIBUTE_NOINLINE void prefetch_free_change(const ObjectId& id, bool removal) const {
    const std::uint32_t position = find_set_position(id.set_id);
    if (position == kNotFound) return;
    const ObjectSet<Object>& set = *sets_[position];
    const std::size_t count = set.free_handles_.size();
    if (id.index >= count) return;
    neighborhood_.prefetch(set.free_handles_[id.index]);
    if (removal && id.index + 1 < count) {
      neighborhood_.prefetch(set.free_handles_[count - 1]);
      set.prefetch_free_object_now(static_cast<std::uint32_t>(count - 1));
    }
  }

  // Removes a free object; the last free object of the set takes its index.
  void remove_free_object(const ObjectId& id) {
    const std::uint32_t position = set_position(id.set_id);
    ObjectSet<Object>& target = mutable_free_target(id, "removed");
    auto& store = target.free_;
    auto& handles = target.free_handles_;
    const auto last = static_cast<std::uint32_t>(store.size() - 1);
    neighborhood_.remove(handles[id.index]);
    if (id.index != last) {
      store[id.index] = std::move(store[last]);
      handles[id.index] = handles[last];
      neighborhood_.set_key(handles[id.index], pack(position, false, id.index));
    }
    store.pop_back();
    handles.pop_back();
    ++version_;
  }

  // Bytes held on the heap by the objects, their index handles, the set
  // bookkeeping and the spatial index, counted by capacity (not counted: what
  // an object type may itself allocate, nothing for segments).
  std::size_t memory_bytes() const {
    std::size_t bytes = sets_.capacity() * sizeof(sets_[0]) + set_words_.capacity() * sizeof(UuidWords) +
                        set_index_.bucket_count() * sizeof(void*) +
                        set_index_.size() * (sizeof(std::pair<const uuid, std::uint32_t>) + 2 * sizeof(void*));
    for (const auto& set : sets_) {
      bytes += sizeof(ObjectSet<Object>) + set->name_.capacity();
      bytes += (set->fixed_.capacity() + set->free_.capacity()) * sizeof(Object);
      bytes += (set->fixed_handles_.capacity() + set->free_handles_.capacity()) * sizeof(std::uint32_t);
    }
    return bytes + neighborhood_.memory_bytes();
  }
  // The spatial index, for measurements.
  const ObjectNeighborhood<2>& neighborhood() const { return neighborhood_; }

  // Lays the spatial index out as a grid of square cells of side `cell_size`
  // (a finite number > 0), or as the R-tree with 0 (the default); see
  // ObjectNeighborhood::use_grid. The objects, their ids and the stamp stay;
  // only the order in which neighbour queries visit objects changes, and with
  // it what depends on that order. Any other value is refused.
  void use_grid_index(double cell_size) { neighborhood_.use_grid(cell_size); }
  // The grid's cell side; 0 for the R-tree.
  double grid_cell_size() const { return neighborhood_.grid_cell_size(); }

  // A neighbour search at a distance below `margin` walks the index as far as
  // `margin` around the object and lets the index remember that walk, so that
  // the searches that follow around the same object at radii up to `margin`
  // (terms that look at a fracture's ends within a tolerance after a term
  // looked along it) need no walk. Results and their order are unchanged; 0
  // (the default) walks each search's own box. A margin that is not a finite
  // number >= 0 is refused.
  void set_query_margin(double margin) {
    if (!(margin >= 0.0) || !std::isfinite(margin)) {
      throw KestovaException("[ObjectSets] The query margin must be a finite number >= 0: ", margin);
    }
    query_margin_ = margin;
  }
  double query_margin() const { return query_margin_; }

  // Objects of `sets` whose exact distance to the object `id` is at most
  // `distance` (0: touching or crossing), never `id` itself. The order is that
  // of the spatial index, a function of the history of additions and removals.
  std::vector<ObjectId> neighbors(const ObjectId& id, const std::vector<uuid>& sets, double distance) const {
    std::vector<ObjectId> result;
    for_each_neighbor(id, sets, distance, [&result](const ObjectId& n, const Object&) { result.push_back(n); });
    return result;
  }

  // Objects of `sets` whose exact distance to `object` is at most `distance`.
  // An object of the sets equal to `object` is returned too.
  std::vector<ObjectId> neighbors(const Object& object, const std::vector<uuid>& sets, double distance) const {
    std::vector<ObjectId> result;
    for_each_neighbor(object, sets, distance, [&result](const ObjectId& n, const Object&) { result.push_back(n); });
    return result;
  }

  // Allocation-free forms of the two queries: visit(id, object) for every
  // neighbour, in the order the vector forms return them. The sets must not be
  // modified from inside visit.
  template <typename Visit>
  void for_each_neighbor(const ObjectId& id, const std::vector<uuid>& sets, double distance, Visit&& visit) const {
    const Object& query = get_object(id);
    visit_neighbors(query, &id, sets, distance, visit);
  }
  template <typename Visit>
  void for_each_neighbor(const Object& object, const std::vector<uuid>& sets, double distance, Visit&& visit) const {
    visit_neighbors(object, nullptr, sets, distance, visit);
  }

  // The neighbours of the object `id`, as for_each_neighbor(id, sets,
  // distance, visit) visits them, asked for when `next` is about to take its
  // place (the candidate of a change). With a query margin (see
  // set_query_margin), a walk of the index covers the margin around `next`
  // too when it meets the margin around `id`, and is remembered: the searches
  // around either object that follow, within the margin, need no walk.
  template <typename Visit>
  void for_each_neighbor_before_change(const ObjectId& id, const Object& next, const std::vector<uuid>& sets,
                                       double distance, Visit&& visit) const {
    const Object& query = get_object(id);
    if (!(query_margin_ > distance) || !has_finite_coordinates(next)) {
      visit_neighbors(query, &id, sets, distance, visit);
      return;
    }
    const BoundingBox<2> around = grown_search_box(index_box(query), query_margin_);
    const BoundingBox<2> around_next = grown_search_box(index_box(next), query_margin_);
    const BoundingBox<2> walk = around.meets(around_next) ? around.united_with(around_next) : around;
    visit_neighbors(query, &id, sets, distance, visit, &walk);
  }

  // visit(id, object) for every object of `sets` whose index box meets the
  // closed box `box`, each once, in the spatial index's order; objects whose
  // box misses it by a rounding step may be visited too (see
  // ObjectNeighborhood). No distance is computed: for callers that decide
  // with an exact rule of their own that costs less than a distance between
  // objects (an end's distance to a fracture, say). When the index must be
  // walked and `remembered` is given (a box holding `box`), the walk covers
  // it and is remembered, as ObjectNeighborhood::query(box, remembered, visit)
  // says. A box with a NaN coordinate meets nothing. The sets must not be
  // modified from inside visit.
  template <typename Visit>
  void for_each_object_meeting(const BoundingBox<2>& box, const BoundingBox<2>* remembered,
                               const std::vector<uuid>& sets, Visit&& visit) const {
    const SetFilter filter(*this, sets);
    if (sets.empty()) return;
    const auto in_sets = [&filter](std::uint64_t key) { return filter.keeps(key_position(key)); };
    const auto keep = [&](std::uint64_t key) { visit(id_of(key), object_of(key)); };
    const auto touch = [this](const std::uint64_t* keys, std::size_t count) { prefetch_objects(keys, count); };
    neighborhood_.query_kept(box, remembered, in_sets, touch, keep);
  }

  // visit(id, object) for every object of `sets` whose index box meets the
  // closed box `box`, and possibly others near it: when the index remembers a
  // walk whose box holds `box`, every object of `sets` that walk found,
  // unfiltered, with no box test; otherwise as
  // for_each_object_meeting(box, remembered, sets, visit). For callers that decide
  // with an exact rule of their own and whose result depends neither on the
  // order of the visits nor on extra candidates. visit must neither query nor
  // modify the sets.
  template <typename Visit>
  void for_each_object_around(const BoundingBox<2>& box, const BoundingBox<2>* remembered,
                              const std::vector<uuid>& sets, Visit&& visit) const {
    std::size_t count = 0;
    const std::uint64_t* keys = neighborhood_.remembered_keys(box, count);
    if (ABSL_PREDICT_FALSE(keys == nullptr)) {
      walk_for_objects_around(box, remembered, sets, visit);
      return;
    }
    const SetFilter filter(*this, sets);
    // The walk found the objects of every set, mixed: those of `sets` are
    // picked out first without a branch on each one's set (which a branch
    // would guess wrong about as often as the sets alternate), then visited.
    constexpr std::size_t kBlock = 64;
    std::uint64_t kept[kBlock];  // left uninitialised: only picked keys are read
    for (std::size_t start = 0; start < count; start += kBlock) {
      const std::size_t end = count - start < kBlock ? count : start + kBlock;
      std::size_t picked = 0;
      for (std::size_t i = start; i < end; ++i) {
        kept[picked] = keys[i];
        picked += filter.keeps(key_position(keys[i])) ? 1 : 0;
      }
      prefetch_objects(kept, picked);
      for (std::size_t i = 0; i < picked; ++i) visit(id_of(kept[i]), object_of(kept[i]));
    }
  }

 private:
  // The walk for_each_object_around falls back on: out of line and apart
  // from the hot code, since its callers arrange for the memory to answer
  // (a walk inlined there would spread their hot path over more
  // instruction-cache lines).
  template <typename Visit>
  ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void walk_for_objects_around(const BoundingBox<2>& box,
                                                                          const BoundingBox<2>* remembered,
                                                                          const std::vector<uuid>& sets,
                                                                          Visit& visit) const {
    for_each_object_meeting(box, remembered, sets, visit);
  }

  // A uuid as two machine words, for comparisons without a call to memcmp.
  struct UuidWords {
    std::uint64_t first;
    std::uint64_t second;
    static UuidWords of(const uuid& id) {
      UuidWords words;
      std::memcpy(&words.first, id.bytes().data(), 8);
      std::memcpy(&words.second, id.bytes().data() + 8, 8);
      return words;
    }
  };
  // A simulation has a handful of sets, and every energy change looks some of
  // them up several times: the selector answers from one byte of the uuid; a
  // handful of sets that no byte tells apart are scanned as words (cheaper
  // than hashing); many sets go through the hash map.
  static constexpr std::size_t kScannedSets = 8;
  static constexpr std::uint32_t kNotFound = ~std::uint32_t{0};

  std::uint32_t set_position(const uuid& set) const {
    const std::uint32_t found = find_set_position(set);
    if (ABSL_PREDICT_FALSE(found == kNotFound)) throw_unknown_set(set);
    return found;
  }
  // Out of line, so that set_position stays small enough to be inlined.
  [[noreturn]] ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD static void throw_unknown_set(const uuid& set) {
    throw KestovaException("[ObjectSets] Unknown object set: ", set.string());
  }
  // The set's position, kNotFound for an unknown set.
  std::uint32_t find_set_position(const uuid& set) const {
    if (ABSL_PREDICT_TRUE(selector_.ready())) return selector_.find(set.bytes());
    if (set_words_.size() <= kScannedSets) {
      // Every set compared, the match picked without a branch: which set a
      // step asks for is data, and the scan's length is the model's. The two
      // words are compared as one (two comparisons joined by & still became
      // a branch on the first word, which guesses wrong as often as the sets
      // asked for alternate).
      const UuidWords words = UuidWords::of(set);
      std::uint32_t found = kNotFound;
      for (std::size_t i = 0; i < set_words_.size(); ++i) {
        const std::uint64_t differs = (set_words_[i].first ^ words.first) | (set_words_[i].second ^ words.second);
        found = differs == 0 ? static_cast<std::uint32_t>(i) : found;
      }
      return found;
    }
    const auto found = set_index_.find(set);
    return found != set_index_.end() ? found->second : kNotFound;
  }
  // A handful of sets are found from one byte of their uuid (see
  // SetSelector); more, or sets no byte tells apart, by the scan or the map.
  void rebuild_selector() {
    std::array<std::array<std::uint8_t, 16>, object_sets_internal::SetSelector::kCapacity> ids;
    if (sets_.size() > ids.size()) {
      selector_.clear();
      return;
    }
    for (std::size_t i = 0; i < sets_.size(); ++i) ids[i] = sets_[i]->id().bytes();
    selector_.rebuild(ids.data(), sets_.size());
  }
  ObjectSet<Object>& mutable_set(const uuid& set) { return *sets_[set_position(set)]; }

  ObjectSet<Object>& mutable_free_target(const ObjectId& id, const char* action) {
    ObjectSet<Object>& target = mutable_set(id.set_id);
    if (id.fixed) {
      throw KestovaException("[ObjectSets] The fixed object ", id.index, " of set '", target.name(), "' (",
                             id.set_id.string(), ") cannot be ", action, ": only free objects change.");
    }
    if (id.index >= target.free_.size()) target.throw_bad_index(id.index, false);
    return target;
  }

  static void check_coordinates(const Object& object) {
    if (!has_finite_coordinates(object)) {
      throw KestovaException("[ObjectSets] An object with non-finite coordinates cannot be stored: ",
                             object.string());
    }
  }

  static void append_ids(const ObjectSet<Object>& set, std::vector<ObjectId>& ids) {
    check_index_range(set.fixed_.size());
    check_index_range(set.free_.size());
    for (std::uint32_t i = 0; i < set.fixed_.size(); ++i) ids.push_back(ObjectId{i, true, set.id()});
    for (std::uint32_t i = 0; i < set.free_.size(); ++i) ids.push_back(ObjectId{i, false, set.id()});
  }

  // Asks, in large sets (holds_many_objects), for the memory of the objects
  // `keys` name ahead of their use. A query's candidates lie anywhere in the
  // object arrays: asked for all at once before the first is read, their
  // cache misses overlap instead of coming one after another. One test a
  // query in small sets, which stay in the caches. No effect on any result.
  void prefetch_objects(const std::uint64_t* keys, std::size_t count) const {
    if (ABSL_PREDICT_TRUE(!holds_many_objects())) return;
    for (std::size_t i = 0; i < count; ++i) ObjectSet<Object>::prefetch_object(&object_of(keys[i]));
  }

  // Index key of an object: set position in the high 31 bits, the fixed flag,
  // then the index in the low 32 bits.
  static constexpr std::uint32_t kMaxSets = std::uint32_t{1} << 31;
  static std::uint64_t pack(std::uint32_t position, bool fixed, std::uint32_t index) {
    return (std::uint64_t{position} << 33) | (std::uint64_t{fixed} << 32) | index;
  }
  static std::uint32_t key_position(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 33); }
  static bool key_fixed(std::uint64_t key) { return ((key >> 32) & 1u) != 0; }
  static std::uint32_t key_index(std::uint64_t key) { return static_cast<std::uint32_t>(key); }
  // The object and the id an index key names.
  const Object& object_of(std::uint64_t key) const {
    const ObjectSet<Object>& set = *sets_[key_position(key)];
    return key_fixed(key) ? set.fixed_[key_index(key)] : set.free_[key_index(key)];
  }
  ObjectId id_of(std::uint64_t key) const {
    return ObjectId{key_index(key), key_fixed(key), sets_[key_position(key)]->id()};
  }

  // The sets a query keeps, by set position: a bit mask while there are at
  // most 64 sets (no allocation), a table beyond.
  class SetFilter {
   public:
    SetFilter(const ObjectSets& owner, const std::vector<uuid>& sets) {
      if (owner.sets_.size() > 64) table_.assign(owner.sets_.size(), 0);
      for (const uuid& set : sets) {
        const std::uint32_t position = owner.set_position(set);  // every filter set must exist
        if (table_.empty()) {
          mask_ |= std::uint64_t{1} << position;
        } else {
          table_[position] = 1;
        }
      }
    }
    bool keeps(std::uint32_t position) const {
      return table_.empty() ? ((mask_ >> position) & 1u) != 0 : table_[position] != 0;
    }

   private:
    std::uint64_t mask_ = 0;
    std::vector<char> table_;
  };

  // `walk`: the box a walk of the index remembers when the query margin is
  // above the distance (see for_each_neighbor_before_change); null: the
  // query's box grown by the margin.
  template <typename Visit>
  void visit_neighbors(const Object& query, const ObjectId* self, const std::vector<uuid>& sets, double distance,
                       Visit& visit, const BoundingBox<2>* walk = nullptr) const {
    if (!(distance >= 0.0)) {
      throw KestovaException("[ObjectSets] The neighbour search distance must be a non-negative number: ", distance);
    }
    const SetFilter filter(*this, sets);
    // An object with a NaN or infinite coordinate can never be stored, and
    // distances to it are not reliable: it has no neighbours.
    if (sets.empty() || !has_finite_coordinates(query)) return;
    // The id query names a stored object (get_object checked it); its key is
    // skipped among the candidates.
    constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
    const std::uint64_t self_key =
        self == nullptr ? kNoKey : pack(set_position(self->set_id), self->fixed, self->index);
    const BoundingBox<2> envelope = index_box(query);
    const auto search_box = grown_search_box(envelope, distance);
    const auto candidate = [&](std::uint64_t key) {
      return (key != self_key) & filter.keeps(key_position(key));
    };
    const auto keep = [&](std::uint64_t key) {
      const Object& other = object_of(key);
      if (!objects_within_distance(query, other, distance)) return;
      visit(id_of(key), other);
    };
    const auto touch = [this](const std::uint64_t* keys, std::size_t count) { prefetch_objects(keys, count); };
    if (query_margin_ > distance) {
      const BoundingBox<2> remembered = walk != nullptr ? *walk : grown_search_box(envelope, query_margin_);
      neighborhood_.query_kept(search_box, &remembered, candidate, touch, keep);
    } else {
      neighborhood_.query_kept(search_box, nullptr, candidate, touch, keep);
    }
  }

  void copy_from(const ObjectSets& other) {
    std::vector<std::unique_ptr<ObjectSet<Object>>> sets;
    sets.reserve(other.sets_.size());
    for (const auto& set : other.sets_) sets.push_back(std::make_unique<ObjectSet<Object>>(*set));
    ObjectNeighborhood<2> neighborhood(other.neighborhood_);
    auto set_index = other.set_index_;
    auto set_words = other.set_words_;
    sets_ = std::move(sets);
    set_index_ = std::move(set_index);
    set_words_ = std::move(set_words);
    selector_ = other.selector_;
    neighborhood_ = std::move(neighborhood);
    query_margin_ = other.query_margin_;
    ++version_;
  }

  // Instance numbers are drawn from one counter of the process, from 1 on.
  static std::uint64_t next_instance() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void renew_stamp() {
    instance_ = next_instance();
    version_ = 0;
  }

  std::vector<std::unique_ptr<ObjectSet<Object>>> sets_;  // creation order
  std::unordered_map<uuid, std::uint32_t> set_index_;     // uuid -> position in sets_
  std::vector<UuidWords> set_words_;                      // the uuids of sets_, in order
  ObjectNeighborhood<2> neighborhood_;
  double query_margin_ = 0.0;
  std::uint64_t instance_ = next_instance();
  std::uint64_t version_ = 0;
  object_sets_internal::SetSelector selector_;  // ready for a handful of sets
};

}  // namespace kest
