/*
 * Runs the simulation loop with scripted parts whose results are known in advance, so that step
 * counts, statistics and output files can be compared exactly. ScriptedRunner builds one object
 * set, a kernel with at most one ScriptedMove, and ScriptedTerm objects in initialize(), which
 * must come before run(). The move adds a predictable segment at each step, the terms compute
 * statistics from the sets, and both write to the runner's trace, which records the order of
 * events. The fixture supplies an empty temporary folder and a seeded engine for each test. The
 * tests go from the loop order and file contents to failures in mid-run and changes of the
 * neighbour index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "geometry/bounding_box.h"
#include "geometry/point.h"
#include "geometry/segment.h"
#include "mcmc/energy_term.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/proposal_kernel.h"
#include "mcmc/run_control.h"
#include "mcmc/simulation_runner.h"
#include "monitoring/simulation_configurator.h"
#include "monitoring/statistics_monitor.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using Segment = OwnerSegment<2>;
using Sets = ObjectSets<Segment>;

// What the engine did, in order: "step" per proposal, "stat:<term>" per
// statistic measured.
using Trace = std::vector<std::string>;

// The segment born at position k: vertical, of unit length, at x = k.
Segment born_segment(std::uint32_t k) {
  return Segment(Point<2>(static_cast<double>(k), 0.0), Point<2>(static_cast<double>(k), 1.0));
}

// Moves only need a sampler to point to; this one is never asked to draw.
class UnusedSampler : public ObjectSetSampler<Segment> {
 public:
  // Throwing turns an unexpected draw into a visible failure instead of a made-up object.
  Segment sample(RandomEngine&) const override { throw std::logic_error("not drawn"); }
  Segment sample_change(const Segment&, RandomEngine&) const override { throw std::logic_error("not drawn"); }
  bool is_valid(const Segment&) const override { return true; }
};

// With none the kernel gets no move at all, so a run works only as long as it takes no step; idle
// registers a move that leaves its proposal as constructed.
enum class MoveKind { none, grow, idle };

// Proposes at every step the birth of born_segment(number of objects in the
// set), with a backward log-probability so large that it is always accepted
// (the log-uniform draw is at most 0); or (idle) proposes nothing.
class ScriptedMove : public Move<Segment> {
 public:
  // Sampler and trace are borrowed pointers: both belong to the runner and must outlive the move's
  // use.
  ScriptedMove(const ObjectSetSampler<Segment>* sampler, MoveKind kind, Trace* trace)
      : Move<Segment>(sampler, 1.0), kind_(kind), trace_(trace) {}

  Proposal<Segment> propose(const ObjectSet<Segment>& set, RandomEngine&) const override {
    // Logged before the kind is looked at, so an idle step would count as a step too.
    trace_->push_back("step");
    Proposal<Segment> proposal;
    if (kind_ == MoveKind::grow) {
      proposal.type = ProposalType::BIRTH;
      // The current size serves as the position of the next segment: a set of 3 objects holds x =
      // 0, 1, 2 and gets x = 3. After n births the set therefore holds exactly born_segment(0 ..
      // n-1), which grown_pattern relies on.
      proposal.new_object = born_segment(set.nb_objects());
      proposal.log_p_forward = 0.0;
      proposal.log_p_backward = 1000.0;
    }
    return proposal;
  }
  void set_probability(double) override {}
  std::string string() const override { return "scripted move"; }

 private:
  MoveKind kind_;
  Trace* trace_;
};

using StatisticFunction = std::function<double(const Sets&)>;

// An energy term of zero energy whose statistic is any function of the sets.
class ScriptedTerm : public EnergyTerm<Segment> {
 public:
  ScriptedTerm(const std::string& name, std::vector<uuid> sets, const SpatialDomain<2>& domain,
               StatisticFunction statistic, Trace* trace)
      : EnergyTerm<Segment>(name, 1.0, std::move(sets), domain), statistic_(std::move(statistic)), trace_(trace) {}

  // Zero energy and zero deltas keep the terms out of the acceptance decision, so the move's
  // log-probabilities alone settle it and adding terms to a test does not change its object
  // counts.
  double energy(const Sets&) const override { return 0.0; }
  double birth_delta(const Sets&, const ObjectInSet&) const override { return 0.0; }
  double death_delta(const Sets&, const ObjectId&) const override { return 0.0; }
  double change_delta(const Sets&, const ObjectId&, const ObjectInSet&) const override { return 0.0; }
  double statistic(const Sets& sets) const override {
    // The entry is made before the function runs, so even a statistic that throws leaves its mark
    // in the trace.
    trace_->push_back("stat:" + name().value());
    return statistic_(sets);
  }

 private:
  StatisticFunction statistic_;
  Trace* trace_;
};

// What is needed to build a term later: the set id that a ScriptedTerm requires does not exist
// before initialize().
struct TermSpec {
  std::string name;
  StatisticFunction statistic;
};

// Counts the objects of all sets together; ScriptedRunner has a single set, so this is that set's
// size.
double object_count(const Sets& sets) { return static_cast<double>(sets.get_all_object().size()); }

// A runner of one object set with one scripted move (or none) and scripted terms.
class ScriptedRunner : public SimulationRunner<Segment> {
 public:
  // Only stores the script. Sets, terms and chain are left to initialize(), so a test can also
  // hold a runner that is not yet initialized.
  ScriptedRunner(std::vector<TermSpec> terms, MoveKind move)
      : SimulationRunner<Segment>(SpatialDomain<2>(BoundingBox<2>(Point<2>(0.0, 0.0), Point<2>(10.0, 10.0)), 1.0)),
        terms_(std::move(terms)),
        move_(move) {}

  // The order matters: the set comes first because the move and the terms need its id, the sampler
  // before the move that points to it, and the chain last, once the terms are registered and the
  // kernel is complete.
  void initialize() override {
    set_id = object_sets.add_set("scripted");
    samplers.push_back(std::make_unique<UnusedSampler>());
    auto kernel = std::make_unique<ProposalKernel<Segment>>();
    // The move gets a raw pointer to a sampler owned by the samplers list, so that sampler must
    // stay there while the kernel is in use.
    if (move_ != MoveKind::none) {
      kernel->add_move(set_id, std::make_unique<ScriptedMove>(samplers.back().get(), move_, &trace));
    }
    for (const TermSpec& spec : terms_) {
      const uuid id = energy_terms.add_energy_term(
          std::make_shared<ScriptedTerm>(spec.name, std::vector<uuid>{set_id}, spatial_domain, spec.statistic, &trace));
      // Ids are stored in the order of the specs, which is also the order the tests expect for
      // statistics and names.
      energy_term_ids.push_back(id);
    }
    chain = std::make_unique<MetropolisHastingsChain>(energy_terms, std::move(kernel), 1.0);
  }

  std::uint32_t nb_objects() const { return static_cast<std::uint32_t>(object_sets.get_all_object().size()); }
  // Indices of the free objects within `distance` of the free object `index`, in increasing order.
  std::vector<std::uint32_t> neighbour_indices(std::uint32_t index, double distance) const {
    std::vector<std::uint32_t> indices;
    for (const ObjectId& id : object_sets.neighbors(ObjectId{index, false, set_id}, {set_id}, distance)) {
      indices.push_back(id.index);
    }
    // Index layouts may return neighbours in different orders; sorting lets one expected list
    // serve them all.
    std::sort(indices.begin(), indices.end());
    return indices;
  }

  // Meaningful only after initialize(), which assigns it.
  uuid set_id;
  // The move and the terms hold this member's address, so the runner must not be moved or copied
  // once it is initialized. Entries pile up over successive runs, as nothing here clears them.
  Trace trace;

 private:
  std::vector<TermSpec> terms_;
  MoveKind move_;
};

// Arguments are realizations, steps per realization, and burn-in steps. No printer is set, so a
// run writes files only if the test adds one.
SimulationConfigurator counts(std::uint32_t realizations, std::uint32_t steps, std::uint32_t burn_in) {
  SimulationConfigurator config;
  config.realizations = realizations;
  config.metropolis_hasting_steps = steps;
  config.burn_in_steps = burn_in;
  return config;
}

class SimulationRunnerTest : public ::testing::Test {
 protected:
  // The folder name carries the test's name, which keeps tests apart, and remove_all clears what
  // an aborted earlier run may have left. The fixed seed makes the random draws repeatable.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / (std::string("kest_runner_") + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    engine_.set_seed(20240611ULL);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Changes the folder only: the default file names, the three enabled outputs and the pattern
  // frequency of 100 stay unless a test overrides them.
  SimulationPrinterConfigurator printer_in(const fs::path& folder) const {
    SimulationPrinterConfigurator printer;
    printer.output_folder = folder.string();
    return printer;
  }
  // Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as an
  // empty string, so a missing file fails the comparison with its expected text.
  static std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A missing folder gives an empty list instead of an exception. Names are sorted because
  // directory iteration has no set order; subfolders are listed by name but not entered.
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The pattern file expected when the set holds born_segment(0 .. n-1).
  static std::string grown_pattern(std::uint32_t n, const uuid& set) {
    // For n = 2 this gives a header with the count 2, then LINESTRING (0 0, 0 1) and LINESTRING (1
    // 0, 1 1), each followed by a tab and the set's id.
    std::string text = "#nb_objects\t" + std::to_string(n) + "\n";
    for (std::uint32_t k = 0; k < n; ++k) {
      text += "LINESTRING (" + std::to_string(k) + " 0, " + std::to_string(k) + " 1)\t" + set.string() + "\n";
    }
    return text;
  }

  fs::path root_;
  RandomEngine engine_;
};

TEST_F(SimulationRunnerTest, UninitializedRunnerIsRefusedBeforeAnyFile) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  // With all counts at zero no step is due, so the exception has to come from the check for
  // initialization and not from the loop.
  SimulationConfigurator config = counts(0, 0, 0);
  config.printer = printer_in(root_ / "out");
  try {
    runner.run(engine_, config);
    ADD_FAILURE() << "an uninitialized runner ran";
  } catch (const KestovaException& error) {
    EXPECT_STREQ(error.what(),
                 "[SimulationRunner] - the runner is not initialized: call initialize() before run().");
  }
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(SimulationRunnerTest, ZeroPatternFrequencyIsRefusedBeforeBurnIn) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  runner.initialize();
  SimulationConfigurator config = counts(3, 2, 5);
  config.printer = printer_in(root_ / "out");
  config.printer->realisations_print_frequency = 0;
  try {
    runner.run(engine_, config);
    ADD_FAILURE() << "a zero pattern frequency was accepted";
  } catch (const KestovaException& error) {
    EXPECT_STREQ(error.what(),
                 "[SimulationRunner] - realisations_print_frequency must be at least 1 when print_realisations is on.");
  }
  // A burn-in of 5 would have left five steps and five objects. The empty trace shows that the
  // refusal even precedes the first measurement of the statistics.
  EXPECT_TRUE(runner.trace.empty());
  EXPECT_EQ(runner.nb_objects(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "out"));

  // Without pattern files the same frequency is harmless.
  config.printer->print_realisations = false;
  // Also shows that a refused run leaves the runner usable: the same object now completes its 3
  // realizations.
  const StatisticsMonitor monitor = runner.run(engine_, config);
  EXPECT_EQ(monitor.statiscal_count(), 3u);
}

struct LoopCase {
  std::uint32_t realizations;
  std::uint32_t steps;
  std::uint32_t burn_in;
};

// Every step adds one object, so the statistic of realization i is
// burn_in + (i + 1) * steps: an arithmetic progression whose mean is
// burn_in + steps * (R + 1) / 2 and whose sample variance is steps^2 * R (R + 1) / 12.
TEST_F(SimulationRunnerTest, StepsStatisticsAndMonitorFollowTheLoopOrder) {
  // For {2, 3, 2} the counts measured are 5 and 8: the mean is 2 + 3 * 3 / 2 = 6.5 and the
  // variance 9 * 2 * 3 / 12 = 4.5. The other cases cover a single realization, no burn-in, no
  // steps, and no realizations.
  const LoopCase cases[] = {{2, 3, 2}, {1, 4, 0}, {5, 1, 3}, {4, 0, 0}, {0, 7, 3}, {10, 2, 1}};
  for (const LoopCase& c : cases) {
    // The second statistic is twice the first, so its mean must double and its variance grow
    // fourfold; this would reveal swapped or mixed columns.
    ScriptedRunner runner({{"count", object_count}, {"twice", [](const Sets& s) { return 2.0 * object_count(s); }}},
                          MoveKind::grow);
    runner.initialize();
    const StatisticsMonitor monitor = runner.run(engine_, counts(c.realizations, c.steps, c.burn_in));

    // One recount before the first step: the starting point of the
    // statistics the chain keeps up to date; then the loop.
    Trace expected{"stat:count", "stat:twice"};
    expected.insert(expected.end(), c.burn_in, "step");
    for (std::uint32_t i = 0; i < c.realizations; ++i) {
      expected.insert(expected.end(), c.steps, "step");
      expected.push_back("stat:count");
      expected.push_back("stat:twice");
    }
    EXPECT_EQ(runner.trace, expected) << c.realizations << " " << c.steps << " " << c.burn_in;
    EXPECT_EQ(runner.nb_objects(), c.burn_in + c.realizations * c.steps);

    const double r = c.realizations;
    const double m = c.steps;
    // The formulas do not cover the short runs: for R = 0 the mean would come out as burn_in +
    // steps / 2, and for R = 1 the variance as steps^2 / 6, while the monitor must report 0 in
    // both cases.
    const double mean = c.realizations == 0 ? 0.0 : c.burn_in + m * (r + 1.0) / 2.0;
    const double variance = c.realizations < 2 ? 0.0 : m * m * r * (r + 1.0) / 12.0;
    EXPECT_EQ(monitor.statiscal_count(), c.realizations);
    // An assertion rather than an expectation, because the lines below index into the vectors.
    ASSERT_EQ(monitor.means().size(), 2u);
    EXPECT_DOUBLE_EQ(monitor.means()[0], mean);
    EXPECT_DOUBLE_EQ(monitor.means()[1], 2.0 * mean);
    // The added 1 keeps a usable absolute tolerance when the expected variance is 0; for large
    // variances the tolerance grows with the value.
    EXPECT_NEAR(monitor.variances()[0], variance, 1e-12 * (1.0 + variance));
    EXPECT_NEAR(monitor.variances()[1], 4.0 * variance, 1e-12 * (1.0 + variance));
  }
}

TEST_F(SimulationRunnerTest, StatisticsAndNamesFollowTermOrder) {
  // The names are deliberately out of alphabetical order, so sorting by name would be noticed. In
  // the expected line the empty third name still gets its separator, hence the " ; " before the
  // line break.
  ScriptedRunner runner({{"zeta", [](const Sets&) { return 3.0; }},
                         {"alpha", [](const Sets&) { return -1.5; }},
                         {"", [](const Sets&) { return 0.25; }}},
                        MoveKind::none);
  runner.initialize();
  EXPECT_EQ(runner.statistics(), (std::vector<double>{3.0, -1.5, 0.25}));
  // An empty name is still a name.
  EXPECT_EQ(runner.names_line(), "zeta ; alpha ; \n");
}

TEST_F(SimulationRunnerTest, NoTermsGiveEmptyStatisticsAndNameLines) {
  ScriptedRunner runner({}, MoveKind::none);
  runner.initialize();
  EXPECT_TRUE(runner.statistics().empty());
  EXPECT_EQ(runner.names_line(), "\n");

  SimulationConfigurator config = counts(3, 0, 0);
  config.printer = printer_in(root_);
  config.printer->print_realisations = false;
  const StatisticsMonitor monitor = runner.run(engine_, config);
  EXPECT_EQ(monitor.statiscal_count(), 3u);
  EXPECT_TRUE(monitor.means().empty());
  // Six line breaks: one ends the title, one is the empty names line, one is the blank line after
  // it, and three are the empty statistics lines of the 3 realizations.
  EXPECT_EQ(read_bytes(root_ / "statistics.txt"), "# Simulation Statistics\n\n\n\n\n\n");
  EXPECT_EQ(read_bytes(root_ / "statistics_summary.txt"),
            "# Summary statistics\n\n\n# Count:\n3\n# Means:\n\n# Variances:\n\n");

  // A step needs a move.
  try {
    // The run above succeeded because it asked for no step; a single step is enough to make the
    // empty kernel throw.
    runner.run(engine_, counts(1, 1, 0));
    ADD_FAILURE() << "a step ran without a move";
  } catch (const KestovaException& error) {
    EXPECT_STREQ(error.what(), "[MCMC Proposal Kernel] - no move are defined in the Kernel.");
  }
}

TEST_F(SimulationRunnerTest, TwoTermsWriteExactFiles) {
  ScriptedRunner runner({{"set1_density", [](const Sets&) { return 12.0; }},
                         {"set1_intensity", [](const Sets&) { return 34.56789; }}},
                        MoveKind::idle);
  runner.initialize();
  SimulationConfigurator config = counts(1, 0, 0);
  config.printer = printer_in(root_);
  const StatisticsMonitor monitor = runner.run(engine_, config);
  // The monitor keeps the full value 34.56789, while the files expected below show it with six
  // significant digits, 34.5679.
  EXPECT_EQ(monitor.means(), (std::vector<double>{12.0, 34.56789}));
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"pattern_0.txt", "statistics.txt", "statistics_summary.txt"}));
  EXPECT_EQ(read_bytes(root_ / "statistics.txt"),
            "# Simulation Statistics\nset1_density ; set1_intensity\n\n12 ; 34.5679\n");
  EXPECT_EQ(read_bytes(root_ / "statistics_summary.txt"),
            "# Summary statistics\nset1_density ; set1_intensity\n\n# Count:\n1\n"
            "# Means:\n12 ; 34.5679\n# Variances:\n0 ; 0\n");
  // Realization 0 is a multiple of any frequency, so its pattern is written even in a run of one;
  // an empty set gives just the header.
  EXPECT_EQ(read_bytes(root_ / "pattern_0.txt"), "#nb_objects\t0\n");
}

TEST_F(SimulationRunnerTest, SecondRunAppendsAndContinuesFromTheReachedState) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  runner.initialize();
  SimulationConfigurator config = counts(2, 1, 1);
  // Neither level of this path exists yet, so the run has to create both.
  config.printer = printer_in(root_ / "nested" / "folder");
  config.printer->print_realisations = false;
  runner.run(engine_, config);
  const StatisticsMonitor second = runner.run(engine_, config);
  // First run: 1 burn-in, then 2 and 3 objects; second run: 4 burn-in, then 5 and 6.
  EXPECT_EQ(read_bytes(root_ / "nested" / "folder" / "statistics.txt"),
            "# Simulation Statistics\ncount\n\n2\n3\n5\n6\n");
  // Unlike the statistics file, which grows under a single header, the summary is replaced. It
  // covers the second run alone: the values 5 and 6 give the mean 5.5 and the variance 0.5.
  EXPECT_EQ(read_bytes(root_ / "nested" / "folder" / "statistics_summary.txt"),
            "# Summary statistics\ncount\n\n# Count:\n2\n# Means:\n5.5\n# Variances:\n0.5\n");
  EXPECT_EQ(second.statiscal_count(), 2u);
}

TEST_F(SimulationRunnerTest, ZeroRealizationsOnlyBurnInAndSummary) {
  ScriptedRunner runner({{"a", object_count}, {"b", object_count}}, MoveKind::grow);
  runner.initialize();
  // Steps belong to realizations, so with none of those the 10 steps are not taken and only the 4
  // burn-in births remain.
  SimulationConfigurator config = counts(0, 10, 4);
  config.printer = printer_in(root_);
  const StatisticsMonitor monitor = runner.run(engine_, config);
  EXPECT_EQ(runner.nb_objects(), 4u);
  EXPECT_EQ(monitor.statiscal_count(), 0u);
  EXPECT_EQ(monitor.means(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(monitor.variances(), (std::vector<double>{0.0, 0.0}));
  // No statistics file appears, not even its header: it is created with the first line of values,
  // whereas the summary is written at the end in any case.
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"statistics_summary.txt"}));
  EXPECT_EQ(read_bytes(root_ / "statistics_summary.txt"),
            "# Summary statistics\na ; b\n\n# Count:\n0\n# Means:\n0 ; 0\n# Variances:\n0 ; 0\n");
}

TEST_F(SimulationRunnerTest, NoPrinterTouchesNoFile) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  runner.initialize();
  const fs::path original = fs::current_path();
  // A printer's default folder is the working directory. Moving into the empty test folder makes a
  // file written by default show up in the listing.
  fs::current_path(root_);
  const StatisticsMonitor monitor = runner.run(engine_, counts(3, 2, 1));
  // Put back before the checks and before TearDown deletes the folder.
  fs::current_path(original);
  EXPECT_EQ(monitor.statiscal_count(), 3u);
  EXPECT_TRUE(files_in(root_).empty());
}

TEST_F(SimulationRunnerTest, PatternFilesAtMultiplesOfTheFrequency) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  runner.initialize();
  SimulationConfigurator config = counts(1000, 1, 2);
  config.printer = printer_in(root_);
  config.printer->print_statistics = false;
  config.printer->print_statistics_summary = false;
  const StatisticsMonitor monitor = runner.run(engine_, config);
  EXPECT_EQ(monitor.statiscal_count(), 1000u);

  std::vector<std::string> expected;
  // 1000 realizations at the default frequency of 100 give ten files, from pattern_0.txt to
  // pattern_900.txt.
  for (std::uint32_t i = 0; i < 1000; i += 100) expected.push_back("pattern_" + std::to_string(i) + ".txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(root_), expected);
  // Realization i is measured after 2 burn-in steps and i + 1 steps.
  for (std::uint32_t i : {0u, 100u, 900u}) {
    // Realization 900 follows 2 + 901 births, so its pattern holds 903 segments.
    EXPECT_EQ(read_bytes(root_ / ("pattern_" + std::to_string(i) + ".txt")), grown_pattern(i + 3, runner.set_id));
  }
}

TEST_F(SimulationRunnerTest, FailingStatisticStopsTheRunKeepingWrittenLines) {
  ScriptedRunner runner({{"count",
                          [](const Sets& sets) {
                            const double n = object_count(sets);
                            // With one step per realization and no burn-in, realizations 0 and 1
                            // measure 1 and 2 objects and the third fails at 3. The measurement
                            // before the first step sees 0 objects and passes.
                            if (n >= 3.0) throw KestovaException("[Test] statistic failed at ", n);
                            return n;
                          }}},
                        MoveKind::grow);
  runner.initialize();
  SimulationConfigurator config = counts(5, 1, 0);
  config.printer = printer_in(root_);
  config.printer->realisations_print_frequency = 1;
  try {
    runner.run(engine_, config);
    ADD_FAILURE() << "the failing statistic was not reported";
  } catch (const KestovaException& error) {
    EXPECT_STREQ(error.what(), "[Test] statistic failed at 3");
  }
  EXPECT_EQ(runner.nb_objects(), 3u);  // accepted transitions stay
  // The third realization leaves no pattern file because its statistics are measured first, and
  // the summary is missing because the run did not reach its end.
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"pattern_0.txt", "pattern_1.txt", "statistics.txt"}));
  EXPECT_EQ(read_bytes(root_ / "statistics.txt"), "# Simulation Statistics\ncount\n\n1\n2\n");
  EXPECT_EQ(read_bytes(root_ / "pattern_1.txt"), grown_pattern(2, runner.set_id));
}

TEST_F(SimulationRunnerTest, UncreatableFolderStopsTheRunAfterBurnIn) {
  { std::ofstream(root_ / "plain_file") << "x"; }
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  runner.initialize();
  SimulationConfigurator config = counts(2, 1, 3);
  // A regular file stands where a parent folder is needed, so creating the output folder must
  // fail.
  config.printer = printer_in(root_ / "plain_file" / "out");
  // The filesystem error reaches the caller under its own type, not wrapped in a KestovaException.
  EXPECT_THROW(runner.run(engine_, config), fs::filesystem_error);
  EXPECT_EQ(runner.nb_objects(), 4u);  // burn-in and the first realization's step
  EXPECT_EQ(read_bytes(root_ / "plain_file"), "x");
}

TEST_F(SimulationRunnerTest, StatisticsFileThatCannotBeOpenedIsReported) {
  fs::create_directories(root_ / "statistics.txt");  // a folder where the file should be
  ScriptedRunner runner({{"count", object_count}}, MoveKind::idle);
  runner.initialize();
  SimulationConfigurator config = counts(1, 0, 0);
  config.printer = printer_in(root_);
  try {
    runner.run(engine_, config);
    ADD_FAILURE() << "a folder was opened as the statistics file";
  } catch (const KestovaException& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file: " + (root_ / "statistics.txt").string());
  }
  // Neither pattern_0.txt nor the summary exists: the statistics file is opened before they are
  // written, and its failure ends the run.
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"statistics.txt"}));
}

// The layout of the index is the runner's choice from its construction on:
// initialize and runs keep it, a change between runs keeps the objects and
// the chain, and neighbour queries answer the same in every layout.
TEST_F(SimulationRunnerTest, GridLayoutHoldsThroughInitializeRunsAndChanges) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  // A cell size of 0 stands for the tree layout, which is the starting state.
  EXPECT_EQ(runner.grid_cell_size(), 0.0);
  runner.use_grid_index(0.4);
  runner.initialize();
  EXPECT_EQ(runner.grid_cell_size(), 0.4);
  // One burn-in step and 2 * 3 steps give 7 objects, at x = 0 to 6.
  runner.run(engine_, counts(2, 3, 1));
  EXPECT_EQ(runner.grid_cell_size(), 0.4);
  ASSERT_EQ(runner.nb_objects(), 7u);
  // Reference for the loop below: changing the layout must not move, reorder or drop an object.
  const std::vector<double> coordinates = runner.configuration().coordinates;

  // Objects k - 1 and k + 1 lie at distance 1 of the unit segment at x = k.
  for (const double cell_size : {0.4, 3.0, 0.0, 50.0, 0.25}) {
    // The sizes go from finer than the spacing of 1 to wider than the whole 10 by 10 domain, with
    // a return to the tree in the middle, so that changes in both directions are covered.
    runner.use_grid_index(cell_size);
    EXPECT_EQ(runner.grid_cell_size(), cell_size);
    EXPECT_EQ(runner.configuration().coordinates, coordinates) << cell_size;
    // The distance limit is inclusive: object 1 lies at exactly 1.0 and must be found. The first
    // object has a neighbour on one side only.
    EXPECT_EQ(runner.neighbour_indices(0, 1.0), (std::vector<std::uint32_t>{1})) << cell_size;
    EXPECT_EQ(runner.neighbour_indices(3, 1.0), (std::vector<std::uint32_t>{2, 4})) << cell_size;
    // From x = 3 a distance of 2.5 reaches x = 0.5 to 5.5, hence objects 1, 2, 4 and 5; the object
    // itself is left out.
    EXPECT_EQ(runner.neighbour_indices(3, 2.5), (std::vector<std::uint32_t>{1, 2, 4, 5})) << cell_size;
    EXPECT_EQ(runner.neighbour_indices(6, 0.5), (std::vector<std::uint32_t>{})) << cell_size;
  }
  // The chain goes on from the objects it had: one burn-in step, then 9 and 10 objects.
  const StatisticsMonitor monitor = runner.run(engine_, counts(2, 1, 1));
  EXPECT_EQ(monitor.means(), (std::vector<double>{9.5}));
  // Object 9 was born after the last layout change, so this checks that the rebuilt grid also
  // takes in later births.
  EXPECT_EQ(runner.neighbour_indices(9, 1.0), (std::vector<std::uint32_t>{8}));
}

TEST_F(SimulationRunnerTest, GridLayoutRefusesBadSizesAndChangesDuringARun) {
  ScriptedRunner runner({{"count", object_count}}, MoveKind::grow);
  runner.initialize();
  // Four objects at x = 0 to 3, so that object 1 has a neighbour on both sides for the query
  // below.
  runner.run(engine_, counts(1, 4, 0));
  runner.use_grid_index(2.0);
  // -1e-300 must not pass for 0, which is a valid size. NaN makes every ordered comparison false,
  // so a bare test for negative values would let it through.
  const double refused[] = {-1.0, -1e-300, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const std::string message = "[ObjectNeighborhood] The grid's cell size must be a finite number > 0 (0: the tree): ";
  for (const double cell_size : refused) {
    try {
      runner.use_grid_index(cell_size);
      ADD_FAILURE() << "the cell size " << cell_size << " was accepted";
    } catch (const KestovaException& error) {
      // rfind from position 0 can match only at the start, so this checks the beginning of the
      // message and leaves open how the refused number is printed after it.
      EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
    }
    // A refusal must leave the earlier layout both reported and working.
    EXPECT_EQ(runner.grid_cell_size(), 2.0);
    EXPECT_EQ(runner.neighbour_indices(1, 1.0), (std::vector<std::uint32_t>{0, 2}));
  }

  // From the run's own callback: the chain is between two steps.
  std::vector<std::string> refusals;
  RunControl control;
  control.on_realization = [&](std::uint32_t, const std::vector<double>&) {
    // Caught inside the callback, so that the refusal does not end the run and the second
    // realization can try again.
    try {
      runner.use_grid_index(0.5);
    } catch (const KestovaException& error) {
      refusals.push_back(error.what());
    }
  };
  runner.run(engine_, counts(2, 1, 0), control);
  // Two realizations mean two calls and two identical refusals.
  EXPECT_EQ(refusals, std::vector<std::string>(2, "[SimulationRunner] - the runner is running: wait for its run to "
                                                  "end before changing its spatial index."));
  EXPECT_EQ(runner.grid_cell_size(), 2.0);
  EXPECT_FALSE(runner.running());
  // The same call that was refused during the run succeeds once it has ended, so the refusal was
  // tied to the run and not to the size.
  runner.use_grid_index(0.5);
  EXPECT_EQ(runner.grid_cell_size(), 0.5);
}

}  // namespace
}  // namespace kest
