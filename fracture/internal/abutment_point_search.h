#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "basic/uuid.h"
#include "geometry/bounding_box.h"
#include "geometry/point.h"
#include "geometry/segment.h"
#include "stochastic/object_neighborhood.h"
#include "stochastic/object_sets.h"

namespace kest::internal {

// The box a walk of the index should remember when several searches within
// `tolerance` of points of a fracture (its ends, or points within `tolerance`
// of it), and the neighbour queries along it, are to follow: the fracture's
// box (`envelope`, its index_box) grown by the sets' query margin, or by the
// tolerance if that is larger. The first search walks it; the others are
// answered from the index's memory.
inline BoundingBox<2> walk_box_around(const ObjectSets<OwnerSegment<2>>& sets, const BoundingBox<2>& envelope,
                                      double tolerance) {
  return grown_search_box(envelope, std::max(sets.query_margin(), tolerance));
}

// Visits visit(id, fracture) for every fracture of `sets` (a set filter, as
// for ObjectSets::for_each_neighbor) whose distance to `point` may be at most
// `tolerance`: every fracture with squared point-segment distance <= t² in
// double precision is visited, and farther ones whose box comes within t of
// the point may be (the caller decides with its own exact rule; no distance
// between fractures is computed). The search box is the point's
// neighbourhood only, whatever the length of the fracture the point belongs
// to. A walk of the index covers `remembered` (see walk_box_around), or the
// point's box grown by the sets' query margin when none is given. A point
// with a NaN or infinite coordinate has no fracture near it.
template <typename Visit>
void for_each_fracture_near_point(const ObjectSets<OwnerSegment<2>>& sets, const Point<2>& point,
                                  const std::vector<uuid>& filter, double tolerance, const BoundingBox<2>* remembered,
                                  Visit&& visit) {
  if (!std::isfinite(point.value(0)) || !std::isfinite(point.value(1))) return;
  const BoundingBox<2> at(point, point);
  const BoundingBox<2> box = grown_search_box(at, tolerance);
  BoundingBox<2> wider;
  if (remembered == nullptr && sets.query_margin() > tolerance) {
    wider = grown_search_box(at, sets.query_margin());
    remembered = &wider;
  }
  sets.for_each_object_meeting(box, remembered, filter, visit);
}

// Visits visit(id, fracture) for every fracture of `sets` (a set filter)
// whose box comes within `tolerance` of `point` and possibly others near it,
// in no order the caller may rely on: the point's neighbourhood grown to the
// sets' query margin when that is larger, answered from the index's memory,
// unfiltered, when a remembered walk holds it (ObjectSets::
// for_each_object_around), walked and remembered otherwise. For callers whose
// result depends neither on the order nor on extra candidates; visit must
// neither query nor modify the sets. A point with a NaN or infinite
// coordinate has no fracture near it.
template <typename Visit>
void for_each_fracture_around_point(const ObjectSets<OwnerSegment<2>>& sets, const Point<2>& point,
                                    const std::vector<uuid>& filter, double tolerance, Visit&& visit) {
  if (!std::isfinite(point.value(0)) || !std::isfinite(point.value(1))) return;
  const BoundingBox<2> at(point, point);
  const BoundingBox<2> around = grown_search_box(at, std::max(sets.query_margin(), tolerance));
  sets.for_each_object_around(around, &around, filter, visit);
}

}  // namespace kest::internal
