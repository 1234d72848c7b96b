#pragma once

// Probability laws the tests build again and again.

#include "distributions/distribution.h"

namespace kest::testing {

// The closed uniform law on [low, high], as a fracture set's length or azimuth law.
inline Distribution uniform_law(double low, double high) {
  UniformClosed<double> law;
  law.min_value = low;
  law.max_value = high;
  return law;
}

}  // namespace kest::testing
