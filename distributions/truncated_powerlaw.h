#pragma once

#include <limits>
#include <optional>
#include <string>

#include "distributions/distribution_type.h"

namespace kest {

// Power law, density proportional to x^(-alpha) on [min_value, max_value];
// an absent min_value is the smallest positive normal double, an absent
// max_value is +infinity.
struct TruncatedPowerLaw {
  double alpha = 2.0;
  std::optional<double> min_value;
  std::optional<double> max_value;

  // The lower end used when min_value is absent.
  static constexpr double default_lower_end = std::numeric_limits<double>::min();

  bool is_valid() const;
  std::string string() const;

  static DistributionType distribution_type_static() { return DistributionType("TruncatedPowerLaw"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

}  // namespace kest
