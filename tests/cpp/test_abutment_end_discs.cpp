// The law of the abutted set's births across the ends of the abutting set:
// the fraction of a segment in a disc, the density's search, and the density
// against the draws (two independent Monte Carlo estimates of one integral).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "distributions/distribution.h"
#include "fracture/abutment_moves.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/object_set_sampler.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"
#include "tests/cpp/laws.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

constexpr double kTwoPi = 6.283185307179586;

using kest::testing::uniform_law;

double uniform(RandomEngine& engine, double low, double high) {
  UniformClosed<double> law;
  law.min_value = low;
  law.max_value = high;
  return engine.sample_uniform(law);
}

struct DiscCase {
  std::string name;
  double x0, y0, x1, y1;  // the segment
  double radius;
  double cx = 0.0, cy = 0.0;  // the disc's centre
};

std::ostream& operator<<(std::ostream& out, const DiscCase& c) { return out << c.name; }

class FractionInDisc : public ::testing::TestWithParam<DiscCase> {};

// Against a midpoint count of the segment's points in the disc.
TEST_P(FractionInDisc, IsTheShareOfTheSegmentsPointsInTheDisc) {
  const DiscCase& c = GetParam();
  const Segment segment(Point<2>(c.x0, c.y0), Point<2>(c.x1, c.y1));
  constexpr int kPoints = 1'000'000;
  int inside = 0;
  for (int i = 0; i < kPoints; ++i) {
    const double u = (i + 0.5) / kPoints;
    const double x = c.x0 + u * (c.x1 - c.x0) - c.cx;
    const double y = c.y0 + u * (c.y1 - c.y0) - c.cy;
    if (x * x + y * y <= c.radius * c.radius) ++inside;
  }
  // Each end of the chord puts the count off by at most one point.
  EXPECT_NEAR(fraction_in_disc(segment, Point<2>(c.cx, c.cy), c.radius), static_cast<double>(inside) / kPoints,
              2.5 / kPoints);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FractionInDisc,
    ::testing::Values(DiscCase{"through_the_centre", -2, 0, 2, 0, 1},        // 2 of 4
                      DiscCase{"off_centre_chord", -2, 0.6, 2, 0.6, 1},      // 1.6 of 4
                      DiscCase{"starting_inside", 0.5, 0, 3, 0, 1},          // 0.5 of 2.5
                      DiscCase{"reversed", 3, 0, 0.5, 0, 1},                 // the same, backwards
                      DiscCase{"wholly_inside", -0.3, 0.2, 0.4, -0.1, 1},    // 1
                      DiscCase{"missing_the_disc", -2, 1.01, 2, 1.01, 1},    // 0
                      DiscCase{"short_of_the_disc", 1.2, 0, 3, 0, 1},        // 0
                      DiscCase{"slanted", -1, -1.3, 1.5, 0.9, 0.7},
                      DiscCase{"small_disc_far_out", 999.995, 1000.001, 1000.005, 1000.001, 0.004, 1000, 1000}),
    [](const ::testing::TestParamInfo<DiscCase>& info) { return info.param.name; });

TEST(FractionInDiscOfAPoint, IsWhetherThePointLiesInTheDisc) {
  EXPECT_EQ(fraction_in_disc(Segment(Point<2>(0.3, 0.4), Point<2>(0.3, 0.4)), Point<2>(0, 0), 0.5), 1.0);
  EXPECT_EQ(fraction_in_disc(Segment(Point<2>(0.3, 0.41), Point<2>(0.3, 0.41)), Point<2>(0, 0), 0.5), 0.0);
}

// A random network of A and B fractures in a 20 x 20 box.
class EndDiscs : public ::testing::Test {
 protected:
  static constexpr double kTolerance = 0.3;

  EndDiscs()
      : domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(20, 20)), 1.0),
        b_sampler(domain, uniform_law(0.5, 1.5), uniform_law(0.0, kTwoPi)) {
    a = sets.add_set("A");
    b = sets.add_set("B");
    RandomEngine engine;
    engine.set_seed(17);
    for (int i = 0; i < 120; ++i) {
      const double x = uniform(engine, 0, 20);
      const double y = uniform(engine, 0, 20);
      const double angle = uniform(engine, 0, kTwoPi);
      const double length = uniform(engine, 0.2, 2.0);
      sets.add_object(Segment(Point<2>(x, y), Point<2>(x + length * std::sin(angle), y + length * std::cos(angle))),
                      i % 2 == 0 ? a : b, i % 7 == 0);
    }
  }

  // The density summed over every fracture of A, without the index.
  double brute_force(const Segment& segment, const ObjectId* excluded) const {
    double sum = 0.0;
    std::uint32_t n = 0;
    const ObjectSet<Segment>& set = sets.get_set(a);
    for (const bool fixed : {true, false}) {
      const std::uint32_t count = fixed ? set.nb_fixed_objects() : set.nb_free_objects();
      for (std::uint32_t i = 0; i < count; ++i) {
        const ObjectId id{i, fixed, a};
        if (excluded != nullptr && id == *excluded) continue;
        ++n;
        const Segment& fracture = sets.get_object(id);
        sum += fraction_in_disc(segment, fracture.vertices()[0], kTolerance) +
               fraction_in_disc(segment, fracture.vertices()[1], kTolerance);
      }
    }
    return sum / (2.0 * n * M_PI * kTolerance * kTolerance);
  }

  SpatialDomain<2> domain;
  UniformSegmentSetSampler b_sampler;
  ObjectSets<Segment> sets;
  uuid a;
  uuid b;
};

