#pragma once

#include <optional>
#include <string>

#include "distributions/distribution_type.h"

namespace kest {

// Normal law N(mean, standard_deviation) conditioned on [min_value, max_value];
// an absent bound is -infinity (min) or +infinity (max), so the default record
// is the standard normal law.
struct TruncatedGaussian {
  double mean = 0.0;
  double standard_deviation = 1.0;
  std::optional<double> min_value;
  std::optional<double> max_value;

  // Finite mean, positive finite deviation and, when both bounds are given,
  // min_value < max_value (a not-a-number bound fails).
  bool is_valid() const;
  // "TruncatedGaussian(mean,standard_deviation) in [low,high]": mean and
  // deviation in short form, bounds in fixed form, "-inf"/"+inf" when absent.
  std::string string() const;

  static DistributionType distribution_type_static() { return DistributionType("TruncatedGaussian"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

}  // namespace kest
