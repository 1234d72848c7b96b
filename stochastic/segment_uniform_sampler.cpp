/*
 * Builds a segment from values drawn on the caller's engine, keeping no state between calls.
 */
#include "stochastic/segment_uniform_sampler.h"

#include <cmath>

#include "stochastic/double_sampler.h"
#include "stochastic/point_uniform_sampler.h"

namespace kest {

OwnerSegment<2> SegmentUniformSampler::sample(RandomEngine& engine, const Region2D& region,
                                              const Distribution& length, const Distribution& azimuth) {
  // Reordering these three draws would change the segments a given seed yields.
  const Point<2> start = PointUniformSampler::sample<2>(engine, region);
  const double l = DoubleSampler::sample(engine, length);
  const double az = DoubleSampler::sample(engine, azimuth);
  // With l = 2, azimuth pi/2 adds 2 to x.
  const Point<2> end(start.value(0) + l * std::sin(az), start.value(1) + l * std::cos(az));
  return OwnerSegment<2>(start, end);
}

}  // namespace kest
