#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "basic/number_format.h"

namespace kest {

// A point of N-dimensional Euclidean space. Its text form is "(x, y)" (or
// "(x, y, z)") with each coordinate written in its shortest exact form.
template <std::size_t N>
class Point {
 public:
  Point() : coordinates_{} {}
  template <typename... Values, typename = std::enable_if_t<sizeof...(Values) == N>>
  explicit Point(Values... values) : coordinates_{static_cast<double>(values)...} {}

  double value(std::uint8_t axis) const { return coordinates_[axis]; }
  void set_value(std::uint8_t axis, double value) { coordinates_[axis] = value; }
  const std::array<double, N>& coordinates() const { return coordinates_; }

  std::string string() const {
    std::string text = "(";
    for (std::size_t axis = 0; axis < N; ++axis) {
      if (axis > 0) text += ", ";
      text += round_trip_form(coordinates_[axis]);
    }
    return text + ")";
  }

  friend bool operator==(const Point& a, const Point& b) { return a.coordinates_ == b.coordinates_; }
  friend bool operator!=(const Point& a, const Point& b) { return !(a == b); }

 private:
  std::array<double, N> coordinates_;
};

}  // namespace kest
