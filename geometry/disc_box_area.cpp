#include "geometry/disc_box_area.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kest {

namespace {

// Integral of sqrt(r^2 - t^2) from 0 to x, for |x| <= r.
double half_chord_integral(double x, double r) {
  const double ratio = std::clamp(x / r, -1.0, 1.0);
  return 0.5 * (x * std::sqrt(std::max(0.0, r * r - x * x)) + r * r * std::asin(ratio));
}

}  // namespace

double disc_box_intersection_area(const Point<2>& centre, double radius, const BoundingBox<2>& box) {
  if (!(radius > 0.0)) return 0.0;
  const double r = radius;
  // The box relative to the centre.
  const double x0 = box.min().value(0) - centre.value(0);
  const double x1 = box.max().value(0) - centre.value(0);
  const double y0 = box.min().value(1) - centre.value(1);
  const double y1 = box.max().value(1) - centre.value(1);
  const double left = std::max(x0, -r);
  const double right = std::min(x1, r);
  if (!(left < right) || !(y0 < y1)) return 0.0;

  // Between consecutive break points, the top of the vertical slice at x is
  // either y1 or the circle s(x) = sqrt(r^2 - x^2), its bottom either y0 or
  // -s(x): a box edge meets the circle where |y| = s(x).
  std::array<double, 6> breaks{};
  std::size_t count = 0;
  breaks[count++] = left;
  breaks[count++] = right;
  for (const double y : {y0, y1}) {
    if (std::abs(y) < r) {
      const double x = std::sqrt(r * r - y * y);
      for (const double candidate : {-x, x}) {
        if (candidate > left && candidate < right) breaks[count++] = candidate;
      }
    }
  }
  // Insertion sort of at most six values.
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && breaks[j] < breaks[j - 1]; --j) std::swap(breaks[j], breaks[j - 1]);
  }

  double area = 0.0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const double a = breaks[i];
    const double b = breaks[i + 1];
    if (!(b > a)) continue;
    const double middle = 0.5 * (a + b);
    const double s = std::sqrt(std::max(0.0, r * r - middle * middle));
    const bool top_is_edge = y1 < s;
    const bool bottom_is_edge = y0 > -s;
    const double top = top_is_edge ? y1 : s;
    const double bottom = bottom_is_edge ? y0 : -s;
    if (!(top > bottom)) continue;
    const double arc = half_chord_integral(b, r) - half_chord_integral(a, r);
    area += (top_is_edge ? y1 * (b - a) : arc) - (bottom_is_edge ? y0 * (b - a) : -arc);
  }
  return std::max(area, 0.0);
}

}  // namespace kest
