#pragma once

#include <cstddef>
#include <memory>

#include "absl/functional/function_ref.h"
#include "geometry/bounding_box.h"
#include "stochastic/object_id.h"

namespace kest {

// Spatial index of object ids by axis-aligned boxes: an R-tree with the
// quadratic split, at most 8 and at least 4 entries per node. Query order is a
// function of the sequence of inserts and removes only, so a replayed history
// gives the same order.
template <std::size_t N>
class ObjectNeighborhood {
 public:
  ObjectNeighborhood();
  ObjectNeighborhood(const ObjectNeighborhood& other);
  ObjectNeighborhood(ObjectNeighborhood&& other);  // leaves `other` empty and usable
  ObjectNeighborhood& operator=(const ObjectNeighborhood& other);
  ObjectNeighborhood& operator=(ObjectNeighborhood&& other) noexcept;
  ~ObjectNeighborhood();

  void insert(const BoundingBox<N>& box, const ObjectId& id);
  // Removes the entry (box, id); the box must be the one given to insert.
  // Throws when no such entry exists.
  void remove(const BoundingBox<N>& box, const ObjectId& id);
  // Calls visit for every entry whose box intersects the closed box `box`.
  // The index must not be modified from inside visit.
  void query(const BoundingBox<N>& box, absl::FunctionRef<void(const ObjectId&)> visit) const;

  std::size_t size() const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `box` grown by `distance` on every side, rounded outwards so that every box
// within `distance` of `box` (in exact arithmetic) intersects the result.
template <std::size_t N>
BoundingBox<N> grown_search_box(const BoundingBox<N>& box, double distance);

extern template class ObjectNeighborhood<2>;
extern template BoundingBox<2> grown_search_box<2>(const BoundingBox<2>&, double);

}  // namespace kest
