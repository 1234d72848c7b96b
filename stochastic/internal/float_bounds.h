#pragma once

// Single-precision bounds of double-precision coordinates, for the spatial
// index's boxes (see stochastic/object_neighborhood.h). Used by the index's
// implementation and its tests only.

#include <cmath>
#include <limits>

namespace kest::neighborhood_internal {

// A float not above / not below the exact value that the double x was
// rounded from (x = fl(a - b) for some a, b). The nearest float f is off by at
// most half a float step; f - (|f| 2^-22 + the smallest float) lies at least
// one float step below f whatever the rounding of that subtraction, hence
// below x by half a step, far more than x's own rounding error. No branch on
// the sign: coordinates on either side of the origin cost the same. Beyond
// the float range the bounds saturate: -inf / the largest float below, the
// largest float / +inf above. NaN stays NaN, so that a box with a NaN
// coordinate meets nothing.
inline float float_at_or_below(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (x < -kMax) return -std::numeric_limits<float>::infinity();
  if (x > kMax) return std::numeric_limits<float>::max();
  const float f = static_cast<float>(x);
  return f - (std::fabs(f) * 0x1p-22f + std::numeric_limits<float>::denorm_min());
}

inline float float_at_or_above(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (x > kMax) return std::numeric_limits<float>::infinity();
  if (x < -kMax) return -std::numeric_limits<float>::max();
  const float f = static_cast<float>(x);
  return f + (std::fabs(f) * 0x1p-22f + std::numeric_limits<float>::denorm_min());
}

}  // namespace kest::neighborhood_internal
