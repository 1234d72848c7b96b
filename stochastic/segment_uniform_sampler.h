#pragma once

#include "distributions/distribution.h"
#include "geometry/segment.h"
#include "stochastic/random_engine.h"
#include "stochastic/region.h"

namespace kest {

// Draws a segment: its start point uniformly in the region
// (PointUniformSampler), then its length and its azimuth from the two
// distributions (DoubleSampler), in that order. The azimuth is geological:
// radians clockwise from north (+y), so the end point is
//   start + length * (sin(azimuth), cos(azimuth)).
// Only the start point is bound to the region; the end may lie outside it.
struct SegmentUniformSampler {
  static OwnerSegment<2> sample(RandomEngine& engine, const Region2D& region, const Distribution& length,
                                const Distribution& azimuth);
};

}  // namespace kest
