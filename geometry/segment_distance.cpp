#include "geometry/segment_distance.h"

#include <algorithm>
#include <cmath>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/segment.hpp>

#include "geometry/point_segment_distance.h"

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

// Squared distance from p to the segment [s0, s1], through the projection's
// parameter clamped to [0, 1] (a point segment's 0 / 0 clamps to 0): no
// branch on where p projects, which in a neighbour search is data a branch
// predictor guesses wrong about once in a few pairs. Beyond the end the
// difference p - s1 is taken as (p - s0) - (s1 - s0), which rounds
// differently by a few units in the last place of the coordinates: shape_of's
// callers decide only with margins far above that (see PairShape), so their
// answers are those of the form with branches.
double squared_point_segment_distance(const Xy& p, const Xy& s0, const Xy& s1) {
  const double vx = s1.x - s0.x;
  const double vy = s1.y - s0.y;
  const double wx = p.x - s0.x;
  const double wy = p.y - s0.y;
  const double along = wx * vx + wy * vy;
  const double squared_length = vx * vx + vy * vy;
  const double t = clamp_to_unit(along / squared_length);
  const double ex = wx - t * vx;
  const double ey = wy - t * vy;
  return ex * ex + ey * ey;
}

// Whether the orientation values of two points with respect to a line put
// them both clearly on one side of it, or clearly on opposite sides.
// Both without a branch: which comparison decides is data.
bool same_side(double s0, double s1, double margin) {
  return ((s0 > margin) & (s1 > margin)) | ((s0 < -margin) & (s1 < -margin));
}
bool opposite_sides(double s0, double s1, double margin) {
  return ((s0 > margin) & (s1 < -margin)) | ((s0 < -margin) & (s1 > margin));
}

// What plain double arithmetic can tell about a pair of segments, with
// margins far above any rounding error: that they share an endpoint, that
// they cross properly, that one lies wholly on one side of the other's line
// (they are apart), and the smallest endpoint-to-segment distance (squared).
//
// Orientation values are twice the signed area of the triangle made by one
// segment and an endpoint of the other. Their rounding error is a few units
// in the last place of extent^2, and Boost.Geometry's own side test treats as
// collinear values up to about 2^-52 max(extent, 1), and points as equal within
// 2^-52 max(magnitude, 1); the margin is far above all three. Endpoint
// distances err by a few units in the last place of the magnitude and extent
// in either computation; distance_margin is far above that.
struct PairShape {
  bool decided = false;  // false: non-finite input, nothing below holds
  bool touching = false;  // an endpoint of one is an endpoint of the other
  bool crossing = false;
  bool apart = false;
  double nearest_squared = 0.0;
  double magnitude = 0.0;
  double extent = 0.0;
};

constexpr double kMargin = 0x1p-40;

PairShape shape_of(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b, bool with_distance) {
  PairShape shape;
  const Xy a0 = xy(a.vertices()[0]);
  const Xy a1 = xy(a.vertices()[1]);
  const Xy b0 = xy(b.vertices()[0]);
  const Xy b1 = xy(b.vertices()[1]);

  // Magnitude of the coordinates (the rounding of differences scales with it)
  // and extent of the four points (products of differences scale with it). A
  // NaN or an infinity anywhere, or a sum that overflows, decides nothing.
  const double magnitude_sum = std::abs(a0.x) + std::abs(a0.y) + std::abs(a1.x) + std::abs(a1.y) + std::abs(b0.x) +
                               std::abs(b0.y) + std::abs(b1.x) + std::abs(b1.y);
  if (!std::isfinite(magnitude_sum)) return shape;
  shape.decided = true;
  // A shared endpoint is distance 0 for Boost.Geometry either way: it finds the
  // segments intersecting, or the endpoint's distance to the other segment is
  // its distance to that segment's end, 0.
  auto same = [](const Xy& p, const Xy& q) { return p.x == q.x && p.y == q.y; };
  shape.touching = same(a0, b0) || same(a0, b1) || same(a1, b0) || same(a1, b1);
  if (shape.touching) return shape;
  shape.magnitude = std::max({std::abs(a0.x), std::abs(a0.y), std::abs(a1.x), std::abs(a1.y), std::abs(b0.x),
                              std::abs(b0.y), std::abs(b1.x), std::abs(b1.y)});
  shape.extent = std::max(std::max({a0.x, a1.x, b0.x, b1.x}) - std::min({a0.x, a1.x, b0.x, b1.x}),
                          std::max({a0.y, a1.y, b0.y, b1.y}) - std::min({a0.y, a1.y, b0.y, b1.y}));

  const double side_margin = kMargin * (shape.extent + 1.0) * (shape.extent + shape.magnitude + 1.0);
  const double dax = a1.x - a0.x;
  const double day = a1.y - a0.y;
  const double dbx = b1.x - b0.x;
  const double dby = b1.y - b0.y;
  const double side_a0 = dbx * (a0.y - b0.y) - dby * (a0.x - b0.x);
  const double side_a1 = dbx * (a1.y - b0.y) - dby * (a1.x - b0.x);
  const double side_b0 = dax * (b0.y - a0.y) - day * (b0.x - a0.x);
  const double side_b1 = dax * (b1.y - a0.y) - day * (b1.x - a0.x);
  shape.crossing =
      opposite_sides(side_a0, side_a1, side_margin) & opposite_sides(side_b0, side_b1, side_margin);
  if (shape.crossing || !with_distance) return shape;
  // One segment wholly on one side of the other's line: they do not meet, and
  // their distance is the smallest endpoint-to-segment distance.
  shape.apart = same_side(side_a0, side_a1, side_margin) | same_side(side_b0, side_b1, side_margin);
  shape.nearest_squared = std::min(
      std::min(squared_point_segment_distance(b0, a0, a1), squared_point_segment_distance(b1, a0, a1)),
      std::min(squared_point_segment_distance(a0, b0, b1), squared_point_segment_distance(a1, b0, b1)));
  return shape;
}

}  // namespace

double segment_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b) {
  // Boost.Geometry answers 0 for segments it finds intersecting before any
  // distance computation, and it finds every clear crossing.
  const PairShape shape = shape_of(a, b, false);
  if (shape.touching || shape.crossing) return 0.0;
  return bg::distance(to_boost(a), to_boost(b));
}

bool segments_within_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b,
                              double distance) {
  if (!(distance >= 0.0) || !std::isfinite(distance)) return bg::distance(to_boost(a), to_boost(b)) <= distance;
  const PairShape shape = shape_of(a, b, true);
  if (!shape.decided) return bg::distance(to_boost(a), to_boost(b)) <= distance;
  if (shape.touching || shape.crossing) return true;  // distance 0
  const double distance_margin = kMargin * (shape.magnitude + shape.extent + distance + 1.0);
  const double low = distance - distance_margin;
  // The segments are never farther apart than their nearest endpoint is from
  // the other segment, so a clearly short endpoint distance settles it.
  if (low > 0.0 && shape.nearest_squared < low * low) return true;
  if (shape.apart) {
    const double high = distance + distance_margin;
    if (shape.nearest_squared > high * high) return false;
  }
  // Touching, nearly collinear, degenerate or borderline: the full computation.
  return bg::distance(to_boost(a), to_boost(b)) <= distance;
}

}  // namespace kest
