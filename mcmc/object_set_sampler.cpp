#include "mcmc/object_set_sampler.h"

#include <cmath>
#include <cstdint>

#include "basic/kestova_exception.h"
#include "geometry/sphere.h"
#include "stochastic/point_uniform_sampler.h"
#include "stochastic/region.h"
#include "stochastic/segment_uniform_sampler.h"

namespace kest {

UniformSegmentSetSampler::UniformSegmentSetSampler(const SpatialDomain<2>& domain,
                                                   const Distribution& length_distribution,
                                                   const Distribution& azimuth_distribution)
    : domain_(domain),
      length_distribution_(length_distribution),
      azimuth_distribution_(azimuth_distribution) {
  const double volume = domain_.extended_domain().n_volume();
  if (volume == 0.0) {
    throw KestovaException("[SegmentSetSampler] - Undefined Extended Bounding Box (volume ==0).");
  }
  // Density of a start point drawn uniformly in the extended box; the length
  // and azimuth laws are the same for the forward and backward moves and cancel.
  log_density_ = -std::log(volume);
}

OwnerSegment<2> UniformSegmentSetSampler::sample(RandomEngine& engine) const {
  const Region2D region{domain_.extended_domain()};
  return SegmentUniformSampler::sample(engine, region, length_distribution_, azimuth_distribution_);
}

OwnerSegment<2> UniformSegmentSetSampler::sample_change(const OwnerSegment<2>& object,
                                                        RandomEngine& engine) const {
  const auto& vertices = object.vertices();
  const std::uint8_t moved = engine.sample_bernoulli(0.5) ? 1 : 0;
  const std::uint8_t kept = 1 - moved;
  const double radius = 0.1 * object.length();
  const Region2D disc{Sphere<2>(vertices[moved], radius)};

  const BoundingBox<2>& box = domain_.extended_domain();
  Point<2> point = PointUniformSampler::sample<2>(engine, disc);
  // When the kept endpoint is in the box the result is valid wherever the moved
  // one lands; otherwise the moved endpoint has to land in the box.
  const bool kept_inside = box.contains(vertices[kept]);
  int redraws = 0;
  while (!box.contains(point) && !kept_inside) {
    point = PointUniformSampler::sample<2>(engine, disc);
    ++redraws;
    if (redraws >= kMaxChangeRedraws) {
      throw KestovaException("[SegmentSetSampler] - Cannot find a point in the box");
    }
  }

  OwnerSegment<2> changed(object);
  changed.set_point(moved, point);
  return changed;
}

bool UniformSegmentSetSampler::is_valid(const OwnerSegment<2>& object) const {
  const BoundingBox<2>& box = domain_.extended_domain();
  return box.contains(object.vertices()[0]) || box.contains(object.vertices()[1]);
}

}  // namespace kest
