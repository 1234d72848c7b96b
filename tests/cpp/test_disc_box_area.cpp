// Area of a disc inside an axis-aligned box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "geometry/disc_box_area.h"

namespace kest {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct AreaCase {
  std::string name;
  double cx, cy, r;
  double x0, y0, x1, y1;
  double expected;
};
std::ostream& operator<<(std::ostream& out, const AreaCase& c) { return out << c.name; }

class ExactAreas : public ::testing::TestWithParam<AreaCase> {};

TEST_P(ExactAreas, MatchClosedForms) {
  const AreaCase& c = GetParam();
  const BoundingBox<2> box(Point<2>(c.x0, c.y0), Point<2>(c.x1, c.y1));
  EXPECT_NEAR(disc_box_intersection_area(Point<2>(c.cx, c.cy), c.r, box), c.expected, 1e-12);
}

// Circular segment cut at distance d from the centre: r^2 acos(d/r) - d sqrt(r^2 - d^2).
double cap(double r, double d) { return r * r * std::acos(d / r) - d * std::sqrt(r * r - d * d); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactAreas,
    ::testing::Values(AreaCase{"Inside", 5, 5, 1, 0, 0, 10, 10, kPi},
                      AreaCase{"CentreOnCorner", 0, 0, 2, 0, 0, 10, 10, kPi},
                      AreaCase{"CentreOnEdge", 5, 0, 1, 0, 0, 10, 10, kPi / 2},
                      AreaCase{"BoxInsideDisc", 0, 0, 10, -1, -2, 3, 1, 12.0},
                      AreaCase{"Disjoint", 20, 20, 1, 0, 0, 10, 10, 0.0},
                      AreaCase{"Touching", 11, 5, 1, 0, 0, 10, 10, 0.0},
                      AreaCase{"CapPastOneEdge", 0.5, 5, 1, 0, 0, 10, 10, kPi - cap(1, 0.5)},
                      AreaCase{"CapInsideOneEdge", -0.5, 5, 1, 0, 0, 10, 10, cap(1, 0.5)},
                      AreaCase{"ZeroRadius", 5, 5, 0, 0, 0, 10, 10, 0.0},
                      AreaCase{"StripThroughCentre", 0, 0, 1, -0.5, -5, 0.5, 5,
                               // 2 * integral_{-1/2}^{1/2} sqrt(1 - x^2) dx
                               std::sqrt(0.75) + 2.0 * std::asin(0.5)}),
    [](const ::testing::TestParamInfo<AreaCase>& info) { return info.param.name; });

// Boxes cutting the disc every which way, against a fine midpoint rule.
TEST(DiscBoxArea, AgreesWithNumericalIntegration) {
  const double r = 1.3;
  const int n = 200000;
  const double boxes[][4] = {{-0.2, -2, 2, 0.7},  {0.4, 0.3, 0.9, 3},   {-3, -0.9, 3, -0.2},
                             {-1, -1, 1, 1},      {0.5, -0.5, 5, 0.5},  {-0.3, 1.0, 0.2, 1.29},
                             {-1.29, -3, -1, 3}};
  for (const auto& b : boxes) {
    // Midpoint rule over the columns of the disc inside the box's x range,
    // each column's chord clipped to the box's y range.
    const double left = std::max(b[0], -r);
    const double right = std::min(b[2], r);
    const double cell = (right - left) / n;
    double numeric = 0.0;
    for (int i = 0; i < n; ++i) {
      const double x = left + (i + 0.5) * cell;
      const double s = std::sqrt(std::max(0.0, r * r - x * x));
      numeric += std::max(0.0, std::min(s, b[3]) - std::max(-s, b[1])) * cell;
    }
    const BoundingBox<2> box(Point<2>(b[0], b[1]), Point<2>(b[2], b[3]));
    EXPECT_NEAR(disc_box_intersection_area(Point<2>(0, 0), r, box), numeric, 1e-7)
        << "box " << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
  }
}

}  // namespace
}  // namespace kest
