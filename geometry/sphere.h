#pragma once

#include <cstddef>

#include "geometry/point.h"

namespace kest {

// A ball (2-D: a disc) given by its centre and radius.
template <std::size_t N>
class Sphere {
 public:
  Sphere(const Point<N>& center, double radius) : center_(center), radius_(radius) {}

  const Point<N>& center() const { return center_; }
  double radius() const { return radius_; }

 private:
  Point<N> center_;
  double radius_;
};

}  // namespace kest
