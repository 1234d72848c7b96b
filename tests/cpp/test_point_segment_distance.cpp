// The branch-free point-to-segment distance must give the branching form's
// value bit for bit (the abutment rule and the band densities compare it with
// t² directly), and its selections must follow the comparisons' NaN and
// signed-zero rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "geometry/point_segment_distance.h"

namespace kest {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The form with branches, as written before the selections.
double branching(double px, double py, double s0x, double s0y, double s1x, double s1y) {
  const double vx = s1x - s0x;
  const double vy = s1y - s0y;
  const double wx = px - s0x;
  const double wy = py - s0y;
  const double along = wx * vx + wy * vy;
  if (along <= 0.0) return wx * wx + wy * wy;
  const double squared_length = vx * vx + vy * vy;
  // Equivalent to asking whether the projection parameter is at least 1, without dividing. For the
  // point (3.5, -0.5) and the segment (0, 0) to (2, 0), `along` is 7 and the squared length 4, so
  // the end is nearest and the result is 1.5² + 0.5² = 2.5. In the tiny-segment case the squared
  // length underflows to 0, which still lands here.
  if (squared_length <= along) {
    const double ex = px - s1x;
    const double ey = py - s1y;
    return ex * ex + ey * ey;
  }
  const double t = along / squared_length;
  // The offset is taken from the start-relative `wx` and `wy`. Forming the nearest point first and
  // subtracting it from the point would round differently and break a bitwise comparison.
  const double ex = wx - t * vx;
  const double ey = wy - t * vy;
  return ex * ex + ey * ey;
}

// Unlike ==, this tells -0.0 from 0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Two NaNs match whatever their sign or payload bits; everything else must agree in each bit.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }

struct Case {
  std::string name;
  double px, py, s0x, s0y, s1x, s1y;
};

TEST(PointSegmentDistance, EqualsTheBranchingFormBitForBit) {
  // Near a million, neighbouring doubles are about 1e-10 apart, so rounding shows in the
  // differences of these coordinates.
  const double far = 1e6 + 0.37;
  const Case cases[] = {
      {"before the start", -1.0, 0.5, 0.0, 0.0, 2.0, 0.0},
      {"across the middle", 1.0, 0.5, 0.0, 0.0, 2.0, 0.0},
      {"beyond the end", 3.5, -0.5, 0.0, 0.0, 2.0, 0.0},
      {"projects on the start exactly", 0.0, 1.0, 0.0, 0.0, 2.0, 0.0},
      {"projects on the end exactly", 2.0, 1.0, 0.0, 0.0, 2.0, 0.0},
      {"on the segment", 0.5, 0.5, 0.0, 0.0, 1.0, 1.0},
      {"the start itself", 0.3, 0.7, 0.3, 0.7, 5.0, -1.0},
      {"point segment", 1.0, 1.0, 0.25, -0.5, 0.25, -0.5},
      {"point segment, same point", 0.25, -0.5, 0.25, -0.5, 0.25, -0.5},
      {"oblique, far from the origin", far + 0.1, far - 0.3, far, far, far + 0.7, far + 0.2},
      {"tiny segment", 1e-3, 0.0, 0.0, 0.0, 1e-300, 1e-300},
      {"NaN point", kNaN, 0.0, 0.0, 0.0, 1.0, 0.0},
      {"NaN end", 0.5, 0.5, 0.0, 0.0, kNaN, 1.0},
      {"infinite point", kInf, 0.0, 0.0, 0.0, 1.0, 0.0},
      {"infinite end", 0.5, 0.5, 0.0, 0.0, kInf, 0.0},
      {"negative zeros", -0.0, -0.0, 0.0, -0.0, -0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double expected = branching(c.px, c.py, c.s0x, c.s0y, c.s1x, c.s1y);
    const double got = squared_point_segment_distance(c.px, c.py, c.s0x, c.s0y, c.s1x, c.s1y);
    EXPECT_TRUE(same_value(got, expected)) << got << " against " << expected;
  }

  // Random segments and points around them, at several scales and offsets,
  // half the points on the segment's line (where the three cases meet).
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Counted and checked once after the loop, so a systematic difference gives one failure instead
  // of thousands.
  int mismatches = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    // Exponents run from -4 to 4. Since 9 is a multiple of 3, the shifted origin below only meets
    // the scales 1e-4, 0.1 and 100.
    const double scale = std::pow(10.0, trial % 9 - 4);
    const double origin = trial % 3 == 0 ? 1e7 : 0.0;
    const double s0x = origin + scale * unit(rng);
    const double s0y = origin + scale * unit(rng);
    const double s1x = origin + scale * unit(rng);
    const double s1y = origin + scale * unit(rng);
    double px = origin + 2.0 * scale * unit(rng);
    double py = origin + 2.0 * scale * unit(rng);
    if (trial % 2 == 0) {
      // Ranges from -1 to 2, so the point falls before the start, within the segment or beyond the
      // end about equally often.
      const double t = 1.5 * unit(rng) + 0.5;
      px = s0x + t * (s1x - s0x);
      py = s0y + t * (s1y - s0y);
    }
    const double expected = branching(px, py, s0x, s0y, s1x, s1y);
    const double got = squared_point_segment_distance(px, py, s0x, s0y, s1x, s1y);
    if (!same_value(got, expected)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PointSegmentDistance, SelectionsFollowTheComparisons) {
  using Pick = double (*)(double, double, double, double);
  using Clamp = double (*)(double);
  // Both implementations go through the same expectations, so a row added below binds the two
  // alike.
  const struct {
    const char* name;
    Pick pick;
    Clamp clamp;
  } forms[] = {{"used", pick_if_at_most, clamp_to_unit},
               {"portable", point_segment_internal::pick_if_at_most_portable,
                point_segment_internal::clamp_to_unit_portable}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // x <= y ? a : b, NaN failing the comparison; the picked value's bits kept.
    EXPECT_EQ(form.pick(1.0, 2.0, 10.0, 20.0), 10.0);
    // Equality must pick the first value, as <= does in the branching form.
    EXPECT_EQ(form.pick(2.0, 2.0, 10.0, 20.0), 10.0);
    EXPECT_EQ(form.pick(3.0, 2.0, 10.0, 20.0), 20.0);
    EXPECT_EQ(form.pick(-0.0, 0.0, 10.0, 20.0), 10.0);
    EXPECT_EQ(form.pick(kNaN, 2.0, 10.0, 20.0), 20.0);
    EXPECT_EQ(form.pick(1.0, kNaN, 10.0, 20.0), 20.0);
    EXPECT_TRUE(std::isnan(form.pick(1.0, 2.0, kNaN, 20.0)));
    // EXPECT_EQ would accept 0.0 here, hence the bitwise check.
    EXPECT_TRUE(same_bits(form.pick(1.0, 2.0, -0.0, 20.0), -0.0));

    // Clamped to [0, 1]; a NaN gives 0, and so does -0.
    const struct {
      double x;
      double clamped;
    } clamps[] = {{0.25, 0.25},
                  {-3.0, 0.0},
                  {7.0, 1.0},
                  {kInf, 1.0},
                  {-kInf, 0.0},
                  {kNaN, 0.0},
                  {1.0, 1.0},
                  {-0.0, 0.0},
                  {std::nextafter(1.0, 2.0), 1.0},
                  {std::nextafter(1.0, 0.0), std::nextafter(1.0, 0.0)},
                  {std::nextafter(0.0, 1.0), std::nextafter(0.0, 1.0)},
                  {std::nextafter(0.0, -1.0), 0.0}};
    // The neighbours of 0 and 1 pin the limits: the largest double below 1 and the smallest
    // positive one must come back unchanged.
    for (const auto& c : clamps) {
      EXPECT_TRUE(same_bits(form.clamp(c.x), c.clamped)) << c.x << " gave " << form.clamp(c.x);
    }
  }
}

}  // namespace
}  // namespace kest
