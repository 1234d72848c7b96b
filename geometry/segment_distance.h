#pragma once

#include "geometry/bounding_box.h"
#include "geometry/segment.h"

namespace kest {

// Exact Euclidean distance between two 2-D segments: 0 when they touch or cross.
double segment_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b);

// The smallest box holding the segment.
BoundingBox<2> segment_envelope(const GenericSegment<Point<2>, 2>& segment);

}  // namespace kest
