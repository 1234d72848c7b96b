// Metropolis-Hastings step: acceptance ratios, draw order, application of the
// proposals, and the stationary law of the whole chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/cpp/error_capture.h"
#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "distributions/distribution.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/energy_term.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/internal/count_log.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/pairwise_term.h"
#include "mcmc/proposal_kernel.h"
#include "mcmc/single_object_term.h"
#include "mcmc/statistics_tracker.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;
using Kernel = ProposalKernel<Segment>;
using Collection = EnergyTermCollection<Segment>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Segment segment(double x0, double y0, double x1, double y1) {
  return Segment(Point<2>(x0, y0), Point<2>(x1, y1));
}

using kest::testing::error_of;

// An energy term whose deltas are set by the test; it counts its calls.
class ScriptedTerm : public EnergyTerm<Segment> {
 public:
  ScriptedTerm(std::vector<uuid> sets, const SpatialDomain<2>& domain)
      : EnergyTerm<Segment>("scripted", 1.0, std::move(sets), domain) {}
  double energy(const ObjectSets<Segment>&) const override { return 0.0; }
  double birth_delta(const ObjectSets<Segment>&, const ObjectInSet& candidate) const override {
    ++calls;
    last_candidate_set = candidate.set_id;
    return birth;
  }
  double death_delta(const ObjectSets<Segment>&, const ObjectId&) const override {
    ++calls;
    return death;
  }
  double change_delta(const ObjectSets<Segment>&, const ObjectId& id, const ObjectInSet&) const override {
    ++calls;
    last_id = id;
    return change;
  }
  double statistic(const ObjectSets<Segment>&) const override { return 0.0; }
  // It does not listen to acceptances: these count reports it should not get.
  void birth_accepted(const ObjectSets<Segment>&, const ObjectId&) override { ++told; }
  void death_accepted(const ObjectSets<Segment>&, const ObjectId&) override { ++told; }
  void change_accepted(const ObjectSets<Segment>&, const ObjectId&) override { ++told; }

  double birth = 0.0;
  double death = 0.0;
  double change = 0.0;
  mutable int calls = 0;
  int told = 0;
  mutable uuid last_candidate_set;
  mutable ObjectId last_id;
};

// Draws a segment far outside any test box; valid only inside [0, 10]^2.
class FarAwaySampler : public ObjectSetSampler<Segment> {
 public:
  FarAwaySampler() { log_density_ = -std::log(100.0); }
  Segment sample(RandomEngine&) const override { return segment(100, 100, 101, 100); }
  Segment sample_change(const Segment& object, RandomEngine&) const override { return object; }
  bool is_valid(const Segment& object) const override {
    const BoundingBox<2> box(Point<2>(0, 0), Point<2>(10, 10));
    return box.contains(object.vertices()[0]) || box.contains(object.vertices()[1]);
  }
};

// The uniform segment sampler with the log-probabilities of a symmetric change
// over a uniform reference law: both equal for valid segments.
class SymmetricChangeSampler : public UniformSegmentSetSampler {
 public:
  using UniformSegmentSetSampler::UniformSegmentSetSampler;
  ChangeLogProbabilities change_log_probabilities(const Segment& from, const Segment& to) const override {
    return ObjectSetSampler<Segment>::change_log_probabilities(from, to);
  }
};

// What the step is expected to draw, replayed on a second engine with the
// kernel and the move themselves: the selection, the move's draws, then one
// log-uniform value unless nothing was proposed.
struct Replay {
  const MoveEntry<Segment>* entry = nullptr;
  Proposal<Segment> proposal;
  double threshold = 0.0;
};

Replay replay(const Kernel& kernel, const ObjectSets<Segment>& sets, RandomEngine& engine) {
  Replay r;
  r.entry = &kernel.select_move(engine);
  r.proposal = r.entry->move->propose(sets.get_set(r.entry->set_id), engine);
  if (r.proposal.type != ProposalType::NONE) r.threshold = engine.sample_log();
  return r;
}

std::vector<Segment> free_objects(const ObjectSets<Segment>& sets, const uuid& set) {
  std::vector<Segment> objects;
  const auto& s = sets.get_set(set);
  for (std::uint32_t i = 0; i < s.nb_free_objects(); ++i) objects.push_back(s.get_free_object(i));
  return objects;
}
std::vector<Segment> fixed_objects(const ObjectSets<Segment>& sets, const uuid& set) {
  std::vector<Segment> objects;
  for (const ObjectId& id : sets.get_objects_in_set(set)) {
    if (id.fixed) objects.push_back(sets.get_object(id));
  }
  return objects;
}
std::vector<std::string> sorted_texts(const std::vector<Segment>& objects) {
  std::vector<std::string> texts;
  for (const auto& o : objects) texts.push_back(o.string());
  std::sort(texts.begin(), texts.end());
  return texts;
}

// One set in the box [0, 10]^2 (area 100) with a uniform segment sampler, a
// scripted term, and a chain built from the moves the test registers.
class ChainFixture : public ::testing::Test {
 protected:
  ChainFixture() {
    set_ = sets_.add_set("set");
    term_ = std::make_shared<ScriptedTerm>(std::vector<uuid>{set_}, domain_);
  }
  void add_free(int count) {
    for (int i = 0; i < count; ++i) {
      const double x = 0.5 + i % 9;
      const double y = 0.5 + 0.1 * (i / 9);
      sets_.add_object(segment(x, y, x + 0.5, y + 1), set_, false);
    }
  }
  void add_fixed(int count) {
    for (int i = 0; i < count; ++i) {
      const double x = 0.5 + i % 9;
      sets_.add_object(segment(x, 7, x + 0.5, 8), set_, true);
    }
  }
  // Registers the term and builds the chain over the given moves.
  void build(std::vector<std::unique_ptr<Move<Segment>>> moves, double inverse_temperature = 1.0) {
    terms_.add_energy_term(term_);
    auto kernel = std::make_unique<Kernel>();
    for (auto& move : moves) kernel->add_move(set_, std::move(move));
    chain_ = std::make_unique<MetropolisHastingsChain>(terms_, std::move(kernel), inverse_temperature);
  }
  std::unique_ptr<Move<Segment>> birth_death(double ratio) {
    return std::make_unique<BirthDeathMove>(&sampler_, 1.0, ratio);
  }
  std::unique_ptr<Move<Segment>> change() { return std::make_unique<ChangeMove>(&sampler_, 1.0); }
  // A change whose two log-probabilities are always equal, so that its ratio
  // is minus the energy change alone.
  std::unique_ptr<Move<Segment>> symmetric_change() {
    return std::make_unique<ChangeMove>(&symmetric_sampler_, 1.0);
  }
  template <typename... M>
  static std::vector<std::unique_ptr<Move<Segment>>> list(M... moves) {
    std::vector<std::unique_ptr<Move<Segment>>> v;
    (v.push_back(std::move(moves)), ...);
    return v;
  }

