#pragma once

#include <limits>

#include "basic/logger.h"
#include "distributions/distribution.h"
#include "geometry/segment.h"
#include "spatial/spatial_domain.h"
#include "stochastic/random_engine.h"

namespace kest {

// The proposal density of one object set: draws new objects for births,
// modified copies for changes, and tells the log-density of proposing an object.
template <typename Object>
class ObjectSetSampler {
 public:
  virtual ~ObjectSetSampler() = default;

  // A brand-new object for a birth.
  virtual Object sample(RandomEngine& engine) const = 0;
  // A modified copy of `object` for a change; `object` itself is left alone.
  virtual Object sample_change(const Object& object, RandomEngine& engine) const = 0;
  // Whether the object lies where the chain may hold objects.
  virtual bool is_valid(const Object& object) const = 0;

  // Log proposal density of the object: the sampler's log-density for a valid
  // object; minus infinity (after a warning) for an invalid one.
  double log_density(const Object& object) const {
    if (is_valid(object)) return log_density_;
    Logger::log_warn("[ObjectSetSampler] - invalid object proposed.");
    return -std::numeric_limits<double>::infinity();
  }

  // The log-density of any valid object.
  double log_density_value() const { return log_density_; }

 protected:
  ObjectSetSampler() = default;
  ObjectSetSampler(const ObjectSetSampler&) = delete;
  ObjectSetSampler& operator=(const ObjectSetSampler&) = delete;

  double log_density_ = -std::numeric_limits<double>::infinity();
};

// Segments whose start is uniform in the extended box of the spatial domain,
// with length and azimuth drawn from the set's laws. A segment is valid when at
// least one of its endpoints lies in the extended box.
class UniformSegmentSetSampler : public ObjectSetSampler<OwnerSegment<2>> {
 public:
  // Keeps the domain by reference (it must outlive the sampler) and copies the
  // laws. Refuses an extended box of zero area.
  UniformSegmentSetSampler(const SpatialDomain<2>& domain, const Distribution& length_distribution,
                           const Distribution& azimuth_distribution);

  OwnerSegment<2> sample(RandomEngine& engine) const override;
  // Moves one endpoint (chosen with probability 1/2 each) to a point drawn
  // uniformly in the disc of radius length/10 around it.
  OwnerSegment<2> sample_change(const OwnerSegment<2>& object, RandomEngine& engine) const override;
  bool is_valid(const OwnerSegment<2>& object) const override;

  const SpatialDomain<2>& spatial_domain() const { return domain_; }
  const Distribution& length_distribution() const { return length_distribution_; }
  const Distribution& azimuth_distribution() const { return azimuth_distribution_; }

  // Redraws of the moved endpoint allowed before sample_change gives up.
  static constexpr int kMaxChangeRedraws = 100;

 private:
  const SpatialDomain<2>& domain_;
  Distribution length_distribution_;
  Distribution azimuth_distribution_;
};

}  // namespace kest
