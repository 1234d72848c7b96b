#pragma once

#include <cstdint>
#include <limits>

#include "basic/logger.h"
#include "distributions/distribution.h"
#include "distributions/law_density.h"
#include "geometry/segment.h"
#include "spatial/spatial_domain.h"
#include "stochastic/random_engine.h"

namespace kest {

// The two log-probabilities that a change proposal reports to the
// Metropolis-Hastings test (see ObjectSetSampler::change_log_probabilities).
struct ChangeLogProbabilities {
  double forward = 0.0;
  double backward = 0.0;
};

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

  // log_p_forward and log_p_backward of the change from `from` to `to` (a
  // result of sample_change(from)), in that order; their difference must be
  // the log of the Metropolis-Hastings ratio of the change without its energy
  // part. Minus infinity marks a transition the chain cannot make. This base
  // form suits a symmetric change whose reference law is uniform over valid
  // objects: the log-densities of the new, then the old object.
  virtual ChangeLogProbabilities change_log_probabilities(const Object& from, const Object& to) const {
    ChangeLogProbabilities result;
    result.forward = log_density(to);
    result.backward = log_density(from);
    return result;
  }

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
  // Exact for the law that births define; see the derivation in the source.
  ChangeLogProbabilities change_log_probabilities(const OwnerSegment<2>& from,
                                                  const OwnerSegment<2>& to) const override;

  // Log-density of the segment under the law of sample() (start uniform in the
  // extended box, then length and azimuth from their laws), with respect to the
  // area measure of its two endpoints; minus infinity when the start lies
  // outside the box or the length or azimuth outside its law.
  double log_reference_density(const OwnerSegment<2>& segment) const;
  // Log-density with which sample_change(from) puts the endpoint `moved` at
  // `point` (the Bernoulli choice of the endpoint included); minus infinity
  // when it cannot.
  double log_change_density(const OwnerSegment<2>& from, std::uint8_t moved, const Point<2>& point) const;

  const SpatialDomain<2>& spatial_domain() const { return domain_; }
  const Distribution& length_distribution() const { return length_distribution_; }
  const Distribution& azimuth_distribution() const { return azimuth_distribution_; }

  // Redraws of the moved endpoint allowed before sample_change gives up.
  static constexpr int kMaxChangeRedraws = 100;

  // Direction, length and log-length of a segment (internal to the densities).
  struct Shape;

 private:
  double log_reference_density(const Shape& shape, bool start_inside) const;
  double log_change_density(const OwnerSegment<2>& from, const Shape& shape, std::uint8_t moved,
                            const Point<2>& point, bool kept_inside) const;

  const SpatialDomain<2>& domain_;
  Distribution length_distribution_;
  Distribution azimuth_distribution_;
  LawDensity length_density_;
  LawDensity azimuth_density_;
};

}  // namespace kest