  // Runs one step on `engine` and the replay on a fresh engine with the same
  // seed and a copy of the sets; checks that both consumed the same draws.
  StepResult step_and_replay(unsigned long long seed, Replay& expected) {
    RandomEngine engine;
    RandomEngine twin;
    engine.set_seed(seed);
    twin.set_seed(seed);
    const ObjectSets<Segment> copy = sets_;
    expected = replay(chain_->kernel(), copy, twin);
    const StepResult result = chain_->step(sets_, engine);
    EXPECT_EQ(engine.next_bits(), twin.next_bits()) << "the step consumed different draws (seed " << seed << ")";
    return result;
  }

  SpatialDomain<2> domain_{BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 0.0};
  UniformClosed<double> length_law_{0.5, 1.5};
  UniformClosed<double> azimuth_law_{0.0, 3.0};
  UniformSegmentSetSampler sampler_{domain_, length_law_, azimuth_law_};
  SymmetricChangeSampler symmetric_sampler_{domain_, length_law_, azimuth_law_};
  ObjectSets<Segment> sets_;
  uuid set_;
  std::shared_ptr<ScriptedTerm> term_;
  Collection terms_;
  std::unique_ptr<MetropolisHastingsChain> chain_;
};

// ---------------------------------------------------------------------------
// The log acceptance ratio.

struct RatioCase {
  double log_p_forward;
  double log_p_backward;
  double energy_delta;
  double inverse_temperature;
  double expected;  // NaN: expect NaN
};

std::ostream& operator<<(std::ostream& out, const RatioCase& c) {
  return out << "forward " << c.log_p_forward << ", backward " << c.log_p_backward << ", energy change "
             << c.energy_delta << ", inverse temperature " << c.inverse_temperature;
}

class LogAcceptanceRatio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(LogAcceptanceRatio, IsBackwardMinusForwardMinusScaledEnergy) {
  const RatioCase& c = GetParam();
  const Collection terms;
  const MetropolisHastingsChain chain(terms, std::make_unique<Kernel>(), c.inverse_temperature);
  Proposal<Segment> proposal;
  proposal.log_p_forward = c.log_p_forward;
  proposal.log_p_backward = c.log_p_backward;
  const double ratio = chain.log_acceptance_ratio(c.energy_delta, proposal);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(ratio));
  } else {
    EXPECT_DOUBLE_EQ(ratio, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogAcceptanceRatio,
                         ::testing::Values(RatioCase{-1.0, 2.0, 0.5, 1.0, 2.5}, RatioCase{0.0, 0.0, 0.25, 1.0, -0.25},
                                           RatioCase{-3.0, -1.0, 2.0, 0.5, 1.0}, RatioCase{-2.0, -4.0, -1.0, 2.0, 0.0},
                                           RatioCase{0.0, 0.0, kInf, 1.0, -kInf}, RatioCase{0.0, 0.0, -kInf, 1.0, kInf},
                                           RatioCase{0.0, 0.0, kNaN, 1.0, kNaN}));

struct NonFiniteCase {
  double log_p_forward;
  double log_p_backward;
};

std::ostream& operator<<(std::ostream& out, const NonFiniteCase& c) {
  return out << "forward " << c.log_p_forward << ", backward " << c.log_p_backward;
}

class NonFiniteLogProbability : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteLogProbability, IsRefused) {
  const Collection terms;
  const MetropolisHastingsChain chain(terms, std::make_unique<Kernel>(), 1.0);
  Proposal<Segment> proposal;
  proposal.log_p_forward = GetParam().log_p_forward;
  proposal.log_p_backward = GetParam().log_p_backward;
  EXPECT_EQ(error_of([&] { chain.log_acceptance_ratio(0.0, proposal); }),
            "[Proposal Probabilities] Non-finite proposal log-probabilities");
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFiniteLogProbability,
                         ::testing::Values(NonFiniteCase{-kInf, 0.0}, NonFiniteCase{0.0, -kInf},
                                           NonFiniteCase{kInf, 0.0}, NonFiniteCase{0.0, kInf},
                                           NonFiniteCase{kNaN, 0.0}, NonFiniteCase{0.0, kNaN},
                                           NonFiniteCase{-kInf, -kInf}));

// A change may report minus infinity for an impossible transition: into an
// impossible state it is rejected, out of one accepted; +inf and NaN are
// still refused as for every other kind of proposal.
TEST(ChangeLogProbabilities, MinusInfinityMarksAnImpossibleTransition) {
  const Collection terms;
  const MetropolisHastingsChain chain(terms, std::make_unique<Kernel>(), 1.0);
  Proposal<Segment> proposal;
  proposal.type = ProposalType::CHANGE;
  const auto ratio = [&](double forward, double backward) {
    proposal.log_p_forward = forward;
    proposal.log_p_backward = backward;
    return chain.log_acceptance_ratio(0.5, proposal);
  };
  EXPECT_EQ(ratio(-1.0, -kInf), -kInf);
  EXPECT_EQ(ratio(-kInf, -1.0), kInf);
  EXPECT_TRUE(std::isnan(ratio(-kInf, -kInf)));
  EXPECT_EQ(ratio(-1.0, -3.0), -2.5);
  for (const NonFiniteCase c : {NonFiniteCase{kInf, 0.0}, NonFiniteCase{0.0, kInf}, NonFiniteCase{kNaN, 0.0},
                                NonFiniteCase{0.0, kNaN}}) {
    EXPECT_EQ(error_of([&] { ratio(c.log_p_forward, c.log_p_backward); }),
              "[Proposal Probabilities] Non-finite proposal log-probabilities")
        << c;
  }
}

