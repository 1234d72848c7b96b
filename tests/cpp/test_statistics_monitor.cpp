/*
 * These tests feed realizations to a StatisticsMonitor through add_realization and read back its
 * count, means and variances. Expected values come from hand-worked sequences, from a separate
 * two-pass computation, or from a copy taken before a refused call. Each test builds its own
 * monitors, so no state passes from one test to another and they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "basic/kestova_exception.h"
#include "monitoring/statistics_monitor.h"

namespace kest {
namespace {

// Compared with the whole of what(), so rewording the exception's message means changing this text
// too.
constexpr const char* kMismatch =
    "[StatisticsMonitor] - Mismatch between realization size and expected number of statistics.";

TEST(StatisticsMonitor, StartsSizedWithZeros) {
  // Size 0 must give empty vectors, not a vector holding one zero.
  for (std::uint32_t size : {0u, 1u, 7u}) {
    const StatisticsMonitor monitor(size);
    EXPECT_EQ(monitor.statiscal_count(), 0u);
    EXPECT_EQ(monitor.means(), std::vector<double>(size, 0.0));
    EXPECT_EQ(monitor.variances(), std::vector<double>(size, 0.0));
  }
}

TEST(StatisticsMonitor, EmptyRealizationCountsOnSizeZero) {
  StatisticsMonitor monitor(0);
  monitor.add_realization({});
  monitor.add_realization({});
  EXPECT_EQ(monitor.statiscal_count(), 2u);
  EXPECT_TRUE(monitor.means().empty());
  EXPECT_TRUE(monitor.variances().empty());
}

// Step-by-step running values: each row is the realization added and the
// expected mean and unbiased variance of everything added so far.
struct WelfordStep {
  double value;
  double mean;
  double variance;
};

TEST(StatisticsMonitor, WelfordRecurrenceStepByStep) {
  // The last row set worked through: 10 and 0 have mean 5 and squared deviations 25 + 25 = 50,
  // divided by 2 - 1. Each further 5 equals the mean and adds nothing, so only the divisor grows:
  // 50 / 2 = 25, then 50 / 3.
  const std::vector<std::vector<WelfordStep>> sequences = {
      {{1.0, 1.0, 0.0}, {3.0, 2.0, 2.0}, {5.0, 3.0, 4.0}},
      {{1.0, 1.0, 0.0}, {2.0, 1.5, 0.5}, {3.0, 2.0, 1.0}},
      {{-4.0, -4.0, 0.0}, {-4.0, -4.0, 0.0}, {-4.0, -4.0, 0.0}},
      {{10.0, 10.0, 0.0}, {0.0, 5.0, 50.0}, {5.0, 5.0, 25.0}, {5.0, 5.0, 50.0 / 3.0}},
  };
  for (const auto& sequence : sequences) {
    StatisticsMonitor monitor(1);
    std::uint32_t count = 0;
    for (const WelfordStep& step : sequence) {
      monitor.add_realization({step.value});
      ++count;
      EXPECT_EQ(monitor.statiscal_count(), count);
      EXPECT_DOUBLE_EQ(monitor.means()[0], step.mean) << "after value " << step.value;
      EXPECT_DOUBLE_EQ(monitor.variances()[0], step.variance) << "after value " << step.value;
    }
  }
}

TEST(StatisticsMonitor, StatisticsAreKeptApartPerIndex) {
  StatisticsMonitor monitor(3);
  monitor.add_realization({1.0, 10.0, 0.0});
  monitor.add_realization({3.0, 20.0, 0.0});
  monitor.add_realization({5.0, 30.0, 0.0});
  EXPECT_EQ(monitor.means(), (std::vector<double>{3.0, 20.0, 0.0}));
  // Index 1 deviates by -10, 0 and 10 from its mean 20, so its variance is 200 / 2 = 100.
  EXPECT_EQ(monitor.variances(), (std::vector<double>{4.0, 100.0, 0.0}));
}

TEST(StatisticsMonitor, SingleRealizationKeepsVarianceZero) {
  StatisticsMonitor monitor(2);
  monitor.add_realization({12.0, 34.56789});
  EXPECT_EQ(monitor.means(), (std::vector<double>{12.0, 34.56789}));
  // With one realization the unbiased divisor n - 1 is zero; the expected result is 0, not the NaN
  // of 0 / 0.
  EXPECT_EQ(monitor.variances(), (std::vector<double>{0.0, 0.0}));
}

// The running values agree with the two-pass mean and unbiased variance of a
// long sequence (relative tolerance: the recurrence is stable, so only a few
// ulps per step accumulate).
TEST(StatisticsMonitor, AgreesWithTwoPassFormulas) {
  // The fixed seed repeats the same draws on every run with a given standard library.
  std::mt19937_64 generator(20240611);
  std::normal_distribution<double> law(1.0e3, 5.0);
  std::vector<double> values(5000);
  for (double& v : values) v = law(generator);

  StatisticsMonitor monitor(1);
  for (double v : values) monitor.add_realization({v});

  const double n = static_cast<double>(values.size());
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  double squares = 0.0;
  // Needs the finished mean, hence a second pass over the stored values.
  for (double v : values) squares += (v - mean) * (v - mean);
  const double variance = squares / (n - 1.0);

  EXPECT_NEAR(monitor.means()[0], mean, 1e-9 * std::abs(mean));
  EXPECT_NEAR(monitor.variances()[0], variance, 1e-8 * variance);
}

TEST(StatisticsMonitor, NonFiniteValuesPropagate) {
  StatisticsMonitor monitor(1);
  monitor.add_realization({1.0});
  monitor.add_realization({std::nan("")});
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(monitor.means()[0]));
  EXPECT_TRUE(std::isnan(monitor.variances()[0]));
}

TEST(StatisticsMonitor, SizeMismatchIsRefusedAndChangesNothing) {
  const std::vector<std::vector<double>> wrong_sizes = {{}, {1.0}, {1.0, 2.0, 3.0}};
  for (const auto& values : wrong_sizes) {
    StatisticsMonitor monitor(2);
    monitor.add_realization({1.0, 2.0});
    monitor.add_realization({3.0, 6.0});
    // Baseline for the checks after the refusal: count 2, means 2 and 4, variances 2 and 8.
    const StatisticsMonitor before = monitor;
    try {
      monitor.add_realization(values);
      // Records a failure without leaving the test, so the state checks below and the remaining
      // sizes still run.
      ADD_FAILURE() << "a realization of size " << values.size() << " was accepted";
    } catch (const KestovaException& error) {
      EXPECT_STREQ(error.what(), kMismatch);
    }
    EXPECT_EQ(monitor.statiscal_count(), before.statiscal_count());
    EXPECT_EQ(monitor.means(), before.means());
    EXPECT_EQ(monitor.variances(), before.variances());
  }
}

TEST(StatisticsMonitor, CopiesAreIndependent) {
  StatisticsMonitor original(1);
  original.add_realization({2.0});
  StatisticsMonitor copy = original;
  copy.add_realization({4.0});
  EXPECT_EQ(original.statiscal_count(), 1u);
  EXPECT_EQ(original.means()[0], 2.0);
  EXPECT_EQ(copy.statiscal_count(), 2u);
  EXPECT_EQ(copy.means()[0], 3.0);
  StatisticsMonitor moved = std::move(copy);
  EXPECT_EQ(moved.statiscal_count(), 2u);
  // The values 2 and 4 came along with the move: mean 3, variance (1 + 1) / 1 = 2.
  EXPECT_EQ(moved.variances()[0], 2.0);
}

}  // namespace
}  // namespace kest
