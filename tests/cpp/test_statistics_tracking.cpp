// Statistics kept up to date by the chain, traces, the run's control hooks and
// the move counts, on a fracture model with every kind of term.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fracture/fracture_simulation_runner.h"
#include "mcmc/statistics_tracker.h"
#include "monitoring/simulation_configurator.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

DoubleSampler::DistributionDescription description(const char* kind, std::optional<double> min_value,
                                                   std::optional<double> max_value, std::optional<double> mean = {},
                                                   std::optional<double> kappa = {}) {
  DoubleSampler::DistributionDescription d;
  d.distribution_type = DistributionType(kind);
  d.min_value = min_value;
  d.max_value = max_value;
  d.mean = mean;
  d.kappa = kappa;
  return d;
}

// Two sets with observed fractures, density, intensity and spacing terms, and
// crossings between the sets: every kind of statistic, fixed objects included.
// With buffer_follows_model, the density and intensity energies count in the
// extended box while their statistics stay the core box's.
class TrackedRunner : public ::testing::Test {
 protected:
  explicit TrackedRunner(bool buffer_follows_model = false)
      : runner_(SpatialDomain<2>(BoundingBox<2>(Point<2>(0, 0), Point<2>(12, 10)), 1.5), buffer_follows_model) {
    FractureSetDescription a;
    a.name = "A";
    a.length = description("UniformClosed", 0.5, 3.0);
    a.azimuth = description("VonMises", std::nullopt, std::nullopt, 30.0, 3.0);
    a.p20 = 0.6;
    a.p21 = 0.8;
    a.minimal_spacing = 0.2;
    a.add_observed_fracture(Point<2>(1, 1), Point<2>(4, 3));
    a.add_observed_fracture(Point<2>(-1, 5), Point<2>(2, 9));  // starts in the buffer
    FractureSetDescription b;
    b.name = "B";
    b.length = description("UniformClosed", 1.0, 2.5);
    b.azimuth = description("UniformClosed", 90.0, 170.0);
    b.p20 = 0.5;
    b.p21 = 1.3;
    b.change_ratio = 2.0;
    b.add_observed_fracture(Point<2>(6, 2), Point<2>(6, 8));
    runner_.add_fracture_set_descriptor(a);
    runner_.add_fracture_set_descriptor(b);
    runner_.add_x_node_monitoring(0.4);
    runner_.initialize();
    engine_.set_seed(99);
  }

  static SimulationConfigurator config(std::uint32_t burn_in, std::uint32_t realizations, std::uint32_t steps) {
    SimulationConfigurator c;
    c.burn_in_steps = burn_in;
    c.realizations = realizations;
    c.metropolis_hasting_steps = steps;
    return c;
  }

  FractureSimulationRunner runner_;
  RandomEngine engine_;
};

void expect_close(const std::vector<double>& kept, const std::vector<double>& recounted, const std::string& where) {
  ASSERT_EQ(kept.size(), recounted.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_NEAR(kept[i], recounted[i], 1e-9 * std::max(1.0, std::abs(recounted[i]))) << where << ", term " << i;
  }
}

// 3,000 short realizations of births, deaths and changes: after each, the
// kept value of every term against the recount the run loop makes.
void expect_kept_statistics_equal_recounts(FractureSimulationRunner& runner, RandomEngine& engine) {
  RunControl control;
  int checked = 0;
  control.on_realization = [&](std::uint32_t index, const std::vector<double>& recounted) {
    expect_close(runner.tracked_statistics(), recounted, "realization " + std::to_string(index));
    ++checked;
  };
  SimulationConfigurator c;
  c.burn_in_steps = 2000;
  c.realizations = 3000;
  c.metropolis_hasting_steps = 7;
  runner.run(engine, c, control);
  EXPECT_EQ(checked, 3000);
  const std::vector<double> final_values = runner.statistics();
  EXPECT_GT(final_values[0], 10.0);  // the sets did fill
  EXPECT_GT(final_values[5], 0.0);   // and crossings happened
  EXPECT_EQ(final_values[2], 0.0);   // the spacing is hard-core
}

TEST_F(TrackedRunner, KeptStatisticsEqualRecountsAfterRandomHistories) {
  expect_kept_statistics_equal_recounts(runner_, engine_);
}