TEST(ChainConstruction, RefusesAMissingKernel) {
  const Collection terms;
  EXPECT_THROW(MetropolisHastingsChain(terms, nullptr, 1.0), KestovaException);
}

TEST_F(ChainFixture, KernelWithoutMovesFailsTheStep) {
  build(list());
  RandomEngine engine;
  EXPECT_EQ(error_of([&] { chain_->step(sets_, engine); }),
            "[MCMC Proposal Kernel] - no move are defined in the Kernel.");
}

TEST_F(ChainFixture, SetWithoutTermsFailsAndChangesNothing) {
  add_free(3);
  // The chain's collection holds no term for the set.
  const Collection empty;
  auto kernel = std::make_unique<Kernel>();
  kernel->add_move(set_, birth_death(0.5));
  const MetropolisHastingsChain chain(empty, std::move(kernel), 1.0);
  for (unsigned long long seed = 1; seed <= 10; ++seed) {
    RandomEngine engine;
    engine.set_seed(seed);
    const std::string error = error_of([&] { chain.step(sets_, engine); });
    EXPECT_NE(error.find("does not have any energy term"), std::string::npos) << error;
  }
  EXPECT_EQ(sets_.get_set(set_).nb_free_objects(), 3u);
}

// ---------------------------------------------------------------------------
// Birth and death ratios.

TEST_F(ChainFixture, BirthInASetOfFiveWithNoEnergyChange) {
  add_free(5);
  build(list(birth_death(0.5)));
  bool seen = false;
  for (unsigned long long seed = 1; seed <= 50 && !seen; ++seed) {
    Replay expected;
    const ObjectSets<Segment> before = sets_;
    const StepResult result = step_and_replay(seed, expected);
    if (result.type != ProposalType::BIRTH) {
      sets_ = before;
      continue;
    }
    seen = true;
    // ln 100 - ln 6: area 100, five objects plus the new one, equal birth and death ratios.
    EXPECT_NEAR(result.log_acceptance_ratio, std::log(100.0) - std::log(6.0), 1e-12);
    EXPECT_NEAR(result.log_acceptance_ratio, 2.81341, 5e-6);
    EXPECT_EQ(result.energy_delta, 0.0);
    EXPECT_EQ(result.status, StepStatus::ACCEPTED);  // the ratio is positive, log(u) is not
    const std::vector<Segment> now = free_objects(sets_, set_);
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(now.back(), expected.proposal.get_new_object());
  }
  EXPECT_TRUE(seen);
}

struct BirthDeathCase {
  double birth_ratio;
  int fixed;
  int free;
  double birth_energy;
  double death_energy;
};

std::ostream& operator<<(std::ostream& out, const BirthDeathCase& c) {
  return out << "birth ratio " << c.birth_ratio << ", " << c.fixed << " fixed, " << c.free << " free, birth dE "
             << c.birth_energy << ", death dE " << c.death_energy;
}

class BirthDeathRatios : public ChainFixture, public ::testing::WithParamInterface<BirthDeathCase> {};

