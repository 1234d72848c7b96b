#pragma once

#include <vector>

#include "basic/uuid.h"
#include "geometry/point.h"
#include "geometry/segment.h"
#include "stochastic/object_sets.h"

namespace kest::internal {

// Visits visit(id, fracture) for every fracture of `sets` (a set filter, as
// for ObjectSets::for_each_neighbor) whose distance to `point` may be at most
// `tolerance`: every fracture with squared point-segment distance <= t² in
// double precision is visited, and a few slightly farther ones may be (the
// caller decides with its own exact rule). The search is a tiny segment from
// the point (a point-like segment would take the index's slow exact path),
// searched a little wider than t, so its box is the point's neighbourhood
// only, whatever the length of the fracture the point belongs to.
template <typename Visit>
void for_each_fracture_near_point(const ObjectSets<OwnerSegment<2>>& sets, const Point<2>& point,
                                  const std::vector<uuid>& filter, double tolerance, Visit&& visit) {
  const double step = 1e-7 * tolerance;
  const OwnerSegment<2> probe(point, Point<2>(point.value(0) + step, point.value(1)));
  sets.for_each_neighbor(probe, filter, tolerance * (1.0 + 1e-6) + step, visit);
}

}  // namespace kest::internal