class TrackedRunnerWithModelBuffer : public TrackedRunner {
 protected:
  TrackedRunnerWithModelBuffer() : TrackedRunner(true) {}
};

// The energy counts the buffer, the kept statistics must still be the core
// box's recounts: the chain keeps them from the reported statistic changes.
TEST_F(TrackedRunnerWithModelBuffer, KeptStatisticsEqualCoreBoxRecounts) {
  ASSERT_TRUE(runner_.buffer_follows_model());
  expect_kept_statistics_equal_recounts(runner_, engine_);
}

TEST_F(TrackedRunner, TraceRecordsEveryKthStepFromTheStartWithBurnInMarked) {
  RunControl control;
  control.trace_every = 50;
  std::vector<std::vector<double>> realizations;
  control.on_realization = [&](std::uint32_t, const std::vector<double>& values) { realizations.push_back(values); };
  runner_.run(engine_, config(1000, 8, 250), control);
  const StatisticsTrace& trace = runner_.trace();
  EXPECT_EQ(trace.every, 50u);
  EXPECT_EQ(trace.burn_in_steps, 1000u);
  ASSERT_EQ(trace.terms, 6u);
  ASSERT_EQ(trace.steps.size(), 1u + (1000 + 8 * 250) / 50);
  for (std::size_t row = 0; row < trace.steps.size(); ++row) EXPECT_EQ(trace.steps[row], 50 * row);
  ASSERT_EQ(trace.values.size(), trace.steps.size() * trace.terms);
  // Row 0 is the state the run started from: the observed fractures only.
  EXPECT_EQ(trace.values[0], 1.0);      // A_density: one observed start in the core box
  EXPECT_EQ(trace.values[3], 1.0);      // B_density
  // Realization i ends after 1000 + 250 (i + 1) steps: row (1000 + 250 (i + 1)) / 50.
  for (std::size_t i = 0; i < realizations.size(); ++i) {
    const std::size_t row = (1000 + 250 * (i + 1)) / 50;
    const std::vector<double> traced(trace.values.begin() + row * 6, trace.values.begin() + (row + 1) * 6);
    expect_close(traced, realizations[i], "realization " + std::to_string(i));
  }
  // A run without a trace leaves none.
  runner_.run(engine_, config(0, 1, 10));
  EXPECT_TRUE(runner_.trace().steps.empty());
}

TEST_F(TrackedRunner, HooksChangeNoDrawAndAnInterruptionKeepsTheChain) {
  // The same seed with and without hooks gives the same statistics.
  FractureSimulationRunner& plain = runner_;
  const StatisticsMonitor without = plain.run(engine_, config(500, 20, 100));
  FractureSimulationRunner twin(SpatialDomain<2>(BoundingBox<2>(Point<2>(0, 0), Point<2>(12, 10)), 1.5));
  for (const auto& d : runner_.descriptions()) twin.add_fracture_set_descriptor(d);
  twin.add_x_node_monitoring(0.4);
  twin.initialize();
  RandomEngine twin_engine;
  twin_engine.set_seed(99);
  RunControl control;
  int polls = 0;
  control.poll = [&](const RunProgress& progress) {
    ++polls;
    EXPECT_LE(progress.step, progress.total_steps);
  };
  control.trace_every = 3;
  const StatisticsMonitor with = twin.run(twin_engine, config(500, 20, 100), control);
  EXPECT_EQ(with.means(), without.means());
  EXPECT_GT(polls, 20);

  // A poll that throws ends the run; the transitions made so far stay, and a
  // second run continues from them.
  RunControl stop;
  stop.poll = [](const RunProgress& progress) {
    if (progress.step >= 3 * RunControl::kPollInterval) throw std::runtime_error("stop");
  };
  const std::vector<MoveEntryCounts> counts_before = [&] {
    std::vector<MoveEntryCounts> c;
    for (const auto& s : twin.move_counts(false)) c.push_back(s.counts);
    return c;
  }();
  EXPECT_THROW(twin.run(twin_engine, config(100000, 1, 1), stop), std::runtime_error);
  EXPECT_FALSE(twin.running());
  std::uint64_t proposed = 0;
  for (const auto& s : twin.move_counts(true)) {
    proposed += s.counts.birth.proposed + s.counts.death.proposed + s.counts.change.proposed;
  }
  EXPECT_EQ(proposed, 3 * RunControl::kPollInterval);  // every step made one proposal
  const std::vector<double> reached = twin.statistics();
  twin.run(twin_engine, config(0, 1, 0));
  EXPECT_EQ(twin.statistics(), reached);
}

