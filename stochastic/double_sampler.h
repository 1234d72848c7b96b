#pragma once

#include "distributions/distribution.h"
#include "distributions/distribution_description.h"
#include "stochastic/random_engine.h"

namespace kest {

// Turns distribution descriptions into records and draws doubles from records.
//
// Kind name -> record, with the description fields each kind needs:
//   UniformClosed, UniformClosedOpen   min_value, max_value
//   Gaussian                           mean, standard_deviation
//   TruncatedGaussian                  mean, standard_deviation (bounds optional)
//   VonMises                           mean, kappa (-> concentration)
//   TruncatedLogNormal                 mean, standard_deviation (bounds optional)
//   TruncatedPowerLaw                  alpha (bounds optional)
// Fields a kind does not use are ignored. A missing required field, or an
// empty or unknown kind name, throws KestovaException. Records are not
// validated here: drawing from an unsound record throws (RandomEngine).
struct DoubleSampler {
  using DistributionDescription = kest::DistributionDescription;

  static Distribution create_distribution(const DistributionDescription& desc);

  // For a description given in degrees; the record is in radians. Angles are
  // converted (bounds, means, standard deviations of the angle itself); the
  // von Mises concentration and the power-law exponent are kept as given. For
  // the log-normal law, log(c x) = log(x) + log(c): the log-mean is shifted by
  // log(pi/180) and the log-deviation kept, which is the exact law of the
  // angle in radians.
  static Distribution create_rad_angle_distribution_from_degree(const DistributionDescription& desc);

  // One draw from whichever record the variant holds.
  static double sample(RandomEngine& engine, const Distribution& dist);
};

}  // namespace kest
