#pragma once

#include <algorithm>

#include "geometry/bounding_box.h"
#include "geometry/segment.h"

namespace kest {

// Exact Euclidean distance between two 2-D segments: 0 when they touch or cross.
// This is Boost.Geometry's distance; shared endpoints and clear crossings
// answer 0 without it.
double segment_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b);

// segment_distance(a, b) <= distance, with the same answer in every case, but
// most pairs are settled in plain double arithmetic: shared endpoints touch;
// four orientation tests tell crossing segments and segments lying wholly on
// one side of the other's line, and for the latter the four
// endpoint-to-segment distances give the distance. A case is settled there only when it clears a margin (2^-40 of the
// coordinates' magnitude and extent, thousands of times any rounding error of
// either computation); touching, nearly collinear, degenerate and borderline
// pairs, and non-finite input, go to segment_distance.
bool segments_within_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b,
                              double distance);

// The smallest box holding the segment (inline: every neighbour search of a
// segment computes it).
inline BoundingBox<2> segment_envelope(const GenericSegment<Point<2>, 2>& segment) {
  const auto& v = segment.vertices();
  return BoundingBox<2>(Point<2>(std::min(v[0].value(0), v[1].value(0)), std::min(v[0].value(1), v[1].value(1))),
                        Point<2>(std::max(v[0].value(0), v[1].value(0)), std::max(v[0].value(1), v[1].value(1))));
}

}  // namespace kest