TEST_F(TrackedRunner, MoveCountsAddUpToTheSteps) {
  runner_.run(engine_, config(0, 10, 500));
  std::uint64_t proposed = 0;
  for (const auto& set : runner_.move_counts(true)) {
    for (const MoveCounts* kind : {&set.counts.birth, &set.counts.death, &set.counts.change}) {
      proposed += kind->proposed;
      EXPECT_LE(kind->accepted + kind->impossible, kind->proposed);
    }
    EXPECT_GT(set.counts.birth.accepted, 0u);
    EXPECT_GT(set.counts.change.accepted, 0u);
  }
  EXPECT_EQ(proposed, 5000u);
  runner_.run(engine_, config(0, 1, 300));
  std::uint64_t last = 0;
  std::uint64_t all = 0;
  for (const auto& set : runner_.move_counts(true)) last += set.counts.birth.proposed + set.counts.death.proposed +
                                                                set.counts.change.proposed;
  for (const auto& set : runner_.move_counts(false)) all += set.counts.birth.proposed + set.counts.death.proposed +
                                                               set.counts.change.proposed;
  EXPECT_EQ(last, 300u);
  EXPECT_EQ(all, 5300u);
}

TEST_F(TrackedRunner, ParametersChangeInPlace) {
  runner_.run(engine_, config(500, 1, 10));
  const std::vector<double> before = runner_.statistics();
  runner_.set_model_parameter("A_density", 0.9);
  EXPECT_EQ(runner_.model_parameter("A_density"), 0.9);
  EXPECT_EQ(runner_.descriptions()[0].p20, 0.9);
  runner_.set_model_parameter("inter_set_x_nodes", 0.0);
  EXPECT_EQ(runner_.x_node_beta(), 0.0);
  EXPECT_EQ(runner_.statistics(), before);  // the configuration is untouched
  EXPECT_THROW(runner_.set_model_parameter("A_density", -1.0), KestovaException);
  EXPECT_EQ(runner_.model_parameter("A_density"), 0.9);
  try {
    runner_.set_model_parameter("C_density", 1.0);
    ADD_FAILURE() << "an unknown term was accepted";
  } catch (const KestovaException& error) {
    EXPECT_EQ(std::string(error.what()),
              "[SimulationRunner] - no energy term is named 'C_density'; the terms are: A_density, A_intensity, "
              "A_min_spacing, B_density, B_intensity, inter_set_x_nodes.");
  }
  // A hard-core crossing term now refuses every new crossing: the count can
  // only fall.
  const double crossings = runner_.statistics()[5];
  RunControl control;
  control.on_realization = [&](std::uint32_t, const std::vector<double>& values) {
    EXPECT_LE(values[5], crossings);
  };
  runner_.run(engine_, config(0, 50, 200), control);
}

TEST(StatisticsTracker, CompensatedSumsDoNotDriftOverAHundredMillionChanges) {
  // A pool of lengths, each change replacing one: the kept total against a
  // fresh sum of the pool, as a chain's intensity statistic against a recount.
  RandomEngine engine;
  engine.set_seed(3);
  std::vector<double> pool(1000);
  for (double& value : pool) value = 10.0 * engine.uniform_closed01();
  double start = 0.0;
  for (double value : pool) start += value;
  StatisticsTracker tracker;
  tracker.reset({start});
  UniformClosed<unsigned int> index{0, 999};
  for (int i = 0; i < 100'000'000; ++i) {
    double& slot = pool[engine.sample_uniform(index)];
    const double next = 10.0 * engine.uniform_closed01();
    tracker.add(0, next - slot);
    slot = next;
  }
  long double exact = 0.0L;
  for (double value : pool) exact += value;
  EXPECT_NEAR(tracker.value(0), static_cast<double>(exact), 1e-12 * static_cast<double>(exact));
}

}  // namespace
}  // namespace kest