TEST_P(BirthDeathRatios, FollowTheClosedForms) {
  const BirthDeathCase& c = GetParam();
  add_fixed(c.fixed);
  add_free(c.free);
  term_->birth = c.birth_energy;
  term_->death = c.death_energy;
  build(list(birth_death(c.birth_ratio)));
  const double r = c.birth_ratio;
  const double log_area = std::log(100.0);
  int births = 0;
  int deaths = 0;
  for (unsigned long long seed = 1; seed <= 200; ++seed) {
    const ObjectSets<Segment> before = sets_;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    ASSERT_EQ(result.type, expected.proposal.type);
    const bool accepted = result.log_acceptance_ratio > expected.threshold;
    EXPECT_EQ(result.status, accepted ? StepStatus::ACCEPTED : StepStatus::REJECTED);
    const std::uint32_t n_free = before.get_set(set_).nb_free_objects();
    if (result.type == ProposalType::BIRTH) {
      ++births;
      EXPECT_EQ(result.energy_delta, c.birth_energy);
      EXPECT_NEAR(result.log_acceptance_ratio,
                  log_area + std::log((1 - r) / r) - std::log(n_free + 1.0) - c.birth_energy, 1e-9);
      EXPECT_EQ(sets_.get_set(set_).nb_free_objects(), n_free + (accepted ? 1 : 0));
    } else {
      ASSERT_EQ(result.type, ProposalType::DEATH);
      ++deaths;
      EXPECT_EQ(result.energy_delta, c.death_energy);
      EXPECT_NEAR(result.log_acceptance_ratio,
                  std::log(static_cast<double>(n_free)) - log_area + std::log(r / (1 - r)) - c.death_energy, 1e-9);
      EXPECT_EQ(sets_.get_set(set_).nb_free_objects(), n_free - (accepted ? 1 : 0));
    }
    EXPECT_EQ(sorted_texts(fixed_objects(sets_, set_)), sorted_texts(fixed_objects(before, set_)));
    // Keep the configuration fixed so every step sees the same counts.
    sets_ = before;
  }
  EXPECT_GT(births, 0);
  EXPECT_GT(deaths, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BirthDeathRatios,
                         ::testing::Values(BirthDeathCase{0.5, 0, 5, 0.0, 0.0}, BirthDeathCase{0.25, 3, 2, 0.75, -1.5},
                                           BirthDeathCase{0.8, 1, 40, 3.0, 2.0},
                                           BirthDeathCase{0.5, 2, 7, -4.0, 4.0}));

TEST_F(ChainFixture, InverseTemperatureScalesTheEnergy) {
  add_free(4);
  term_->birth = 2.0;
  term_->death = -2.0;
  build(list(birth_death(0.5)), 0.25);
  for (unsigned long long seed = 1; seed <= 30; ++seed) {
    const ObjectSets<Segment> before = sets_;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    if (result.type == ProposalType::BIRTH) {
      EXPECT_NEAR(result.log_acceptance_ratio, std::log(100.0) - std::log(5.0) - 0.5, 1e-12);
    } else {
      EXPECT_NEAR(result.log_acceptance_ratio, std::log(4.0) - std::log(100.0) + 0.5, 1e-12);
    }
    sets_ = before;
  }
}

// ---------------------------------------------------------------------------
// Changes and the acceptance test.

TEST_F(ChainFixture, ChangeRatioIsTheMovesRatioMinusTheEnergyChange) {
  add_free(3);
  term_->change = 0.25;
  build(list(change()));
  int accepted = 0;
  int possible = 0;
  for (unsigned long long seed = 1; seed <= 100; ++seed) {
    const ObjectSets<Segment> before = sets_;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    ASSERT_EQ(result.type, ProposalType::CHANGE);
    const double ratio = expected.proposal.log_p_backward - expected.proposal.log_p_forward - 0.25;
    EXPECT_EQ(result.log_acceptance_ratio, ratio);
    if (std::isfinite(ratio)) ++possible;
    EXPECT_EQ(result.energy_delta, 0.25);
    const std::uint32_t k = expected.proposal.get_old_object_id();
    EXPECT_EQ(term_->last_id, (ObjectId{k, false, set_}));
    const bool accept = ratio > expected.threshold;
    EXPECT_EQ(result.status, accept ? StepStatus::ACCEPTED : StepStatus::REJECTED);
    std::vector<Segment> want = free_objects(before, set_);
    if (accept) {
      ++accepted;
      want[k] = expected.proposal.get_new_object();
    }
    EXPECT_EQ(free_objects(sets_, set_), want) << "seed " << seed;
  }
  // Both branches ran, and most changes stay within the laws.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 100);
  EXPECT_GT(possible, 50);
}

TEST_F(ChainFixture, SymmetricChangeRatioIsMinusTheEnergyChange) {
  add_free(3);
  term_->change = 0.25;
  build(list(symmetric_change()));
  for (unsigned long long seed = 1; seed <= 20; ++seed) {
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    ASSERT_EQ(result.type, ProposalType::CHANGE);
    EXPECT_EQ(result.log_acceptance_ratio, -0.25);
  }
}

TEST_F(ChainFixture, ImpossibleChangeIsRejectedWithoutError) {
  // Lengths 0.5 to 1.5 only: a segment of length 1 whose end moves by up to
  // 0.1 stays possible, one of length 1.49 pushed past 1.5 does not. A step
  // never throws on such a change and never applies an impossible one.
  sets_.add_object(segment(5, 5, 5, 6.49), set_, false);
  build(list(change()));
  int impossible = 0;
  for (unsigned long long seed = 1; seed <= 200; ++seed) {
    const ObjectSets<Segment> before = sets_;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    if (expected.proposal.get_new_object().length() > 1.5) {
      ++impossible;
      EXPECT_EQ(result.log_acceptance_ratio, -kInf);
      EXPECT_EQ(result.status, StepStatus::REJECTED);
      EXPECT_EQ(free_objects(sets_, set_), free_objects(before, set_));
    }
    sets_ = before;
  }
  EXPECT_GT(impossible, 10);
}

TEST_F(ChainFixture, RatioEqualToTheDrawIsRejected) {
  add_free(3);
  build(list(symmetric_change()));
  for (unsigned long long seed = 1; seed <= 20; ++seed) {
    // Learn the step's log-uniform value, then script the change so that the
    // ratio (-energy change) equals it exactly, or lies one ulp above it.
    RandomEngine probe;
    probe.set_seed(seed);
    const double v = replay(chain_->kernel(), sets_, probe).threshold;
    for (const bool one_ulp_above : {false, true}) {
      const ObjectSets<Segment> before = sets_;
      term_->change = one_ulp_above ? -std::nextafter(v, kInf) : -v;
      Replay expected;
      const StepResult result = step_and_replay(seed, expected);
      ASSERT_EQ(expected.threshold, v);
      EXPECT_EQ(result.status, one_ulp_above ? StepStatus::ACCEPTED : StepStatus::REJECTED) << "seed " << seed;
      if (!one_ulp_above) {
        EXPECT_EQ(result.log_acceptance_ratio, v);
        EXPECT_EQ(free_objects(sets_, set_), free_objects(before, set_));
      }
      sets_ = before;
    }
  }
}

TEST_F(ChainFixture, InfiniteOrNaNEnergyChangeIsAlwaysRejected) {
  add_free(2);
  build(list(birth_death(0.9)));
  for (const double delta : {kInf, kNaN}) {
    term_->birth = delta;
    int births = 0;
    for (unsigned long long seed = 1; seed <= 60; ++seed) {
      const ObjectSets<Segment> before = sets_;
      Replay expected;
      const StepResult result = step_and_replay(seed, expected);
      if (result.type != ProposalType::BIRTH) {
        sets_ = before;
        continue;
      }
      ++births;
      EXPECT_EQ(result.status, StepStatus::REJECTED);
      if (std::isnan(delta)) {
        EXPECT_TRUE(std::isnan(result.log_acceptance_ratio));
      } else {
        EXPECT_EQ(result.log_acceptance_ratio, -kInf);
      }
      EXPECT_EQ(free_objects(sets_, set_), free_objects(before, set_));
    }
    EXPECT_GT(births, 0);
  }
}

TEST_F(ChainFixture, InvalidBirthIsRefusedAfterTheWarning) {
  add_free(2);
  FarAwaySampler far_away;
  terms_.add_energy_term(term_);
  auto kernel = std::make_unique<Kernel>();
  kernel->add_move(set_, std::make_unique<BirthDeathMove>(&far_away, 1.0, 0.5));
  const MetropolisHastingsChain chain(terms_, std::move(kernel), 1.0);

  std::vector<std::string> warnings;
  Logger::set_sink([&warnings](LogLevel level, const std::string& text) {
    if (level == LogLevel::warning) warnings.push_back(text);
  });
  int births = 0;
  for (unsigned long long seed = 1; seed <= 40; ++seed) {
    RandomEngine engine;
    RandomEngine twin;
    engine.set_seed(seed);
    twin.set_seed(seed);
    twin.sample_uniform(UniformClosed<double>{0.0, 1.0});
    const bool birth = twin.sample_bernoulli(0.5);
    warnings.clear();
    const std::vector<Segment> before = free_objects(sets_, set_);
    const std::string error = error_of([&] { chain.step(sets_, engine); });
    if (birth) {
      ++births;
      EXPECT_EQ(warnings, std::vector<std::string>{"[ObjectSetSampler] - invalid object proposed."});
      EXPECT_EQ(error, "[Proposal Probabilities] Non-finite proposal log-probabilities");
      EXPECT_EQ(free_objects(sets_, set_), before);
    } else if (error != "<no exception>") {
      ADD_FAILURE() << "a death of a valid object must not fail: " << error;
    }
    if (sets_.get_set(set_).nb_free_objects() == 0) add_free(2);
  }
  Logger::set_sink(nullptr);
  EXPECT_GT(births, 0);
}

// ---------------------------------------------------------------------------
// Application of accepted proposals.

TEST_F(ChainFixture, AcceptedDeathRemovesExactlyTheChosenFreeObject) {
  add_fixed(2);
  add_free(4);
  term_->death = -1000.0;  // every death is accepted
  term_->birth = kInf;     // no birth is
  build(list(birth_death(0.5)));
  int deaths = 0;
  for (unsigned long long seed = 1; seed <= 40; ++seed) {
    if (sets_.get_set(set_).nb_free_objects() == 0) add_free(4);
    const ObjectSets<Segment> before = sets_;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    std::vector<Segment> want = free_objects(before, set_);
    if (result.type == ProposalType::DEATH) {
      ++deaths;
      ASSERT_EQ(result.status, StepStatus::ACCEPTED);
      want.erase(want.begin() + expected.proposal.get_old_object_id());
    } else {
      EXPECT_EQ(result.status, StepStatus::REJECTED);
    }
    EXPECT_EQ(sorted_texts(free_objects(sets_, set_)), sorted_texts(want)) << "seed " << seed;
    EXPECT_EQ(fixed_objects(sets_, set_), fixed_objects(before, set_));
  }
  EXPECT_GT(deaths, 3);
  EXPECT_EQ(fixed_objects(sets_, set_).size(), 2u);
}

// A term that keeps a copy of its set's free objects from the chain's reports
// of accepted proposals alone, and gives energy changes from a cycle of values
// so that the chain accepts some proposals of each kind and rejects others.
class MirrorTerm : public EnergyTerm<Segment> {
 public:
  MirrorTerm(const ObjectSets<Segment>& sets, const uuid& set, const SpatialDomain<2>& domain)
      : EnergyTerm<Segment>("mirror", 1.0, {set}, domain), mirror(free_objects(sets, set)) {
    listen_to_acceptances();
  }
  double energy(const ObjectSets<Segment>&) const override { return 0.0; }
  double birth_delta(const ObjectSets<Segment>&, const ObjectInSet&) const override { return next(); }
  double death_delta(const ObjectSets<Segment>&, const ObjectId&) const override { return next(); }
  double change_delta(const ObjectSets<Segment>&, const ObjectId&, const ObjectInSet&) const override {
    return next();
  }
  double statistic(const ObjectSets<Segment>&) const override { return 0.0; }

  void birth_accepted(const ObjectSets<Segment>& sets, const ObjectId& id) override {
    ++reports;
    // The new object is the last free one.
    if (id.fixed || id.index != mirror.size()) ++wrong_ids;
    mirror.push_back(sets.get_object(id));
  }
  void death_accepted(const ObjectSets<Segment>&, const ObjectId& id) override {
    ++reports;
    if (id.fixed || id.index >= mirror.size()) {
      ++wrong_ids;
      return;
    }
    mirror[id.index] = mirror.back();
    mirror.pop_back();
  }
  void change_accepted(const ObjectSets<Segment>& sets, const ObjectId& id) override {
    ++reports;
    if (id.fixed || id.index >= mirror.size()) {
      ++wrong_ids;
      return;
    }
    mirror[id.index] = sets.get_object(id);
  }

  std::vector<Segment> mirror;
  int reports = 0;
  int wrong_ids = 0;

 private:
  double next() const {
    static constexpr double kCycle[] = {-2.0, 3.0, 0.5, 8.0, -0.5, 2.0, 30.0};
    return kCycle[turn++ % 7];
  }
  mutable std::size_t turn = 0;
};

TEST_F(ChainFixture, ListeningTermsAreToldOfEveryAcceptedProposalAfterItIsApplied) {
  add_fixed(2);
  add_free(6);
  auto mirror = std::make_shared<MirrorTerm>(sets_, set_, domain_);
  terms_.add_energy_term(mirror);
  build(list(birth_death(0.5), change()));
  RandomEngine engine;
  engine.set_seed(12);
  int rejected = 0;
  for (int step = 0; step < 3000; ++step) {
    rejected += chain_->step(sets_, engine).status == StepStatus::REJECTED ? 1 : 0;
  }
  // Free objects in the very order of the sets: every accepted birth, death
  // and change was told with the object's id, after it was applied.
  EXPECT_EQ(mirror->wrong_ids, 0);
  ASSERT_EQ(mirror->mirror.size(), sets_.get_set(set_).nb_free_objects());
  const std::vector<Segment> objects = free_objects(sets_, set_);
  for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(mirror->mirror[i], objects[i]) << i;
  // Only the accepted ones were told.
  const MoveEntryCounts& births_and_deaths = chain_->move_counts()[0];
  const MoveEntryCounts& changes = chain_->move_counts()[1];
  EXPECT_EQ(mirror->reports, births_and_deaths.birth.accepted + births_and_deaths.death.accepted +
                                 changes.change.accepted);
  EXPECT_GT(births_and_deaths.death.accepted, 0u);
  EXPECT_GT(changes.change.accepted, 0u);
  EXPECT_GT(rejected, 0);
  // A term that does not listen is told nothing.
  EXPECT_EQ(term_->told, 0);
}

TEST_F(ChainFixture, NothingToProposeDrawsNoLogUniformAndEvaluatesNoTerm) {
  add_fixed(3);
  build(list(birth_death(0.5), change()));
  int nones = 0;
  for (unsigned long long seed = 1; seed <= 60; ++seed) {
    const ObjectSets<Segment> before = sets_;
    const int calls_before = term_->calls;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    if (expected.proposal.type != ProposalType::NONE) {
      sets_ = before;
      continue;
    }
    ++nones;
    EXPECT_EQ(result.status, StepStatus::NOT_PROPOSED);
    EXPECT_EQ(result.type, ProposalType::NONE);
    EXPECT_EQ(result.log_acceptance_ratio, -kInf);
    EXPECT_EQ(result.energy_delta, 0.0);
    EXPECT_EQ(term_->calls, calls_before);
    EXPECT_EQ(sets_.get_set(set_).nb_objects(), 3u);
  }
  EXPECT_GT(nones, 0);
}

TEST_F(ChainFixture, EnergyChangeSumsTheTermsOfTheProposalSetOnly) {
  add_free(2);
  const uuid other = sets_.add_set("other");
  auto second = std::make_shared<ScriptedTerm>(std::vector<uuid>{set_}, domain_);
  auto shared = std::make_shared<ScriptedTerm>(std::vector<uuid>{set_, other}, domain_);
  auto elsewhere = std::make_shared<ScriptedTerm>(std::vector<uuid>{other}, domain_);
  term_->birth = 0.5;
  second->birth = 0.25;
  shared->birth = 0.125;
  elsewhere->birth = 1000.0;
  terms_.add_energy_term(second);
  terms_.add_energy_term(shared);
  terms_.add_energy_term(elsewhere);
  build(list(birth_death(0.999)));
  for (unsigned long long seed = 1; seed <= 10; ++seed) {
    const ObjectSets<Segment> before = sets_;
    Replay expected;
    const StepResult result = step_and_replay(seed, expected);
    if (result.type != ProposalType::BIRTH) continue;
    EXPECT_EQ(result.energy_delta, 0.875);
    EXPECT_EQ(shared->last_candidate_set, set_);
    sets_ = before;
  }
  EXPECT_GT(term_->calls, 0);
  EXPECT_EQ(term_->calls, second->calls);
  EXPECT_EQ(term_->calls, shared->calls);
  EXPECT_EQ(elsewhere->calls, 0);
}

// ---------------------------------------------------------------------------
// Kept statistics: a chain that tracks them skips the pair searches that a
// statistic of zero makes useless, and does not change a single result.

// A cut-off interaction that counts how often a term asks for its radius:
// once per neighbour search.
class CountingCutoff : public EuclideanCutoffInteraction<Segment> {
 public:
  CountingCutoff(double distance, SCOPE scope, int& searches)
      : EuclideanCutoffInteraction<Segment>(distance, scope), searches_(searches) {}
  double distance() const override {
    ++searches_;
    return EuclideanCutoffInteraction<Segment>::distance();
  }

 private:
  int& searches_;
};

struct TrackedRun {
  std::vector<StepResult> results;
  std::vector<MoveEntryCounts> counts;
  std::vector<std::string> final_free;
  std::vector<double> final_statistics;
  int searches = 0;
};

// Two sets crowded in [0, 6]^2 with a buffer, births, deaths and changes; a
// hard-core spacing term per set (whose statistic starts above zero: two free
// segments of set A lie too close, and falls to zero when one of them dies),
// a soft spacing term on set B and a crossing term between the sets, whose
// statistics stay above zero most of the time. Runs `steps` steps from seed 7,
// with or without a tracker, evaluating or skipping the energy of changes that
// cannot be reversed (lengths pushed out of their law).
TrackedRun run_tracked_model(bool track, int steps, bool skip_impossible_changes = false) {
  TrackedRun run;
  const SpatialDomain<2> domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(6, 6)), 0.5);
  const UniformClosed<double> lengths{0.3, 1.2};
  const UniformClosed<double> azimuths_a{-0.4, 0.4};
  const UniformClosed<double> azimuths_b{1.2, 1.9};
  const UniformSegmentSetSampler sampler_a(domain, lengths, azimuths_a);
  const UniformSegmentSetSampler sampler_b(domain, lengths, azimuths_b);
  ObjectSets<Segment> sets;
  const uuid a = sets.add_set("A");
  const uuid b = sets.add_set("B");
  sets.add_object(segment(1, 1, 1.5, 1.5), a, false);
  sets.add_object(segment(1.05, 1, 1.55, 1.5), a, false);
  sets.add_object(segment(4, 4, 4, 5), b, true);
  Collection terms;
  std::vector<std::shared_ptr<EnergyTerm<Segment>>> ordered;
  const auto add = [&](std::shared_ptr<EnergyTerm<Segment>> term) {
    term->set_statistic_slot(static_cast<std::uint32_t>(ordered.size()));
    ordered.push_back(term);
    terms.add_energy_term(term);
  };
  using Scope = PairwiseInteraction<Segment>;
  add(std::make_shared<DensityTerm<Segment>>("density_a", 3.0, std::vector<uuid>{a}, domain));
  add(std::make_shared<DensityTerm<Segment>>("density_b", 3.0, std::vector<uuid>{b}, domain));
  add(std::make_shared<PairwiseTerm<Segment>>("hard_a", 0.0, std::vector<uuid>{a}, domain,
                                              std::make_unique<CountingCutoff>(0.2, Scope::intra_set, run.searches)));
  add(std::make_shared<PairwiseTerm<Segment>>("hard_b", 0.0, std::vector<uuid>{b}, domain,
                                              std::make_unique<CountingCutoff>(0.05, Scope::intra_set, run.searches)));
  add(std::make_shared<PairwiseTerm<Segment>>("soft_b", 0.5, std::vector<uuid>{b}, domain,
                                              std::make_unique<CountingCutoff>(0.3, Scope::intra_set, run.searches)));
  add(std::make_shared<PairwiseTerm<Segment>>("crossings", 0.7, std::vector<uuid>{a, b}, domain,
                                              std::make_unique<CountingCutoff>(0.0, Scope::inter_set, run.searches)));
  auto kernel = std::make_unique<Kernel>();
  kernel->add_move(a, std::make_unique<BirthDeathMove>(&sampler_a, 2.0, 0.5));
  kernel->add_move(a, std::make_unique<ChangeMove>(&sampler_a, 1.0));
  kernel->add_move(b, std::make_unique<BirthDeathMove>(&sampler_b, 2.0, 0.5));
  kernel->add_move(b, std::make_unique<ChangeMove>(&sampler_b, 1.0));
  MetropolisHastingsChain chain(terms, std::move(kernel), 1.0);
  StatisticsTracker tracker;
  std::vector<double> start;
  for (const auto& term : ordered) start.push_back(term->statistic(sets));
  EXPECT_GT(start[2], 0.0);  // the two close segments of set A
  tracker.reset(start);
  if (track) chain.track_statistics(&tracker);
  chain.skip_energy_of_impossible_changes(skip_impossible_changes);
  RandomEngine engine;
  engine.set_seed(7);
  run.searches = 0;
  for (int i = 0; i < steps; ++i) run.results.push_back(chain.step(sets, engine));
  run.counts = chain.move_counts();
  run.final_free = sorted_texts(free_objects(sets, a));
  for (const auto& text : sorted_texts(free_objects(sets, b))) run.final_free.push_back(text);
  for (const auto& term : ordered) run.final_statistics.push_back(term->statistic(sets));
  if (track) {
    // The kept values are recounts, so the shortcut's trust in them holds.
    EXPECT_EQ(tracker.values(), run.final_statistics);
  }
  return run;
}

