#pragma once

#include <optional>
#include <string>

#include "distributions/distribution_type.h"

namespace kest {

// Log-normal law (the logarithm is N(mean, standard_deviation)) conditioned on
// [min_value, max_value]; absent bounds are 0 and +infinity.
struct TruncatedLogNormal {
  double mean = 0.0;
  double standard_deviation = 1.0;
  std::optional<double> min_value;
  std::optional<double> max_value;

  bool is_valid() const;
  std::string string() const;

  static DistributionType distribution_type_static() { return DistributionType("TruncatedLogNormal"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

}  // namespace kest
