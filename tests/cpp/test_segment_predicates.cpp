// segments_within_distance must give exactly the answer of
// segment_distance(a, b) <= d, and segment_distance exactly Boost.Geometry's
// distance: on the touching cases (shared endpoints,
// T-junctions, collinear overlaps), at radii equal to the computed distance and
// one step either side of it, at large coordinate offsets, for degenerate
// segments, and on random pairs built to be nearly touching.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/segment.hpp>

#include "geometry/segment.h"
#include "geometry/segment_distance.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

Segment seg(double x0, double y0, double x1, double y1) { return Segment(Point<2>(x0, y0), Point<2>(x1, y1)); }

Segment shifted(const Segment& s, double dx, double dy) {
  const auto& v = s.vertices();
  return seg(v[0].value(0) + dx, v[0].value(1) + dy, v[1].value(0) + dx, v[1].value(1) + dy);
}

Segment reversed(const Segment& s) { return Segment(s.vertices()[1], s.vertices()[0]); }

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The radii worth checking for a pair: 0, the computed distance and its two
// neighbouring doubles, small relative offsets, and a few fixed radii.
std::vector<double> radii_around(double distance) {
  std::vector<double> radii{0.0, 1e-12, 0.01, 0.5, 1.0, 3.0};
  if (std::isfinite(distance)) {
    radii.push_back(distance);
    radii.push_back(std::nextafter(distance, kInf));
    if (distance > 0.0) radii.push_back(std::nextafter(distance, 0.0));
    radii.push_back(distance * (1.0 + 1e-13));
    radii.push_back(distance * (1.0 - 1e-13));
    radii.push_back(distance * 1.5);
    radii.push_back(distance * 0.5);
  }
  return radii;
}

// Boost.Geometry's distance, which segment_distance must return bit for bit.
double boost_distance(const Segment& a, const Segment& b) {
  namespace bg = boost::geometry;
  using P = bg::model::d2::point_xy<double>;
  auto to_boost = [](const Segment& s) {
    const auto& v = s.vertices();
    return bg::model::segment<P>(P(v[0].value(0), v[0].value(1)), P(v[1].value(0), v[1].value(1)));
  };
  return bg::distance(to_boost(a), to_boost(b));
}

// Checks the predicate against the full computation for the pair in both
// orders and both orientations of each segment, at every radius given, and
// segment_distance's shortcut against the full computation.
void expect_agreement(const Segment& a, const Segment& b, const std::vector<double>& radii, const std::string& label) {
  const std::vector<std::pair<Segment, Segment>> forms{
      {a, b}, {b, a}, {reversed(a), b}, {a, reversed(b)}, {reversed(b), reversed(a)}};
  for (const auto& [p, q] : forms) {
    const double distance = boost_distance(p, q);
    const double ours = segment_distance(p, q);
    EXPECT_TRUE(ours == distance || (std::isnan(ours) && std::isnan(distance)))
        << label << ": " << p.string() << " / " << q.string() << " distance " << ours << " instead of " << distance;
    for (double d : radii) {
      EXPECT_EQ(segments_within_distance(p, q, d), distance <= d)
          << label << ": " << p.string() << " / " << q.string() << " at radius " << d << " (distance " << distance
          << ")";
    }
  }
}

struct PairCase {
  std::string label;
  Segment a;
  Segment b;
  double expected_distance;  // NaN: not checked
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.label; }

class WithinDistance : public ::testing::TestWithParam<PairCase> {};