// Whether two steps decided alike: status, kind and log acceptance ratio
// (bit for bit, NaN matching NaN).
::testing::AssertionResult same_decision(const StepResult& x, const StepResult& y) {
  if (x.status != y.status || x.type != y.type) return ::testing::AssertionFailure() << "status or kind differ";
  if (!(x.log_acceptance_ratio == y.log_acceptance_ratio ||
        (std::isnan(x.log_acceptance_ratio) && std::isnan(y.log_acceptance_ratio)))) {
    return ::testing::AssertionFailure() << "ratios " << x.log_acceptance_ratio << " vs " << y.log_acceptance_ratio;
  }
  return ::testing::AssertionSuccess();
}

TEST(KeptStatistics, SkippedPairSearchesChangeNoResult) {
  constexpr int kSteps = 20000;
  const TrackedRun full = run_tracked_model(false, kSteps);
  const TrackedRun tracked = run_tracked_model(true, kSteps);
  ASSERT_EQ(full.results.size(), tracked.results.size());
  int deaths = 0;
  int changes = 0;
  for (std::size_t i = 0; i < full.results.size(); ++i) {
    const StepResult& x = full.results[i];
    const StepResult& y = tracked.results[i];
    ASSERT_TRUE(same_decision(x, y)) << "step " << i;
    // Bit for bit, signed zeros and infinities included.
    ASSERT_TRUE(x.energy_delta == y.energy_delta || (std::isnan(x.energy_delta) && std::isnan(y.energy_delta)))
        << "step " << i << ": " << x.energy_delta << " vs " << y.energy_delta;
    ASSERT_EQ(std::signbit(x.energy_delta), std::signbit(y.energy_delta)) << "step " << i;
    deaths += x.type == ProposalType::DEATH && x.status == StepStatus::ACCEPTED ? 1 : 0;
    changes += x.type == ProposalType::CHANGE && x.status == StepStatus::ACCEPTED ? 1 : 0;
  }
  EXPECT_EQ(full.final_free, tracked.final_free);
  EXPECT_EQ(full.final_statistics, tracked.final_statistics);
  // The model moves, the crossing count stays above zero, and the hard-core
  // searches of deaths and of the replaced objects of changes were skipped.
  EXPECT_GT(deaths, 100);
  EXPECT_GT(changes, 100);
  EXPECT_GT(full.final_statistics[5], 0.0);
  EXPECT_LT(tracked.searches, full.searches);
}

