// Densities, distribution functions and circle densities of the seven laws,
// checked against numerical integration and against sums written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "distributions/law_density.h"

namespace kest {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Composite Simpson's rule of exp(log_f) over [a, b].
double integrate(const std::function<double(double)>& log_f, double a, double b, int intervals = 200000) {
  const double h = (b - a) / intervals;
  double sum = 0.0;
  for (int i = 0; i <= intervals; ++i) {
    // Weights run 1, 4, 2, 4, ..., 4, 1, which is Simpson's rule only when `intervals` is even.
    const double weight = (i == 0 || i == intervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    const double value = std::exp(log_f(a + i * h));
    // One infinite or NaN value would spoil the whole sum, so it counts as zero; a density that is
    // NaN throughout then integrates to 0 and fails the check against 1.
    sum += weight * (std::isfinite(value) ? value : 0.0);
  }
  return sum * h / 3.0;
}

// The helpers below check nothing, so uniform(3.0, 1.0) gives the reversed record that the NaN
// test needs.
UniformClosed<double> uniform(double a, double b) { return UniformClosed<double>{a, b}; }
// A bound of std::nullopt leaves that side open.
TruncatedGaussian truncated_gaussian(double mean, double sd, std::optional<double> low, std::optional<double> high) {
  TruncatedGaussian law;
  law.mean = mean;
  law.standard_deviation = sd;
  law.min_value = low;
  law.max_value = high;
  return law;
}
TruncatedLogNormal lognormal(double mean, double sd, std::optional<double> low, std::optional<double> high) {
  TruncatedLogNormal law;
  law.mean = mean;
  law.standard_deviation = sd;
  law.min_value = low;
  law.max_value = high;
  return law;
}
TruncatedPowerLaw power_law(double alpha, std::optional<double> low, std::optional<double> high) {
  TruncatedPowerLaw law;
  law.alpha = alpha;
  law.min_value = low;
  law.max_value = high;
  return law;
}
VonMises von_mises(double mean, double kappa) {
  VonMises law;
  law.mean = mean;
  law.concentration = kappa;
  return law;
}
Gaussian gaussian(double mean, double sd) {
  Gaussian law;
  law.mean = mean;
  law.standard_deviation = sd;
  return law;
}

struct LawCase {
  std::string name;
  Distribution law;
  // An interval holding all but a negligible part of the mass.
  double low;
  // The mass left outside must stay below the 2e-6 tolerance of the integration test, because the
  // integrals start at `low` while the distribution function counts everything below x.
  double high;
};
// gtest prints the parameter of a failing case through this operator, so the report shows the
// case's name.
std::ostream& operator<<(std::ostream& out, const LawCase& c) { return out << c.name; }

class EveryLaw : public ::testing::TestWithParam<LawCase> {};

TEST_P(EveryLaw, DensityIntegratesToOneAndToTheDistributionFunction) {
  const LawDensity density(GetParam().law);
  const auto log_f = [&](double x) { return density.log_density(x); };
  const double low = GetParam().low;
  const double high = GetParam().high;
  EXPECT_NEAR(integrate(log_f, low, high), 1.0, 2e-6);
  for (const double fraction : {0.1, 0.37, 0.5, 0.8}) {
    const double x = low + fraction * (high - low);
    EXPECT_NEAR(density.cumulative(x), integrate(log_f, low, x), 2e-6) << "at " << x;
  }
  EXPECT_EQ(density.cumulative(density.lower() - 1.0), 0.0);
  // The next double above a finite upper end is already past the support; for an unbounded law
  // upper() is infinite and nextafter leaves it so.
  EXPECT_EQ(density.cumulative(std::nextafter(density.upper(), kInf)), 1.0);
}

TEST_P(EveryLaw, CircleDensityIsTheSumOfTheImagesAndIntegratesToOne) {
  const LawDensity density(GetParam().law);
  // Without this stop, a law that refuses to wrap would fail below with NaN comparisons that hide
  // the cause.
  ASSERT_TRUE(density.wraps_on_circle());
  const auto log_circle = [&](double angle) { return density.log_density_on_circle(angle); };
  // Simpson's rule meets the jumps of truncated laws: error of the order of
  // the step (3e-5) times the jump.
  EXPECT_NEAR(integrate(log_circle, 0.0, 2.0 * kPi, 200000), 1.0, 2e-4);
  // -2.0 and 7.5 lie outside [0, 2 pi), so angles that still need reducing are covered too.
  for (const double angle : {-2.0, 0.3, 1.9, 4.0, 7.5}) {
    double sum = 0.0;
    // Images up to 400 turns either way reach about 2500 from the angle, far beyond where the laws
    // listed below still have noticeable mass.
    for (int k = -400; k <= 400; ++k) {
      const double value = std::exp(density.log_density(angle + 2.0 * kPi * k));
      if (std::isfinite(value)) sum += value;
    }
    const double expected = std::log(sum);
    // No image may fall in the support: UniformNarrow covers about 1.75 to 2.79, so at 0.3 the sum
    // is 0 and its logarithm minus infinity. EXPECT_NEAR would then subtract equal infinities and
    // get NaN, hence the exact comparison.
    if (std::isinf(expected)) {
      EXPECT_EQ(density.log_density_on_circle(angle), expected) << "at " << angle;
    } else {
      EXPECT_NEAR(density.log_density_on_circle(angle), expected, 1e-9) << "at " << angle;
    }
    // The direction form is the same density.
    EXPECT_NEAR(std::exp(density.log_density_of_direction(std::sin(angle), std::cos(angle))), sum, 1e-9 * (1 + sum));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Laws, EveryLaw,
    ::testing::Values(
        LawCase{"UniformNarrow", uniform(100.0 * kPi / 180.0, 160.0 * kPi / 180.0), 100.0 * kPi / 180.0,
                160.0 * kPi / 180.0},
        LawCase{"UniformOverTwoTurns", uniform(-1.0, 11.0), -1.0, 11.0},
        LawCase{"UniformWideArc", uniform(-1.0, 3.5), -1.0, 3.5},
        LawCase{"UniformClosedOpen", UniformClosedOpen<double>{1.0, 3.0}, 1.0, 3.0},
        LawCase{"GaussianNarrow", gaussian(0.7, 0.3), -2.0, 3.4},
        LawCase{"GaussianWide", gaussian(1.0, 2.0), -17.0, 19.0},
        LawCase{"TruncatedGaussianOneSided", truncated_gaussian(10.0, 1.0, 9.5, std::nullopt), 9.5, 20.0},
        LawCase{"TruncatedGaussianTail", truncated_gaussian(0.0, 1.0, 8.0, std::nullopt), 8.0, 9.5},
        LawCase{"TruncatedGaussianBothBounds", truncated_gaussian(-1.0, 3.0, -2.0, 4.0), -2.0, 4.0},
        LawCase{"VonMisesAroundForty", von_mises(40.0 * kPi / 180.0, 8.0), 40.0 * kPi / 180.0 - kPi,
                40.0 * kPi / 180.0 + kPi},
        LawCase{"VonMisesUniform", von_mises(2.0, 0.0), 2.0 - kPi, 2.0 + kPi},
        LawCase{"LogNormal", lognormal(0.5, 0.4, std::nullopt, std::nullopt), 1e-9, 15.0},
        LawCase{"LogNormalTruncated", lognormal(0.0, 1.0, 0.5, 4.0), 0.5, 4.0},
        LawCase{"PowerLawSteep", power_law(2.5, 1.0, 15.0), 1.0, 15.0},
        LawCase{"PowerLawAlphaOne", power_law(1.0, 0.5, 4.0), 0.5, 4.0},
        LawCase{"PowerLawShallow", power_law(0.5, 1.0, 3.0), 1.0, 3.0}),
    [](const ::testing::TestParamInfo<LawCase>& info) { return info.param.name; });

TEST(LawDensity, KnownValues) {
  EXPECT_NEAR(LawDensity(gaussian(0.0, 1.0)).cumulative(0.0), 0.5, 1e-15);
  EXPECT_NEAR(LawDensity(gaussian(1.0, 2.0)).cumulative(0.0), 0.3085375387259869, 1e-12);  // Phi(-1/2)
  // Zero lies 2 into a range of width 5, hence 0.4.
  EXPECT_NEAR(LawDensity(uniform(-2.0, 3.0)).cumulative(0.0), 0.4, 1e-15);
  EXPECT_NEAR(LawDensity(von_mises(1.0, 0.0)).log_density_on_circle(0.2), -std::log(2.0 * kPi), 1e-15);
  // (1 - x^-1.5) / (1 - 15^-1.5) at x = 2
  EXPECT_NEAR(LawDensity(power_law(2.5, 1.0, 15.0)).cumulative(2.0),
              (1.0 - std::pow(2.0, -1.5)) / (1.0 - std::pow(15.0, -1.5)), 1e-14);
  // A density below 1e-300 of the peak still has a finite logarithm.
  EXPECT_NEAR(LawDensity(gaussian(0.0, 1.0)).log_density(40.0), -800.0 - 0.5 * std::log(2.0 * kPi), 1e-9);
  // Far in a tail, the mass of the truncation is still right.
  const double log_tail = LawDensity(truncated_gaussian(0.0, 1.0, 40.0, std::nullopt)).log_density(40.0);
  // The density at the bound is the normal density at 40 divided by the tail mass beyond it,
  // roughly 40 + 1/40. Both are near e^-800, which underflows a double, so the quotient has to be
  // formed in logarithms.
  EXPECT_NEAR(log_tail, std::log(40.0 + 1.0 / 40.0), 1e-3);
}

TEST(LawDensity, OutsideTheSupportIsMinusInfinity) {
  EXPECT_EQ(LawDensity(uniform(1.0, 3.0)).log_density(3.0 + 1e-12), -kInf);
  EXPECT_EQ(LawDensity(power_law(2.0, 1.0, 4.0)).log_density(0.99), -kInf);
  EXPECT_EQ(LawDensity(lognormal(0.0, 1.0, std::nullopt, std::nullopt)).log_density(0.0), -kInf);
  // The images of angle 1.0 are 1 + 2 pi k, and none falls in [0, 0.5].
  EXPECT_EQ(LawDensity(uniform(0.0, 0.5)).log_density_on_circle(1.0), -kInf);
  // A single-point law has no density anywhere.
  EXPECT_EQ(LawDensity(uniform(2.0, 2.0)).log_density(2.0), -kInf);
}

TEST(LawDensity, UnusableRecordsGiveNaNAndNeverThrow) {
  // Each record fails for its own reason: reversed ends, a negative deviation, bounds that cross,
  // a negative concentration, a log-normal cut off below zero, a power law starting below zero,
  // and one with alpha 0.5 and no upper bound, whose integral diverges.
  for (const Distribution& law :
       std::vector<Distribution>{uniform(3.0, 1.0), gaussian(0.0, -1.0), truncated_gaussian(0.0, 1.0, 2.0, 1.0),
                                 von_mises(0.0, -1.0), lognormal(0.0, 1.0, std::nullopt, -1.0),
                                 power_law(1.5, -1.0, 2.0), power_law(0.5, 1.0, std::nullopt)}) {
    // Construction is part of the check: a throw here would fail the test just as one from the
    // queries would.
    const LawDensity density(law);
    EXPECT_TRUE(std::isnan(density.log_density(1.0)));
    EXPECT_TRUE(std::isnan(density.cumulative(1.0)));
    EXPECT_TRUE(std::isnan(density.log_density_on_circle(1.0)));
  }
}

TEST(LawDensity, LawsTooWideToWrapSaySo) {
  // The mass of this law beyond x is x^-0.5, so even after 400 turns about 2% would be missing
  // from a sum of images.
  EXPECT_FALSE(LawDensity(power_law(1.5, 1.0, std::nullopt)).wraps_on_circle());
  EXPECT_FALSE(LawDensity(truncated_gaussian(0.0, 1e6, 0.0, std::nullopt)).wraps_on_circle());
  // A caller that skips wraps_on_circle() gets NaN, not a truncated sum.
  EXPECT_TRUE(std::isnan(LawDensity(power_law(1.5, 1.0, std::nullopt)).log_density_on_circle(1.0)));
  // A plain Gaussian wraps at any width, and a uniform law over any range.
  EXPECT_TRUE(LawDensity(gaussian(0.0, 1e6)).wraps_on_circle());
  EXPECT_TRUE(LawDensity(uniform(0.0, 1e9)).wraps_on_circle());
  // The deviation spans about 159,000 turns, so the wrapped density is flat at 1 / (2 pi) to
  // within rounding.
  EXPECT_NEAR(LawDensity(gaussian(0.0, 1e6)).log_density_on_circle(1.0), -std::log(2.0 * kPi), 1e-12);
}

}  // namespace
}  // namespace kest
