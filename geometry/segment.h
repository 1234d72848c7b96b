#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "basic/number_format.h"
#include "geometry/point.h"

namespace kest {

// A straight segment between two vertices, start (index 0) and end (index 1).
// Text form: well-known text, "LINESTRING (x0 y0, x1 y1)", coordinates in their
// shortest exact form, so a written segment reads back bit for bit.
template <typename PointType, std::size_t N>
class GenericSegment {
 public:
  GenericSegment() = default;
  GenericSegment(const PointType& start, const PointType& end) : vertices_{start, end} {}

  const std::array<PointType, 2>& vertices() const { return vertices_; }
  void set_point(std::uint8_t index, PointType point) { vertices_[index] = std::move(point); }

  double length() const {
    double sum = 0.0;
    for (std::size_t axis = 0; axis < N; ++axis) {
      const auto a = static_cast<std::uint8_t>(axis);
      const double d = vertices_[1].value(a) - vertices_[0].value(a);
      sum += d * d;
    }
    return std::sqrt(sum);
  }

  std::string string() const {
    std::string text = "LINESTRING (";
    for (int v = 0; v < 2; ++v) {
      if (v > 0) text += ", ";
      for (std::size_t axis = 0; axis < N; ++axis) {
        if (axis > 0) text += " ";
        text += round_trip_form(vertices_[v].value(static_cast<std::uint8_t>(axis)));
      }
    }
    return text + ")";
  }

  friend bool operator==(const GenericSegment& a, const GenericSegment& b) {
    return a.vertices_ == b.vertices_;
  }

 private:
  std::array<PointType, 2> vertices_;
};

// The segment that owns its two end points.
template <std::size_t N>
class OwnerSegment : public GenericSegment<Point<N>, N> {
 public:
  OwnerSegment() = default;
  OwnerSegment(const Point<N>& start, const Point<N>& end) : GenericSegment<Point<N>, N>(start, end) {}
};

}  // namespace kest