// Skipping the energy of changes that cannot be reversed decides every step as
// the full evaluation does: same statuses, kinds and ratios, same final
// configuration and statistics, same counts; only the skipped steps' energy
// is NaN.
TEST(ImpossibleChanges, SkippingTheirEnergyChangesNoDecision) {
  constexpr int kSteps = 20000;
  const TrackedRun full = run_tracked_model(true, kSteps, false);
  const TrackedRun skipped = run_tracked_model(true, kSteps, true);
  ASSERT_EQ(full.results.size(), skipped.results.size());
  int skips = 0;
  for (std::size_t i = 0; i < full.results.size(); ++i) {
    const StepResult& x = full.results[i];
    const StepResult& y = skipped.results[i];
    ASSERT_TRUE(same_decision(x, y)) << "step " << i;
    if (std::isnan(y.energy_delta) && !std::isnan(x.energy_delta)) {
      ++skips;
      ASSERT_EQ(y.type, ProposalType::CHANGE) << "step " << i;
      ASSERT_EQ(y.status, StepStatus::REJECTED) << "step " << i;
    } else {
      ASSERT_EQ(x.energy_delta, y.energy_delta) << "step " << i;
    }
  }
  EXPECT_GT(skips, 100);
  ASSERT_EQ(full.counts.size(), skipped.counts.size());
  for (std::size_t m = 0; m < full.counts.size(); ++m) {
    for (const auto kind : {&MoveEntryCounts::birth, &MoveEntryCounts::death, &MoveEntryCounts::change}) {
      const MoveCounts& x = full.counts[m].*kind;
      const MoveCounts& y = skipped.counts[m].*kind;
      EXPECT_EQ(x.proposed, y.proposed) << "move " << m;
      EXPECT_EQ(x.impossible, y.impossible) << "move " << m;
      EXPECT_EQ(x.accepted, y.accepted) << "move " << m;
    }
  }
  EXPECT_EQ(full.final_free, skipped.final_free);
  EXPECT_EQ(full.final_statistics, skipped.final_statistics);
  EXPECT_LT(skipped.searches, full.searches);
}

