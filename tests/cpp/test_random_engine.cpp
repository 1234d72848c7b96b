/*
 * Checks the random engine's draws, its seeding and its refusal of invalid records. A table pairs
 * continuous laws with their exact CDF and support, and one parameterized test puts kSampleSize
 * draws of an entry through a Kolmogorov test; the von Mises CDF comes from numerical integration
 * instead. Discrete draws are judged by cell counts and binomial tolerances, and twin engines
 * reveal how many words a draw consumes. Seeding is compared word for word with std::mt19937_64. A
 * second table pairs invalid records with a piece of the expected message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basic/kestova_exception.h"
#include "statistical_checks.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

using testing::kKolmogorovCritical;
using testing::kSampleSize;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Each continuous law against its exact CDF.

struct LawCase {
  // Becomes part of the test name, so it has to be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::function<double(RandomEngine&)> draw;
  // Has to be the CDF of the law after truncation, running from 0 at low to 1 at high; the
  // untruncated one would fail the Kolmogorov test.
  std::function<double(double)> cdf;
  double low;   // every draw must lie in [low, high]
  double high;
};

// Without this GoogleTest would print the std::function members as raw bytes.
std::ostream& operator<<(std::ostream& out, const LawCase& c) { return out << c.name; }

// Turns the bounds into units of the standard deviation for the reference CDF: mean 10, deviation
// 2 and bounds 8 and 14 become -1 and 2. A missing bound becomes an infinite one.
LawCase truncated_gaussian_case(const std::string& name, double mean, double sd, std::optional<double> min,
                                std::optional<double> max) {
  const double a = min ? (*min - mean) / sd : -kInf;
  const double b = max ? (*max - mean) / sd : kInf;
  return {name,
          [=](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{mean, sd, min, max}); },
          [=](double x) { return testing::truncated_normal_cdf((x - mean) / sd, a, b); },
          min.value_or(-kInf), max.value_or(kInf)};
}

// mean and sd describe log(x), but min and max bound x itself, so the bounds go through the
// logarithm first. With mean 1, sd 0.5 and bounds 2 and 4 the window is about -0.61 to 0.77.
LawCase lognormal_case(const std::string& name, double mean, double sd, std::optional<double> min,
                       std::optional<double> max) {
  // A zero or negative min cuts nothing off a positive variable and has no finite logarithm, so it
  // counts as absent.
  const double a = (min && *min > 0) ? (std::log(*min) - mean) / sd : -kInf;
  // Needs a positive max, since the logarithm is taken without a check.
  const double b = max ? (std::log(*max) - mean) / sd : kInf;
  return {name,
          [=](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{mean, sd, min, max}); },
          [=](double x) { return x <= 0 ? 0.0 : testing::truncated_normal_cdf((std::log(x) - mean) / sd, a, b); },
          std::max(0.0, min.value_or(0.0)), max.value_or(kInf)};
}

// p(x) ~ x^-alpha on [low, high]
LawCase powerlaw_case(const std::string& name, double alpha, std::optional<double> min, std::optional<double> max) {
  // A missing min stands for the smallest positive normal double. Zero would not do: x^-alpha has
  // no finite integral down to 0 for alpha >= 1.
  const double low = min.value_or(std::numeric_limits<double>::min());
  const double high = max.value_or(kInf);
  std::function<double(double)> cdf;
  // The integral of 1/x is a logarithm, and the general formula would give 0 / 0 here. On [0.1,
  // 10], x = 1 gives log 10 / log 100 = 0.5.
  if (alpha == 1.0) {
    cdf = [=](double x) { return std::log(x / low) / std::log(high / low); };
  } else {
    const double beta = 1.0 - alpha;
    // (x^beta - low^beta) / (high^beta - low^beta), written in ratios to the
    // bound that keeps the powers finite (low for beta < 0, high for beta > 0)
    if (beta < 0.0) {
      // With no upper bound the power of high / low is 0 and the divisor 1: for alpha 2 and low 1,
      // x = 4 gives 1 - 1/4 = 0.75. With the default low, low^beta alone would overflow for alpha
      // 3.
      cdf = [=](double x) { return (1.0 - std::pow(x / low, beta)) / (1.0 - std::pow(high / low, beta)); };
    } else {
      cdf = [=](double x) {
        // For alpha 0.5 on [1, 100] q is 0.1, and x = 25 gives (0.5 - 0.1) / 0.9, about 0.444.
        // This branch needs a finite high.
        const double q = std::pow(low / high, beta);
        return (std::pow(x / high, beta) - q) / (1.0 - q);
      };
    }
  }
  return {name, [=](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{alpha, min, max}); },
          cdf, low, high};
}

std::vector<LawCase> law_cases() {
  std::vector<LawCase> cases;
  cases.push_back({"uniform_closed",
                   [](RandomEngine& e) { return e.sample_uniform(UniformClosed<double>{-2.0, 3.0}); },
                   [](double x) { return (x + 2.0) / 5.0; }, -2.0, 3.0});
  cases.push_back({"uniform_closed_open",
                   [](RandomEngine& e) { return e.sample_uniform(UniformClosedOpen<double>{10.0, 10.5}); },
                   [](double x) { return (x - 10.0) / 0.5; }, 10.0, 10.5});
  cases.push_back({"gaussian", [](RandomEngine& e) { return e.sample_gaussian(Gaussian{3.0, 2.0}); },
                   [](double x) { return testing::normal_cdf((x - 3.0) / 2.0); }, -kInf, kInf});
  cases.push_back(truncated_gaussian_case("truncated_gaussian_no_bounds", -1.0, 0.5, std::nullopt, std::nullopt));
  cases.push_back(truncated_gaussian_case("truncated_gaussian_two_sided", 10.0, 2.0, 8.0, 14.0));
  // A window of width 0.5 around the peak, where the density is nearly flat.
  cases.push_back(truncated_gaussian_case("truncated_gaussian_narrow_at_peak", 0.0, 1.0, -0.3, 0.2));
  cases.push_back(truncated_gaussian_case("truncated_gaussian_right_half", 0.0, 1.0, 0.0, std::nullopt));
  cases.push_back(truncated_gaussian_case("truncated_gaussian_left_only", 5.0, 3.0, std::nullopt, 4.0));
  // The mass beyond 8 deviations is about 6e-16. Redrawing a plain Gaussian until it lands there
  // would practically not end, and computing with 1 - CDF would lose almost all digits.
  cases.push_back(truncated_gaussian_case("truncated_gaussian_8_sigma_tail", 0.0, 1.0, 8.0, std::nullopt));
  // The bound is 2 - 12 * 0.5 = -4, a lower tail, so the sign handling is exercised along with the
  // distance.
  cases.push_back(truncated_gaussian_case("truncated_gaussian_minus_12_sigma_tail", 2.0, 0.5, std::nullopt,
                                          2.0 - 12.0 * 0.5));
  // Across this window the density falls by a factor of about exp(-30 * 0.1) = 0.05, so neither a
  // flat window nor an endless tail describes it.
  cases.push_back(truncated_gaussian_case("truncated_gaussian_narrow_far_tail", 0.0, 1.0, 30.0, 30.1));
  cases.push_back(truncated_gaussian_case("truncated_gaussian_moderate_tail_window", 0.0, 1.0, 1.5, 4.0));
  cases.push_back(truncated_gaussian_case("truncated_gaussian_negative_window", 0.0, 1.0, -6.0, -5.0));
  cases.push_back(lognormal_case("lognormal_no_bounds", 0.5, 0.8, std::nullopt, std::nullopt));
  cases.push_back(lognormal_case("lognormal_bounded", 1.0, 0.5, 2.0, 4.0));
  cases.push_back(lognormal_case("lognormal_lower_bound_only", 0.0, 1.0, 5.0, std::nullopt));
  // The negative min has to act like no min at all: the support starts at 0 and only the upper
  // bound cuts.
  cases.push_back(lognormal_case("lognormal_non_positive_min", 0.0, 1.0, -1.0, 3.0));
  cases.push_back(powerlaw_case("powerlaw_alpha_2_no_max", 2.0, 1.0, std::nullopt));
  cases.push_back(powerlaw_case("powerlaw_alpha_2_bounded", 2.0, 0.5, 20.0));
  cases.push_back(powerlaw_case("powerlaw_alpha_1", 1.0, 0.1, 10.0));
  cases.push_back(powerlaw_case("powerlaw_alpha_half", 0.5, 1.0, 100.0));
  // Nearly all of this law sits within a few orders of magnitude of the smallest normal double,
  // where careless powers overflow or vanish.
  cases.push_back(powerlaw_case("powerlaw_alpha_3_default_min", 3.0, std::nullopt, std::nullopt));
  cases.push_back(powerlaw_case("powerlaw_alpha_half_default_min", 0.5, std::nullopt, 4.0));
  // exp(sample_log()) is uniform on (0, 1]
  cases.push_back({"exp_of_sample_log", [](RandomEngine& e) { return std::exp(e.sample_log()); },
                   [](double x) { return x; }, 0.0, 1.0});
  return cases;
}

class ContinuousLaw : public ::testing::TestWithParam<LawCase> {};

TEST_P(ContinuousLaw, MatchesExactCdfAndStaysInSupport) {
  const LawCase& c = GetParam();
  RandomEngine engine;
  // A fixed seed makes the outcome repeatable: a case passes or fails the same way on each run.
  engine.set_seed(20240601ULL);
  std::vector<double> sample(kSampleSize);
  for (auto& x : sample) {
    x = c.draw(engine);
    // Tested first so that a NaN is reported as such and not as a broken bound.
    ASSERT_FALSE(std::isnan(x));
    ASSERT_GE(x, c.low);
    // Both ends are allowed here, even for the half-open law; the strict upper bound has its own
    // test further down.
    ASSERT_LE(x, c.high);
  }
  EXPECT_LT(testing::kolmogorov_statistic(sample, c.cdf), kKolmogorovCritical);
}

// The generator uses the case name in place of a running number, so a failure names the law.
INSTANTIATE_TEST_SUITE_P(Laws, ContinuousLaw, ::testing::ValuesIn(law_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Von Mises: CDF by numerical integration of exp(kappa (cos t - 1)) on (-pi, x].

std::vector<double> von_mises_cdf(const std::vector<double>& sorted_angles, double kappa) {
  // Subtracting 1 keeps the exponent at or below 0. With kappa 1e4, exp(kappa * cos t) would
  // overflow near the mean; the constant factor cancels when the integral is divided by the total.
  const auto density = [kappa](double t) { return std::exp(kappa * (std::cos(t) - 1.0)); };
  // Composite Simpson rule with steps of at most 1e-3.
  const auto integral = [&](double from, double to) {
    // Repeated angles, and one that rounding puts just below -pi, add nothing.
    if (to <= from) return 0.0;
    // Simpson's rule needs an even number of pieces, hence the factor 2. A gap of 0.005 gives 2 *
    // ceil(2.5) = 6 pieces.
    const int pieces = 2 * std::max(1, static_cast<int>(std::ceil((to - from) / 2e-3)));
    const double h = (to - from) / pieces;
    double sum = density(from) + density(to);
    // Inner points weigh 4 at odd and 2 at even positions, the two ends 1.
    for (int i = 1; i < pieces; ++i) sum += density(from + i * h) * (i % 2 ? 4.0 : 2.0);
    return sum * h / 3.0;
  };
  const double total = integral(-kPi, kPi);
  std::vector<double> cdf;
  double running = 0.0, previous = -kPi;
  // Each step integrates only the gap since the previous angle, so the whole sample costs about
  // one pass over the circle. This needs ascending angles: a backward step would count as 0 and
  // leave the sum too large.
  for (const double t : sorted_angles) {
    running += integral(previous, t);
    previous = t;
    cdf.push_back(running / total);
  }
  return cdf;
}

class VonMisesLaw : public ::testing::TestWithParam<double> {};

TEST_P(VonMisesLaw, MatchesNumericalCdfAroundTheMean) {
  const double kappa = GetParam();
  const double mean = 1.0;
  RandomEngine engine;
  engine.set_seed("von mises");
  std::vector<double> offsets(kSampleSize);
  for (auto& t : offsets) {
    const double angle = engine.sample_von_mises(VonMises{mean, kappa});
    // The draw is expected within pi of the mean, not folded into (-pi, pi]: with mean 1, angles
    // up to about 4.14 are valid.
    t = angle - mean;
    // The slack allows for rounding when the mean is added in the engine and subtracted here.
    ASSERT_GT(t, -kPi - 1e-12);
    ASSERT_LE(t, kPi + 1e-12);
  }
  // The sorted variant hands the CDF the whole ordered sample at once, which the running integral
  // in von_mises_cdf relies on.
  const double statistic = testing::kolmogorov_statistic_sorted(
      offsets, [kappa](const std::vector<double>& sorted) { return von_mises_cdf(sorted, kappa); });
  EXPECT_LT(statistic, kKolmogorovCritical);
}

// 0 and 1e-9 lie at and next to the uniform limit. At 1e4 the spread is about 1 / sqrt(1e4) =
// 0.01, still ten or more Simpson steps wide.
INSTANTIATE_TEST_SUITE_P(Concentrations, VonMisesLaw, ::testing::Values(0.0, 1e-9, 0.3, 2.0, 50.0, 1e4));

TEST(VonMises, ZeroConcentrationIsUniformOnTheCircle) {
  RandomEngine engine;
  std::vector<double> sample(kSampleSize);
  for (auto& x : sample) x = engine.sample_von_mises(VonMises{0.0, 0.0});
  // Tests the zero case against the closed form, independently of the numerical integration; draws
  // have to lie within pi of the mean 0.
  EXPECT_LT(testing::kolmogorov_statistic(sample, [](double x) { return (x + kPi) / (2 * kPi); }),
            kKolmogorovCritical);
}

TEST(VonMises, HugeConcentrationKeepsTheAngleScale) {
  // For large kappa the law is close to N(mean, 1/kappa): the sample deviation
  // must be 1/sqrt(kappa) within sampling error, not collapse to zero.
  const double kappa = 1e12;
  RandomEngine engine;
  double sum_squares = 0.0;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    // Angles are about 1e-6 here, and 1 - cos t about 5e-13. An angle recovered from its cosine
    // would keep only a few digits, or none. The mean 0 avoids further rounding.
    const double t = engine.sample_von_mises(VonMises{0.0, kappa});
    sum_squares += t * t;
  }
  const double ratio = sum_squares / kSampleSize * kappa;  // ~ chi2(n)/n, sd sqrt(2/n)
  EXPECT_NEAR(ratio, 1.0, 4.0 * std::sqrt(2.0 / kSampleSize));
}

// ---------------------------------------------------------------------------
// Discrete draws.

TEST(UniformIndex, CellsAreEquallyLikely) {
  struct Range {
    unsigned int low, high;
  };
  // The ranges have 10, 3, 7 and 64 cells. Only the last count divides a power of two, so the
  // others would suffer if random bits were mapped to cells carelessly.
  for (const Range r : {Range{3, 12}, Range{0, 2}, Range{0, 6}, Range{100, 163}}) {
    RandomEngine engine;
    std::vector<std::size_t> counts(r.high - r.low + 1, 0);
    for (std::size_t i = 0; i < kSampleSize; ++i) {
      const unsigned int k = engine.sample_uniform(UniformClosed<unsigned int>{r.low, r.high});
      ASSERT_GE(k, r.low);
      ASSERT_LE(k, r.high);
      ++counts[k - r.low];
    }
    // The degrees of freedom are one less than the number of cells, because the counts have to add
    // up to kSampleSize.
    EXPECT_LT(testing::chi_square_uniform(counts), testing::chi_square_critical(counts.size() - 1.0))
        << "[" << r.low << "," << r.high << "]";
  }
}

TEST(UniformIndex, LargeSpanHasNoModuloBias) {
  // With 32 random bits reduced modulo 3e9, values below 2^32 - 3e9 would be
  // twice as likely and the lower half would get about 65% of the draws.
  const unsigned int high = 2999999999u;
  RandomEngine engine;
  double below = 0;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    // The range holds 3e9 values and the threshold splits it into equal halves.
    if (engine.sample_uniform(UniformClosed<unsigned int>{0, high}) < 1500000000u) ++below;
  }
  EXPECT_NEAR(below, 0.5 * kSampleSize, testing::binomial_tolerance(kSampleSize, 0.5));
}

TEST(UniformIndex, DegenerateAndFullRanges) {
  RandomEngine engine;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(engine.sample_uniform(UniformClosed<unsigned int>{7, 7}), 7u);
  // The number of values in the full range is 2^32, which wraps to 0 in 32 bits. A span computed
  // in that type would break down here.
  const unsigned int top = std::numeric_limits<unsigned int>::max();
  double upper_half = 0;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    // top / 2 rounds down to 2147483647, which leaves exactly half of all values above it.
    if (engine.sample_uniform(UniformClosed<unsigned int>{0, top}) > top / 2) ++upper_half;
  }
  EXPECT_NEAR(upper_half, 0.5 * kSampleSize, testing::binomial_tolerance(kSampleSize, 0.5));
  for (int i = 0; i < 100; ++i) {
    // A half-open range of width 1 has only its lower end to return.
    EXPECT_EQ(engine.sample_uniform(UniformClosedOpen<unsigned int>{4, 5}), 4u);
    // Here high + 1 would wrap to 0, so a closed range cannot simply be rewritten as a half-open
    // one.
    EXPECT_EQ(engine.sample_uniform(UniformClosed<unsigned int>{top, top}), top);
  }
}

TEST(Bernoulli, SuccessFrequencyMatchesProbability) {
  for (const double p : {0.01, 0.3, 0.5, 0.97}) {
    RandomEngine engine;
    engine.set_seed(99ULL);
    double successes = 0;
    // The bool result adds 0 or 1 to the count.
    for (std::size_t i = 0; i < kSampleSize; ++i) successes += engine.sample_bernoulli(p);
    EXPECT_NEAR(successes, p * kSampleSize, testing::binomial_tolerance(kSampleSize, p)) << p;
  }
}

TEST(Bernoulli, ExtremesAreCertainAndUseExactlyOneWord) {
  struct Case {
    double p;
    std::optional<bool> certain;  // the result when it does not depend on the draw
  };
  // Probabilities outside [0, 1] are accepted and act like the nearer end, and NaN acts like 0. No
  // exception is expected for them.
  for (const Case c : {Case{0.0, false}, Case{-3.0, false}, Case{1.0, true}, Case{7.5, true}, Case{kNaN, false},
                       Case{0.5, std::nullopt}}) {
    RandomEngine engine, twin;
    for (int i = 0; i < 200; ++i) {
      const bool value = engine.sample_bernoulli(c.p);
      // For p = 0.5 there is no certain result; that case checks only the number of words.
      if (c.certain) EXPECT_EQ(value, *c.certain) << c.p;
      twin.next_bits();
    }
    // Since the word count does not depend on p, changing a probability leaves the later draws of
    // a simulation aligned.
    EXPECT_EQ(engine.next_bits(), twin.next_bits()) << "draw count differs for p=" << c.p;
  }
}

TEST(SampleLog, AlwaysFiniteAndNonPositive) {
  RandomEngine engine;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const double v = engine.sample_log();
    // log(0) would be minus infinity, so the uniform value behind the draw has to exclude 0; it
    // may be 1, which gives 0.
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(v, 0.0);
  }
}

// ---------------------------------------------------------------------------
// Uniform edge cases.

TEST(UniformDouble, ClosedOpenNeverReturnsTheUpperBound) {
  struct Bounds {
    double low, high;
  };
  // There is no double between 1 and one_up, so 1 is the only valid result. Computing low + u *
  // (high - low) with u = 0.75 would round up to the excluded bound.
  const double one_up = std::nextafter(1.0, 2.0);
  // Near 1e15 doubles are 0.125 apart, which leaves two valid values in the third range. In the
  // last one high - low overflows to infinity.
  for (const Bounds b : {Bounds{1.0, one_up}, Bounds{-1e-300, 0.0}, Bounds{1e15, 1e15 + 0.25},
                         Bounds{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}}) {
    RandomEngine engine;
    for (int i = 0; i < 5000; ++i) {
      const double x = engine.sample_uniform(UniformClosedOpen<double>{b.low, b.high});
      ASSERT_GE(x, b.low);
      ASSERT_LT(x, b.high);
    }
  }
}

TEST(UniformDouble, ClosedSinglePointAndHugeRange) {
  RandomEngine engine;
  // Equal ends are valid for a closed range, while the half-open one refuses them as empty.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(engine.sample_uniform(UniformClosed<double>{3.0, 3.0}), 3.0);
  const double big = std::numeric_limits<double>::max();
  double positive = 0;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    // The width is twice the largest double, so forming max - min directly would give infinity.
    const double x = engine.sample_uniform(UniformClosed<double>{-big, big});
    ASSERT_TRUE(std::isfinite(x));
    positive += x > 0;
  }
  EXPECT_NEAR(positive, 0.5 * kSampleSize, testing::binomial_tolerance(kSampleSize, 0.5));
}

TEST(UniformDouble, UsesFiftyThreeRandomBits) {
  // Every draw of [0, 1) is a multiple of 2^-53, and the low bits vary.
  RandomEngine engine;
  bool odd_seen = false;
  for (int i = 0; i < 1000; ++i) {
    // The factor is 2^53, and scaling by a power of two is exact, so a multiple of 2^-53 becomes a
    // whole number.
    const double scaled = engine.sample_uniform(UniformClosedOpen<double>{0.0, 1.0}) * 9007199254740992.0;
    ASSERT_EQ(scaled, std::floor(scaled));
    // An odd value needs the lowest of the 53 bits. With only 52 random bits each scaled value
    // would be even.
    odd_seen = odd_seen || std::fmod(scaled, 2.0) == 1.0;
  }
  EXPECT_TRUE(odd_seen);
}

// ---------------------------------------------------------------------------
// Seeding.

std::vector<double> first_draws(RandomEngine& engine, int count = 20) {
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(engine.sample_gaussian(Gaussian{}));
  return values;
}

TEST(Seeding, DefaultEngineIsTheStandardMersenneTwister) {
  // The C++ standard fixes the 10000th output of a default-seeded mt19937_64.
  RandomEngine engine;
  std::uint64_t value = 0;
  for (int i = 0; i < 10000; ++i) value = engine.next_bits();
  EXPECT_EQ(value, 9981545732273789042ULL);
  RandomEngine seeded;
  // Seeding explicitly with default_seed has to give the same state as no seeding at all.
  seeded.set_seed(static_cast<unsigned long long>(RandomEngine::default_seed));
  RandomEngine fresh;
  EXPECT_EQ(first_draws(seeded), first_draws(fresh));
}

// The engine's own twister (its refill two words at a time) gives the words of
// the standard library's, seed for seed, across many refills, and after a
// re-seed in the middle of a state.
TEST(Seeding, EveryWordIsTheStandardMersenneTwistersForAnySeed) {
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5489}, std::uint64_t{42},
                                   RandomEngine::string_seed("fracture"), ~std::uint64_t{0}}) {
    RandomEngine engine;
    engine.set_seed(static_cast<unsigned long long>(seed));
    std::mt19937_64 reference(seed);
    // The state of mt19937_64 holds 312 words, so this crosses several refills and stops 7 words
    // into a fresh block. Leftover words of that block have to be dropped by the re-seed below.
    for (int i = 0; i < 5 * 312 + 7; ++i) {
      ASSERT_EQ(engine.next_bits(), reference()) << "seed " << seed << ", word " << i;
    }
    // For the largest seed, seed + 1 wraps to 0, which is well defined for unsigned types.
    engine.set_seed(static_cast<unsigned long long>(seed + 1));
    reference.seed(seed + 1);
    for (int i = 0; i < 3 * 312; ++i) ASSERT_EQ(engine.next_bits(), reference()) << "re-seeded, word " << i;
  }
}

TEST(Seeding, SameSeedSameSequenceDifferentSeedDifferentSequence) {
  RandomEngine a, b, c;
  a.set_seed(42ULL);
  b.set_seed(42ULL);
  c.set_seed(43ULL);
  const auto first = first_draws(a);
  EXPECT_EQ(first, first_draws(b));
  EXPECT_NE(first, first_draws(c));
  // Re-seeding restarts the sequence.
  a.set_seed(42ULL);
  // a has already moved on by 20 draws, so equality shows that set_seed resets the whole state.
  EXPECT_EQ(first, first_draws(a));
}

TEST(Seeding, StringSeedsAreDeterministicAndDistinct) {
  RandomEngine a, b, c, empty1, empty2;
  a.set_seed(std::string_view("fracture"));
  b.set_seed(std::string_view("fracture"));
  // Differs from the other two only in the case of one letter.
  c.set_seed(std::string_view("Fracture"));
  empty1.set_seed(std::string_view(""));
  empty2.set_seed(std::string_view(""));
  const auto first = first_draws(a);
  EXPECT_EQ(first, first_draws(b));
  EXPECT_NE(first, first_draws(c));
  EXPECT_EQ(first_draws(empty1), first_draws(empty2));
  // The string form is the integer form of the derived seed.
  RandomEngine via_number;
  via_number.set_seed(static_cast<unsigned long long>(RandomEngine::string_seed("fracture")));
  // a was advanced by first_draws above and has to be seeded again before the comparison.
  a.set_seed(std::string_view("fracture"));
  EXPECT_EQ(first_draws(a), first_draws(via_number));
  // Bytes matter, including embedded zeros.
  EXPECT_NE(RandomEngine::string_seed(std::string_view("a\0b", 3)), RandomEngine::string_seed("a"));
  // The same bytes in another order have to give another seed, which a plain sum of the bytes
  // would not.
  EXPECT_NE(RandomEngine::string_seed("ab"), RandomEngine::string_seed("ba"));
}

// ---------------------------------------------------------------------------
// Records that cannot be drawn from.

struct InvalidCase {
  std::string name;
  // Returns double for all laws, so the draws of unsigned indices are converted in the table.
  std::function<double(RandomEngine&)> draw;
  std::string expected;  // a piece of the message
};

std::ostream& operator<<(std::ostream& out, const InvalidCase& c) { return out << c.name; }

// Used as a finite bound that overflows once it is divided by a tiny deviation.
constexpr double kBig = std::numeric_limits<double>::max();

// Each record has one problem, and the message shows which check reports it. A missing max counts
// as plus infinity, so a min of plus infinity is "min_value >= max_value". A lognormal max of -1
// without min is an ordering error too, while -2 to 0 is ordered and fails because the max is not
// positive. The zero-mass records have valid fields, but their bounds overflow when divided by the
// deviation.
std::vector<InvalidCase> invalid_cases() {
  return {
      {"closed_inverted", [](RandomEngine& e) { return e.sample_uniform(UniformClosed<double>{1.0, 0.0}); },
       "UniformClosed: min_value > max_value"},
      {"closed_nan", [](RandomEngine& e) { return e.sample_uniform(UniformClosed<double>{kNaN, 1.0}); },
       "UniformClosed: bounds must be finite"},
      {"closed_infinite", [](RandomEngine& e) { return e.sample_uniform(UniformClosed<double>{0.0, kInf}); },
       "UniformClosed: bounds must be finite"},
      {"closed_open_empty", [](RandomEngine& e) { return e.sample_uniform(UniformClosedOpen<double>{2.0, 2.0}); },
       "UniformClosedOpen: min_value >= max_value"},
      {"index_inverted",
       [](RandomEngine& e) { return double(e.sample_uniform(UniformClosed<unsigned int>{5, 4})); },
       "UniformClosed: min_value > max_value"},
      {"index_open_empty",
       [](RandomEngine& e) { return double(e.sample_uniform(UniformClosedOpen<unsigned int>{0, 0})); },
       "UniformClosedOpen: min_value >= max_value"},
      {"gaussian_zero_sd", [](RandomEngine& e) { return e.sample_gaussian(Gaussian{0.0, 0.0}); },
       "Gaussian: standard_deviation must be positive"},
      {"gaussian_negative_sd", [](RandomEngine& e) { return e.sample_gaussian(Gaussian{0.0, -1.0}); },
       "Gaussian: standard_deviation must be positive"},
      {"gaussian_nan_mean", [](RandomEngine& e) { return e.sample_gaussian(Gaussian{kNaN, 1.0}); },
       "Gaussian: mean must be finite"},
      {"gaussian_infinite_sd", [](RandomEngine& e) { return e.sample_gaussian(Gaussian{0.0, kInf}); },
       "Gaussian: standard_deviation must be positive"},
      {"truncated_gaussian_inverted",
       [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, 2.0, 1.0}); },
       "TruncatedGaussian: min_value >= max_value"},
      {"truncated_gaussian_nan_bound",
       [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, kNaN, 1.0}); },
       "TruncatedGaussian: min_value must not be NaN"},
      {"truncated_gaussian_nan_sd",
       [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, kNaN, {}, {}}); },
       "TruncatedGaussian: standard_deviation must be positive"},
      {"truncated_gaussian_zero_mass",
       [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1e-300, kBig, {}}); },
       "numerically zero probability mass"},
      {"truncated_gaussian_collapsed",
       [](RandomEngine& e) {
         // Next to a mean of 1e17, where doubles are 16 apart, both bounds minus the mean round to
         // -1e17. The window is ordered as given but has no width left in standard units.
         return e.sample_truncated_gaussian(TruncatedGaussian{1e17, 1.0, 1.0, std::nextafter(1.0, 2.0)});
       },
       "numerically zero probability mass"},
      {"truncated_gaussian_min_plus_infinity",
       [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, kInf, {}}); },
       "TruncatedGaussian: min_value >= max_value"},
      {"von_mises_negative_kappa", [](RandomEngine& e) { return e.sample_von_mises(VonMises{0.0, -1.0}); },
       "VonMises: concentration must be finite and >= 0"},
      {"von_mises_infinite_kappa", [](RandomEngine& e) { return e.sample_von_mises(VonMises{0.0, kInf}); },
       "VonMises: concentration"},
      {"von_mises_nan_mean", [](RandomEngine& e) { return e.sample_von_mises(VonMises{kNaN, 1.0}); },
       "VonMises: mean must be finite"},
      {"lognormal_zero_sd",
       [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{0.0, 0.0, {}, {}}); },
       "TruncatedLogNormal: standard_deviation must be positive"},
      {"lognormal_negative_max",
       [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{0.0, 1.0, {}, -1.0}); },
       "TruncatedLogNormal: min_value >= max_value"},
      {"lognormal_non_positive_range",
       [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{0.0, 1.0, -2.0, 0.0}); },
       "TruncatedLogNormal: max_value must be positive"},
      {"lognormal_nan_bound",
       [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{0.0, 1.0, {}, kNaN}); },
       "TruncatedLogNormal: max_value must not be NaN"},
      {"lognormal_zero_mass",
       [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{0.0, 1e-310, 2.0, 3.0}); },
       "numerically zero probability mass"},
      {"powerlaw_alpha_half_unbounded",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{0.5, 1.0, {}}); },
       "TruncatedPowerLaw: alpha <= 1 needs an upper bound (alpha=0.5)"},
      {"powerlaw_alpha_1_unbounded",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{1.0, 1.0, {}}); },
       "TruncatedPowerLaw: alpha <= 1 needs an upper bound (alpha=1)"},
      {"powerlaw_alpha_zero",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{0.0, 1.0, 2.0}); },
       "TruncatedPowerLaw: alpha must be finite and > 0"},
      {"powerlaw_alpha_nan",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{kNaN, 1.0, 2.0}); },
       "TruncatedPowerLaw: alpha must be finite and > 0"},
      {"powerlaw_min_zero",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{2.0, 0.0, {}}); },
       "TruncatedPowerLaw: min_value must be positive"},
      {"powerlaw_min_equals_max",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{2.0, 3.0, 3.0}); },
       "TruncatedPowerLaw: min_value >= max_value"},
      {"powerlaw_nan_max",
       [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{2.0, 1.0, kNaN}); },
       "TruncatedPowerLaw: max_value must not be NaN"},
  };
}

class InvalidRecord : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidRecord, ThrowsNamingLawAndProblem) {
  const InvalidCase& c = GetParam();
  RandomEngine engine;
  try {
    c.draw(engine);
    // FAIL returns from the test without throwing, so the handler below is not entered. An
    // exception of another type is not caught here and GoogleTest reports it as a failure.
    FAIL() << "no exception";
  } catch (const KestovaException& error) {
    const std::string message = error.what();
    // Position 0 restricts rfind to the start of the message: the prefix has to come first, while
    // the expected piece may stand anywhere.
    EXPECT_EQ(message.rfind("[RandomEngine] ", 0), 0u) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, InvalidRecord, ::testing::ValuesIn(invalid_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kest