// The index search finds every end within reach: the density equals the sum
// over all of A's fractures, for segments drawn from the law (mostly near
// ends), for random segments, and with one of A's fractures left out.
TEST_F(EndDiscs, DensityIsTheSumOverEveryEnd) {
  const AbutmentEndDiscs discs(sets, a, kTolerance);
  RandomEngine engine;
  engine.set_seed(3);
  int positive = 0;
  for (int i = 0; i < 400; ++i) {
    Segment segment(Point<2>(0, 0), Point<2>(0, 0));
    if (i % 2 == 0) {
      const std::optional<Segment> drawn = discs.draw_segment(engine, b_sampler);
      ASSERT_TRUE(drawn.has_value());
      segment = *drawn;
    } else {
      const double x = uniform(engine, 0, 20);
      const double y = uniform(engine, 0, 20);
      segment = Segment(Point<2>(x, y), Point<2>(x + uniform(engine, -3, 3), y + uniform(engine, -3, 3)));
    }
    const double density = discs.segment_density(segment, nullptr);
    EXPECT_NEAR(density, brute_force(segment, nullptr), 1e-12 * (1.0 + density)) << segment.string();
    if (density > 0.0) ++positive;
    const ObjectId excluded{static_cast<std::uint32_t>(i % 10), false, a};
    EXPECT_NEAR(discs.segment_density(segment, &excluded), brute_force(segment, &excluded), 1e-12 * (1.0 + density));
  }
  EXPECT_GT(positive, 200);  // every drawn segment, and some random ones
}

// The draws and the density describe the same law: for a test function phi
// of the segment, E[phi] over draws equals the integral of phi times the
// density against the reference law (start uniform in a box W holding every
// segment the law can give, length and azimuth from B's laws), which is |W|
// times the mean of phi * density over reference draws. phi = 1 checks that
// the density integrates to 1; the others that it puts the mass where the
// draws do. Both sides are Monte Carlo means: the tolerance is 4 standard
// errors of their difference.
TEST_F(EndDiscs, DrawsAndDensityDescribeTheSameLaw) {
  const AbutmentEndDiscs discs(sets, a, kTolerance);
  const double low = -3.0;
  const double high = 23.0;  // every start the law gives lies in [low, high]²
  const double area = (high - low) * (high - low);
  constexpr int kDraws = 200'000;
  const std::vector<std::string> names{"one", "start x < 10", "start x", "azimuth < pi"};
  const auto phi = [](const Segment& s, std::size_t k) {
    const auto& v = s.vertices();
    const double azimuth = std::atan2(v[1].value(0) - v[0].value(0), v[1].value(1) - v[0].value(1));
    switch (k) {
      case 0: return 1.0;
      case 1: return v[0].value(0) < 10.0 ? 1.0 : 0.0;
      case 2: return v[0].value(0);
      default: return azimuth >= 0.0 ? 1.0 : 0.0;
    }
  };
  std::vector<double> drawn_sum(names.size()), drawn_squares(names.size());
  std::vector<double> weighted_sum(names.size()), weighted_squares(names.size());
  RandomEngine engine;
  engine.set_seed(99);
  for (int i = 0; i < kDraws; ++i) {
    const Segment s = *discs.draw_segment(engine, b_sampler);
    ASSERT_GE(s.vertices()[0].value(0), low);
    ASSERT_LE(s.vertices()[0].value(0), high);
    for (std::size_t k = 0; k < names.size(); ++k) {
      drawn_sum[k] += phi(s, k);
      drawn_squares[k] += phi(s, k) * phi(s, k);
    }
  }
  int hits = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double x = uniform(engine, low, high);
    const double y = uniform(engine, low, high);
    const double length = uniform(engine, 0.5, 1.5);
    const double angle = uniform(engine, 0.0, kTwoPi);
    const Segment s(Point<2>(x, y), Point<2>(x + length * std::sin(angle), y + length * std::cos(angle)));
    const double density = discs.segment_density(s, nullptr);
    if (density > 0.0) ++hits;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const double value = area * phi(s, k) * density;
      weighted_sum[k] += value;
      weighted_squares[k] += value * value;
    }
  }
  ASSERT_GT(hits, 1000);  // enough reference draws meet a disc to estimate the integral
  for (std::size_t k = 0; k < names.size(); ++k) {
    const double drawn_mean = drawn_sum[k] / kDraws;
    const double weighted_mean = weighted_sum[k] / kDraws;
    const double drawn_variance = drawn_squares[k] / kDraws - drawn_mean * drawn_mean;
    const double weighted_variance = weighted_squares[k] / kDraws - weighted_mean * weighted_mean;
    const double error = std::sqrt((drawn_variance + weighted_variance) / kDraws);
    EXPECT_NEAR(drawn_mean, weighted_mean, 4.0 * error + 1e-12) << names[k];
  }
}

// With A = B, the fracture left out is neither chosen nor summed: a lone
// fracture leaves nothing to draw around.
TEST(EndDiscsOfTheSameSet, LeaveTheFractureItselfOut) {
  const SpatialDomain<2> domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 1.0);
  const UniformSegmentSetSampler sampler(domain, uniform_law(0.5, 1.5), uniform_law(0.0, kTwoPi));
  ObjectSets<Segment> sets;
  const uuid a = sets.add_set("A");
  const AbutmentEndDiscs discs(sets, a, 0.2);
  RandomEngine engine;
  engine.set_seed(1);
  EXPECT_FALSE(discs.draw_segment(engine, sampler).has_value());
  const ObjectId id = sets.add_object(Segment(Point<2>(2, 2), Point<2>(3, 2)), a, false);
  const Segment& lone = sets.get_object(id);
  EXPECT_GT(discs.segment_density(lone, nullptr), 0.0);  // its own ends are on it
  EXPECT_EQ(discs.segment_density(lone, &id), 0.0);
}

}  // namespace
}  // namespace kest
