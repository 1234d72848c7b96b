#pragma once

#include <cstddef>
#include <variant>

#include "geometry/bounding_box.h"
#include "geometry/point.h"
#include "geometry/sphere.h"
#include "stochastic/random_engine.h"

namespace kest {

// Draws a point uniformly in a box or a ball (N = 2: disc, N = 3: ball).
//
// Box: one closed-uniform draw per axis, in axis order (x, then y, then z).
// Disc: radius R*sqrt(u1), angle 2*pi*u2 (counter-clockwise from +x): uniform
// over the area, two draws, no rejection loop. Ball (3-D): radius R*cbrt(u1),
// direction with z = 1 - 2*u2 and angle 2*pi*u3 (Archimedes), three draws.
// A box with a non-finite or inverted side, or a ball with a non-finite centre
// or a negative or non-finite radius, throws KestovaException.
struct PointUniformSampler {
  template <std::size_t N>
  static Point<N> sample(RandomEngine& engine, const std::variant<BoundingBox<N>, Sphere<N>>& region);
};

}  // namespace kest
