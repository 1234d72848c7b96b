#pragma once

#include <string>

#include "distributions/distribution_type.h"

namespace kest {

// Von Mises law on the circle around `mean` (radians) with concentration
// kappa; kappa 0 is the uniform law on the circle.
struct VonMises {
  double mean = 0.0;
  double concentration = 1.0;

  // Finite mean and a finite concentration >= 0.
  bool is_valid() const;
  // "VonMises(mean=m,kappa=k)", short forms: VonMises(mean=0,kappa=1).
  std::string string() const;

  static DistributionType distribution_type_static() { return DistributionType("VonMises"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

}  // namespace kest
