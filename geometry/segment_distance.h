#pragma once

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

// The smallest box holding the segment.
BoundingBox<2> segment_envelope(const GenericSegment<Point<2>, 2>& segment);

}  // namespace kest
