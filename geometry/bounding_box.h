#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "geometry/point.h"

namespace kest {

// An axis-aligned box given by its min and max corners, stored as given: a
// degenerate or inverted box is kept, and its n_volume() is then zero or
// negative so that callers can refuse it.
template <std::size_t N>
class BoundingBox {
 public:
  BoundingBox() = default;
  BoundingBox(const Point<N>& min, const Point<N>& max) : min_(min), max_(max) {}

  const Point<N>& min() const { return min_; }
  const Point<N>& max() const { return max_; }

  // Closed box: points on the boundary are inside. The comparisons are
  // joined without a branch: which of them fails is data (a chain asks it of
  // every fracture it weighs), and the caller's own branch is the one left.
  bool contains(const Point<N>& point) const {
    bool inside = true;
    for (std::size_t axis = 0; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      inside &= (point.value(a) >= min_.value(a)) & (point.value(a) <= max_.value(a));
    }
    return inside;
  }

  // Whether the two closed boxes share a point.
  bool meets(const BoundingBox& other) const {
    for (std::size_t axis = 0; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      if (!(min_.value(a) <= other.max_.value(a) && other.min_.value(a) <= max_.value(a))) return false;
    }
    return true;
  }

  // The smallest box holding both.
  BoundingBox united_with(const BoundingBox& other) const {
    Point<N> low = min_;
    Point<N> high = max_;
    for (std::size_t axis = 0; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      if (other.min_.value(a) < low.value(a)) low.set_value(a, other.min_.value(a));
      if (other.max_.value(a) > high.value(a)) high.set_value(a, other.max_.value(a));
    }
    return BoundingBox(low, high);
  }

  // Grows the box by d on every side.
  void extends(double d) {
    for (std::size_t axis = 0; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      min_.set_value(a, min_.value(a) - d);
      max_.set_value(a, max_.value(a) + d);
    }
  }

  // Length (2-D: area, 3-D: volume). Negative when a side is inverted, so an
  // inverted box never passes a "volume > 0" check; NaN when a corner is NaN.
  double n_volume() const {
    double volume = 1.0;
    bool inverted = false;
    for (std::size_t axis = 0; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      const double side = max_.value(a) - min_.value(a);
      if (side < 0) inverted = true;
      volume *= side;
    }
    return inverted ? -std::abs(volume) : volume;
  }

  // Axis and length of the shortest side.
  std::tuple<std::uint8_t, double> smallest_length() const {
    std::uint8_t best_axis = 0;
    double best = max_.value(0) - min_.value(0);
    for (std::size_t axis = 1; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      const double side = max_.value(a) - min_.value(a);
      if (side < best) {
        best = side;
        best_axis = a;
      }
    }
    return {best_axis, best};
  }

  std::string string() const { return "[" + min_.string() + " - " + max_.string() + "]"; }

  friend bool operator==(const BoundingBox& a, const BoundingBox& b) {
    return a.min_ == b.min_ && a.max_ == b.max_;
  }

 private:
  Point<N> min_;
  Point<N> max_;
};

}  // namespace kest