TEST_P(WithinDistance, AgreesWithTheFullDistanceAtEveryRadius) {
  const PairCase& c = GetParam();
  if (!std::isnan(c.expected_distance)) {
    ASSERT_DOUBLE_EQ(segment_distance(c.a, c.b), c.expected_distance) << "the case is not what its label says";
  }
  expect_agreement(c.a, c.b, radii_around(segment_distance(c.a, c.b)), c.label);
  // The same pair far from the origin, where differences of coordinates round.
  for (double offset : {1e3, 5e5, 3.7e6, -2.5e7}) {
    const Segment a = shifted(c.a, offset, -0.75 * offset);
    const Segment b = shifted(c.b, offset, -0.75 * offset);
    expect_agreement(a, b, radii_around(segment_distance(a, b)), c.label + " shifted");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithinDistance,
    ::testing::Values(
        PairCase{"ProperCrossing", seg(0, 0, 2, 2), seg(0, 2, 2, 0), 0.0},
        PairCase{"SharedEndpoint", seg(0, 0, 1, 0), seg(1, 0, 3, 5), 0.0},
        PairCase{"SharedEndpointCollinear", seg(0, 0, 1, 1), seg(1, 1, 2, 2), 0.0},
        PairCase{"TeeJunction", seg(0, 0, 4, 0), seg(2, 0, 2, 3), 0.0},
        PairCase{"TeeJunctionOffAxis", seg(0.1, 0.2, 3.7, 2.9), seg(1.9, 1.55, 0.4, 5.0), kNaN},
        PairCase{"CollinearOverlap", seg(0, 0, 4, 0), seg(2, 0, 6, 0), 0.0},
        PairCase{"CollinearContained", seg(0, 0, 4, 4), seg(1, 1, 2, 2), 0.0},
        PairCase{"CollinearApart", seg(0, 0, 1, 0), seg(4, 0, 9, 0), 3.0},
        PairCase{"CollinearDiagonalGap", seg(0, 0, 1, 1), seg(2, 2, 3, 3), std::sqrt(2.0)},
        PairCase{"ParallelApart", seg(0, 0, 4, 0), seg(0, 2, 4, 2), 2.0},
        PairCase{"ParallelOffsetCoordinates", seg(0.1, 0.1, 0.1, 0.7), seg(0.4, 0.3, 0.9, 0.3), kNaN},
        PairCase{"BoxesOverlapButApart", seg(0, 0, 4, 4), seg(3, 0, 4, 1), 1.5 * std::sqrt(2.0)},
        // Apart by a's line by 1, but farther apart than that (the nearest
        // point of b lies beyond a's end): radii between 1 and the distance
        // need the endpoint distances.
        PairCase{"ApartByALineLessThanTheirDistance", seg(0, 0, 4, 0), seg(6, 1, 9, 3), std::sqrt(5.0)},
        PairCase{"EndpointNearInterior", seg(0, 0, 10, 0), seg(5, 1e-9, 5, 3), 1e-9},
        PairCase{"CrossingNearAnEnd", seg(0, 0, 10, 0), seg(10 - 1e-9, -1, 10 - 1e-9, 1), 0.0},
        PairCase{"MissingAnEndByATrifle", seg(0, 0, 10, 0), seg(10 + 1e-9, -1, 10 + 1e-9, 1), kNaN},
        PairCase{"NearlyParallelCrossing", seg(0, 0, 10, 1e-10), seg(0, 1e-10, 10, 0), kNaN},
        PairCase{"NearlyParallelApart", seg(0, 0, 10, 1e-12), seg(0, 1e-11, 10, 2e-11), kNaN},
        PairCase{"PointOnSegment", seg(1, 0, 1, 0), seg(0, 0, 2, 0), 0.0},
        PairCase{"PointOffSegment", seg(1, 1, 1, 1), seg(0, 0, 2, 0), 1.0},
        PairCase{"PointOnLineBeyondSegment", seg(3, 0, 3, 0), seg(0, 0, 2, 0), 1.0},
        PairCase{"TwoEqualPoints", seg(1, 1, 1, 1), seg(1, 1, 1, 1), 0.0},
        PairCase{"TwoPointsApart", seg(1, 1, 1, 1), seg(4, 5, 4, 5), 5.0},
        PairCase{"EqualSegments", seg(0.3, 0.7, 2.9, -1.1), seg(0.3, 0.7, 2.9, -1.1), 0.0},
        PairCase{"TinySegmentsTouching", seg(0, 0, 1e-12, 1e-12), seg(1e-12, 1e-12, 2e-12, 0), 0.0},
        PairCase{"TinySegmentsApart", seg(0, 0, 1e-12, 0), seg(0, 3e-12, 1e-12, 3e-12), 3e-12},
        PairCase{"LongAndShort", seg(-1e4, 0, 1e4, 1), seg(0.5, 0.7, 0.5, 0.8), kNaN},
        PairCase{"FarApart", seg(0, 0, 1, 0), seg(1e5, 1e5, 1e5 + 1, 1e5), kNaN}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.label; });

TEST(WithinDistance, NonFiniteInputGivesTheFullComputationsAnswer) {
  const Segment a = seg(0, 0, 1, 0);
  const std::vector<Segment> others{seg(kNaN, 0, 1, 1), seg(0, kInf, 1, 1), seg(-kInf, 0.5, kInf, 0.5),
                                    seg(2, 0, 3, 0)};
  for (const Segment& b : others) {
    for (double d : {0.0, 1.0, 1e300, kInf, kNaN, -1.0}) {
      EXPECT_EQ(segments_within_distance(a, b, d), segment_distance(a, b) <= d) << b.string() << " at " << d;
      EXPECT_EQ(segments_within_distance(b, a, d), segment_distance(b, a) <= d) << b.string() << " at " << d;
    }
  }
  // Coordinates so large that their differences overflow.
  const Segment huge = seg(-1.5e308, 0, 1.5e308, 1);
  const Segment cross = seg(0, -1e308, 0, 1e308);
  for (double d : {0.0, 1.0}) {
    EXPECT_EQ(segments_within_distance(huge, cross, d), segment_distance(huge, cross) <= d);
  }
}

// Random pairs in the shapes that matter: general positions (clear crossings
// and clear separations, settled in double arithmetic), endpoints placed on
// the other segment by interpolation (touching up to rounding), collinear
// segments, coordinates snapped to a coarse grid (exact touches), shared
// endpoints, and endpoints a few units in the last place from the other
// segment's end or line (where Boost.Geometry's tolerances decide).
class RandomPairs : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomPairs, AgreeWithTheFullDistance) {
  std::mt19937_64 rng(GetParam());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto coordinate = [&](double scale) { return scale * (2.0 * unit(rng) - 1.0); };
  std::size_t crossing = 0;
  std::size_t touching = 0;
  std::size_t apart = 0;
  std::size_t fuzzy_touching = 0;  // distance 0 for points that differ
  for (int trial = 0; trial < 7000; ++trial) {
    const double scale = std::pow(10.0, static_cast<int>(unit(rng) * 7) - 2);  // 0.01 .. 1e4
    const double origin = unit(rng) < 0.3 ? coordinate(1e6) : 0.0;
    Segment a = seg(origin + coordinate(scale), coordinate(scale), origin + coordinate(scale), coordinate(scale));
    Segment b = seg(origin + coordinate(scale), coordinate(scale), origin + coordinate(scale), coordinate(scale));
    const int shape = trial % 7;
    const auto& va = a.vertices();
    if (shape == 1) {
      // An endpoint of b on a, as nearly as rounding allows.
      const double t = unit(rng);
      b.set_point(0, Point<2>(va[0].value(0) + t * (va[1].value(0) - va[0].value(0)),
                              va[0].value(1) + t * (va[1].value(1) - va[0].value(1))));
    } else if (shape == 2) {
      // b on the line of a.
      const double t0 = 3.0 * unit(rng) - 1.0;
      const double t1 = 3.0 * unit(rng) - 1.0;
      auto along = [&](double t) {
        return Point<2>(va[0].value(0) + t * (va[1].value(0) - va[0].value(0)),
                        va[0].value(1) + t * (va[1].value(1) - va[0].value(1)));
      };
      b = Segment(along(t0), along(t1));
    } else if (shape == 4) {
      // b starting a few units in the last place of the coordinates away
      // from an end of a, far from the origin: Boost.Geometry takes such
      // points as equal, so its distance is 0 though the exact one is not.
      const double far = 1e6 * (1.0 + unit(rng));
      a = shifted(a, far, far);
      const auto& end = a.vertices()[1];
      const double ulp = std::nextafter(far, kInf) - far;
      const double off_x = ulp * std::floor(9.0 * unit(rng) - 4.0);
      const double off_y = ulp * std::floor(9.0 * unit(rng) - 4.0);
      const Point<2> start(end.value(0) + off_x, end.value(1) + off_y);
      b = Segment(start, Point<2>(start.value(0) + coordinate(scale), start.value(1) + coordinate(scale)));
    } else if (shape == 5) {
      // An endpoint of b a few units in the last place off the line of a.
      const double t = unit(rng);
      const double nx = -(va[1].value(1) - va[0].value(1));
      const double ny = va[1].value(0) - va[0].value(0);
      const double lift = 1e-16 * std::floor(9.0 * unit(rng) - 4.0);
      b.set_point(0, Point<2>(va[0].value(0) + t * (va[1].value(0) - va[0].value(0)) + lift * nx,
                              va[0].value(1) + t * (va[1].value(1) - va[0].value(1)) + lift * ny));
    } else if (shape == 6) {
      // b starting on an end of a: a segment and the changed copy of it that
      // keeps one end.
      b.set_point(0, va[trial % 2]);
    } else if (shape == 3) {
      // Small integer grid: shared endpoints, T-junctions and collinear pieces.
      auto grid = [&]() { return std::floor(unit(rng) * 4.0) * scale; };
      a = seg(origin + grid(), grid(), origin + grid(), grid());
      b = seg(origin + grid(), grid(), origin + grid(), grid());
    }
    const double distance = segment_distance(a, b);
    if (distance == 0.0) {
      (shape == 0 ? crossing : touching) += 1;
      if (shape == 4 && a.vertices()[1] != b.vertices()[0]) ++fuzzy_touching;
    } else {
      ++apart;
    }
    expect_agreement(a, b, radii_around(distance), "trial " + std::to_string(trial));
    if (HasFailure()) return;
  }
  // The draw covers all three outcomes in numbers.
  EXPECT_GT(crossing, 100u);
  EXPECT_GT(touching, 500u);
  EXPECT_GT(apart, 1000u);
  EXPECT_GT(fuzzy_touching, 100u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPairs, ::testing::Values(11u, 12u, 13u));

}  // namespace
}  // namespace kest
