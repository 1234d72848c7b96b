#pragma once

#include <string>

#include "distributions/distribution_type.h"

namespace kest {

// Normal law N(mean, standard_deviation).
struct Gaussian {
  double mean = 0.0;
  double standard_deviation = 1.0;

  // Finite mean and a positive, finite deviation.
  bool is_valid() const;
  // "Gaussian(mean,standard_deviation)", short forms: Gaussian(0,1).
  std::string string() const;

  static DistributionType distribution_type_static() { return DistributionType("Gaussian"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

}  // namespace kest