// The acceptance test without a logarithm where the ratio decides agrees with
// ratio > ln u on the cases at its edges and on ratios near ln u.
TEST(AcceptanceTest, AgreesWithTheComparisonToLnU) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double below_one = 1.0 - 0x1p-53;
  const double ratios[] = {-inf, -1e300, -745.0, -1.0, -0x1p-53, -0.0, 0.0, 0x1p-1074, 1e-300, 0.5, 2.8, 1e300,
                           inf, nan};
  const double draws[] = {0x1p-53, 1e-10, 0.25, 0.5, 0.75, below_one, 1.0};
  for (const double ratio : ratios) {
    for (const double u : draws) {
      EXPECT_EQ(MetropolisHastingsChain::accepts(ratio, u), ratio > std::log(u)) << "ratio " << ratio << ", u " << u;
    }
  }
  // A ratio equal to ln u rejects; the next double above it accepts.
  RandomEngine engine;
  engine.set_seed(11);
  for (int i = 0; i < 10000; ++i) {
    const double u = engine.uniform_open_closed01();
    const double l = std::log(u);
    EXPECT_FALSE(MetropolisHastingsChain::accepts(l, u)) << "u " << u;
    EXPECT_TRUE(MetropolisHastingsChain::accepts(std::nextafter(l, inf), u)) << "u " << u;
    EXPECT_FALSE(MetropolisHastingsChain::accepts(std::nextafter(l, -inf), u)) << "u " << u;
  }
}

