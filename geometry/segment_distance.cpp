#include "geometry/segment_distance.h"

#include <algorithm>
#include <cmath>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/segment.hpp>

namespace kest {
namespace {

namespace bg = boost::geometry;
using BoostPoint = bg::model::d2::point_xy<double>;
using BoostSegment = bg::model::segment<BoostPoint>;

BoostSegment to_boost(const GenericSegment<Point<2>, 2>& segment) {
  const auto& v = segment.vertices();
  return BoostSegment(BoostPoint(v[0].value(0), v[0].value(1)), BoostPoint(v[1].value(0), v[1].value(1)));
}

struct Xy {
  double x;
  double y;
};

Xy xy(const Point<2>& p) { return Xy{p.value(0), p.value(1)}; }

// Squared distance from p to the segment [s0, s1]: to an end when p projects
// outside the segment (or the segment is a point), else to the projection.
double squared_point_segment_distance(const Xy& p, const Xy& s0, const Xy& s1) {
  const double vx = s1.x - s0.x;
  const double vy = s1.y - s0.y;
  const double wx = p.x - s0.x;
  const double wy = p.y - s0.y;
  const double c1 = wx * vx + wy * vy;
  if (c1 <= 0.0) return wx * wx + wy * wy;
  const double c2 = vx * vx + vy * vy;
  if (c2 <= c1) {
    const double ex = p.x - s1.x;
    const double ey = p.y - s1.y;
    return ex * ex + ey * ey;
  }
  const double t = c1 / c2;
  const double ex = wx - t * vx;
  const double ey = wy - t * vy;
  return ex * ex + ey * ey;
}

// Whether the orientation values of two points with respect to a line put
// them both clearly on one side of it, or clearly on opposite sides.
bool same_side(double s0, double s1, double margin) {
  return (s0 > margin && s1 > margin) || (s0 < -margin && s1 < -margin);
}
bool opposite_sides(double s0, double s1, double margin) {
  return (s0 > margin && s1 < -margin) || (s0 < -margin && s1 > margin);
}

}  // namespace

double segment_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b) {
  return bg::distance(to_boost(a), to_boost(b));
}

bool segments_within_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b,
                              double distance) {
  const Xy a0 = xy(a.vertices()[0]);
  const Xy a1 = xy(a.vertices()[1]);
  const Xy b0 = xy(b.vertices()[0]);
  const Xy b1 = xy(b.vertices()[1]);

  // Magnitude of the coordinates (the rounding of differences scales with it)
  // and extent of the four points (products of differences scale with it). A
  // NaN or an infinity anywhere, or a sum that overflows, leaves everything to
  // the full computation.
  const double magnitude_sum = std::abs(a0.x) + std::abs(a0.y) + std::abs(a1.x) + std::abs(a1.y) + std::abs(b0.x) +
                               std::abs(b0.y) + std::abs(b1.x) + std::abs(b1.y);
  if (!std::isfinite(magnitude_sum) || !(distance >= 0.0) || !std::isfinite(distance)) {
    return segment_distance(a, b) <= distance;
  }
  const double magnitude = std::max({std::abs(a0.x), std::abs(a0.y), std::abs(a1.x), std::abs(a1.y), std::abs(b0.x),
                                     std::abs(b0.y), std::abs(b1.x), std::abs(b1.y)});
  const double extent = std::max(std::max({a0.x, a1.x, b0.x, b1.x}) - std::min({a0.x, a1.x, b0.x, b1.x}),
                                 std::max({a0.y, a1.y, b0.y, b1.y}) - std::min({a0.y, a1.y, b0.y, b1.y}));
  constexpr double kMargin = 0x1p-40;

  // Orientation values: twice the signed area of the triangle made by one
  // segment and an endpoint of the other. Their rounding error is a few units
  // in the last place of extent^2, and Boost.Geometry's own side test treats
  // as collinear values up to about 2^-52 max(extent, 1), and points as equal
  // within 2^-52 max(magnitude, 1); the margin is far above all three.
  const double side_margin = kMargin * (extent + 1.0) * (extent + magnitude + 1.0);
  const double dax = a1.x - a0.x;
  const double day = a1.y - a0.y;
  const double dbx = b1.x - b0.x;
  const double dby = b1.y - b0.y;
  const double side_a0 = dbx * (a0.y - b0.y) - dby * (a0.x - b0.x);
  const double side_a1 = dbx * (a1.y - b0.y) - dby * (a1.x - b0.x);
  const double side_b0 = dax * (b0.y - a0.y) - day * (b0.x - a0.x);
  const double side_b1 = dax * (b1.y - a0.y) - day * (b1.x - a0.x);

  if (opposite_sides(side_a0, side_a1, side_margin) && opposite_sides(side_b0, side_b1, side_margin)) {
    return true;  // a proper crossing: distance 0
  }
  // One segment wholly on one side of the other's line: they do not meet, and
  // their distance is the smallest endpoint-to-segment distance.
  const bool apart = same_side(side_a0, side_a1, side_margin) || same_side(side_b0, side_b1, side_margin);

  const double nearest = std::min(
      std::min(squared_point_segment_distance(b0, a0, a1), squared_point_segment_distance(b1, a0, a1)),
      std::min(squared_point_segment_distance(a0, b0, b1), squared_point_segment_distance(a1, b0, b1)));
  // Both computations of an endpoint-to-segment distance err by a few units in
  // the last place of the magnitude and extent; the margin is far above that.
  const double distance_margin = kMargin * (magnitude + extent + distance + 1.0);
  const double low = distance - distance_margin;
  // The segments are never farther apart than their nearest endpoint is from
  // the other segment, so a clearly short endpoint distance settles it.
  if (low > 0.0 && nearest < low * low) return true;
  if (apart) {
    const double high = distance + distance_margin;
    if (nearest > high * high) return false;
  }
  return segment_distance(a, b) <= distance;
}

BoundingBox<2> segment_envelope(const GenericSegment<Point<2>, 2>& segment) {
  const auto& v = segment.vertices();
  return BoundingBox<2>(Point<2>(std::min(v[0].value(0), v[1].value(0)), std::min(v[0].value(1), v[1].value(1))),
                        Point<2>(std::max(v[0].value(0), v[1].value(0)), std::max(v[0].value(1), v[1].value(1))));
}

}  // namespace kest
