/*
 * Draws points and segments from boxes, discs and balls and checks where they fall. The
 * statistical tests turn kSampleSize draws into quantities with a known closed-form law and hold
 * their Kolmogorov statistic below kKolmogorovCritical. The replay tests run two engines from the
 * same state, one through the sampler and one through the elementary draws, so a changed order or
 * number of draws shows up as unequal values. The others fix the azimuth convention and require a
 * KestovaException for unsound regions and laws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "basic/kestova_exception.h"
#include "statistical_checks.h"
#include "stochastic/double_sampler.h"
#include "stochastic/point_uniform_sampler.h"
#include "stochastic/segment_uniform_sampler.h"

namespace kest {
namespace {

using testing::kKolmogorovCritical;
using testing::kSampleSize;

constexpr double kPi = 3.14159265358979323846;

// Not clamped: the result stays in [0, 1] only for x in [low, high]. With bounds -3 and 5, x = 1
// gives 4 / 8 = 0.5.
double uniform_cdf(double x, double low, double high) { return (x - low) / (high - low); }

TEST(PointInBox, EachCoordinateUniformAndInside) {
  const BoundingBox<2> box(Point<2>(-3.0, 10.0), Point<2>(5.0, 10.5));
  RandomEngine engine;
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const Point<2> p = PointUniformSampler::sample<2>(engine, box);
    ASSERT_TRUE(box.contains(p)) << p.string();
    xs.push_back(p.value(0));
    ys.push_back(p.value(1));
  }
  EXPECT_LT(testing::kolmogorov_statistic(xs, [](double x) { return uniform_cdf(x, -3.0, 5.0); }),
            kKolmogorovCritical);
  EXPECT_LT(testing::kolmogorov_statistic(ys, [](double y) { return uniform_cdf(y, 10.0, 10.5); }),
            kKolmogorovCritical);
}

TEST(PointInBox, DrawsXThenYFromTheEngine) {
  const BoundingBox<2> box(Point<2>(0.0, 100.0), Point<2>(1.0, 300.0));
  // Both engines start in the same default state and stay level only if one point costs exactly
  // the two uniform draws below; an extra draw would spoil the next round.
  RandomEngine a, b;
  for (int i = 0; i < 20; ++i) {
    const Point<2> p = PointUniformSampler::sample<2>(a, box);
    const double x = b.sample_uniform(UniformClosed<double>{0.0, 1.0});
    const double y = b.sample_uniform(UniformClosed<double>{100.0, 300.0});
    // Compared without tolerance, so the sampler has to reach the same bits as a closed uniform
    // draw over that side of the box.
    EXPECT_EQ(p.value(0), x);
    EXPECT_EQ(p.value(1), y);
  }
}

TEST(PointInBox, ThreeDimensionalBox) {
  const BoundingBox<3> box(Point<3>(0.0, 0.0, -1.0), Point<3>(2.0, 4.0, 1.0));
  RandomEngine engine;
  std::vector<double> zs;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const Point<3> p = PointUniformSampler::sample<3>(engine, box);
    ASSERT_TRUE(box.contains(p));
    zs.push_back(p.value(2));
  }
  EXPECT_LT(testing::kolmogorov_statistic(zs, [](double z) { return uniform_cdf(z, -1.0, 1.0); }),
            kKolmogorovCritical);
}

TEST(PointInDisc, UniformOverTheArea) {
  // Uniform over the area: (r/R)^2 is uniform on [0, 1] and the polar angle is
  // uniform on the circle.
  const Point<2> center(4.0, -2.0);
  const double radius = 3.0;
  RandomEngine engine;
  engine.set_seed("disc");
  std::vector<double> squared, angles;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const Point<2> p = PointUniformSampler::sample<2>(engine, Sphere<2>(center, radius));
    const double dx = p.value(0) - center.value(0);
    const double dy = p.value(1) - center.value(1);
    // At half the radius r2 is 2.25 / 9 = 0.25, and a quarter of the disc's area does lie that
    // close to the centre. Using r / R itself would not give a uniform value.
    const double r2 = (dx * dx + dy * dy) / (radius * radius);
    // The slack covers rounding from adding the centre to the offset and subtracting it again.
    ASSERT_LE(r2, 1.0 + 1e-12);
    squared.push_back(r2);
    angles.push_back(std::atan2(dy, dx));
  }
  EXPECT_LT(testing::kolmogorov_statistic(squared, [](double x) { return x; }), kKolmogorovCritical);
  EXPECT_LT(testing::kolmogorov_statistic(angles, [](double t) { return uniform_cdf(t, -kPi, kPi); }),
            kKolmogorovCritical);
}

TEST(PointInDisc, ZeroRadiusGivesTheCentre) {
  RandomEngine engine;
  const Point<2> center(1.5, 2.5);
  // A zero radius is a valid disc, unlike the negative one refused further down, and has to give
  // the centre exactly.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(PointUniformSampler::sample<2>(engine, Sphere<2>(center, 0.0)), center);
}

TEST(PointInBall, UniformOverTheVolume) {
  // (r/R)^3 uniform on [0, 1]; the height of the direction uniform on [-1, 1].
  const double radius = 2.0;
  RandomEngine engine;
  std::vector<double> cubed, heights;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const Point<3> p = PointUniformSampler::sample<3>(engine, Sphere<3>(Point<3>(0.0, 0.0, 0.0), radius));
    const double r = std::sqrt(p.value(0) * p.value(0) + p.value(1) * p.value(1) + p.value(2) * p.value(2));
    // Half the radius gives 0.5^3 = 0.125, the share of the ball's volume inside it.
    cubed.push_back(std::pow(r / radius, 3.0));
    // A draw exactly at the centre has no direction; the guard avoids 0 / 0, whose NaN would spoil
    // the statistic.
    heights.push_back(r > 0 ? p.value(2) / r : 0.0);
  }
  EXPECT_LT(testing::kolmogorov_statistic(cubed, [](double x) { return x; }), kKolmogorovCritical);
  EXPECT_LT(testing::kolmogorov_statistic(heights, [](double z) { return uniform_cdf(z, -1.0, 1.0); }),
            kKolmogorovCritical);
}

TEST(PointSampler, RefusesUnsoundRegions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each region breaks one condition: order of the bounds, finite corners, a non-negative radius,
  // a finite centre.
  const std::vector<Region2D> regions = {
      BoundingBox<2>(Point<2>(1.0, 0.0), Point<2>(0.0, 1.0)),  // inverted x
      BoundingBox<2>(Point<2>(0.0, nan), Point<2>(1.0, 1.0)),
      BoundingBox<2>(Point<2>(0.0, 0.0), Point<2>(inf, 1.0)),
      Sphere<2>(Point<2>(0.0, 0.0), -1.0),
      Sphere<2>(Point<2>(0.0, 0.0), nan),
      Sphere<2>(Point<2>(inf, 0.0), 1.0),
  };
  RandomEngine engine;
  for (const auto& region : regions) {
    try {
      PointUniformSampler::sample<2>(engine, region);
      // ADD_FAILURE lets the loop go on to the next region. The index tells box from disc, not the
      // position in the list.
      ADD_FAILURE() << "no exception for region " << region.index();
    } catch (const KestovaException& error) {
      // rfind with start position 0 can match only at the beginning, so this is a "starts with"
      // test.
      EXPECT_EQ(std::string(error.what()).rfind("[PointUniformSampler] - invalid ", 0), 0u) << error.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Segments.

TEST(SegmentSampler, AzimuthIsClockwiseFromNorth) {
  struct Case {
    double azimuth;
    double dx, dy;  // expected direction of a unit segment
  };
  const BoundingBox<2> box(Point<2>(0.0, 0.0), Point<2>(10.0, 10.0));
  RandomEngine engine;
  for (const Case c : {Case{0.0, 0.0, 1.0}, Case{kPi / 2, 1.0, 0.0}, Case{kPi, 0.0, -1.0},
                       Case{3 * kPi / 2, -1.0, 0.0}, Case{kPi / 4, std::sqrt(0.5), std::sqrt(0.5)}}) {
    // Both laws are closed ranges with equal ends, which pins length and azimuth and leaves only
    // the start point random. For kPi / 4 each coordinate should move by 2 * sqrt(0.5), about
    // 1.414.
    const OwnerSegment<2> s = SegmentUniformSampler::sample(engine, box, UniformClosed<double>{2.0, 2.0},
                                                            UniformClosed<double>{c.azimuth, c.azimuth});
    const auto& v = s.vertices();
    EXPECT_NEAR(v[1].value(0) - v[0].value(0), 2.0 * c.dx, 1e-12) << c.azimuth;
    EXPECT_NEAR(v[1].value(1) - v[0].value(1), 2.0 * c.dy, 1e-12) << c.azimuth;
  }
}

TEST(SegmentSampler, DrawOrderIsPointThenLengthThenAzimuth) {
  const Region2D disc = Sphere<2>(Point<2>(0.0, 0.0), 5.0);
  const Distribution length = TruncatedPowerLaw{2.0, 1.0, 50.0};
  const Distribution azimuth = VonMises{0.3, 4.0};
  RandomEngine a, b;
  a.set_seed(7ULL);
  b.set_seed(7ULL);
  for (int i = 0; i < 50; ++i) {
    const OwnerSegment<2> s = SegmentUniformSampler::sample(a, disc, length, azimuth);
    // Engine b repeats by hand the three draws that the segment sampler makes from a. Taking
    // length or azimuth first would feed different words to each law and change the values.
    const Point<2> start = PointUniformSampler::sample<2>(b, disc);
    const double l = DoubleSampler::sample(b, length);
    const double az = DoubleSampler::sample(b, azimuth);
    EXPECT_EQ(s.vertices()[0], start);
    // Sine goes with x and cosine with y because the azimuth is measured from north. Exact
    // equality holds only if the sampler evaluates the same expression.
    EXPECT_EQ(s.vertices()[1].value(0), start.value(0) + l * std::sin(az));
    EXPECT_EQ(s.vertices()[1].value(1), start.value(1) + l * std::cos(az));
  }
}

TEST(SegmentSampler, StartInRegionLengthAndAzimuthFollowTheirLaws) {
  const BoundingBox<2> box(Point<2>(-1.0, -1.0), Point<2>(1.0, 2.0));
  const double alpha = 2.0, low = 0.5;  // power law without upper bound: F(l) = 1 - low / l
  const double az_low = 0.2, az_high = 1.4;
  RandomEngine engine;
  std::vector<double> lengths, azimuths;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const OwnerSegment<2> s = SegmentUniformSampler::sample(engine, box, TruncatedPowerLaw{alpha, low, {}},
                                                            UniformClosedOpen<double>{az_low, az_high});
    const auto& v = s.vertices();
    ASSERT_TRUE(box.contains(v[0]));
    lengths.push_back(s.length());
    // atan2 takes dx first here, which measures the angle clockwise from north. The range 0.2 to
    // 1.4 stays clear of the jump at pi, so no unwrapping is needed.
    azimuths.push_back(std::atan2(v[1].value(0) - v[0].value(0), v[1].value(1) - v[0].value(1)));
  }
  // F(1) = 1 - 0.5 / 1 = 0.5, so half the segments should be shorter than 1.
  EXPECT_LT(testing::kolmogorov_statistic(lengths, [low](double l) { return 1.0 - low / l; }), kKolmogorovCritical);
  EXPECT_LT(testing::kolmogorov_statistic(azimuths, [=](double t) { return uniform_cdf(t, az_low, az_high); }),
            kKolmogorovCritical);
}

TEST(SegmentSampler, InvalidLawsThrow) {
  const BoundingBox<2> box(Point<2>(0.0, 0.0), Point<2>(1.0, 1.0));
  RandomEngine engine;
  // The first call spoils the length law, the second the azimuth law, so a check on just one of
  // the two arguments would not pass.
  EXPECT_THROW(SegmentUniformSampler::sample(engine, box, Gaussian{1.0, -1.0}, UniformClosed<double>{}),
               KestovaException);
  EXPECT_THROW(SegmentUniformSampler::sample(engine, box, UniformClosed<double>{}, VonMises{0.0, -2.0}),
               KestovaException);
}

}  // namespace
}  // namespace kest