// The birth-and-death move's remembered logarithms of counts are those of
// std::log, whatever the order in which counts are asked (wandering by one,
// jumping, coming back to a slot's earlier count).
TEST(CountLog, GivesTheLogarithmOfEveryCountAsked) {
  const mcmc_internal::CountLog log_of;
  std::vector<std::uint64_t> counts{1, 2, 1, 2, 3, 4, 5, 4, 3, 7, 11, 3, 1000000, 1000001, 999999, 1000000, 4, 8};
  RandomEngine engine;
  engine.set_seed(3);
  std::uint64_t walk = 500;
  for (int i = 0; i < 2000; ++i) {
    walk = engine.sample_bernoulli(0.5) ? walk + 1 : walk - 1;
    counts.push_back(walk);
  }
  for (const std::uint64_t count : counts) {
    EXPECT_EQ(log_of(count), std::log(static_cast<double>(count))) << "count " << count;
  }
}

// ---------------------------------------------------------------------------
// Stationary law of the whole chain.
//
// With only a density term (model parameter p20) and birth/death moves with
// equal ratios, the chain's target is a Poisson process of unit intensity on
// the extended box weighted by p20 per segment starting in the core box. So
// the number of segments starting in the core box is Poisson(p20 * core area)
// and the number starting in the buffer is Poisson(buffer area).

// Mean and sample variance of a correlated series, with standard errors from
// batch means: each batch spans many autocorrelation times, so batch
// statistics are nearly independent.
struct SeriesSummary {
  double mean = 0.0;
  double mean_error = 0.0;
  double variance = 0.0;
  double variance_error = 0.0;
};

SeriesSummary summarize(const std::vector<double>& series, std::size_t batches) {
  const std::size_t length = series.size() / batches;
  std::vector<double> means, variances;
  for (std::size_t b = 0; b < batches; ++b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < length; ++i) sum += series[b * length + i];
    const double mean = sum / length;
    double squares = 0.0;
    for (std::size_t i = 0; i < length; ++i) squares += (series[b * length + i] - mean) * (series[b * length + i] - mean);
    means.push_back(mean);
    variances.push_back(squares / (length - 1));
  }
  auto mean_and_error = [batches](const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) sum += v;
    const double mean = sum / batches;
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    return std::pair<double, double>{mean, std::sqrt(squares / (batches - 1) / batches)};
  };
  SeriesSummary summary;
  std::tie(summary.mean, summary.mean_error) = mean_and_error(means);
  std::tie(summary.variance, summary.variance_error) = mean_and_error(variances);
  return summary;
}

struct PoissonCase {
  double core_side;
  double buffer;
  double p20;
};

std::ostream& operator<<(std::ostream& out, const PoissonCase& c) {
  return out << "core side " << c.core_side << ", buffer " << c.buffer << ", p20 " << c.p20;
}

class StationaryCount : public ::testing::TestWithParam<PoissonCase> {};

TEST_P(StationaryCount, IsPoissonWithTheTheoreticalMean) {
  const PoissonCase& c = GetParam();
  const SpatialDomain<2> domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(c.core_side, c.core_side)), c.buffer);
  const double core_area = c.core_side * c.core_side;
  const double buffer_area = domain.extended_domain().n_volume() - core_area;
  const UniformSegmentSetSampler sampler(domain, UniformClosed<double>{0.1, 1.0}, UniformClosed<double>{0.0, 3.0});
  ObjectSets<Segment> sets;
  const uuid set = sets.add_set("poisson");
  Collection terms;
  auto density = std::make_shared<DensityTerm<Segment>>("density", c.p20, std::vector<uuid>{set}, domain);
  terms.add_energy_term(density);
  auto kernel = std::make_unique<Kernel>();
  kernel->add_move(set, std::make_unique<BirthDeathMove>(&sampler, 2.0, 0.5));
  MetropolisHastingsChain chain(terms, std::move(kernel), 1.0);

  RandomEngine engine;
  engine.set_seed(20240601ULL);
  for (int i = 0; i < 20000; ++i) chain.step(sets, engine);  // burn-in from the empty state

  // Thinned record: one value every 50 steps, 40 batches of 1000 records.
  const int records = 40000;
  const int thinning = 50;
  std::vector<double> core_counts, buffer_counts;
  core_counts.reserve(records);
  buffer_counts.reserve(records);
  for (int r = 0; r < records; ++r) {
    for (int i = 0; i < thinning; ++i) chain.step(sets, engine);
    const double core = density->statistic(sets);
    core_counts.push_back(core);
    buffer_counts.push_back(sets.get_set(set).nb_free_objects() - core);
  }

  // Five standard errors: a false alarm has probability below 1e-5 per check.
  const SeriesSummary core = summarize(core_counts, 40);
  const double core_mean = c.p20 * core_area;
  EXPECT_NEAR(core.mean, core_mean, 5 * core.mean_error) << "error " << core.mean_error;
  EXPECT_NEAR(core.variance, core_mean, 5 * core.variance_error) << "error " << core.variance_error;
  // The errors themselves must be small enough to make the check meaningful.
  EXPECT_LT(core.mean_error, 0.02 * core_mean);
  EXPECT_LT(core.variance_error, 0.05 * core_mean);
  if (buffer_area > 0) {
    const SeriesSummary buffer = summarize(buffer_counts, 40);
    EXPECT_NEAR(buffer.mean, buffer_area, 5 * buffer.mean_error) << "error " << buffer.mean_error;
    EXPECT_NEAR(buffer.variance, buffer_area, 5 * buffer.variance_error) << "error " << buffer.variance_error;
  }
}

INSTANTIATE_TEST_SUITE_P(Domains, StationaryCount,
                         ::testing::Values(PoissonCase{10.0, 0.0, 0.2},    // N ~ Poisson(20)
                                           PoissonCase{4.0, 1.0, 1.5},     // core ~ Poisson(24), buffer ~ Poisson(20)
                                           PoissonCase{5.0, 0.0, 2.0}));   // N ~ Poisson(50)

}  // namespace
}  // namespace kest
