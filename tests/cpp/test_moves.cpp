// Birth/death and change moves: proposals, their log-probabilities and draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cpp/error_capture.h"
#include "tests/cpp/laws.h"
#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "distributions/distribution.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

// Checks that the birth/death and change moves propose what their random draws dictate and report
// matching log-probabilities. The core technique is replay: two engines get the same seed, the
// move consumes one, and the test repeats the expected draws on the other in the same order, so
// both must end at the same position. MovesFixture supplies the sampler and the two object sets,
// uniform_flow computes the expected change densities independently, and CapturedLog gathers
// warnings while it is alive. Its sink captures this, so a CapturedLog must stay at one address
// until its destructor resets the sink.
class CapturedLog {
 public:
  CapturedLog() {
    Logger::set_sink([this](LogLevel level, const std::string& text) {
      // Messages of other levels are dropped, so tests can compare warnings() with an exact list.
      if (level == LogLevel::warning) warnings_.push_back(text);
    });
  }
  ~CapturedLog() { Logger::set_sink(nullptr); }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::vector<std::string> warnings_;
};

OwnerSegment<2> segment(double x0, double y0, double x1, double y1) {
  return OwnerSegment<2>(Point<2>(x0, y0), Point<2>(x1, y1));
}

using kest::testing::uniform_law;

// Compares the next raw output of both engines, which agrees when they stand at the same position
// in the stream. The check itself consumes a draw from each engine, so it belongs after the last
// replayed draw.
void expect_in_step(RandomEngine& a, RandomEngine& b) {
  EXPECT_EQ(a.next_bits(), b.next_bits()) << "the code under test consumed a different number of draws";
}
// Replays the choice of one object out of n. The law is closed at both ends, so n = 2 yields 0 or
// 1. n must be at least 1, because n - 1 on an unsigned zero wraps to the largest value.
unsigned int draw_index(RandomEngine& engine, unsigned int n) {
  UniformClosed<unsigned int> law;
  law.min_value = 0;
  law.max_value = n - 1;
  return engine.sample_uniform(law);
}

using kest::testing::error_of;

constexpr double kPi = 3.14159265358979323846;

// For the fixture's sampler (start uniform in [0, 10]^2, length uniform on
// [0.5, 1.5], azimuth uniform on [0, 3] radians, clockwise from north): the log
// of the density of being at `from` and moving its endpoint `moved` to
// `point`, in endpoint coordinates (reference density / length, then 1/2 for
// the endpoint and one over the area of the disc of radius length / 10).
double uniform_flow(const OwnerSegment<2>& from, int moved, const Point<2>& point) {
  // Worked example: the segment (1, 5)-(2, 6) has length 1.41421 and azimuth 0.785, so its
  // reference part is 0.01 * 1 * (1/3) / 1.41421 = 0.002357. The disc has radius 0.141421, which
  // gives a move density of 1 / (2 * pi * 0.02) = 7.958. The result is log(0.01876), about -3.976.
  const auto& v = from.vertices();
  const double dx = v[1].value(0) - v[0].value(0);
  const double dy = v[1].value(1) - v[0].value(1);
  const double length = std::sqrt(dx * dx + dy * dy);
  // The arguments are swapped from the usual atan2(y, x) so that the angle starts at north and
  // grows clockwise. Segments pointing west get a negative azimuth and therefore density 0.
  const double azimuth = std::atan2(dx, dy);
  const bool start_inside = v[0].value(0) >= 0 && v[0].value(0) <= 10 && v[0].value(1) >= 0 && v[0].value(1) <= 10;
  const double length_density = (length >= 0.5 && length <= 1.5) ? 1.0 : 0.0;
  const double azimuth_density = (azimuth >= 0.0 && azimuth <= 3.0) ? 1.0 / 3.0 : 0.0;
  // The radius follows the length of `from`, so a move and its reverse use different discs. If a
  // segment of length 1 is shortened by 0.095, its new radius is 0.0905 and the old endpoint is
  // out of reach, which makes the reverse density 0.
  const double radius = 0.1 * length;
  const double reach = std::hypot(point.value(0) - v[moved].value(0), point.value(1) - v[moved].value(1));
  const double move_density = reach <= radius ? 1.0 / (2.0 * kPi * radius * radius) : 0.0;
  // A zero factor makes the product 0 and the logarithm minus infinity, which expect_log_near
  // compares separately.
  return std::log((start_inside ? 0.01 : 0.0) * length_density * azimuth_density / length * move_density);
}

void expect_log_near(double actual, double expected) {
  // Infinities need exact equality, since the difference of two equal infinities is NaN and would
  // fail a tolerance check.
  if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    // The tolerance is relative for expected values above 1 in magnitude and absolute below, so
    // values near 0 do not demand an impossible precision.
    EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::abs(expected)));
  }
}

// A set with 3 observed and 2 free segments, and a set with observed segments
// only, in the extended box [0, 10]^2 (area 100).
class MovesFixture : public ::testing::Test {
 protected:
  // The last argument of add_object marks an object as observed. Free objects are indexed on their
  // own in insertion order: index 0 is (1, 5)-(2, 6) and index 1 is (3, 5)-(4, 7). The latter has
  // length 2.236, beyond the length law's upper bound of 1.5, so change proposals on it exercise
  // the minus infinity case. Adding or reordering free objects here changes the counts and indices
  // the tests rely on.
  MovesFixture() {
    mixed_ = sets_.add_set("mixed");
    sets_.add_object(segment(1, 1, 2, 2), mixed_, true);
    sets_.add_object(segment(3, 1, 4, 2), mixed_, true);
    sets_.add_object(segment(5, 1, 6, 2), mixed_, true);
    sets_.add_object(segment(1, 5, 2, 6), mixed_, false);
    sets_.add_object(segment(3, 5, 4, 7), mixed_, false);
    observed_only_ = sets_.add_set("observed only");
    sets_.add_object(segment(7, 7, 8, 8), observed_only_, true);
  }
  const ObjectSet<OwnerSegment<2>>& mixed() const { return sets_.get_set(mixed_); }
  const ObjectSet<OwnerSegment<2>>& observed_only() const { return sets_.get_set(observed_only_); }

  SpatialDomain<2> domain_{BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 0.0};
  Distribution length_ = uniform_law(0.5, 1.5);
  Distribution azimuth_ = uniform_law(0.0, 3.0);
  // Members are initialised in declaration order, so the sampler has to stay below the domain and
  // the two laws it is built from.
  UniformSegmentSetSampler sampler_{domain_, length_, azimuth_};
  ObjectSets<OwnerSegment<2>> sets_;
  uuid mixed_;
  uuid observed_only_;
};

// ---------------------------------------------------------------------------
// Proposal record.

TEST(ProposalRecord, FreshProposalIsEmptyAndItsAccessorsRefuse) {
  Proposal<OwnerSegment<2>> proposal;
  EXPECT_EQ(proposal.type, ProposalType::NONE);
  EXPECT_FALSE(proposal.new_object.has_value());
  EXPECT_FALSE(proposal.old_object_id.has_value());
  // Both log-probabilities start at 0 rather than minus infinity, so an empty proposal can be told
  // apart by its type but not by these values.
  EXPECT_EQ(proposal.log_p_forward, 0.0);
  EXPECT_EQ(proposal.log_p_backward, 0.0);
  EXPECT_EQ(error_of([&] { proposal.get_new_object(); }), "[Proposal] Proposal has no new_object");
  EXPECT_EQ(error_of([&] { proposal.get_old_object_id(); }), "[Proposal] Proposal has no old_object_id");

  // The fields are public and optional; filling them directly is enough for the accessors to stop
  // throwing, even though the type is still NONE.
  proposal.new_object = segment(0, 0, 1, 1);
  proposal.old_object_id = 4;
  EXPECT_EQ(proposal.get_new_object(), segment(0, 0, 1, 1));
  EXPECT_EQ(proposal.get_old_object_id(), 4u);
}

// Pins the numeric values, so inserting or reordering enumerators makes this test fail.
TEST(ProposalRecord, TypesHaveTheirFixedValues) {
  EXPECT_EQ(static_cast<std::uint32_t>(ProposalType::NONE), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(ProposalType::BIRTH), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(ProposalType::DEATH), 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(ProposalType::CHANGE), 3u);
}

// ---------------------------------------------------------------------------
// set_probability and the text forms.

struct ProbabilityCase {
  double birth_ratio;
  // Probability that this move is selected among the available moves; it scales the birth and the
  // death part alike.
  double probability;
};

std::ostream& operator<<(std::ostream& out, const ProbabilityCase& c) {
  return out << "birth ratio " << c.birth_ratio << ", probability " << c.probability;
}

// MovesFixture already derives from ::testing::Test, so the parameter support comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class BirthDeathProbability : public MovesFixture, public ::testing::WithParamInterface<ProbabilityCase> {};

TEST_P(BirthDeathProbability, FoldsTheSelectionProbabilityIn) {
  const ProbabilityCase& c = GetParam();
  BirthDeathMove move(&sampler_, 1.0, c.birth_ratio);
  EXPECT_EQ(move.log_p_birth(), 0.0);
  EXPECT_EQ(move.log_p_death(), 0.0);
  move.set_probability(c.probability);
  // With ratio 0.25 and probability 1 the two values are log(0.25) and log(0.75). Together birth
  // and death share out the whole selection probability.
  EXPECT_DOUBLE_EQ(move.log_p_birth(), std::log(c.birth_ratio * c.probability));
  EXPECT_DOUBLE_EQ(move.log_p_death(), std::log((1.0 - c.birth_ratio) * c.probability));
  // A later call replaces the values.
  move.set_probability(1.0);
  // For ratio 0.9 the earlier probability of 0.1 must leave no trace: the result is log(0.9), not
  // log(0.09).
  EXPECT_DOUBLE_EQ(move.log_p_birth(), std::log(c.birth_ratio));
  EXPECT_DOUBLE_EQ(move.log_p_death(), std::log(1.0 - c.birth_ratio));
}

INSTANTIATE_TEST_SUITE_P(Ratios, BirthDeathProbability,
                         ::testing::Values(ProbabilityCase{0.5, 2.0 / 3.0}, ProbabilityCase{0.25, 1.0},
                                           ProbabilityCase{0.9, 0.1}, ProbabilityCase{1e-9, 0.5},
                                           ProbabilityCase{0.999999, 0.3}));

struct BadRatioCase {
  double birth_ratio;
  // The ratio as the error message is expected to print it, with six significant digits.
  const char* printed;
};

std::ostream& operator<<(std::ostream& out, const BadRatioCase& c) {
  return out << "birth ratio " << c.printed;
}

class BirthDeathBadRatio : public MovesFixture, public ::testing::WithParamInterface<BadRatioCase> {};

TEST_P(BirthDeathBadRatio, IsRefusedWithTheRatioInTheMessage) {
  const BadRatioCase& c = GetParam();
  // Construction accepts a ratio outside the open interval; the refusal comes from
  // set_probability.
  BirthDeathMove move(&sampler_, 1.0, c.birth_ratio);
  EXPECT_EQ(error_of([&] { move.set_probability(0.5); }),
            std::string("[BirthDeathMove]-the ratio of birth over mover should be in ]0,1[. (here = ") + c.printed +
                ")");
  // The ratio must be checked before either value is written, so a refused call leaves both at
  // their initial 0.
  EXPECT_EQ(move.log_p_birth(), 0.0);
  EXPECT_EQ(move.log_p_death(), 0.0);
}

// The bounds 0 and 1 are themselves refused, since one of the two logarithms would be minus
// infinity. NaN is listed because it compares false with everything: a test for "below 0 or above
// 1" would let it through.
INSTANTIATE_TEST_SUITE_P(Ratios, BirthDeathBadRatio,
                         ::testing::Values(BadRatioCase{1.0, "1"}, BadRatioCase{0.0, "0"},
                                           BadRatioCase{-0.25, "-0.25"}, BadRatioCase{1.5, "1.5"},
                                           BadRatioCase{1.0 / 3.0 + 1.0, "1.33333"},
                                           BadRatioCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

TEST_F(MovesFixture, DescriptionsPrintSixSignificantDigits) {
  // Birth, death and change ratios 1, 1, 1: the birth/death move has weight 2
  // and probability 2/3; the change move weight 1 and probability 1/3.
  BirthDeathMove birth_death(&sampler_, 2.0, 0.5);
  ChangeMove change(&sampler_, 1.0);
  EXPECT_EQ(birth_death.string(),
            "Birth and Death Move (proportion weight: 2 -- birth ratio:0.5 log_p_birth: 0 log_p_death_: 0)");
  birth_death.set_probability(2.0 / 3.0);
  change.set_probability(1.0 / 3.0);
  // The move's probability 2/3 times the birth ratio 0.5 is 1/3, and log(1/3) is the -1.09861
  // printed below. Death gets the same share because the ratio is one half.
  EXPECT_DOUBLE_EQ(birth_death.log_p_birth(), std::log(1.0 / 3.0));
  EXPECT_DOUBLE_EQ(birth_death.log_p_death(), std::log(1.0 / 3.0));
  EXPECT_EQ(birth_death.string(),
            "Birth and Death Move (proportion weight: 2 -- birth ratio:0.5 log_p_birth: -1.09861 log_p_death_: "
            "-1.09861)");
  EXPECT_EQ(change.string(), "Change Move (proportion weight: 1)");
  EXPECT_EQ(ChangeMove(&sampler_, 0.123456789).string(), "Change Move (proportion weight: 0.123457)");
  EXPECT_EQ(birth_death.proportion_weight(), 2.0);
  // The move keeps the pointer it was given, so the sampler has to outlive it.
  EXPECT_EQ(birth_death.sampler(), &sampler_);
}

TEST(MoveConstruction, RefusesAMissingSampler) {
  EXPECT_THROW(BirthDeathMove(nullptr, 1.0, 0.5), KestovaException);
  EXPECT_THROW(ChangeMove(nullptr, 1.0), KestovaException);
}

// ---------------------------------------------------------------------------
// Birth/death proposals.

TEST_F(MovesFixture, BirthProposalsReplayTheSamplerAfterTheBernoulliDraw) {
  BirthDeathMove move(&sampler_, 1.0, 0.3);
  move.set_probability(0.8);
  int births = 0;
  for (unsigned long long seed = 1; seed <= 300; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const Proposal<OwnerSegment<2>> proposal = move.propose(mixed(), engine);
    // The birth-or-death choice must be the first draw. The replica repeats it with the bare ratio
    // 0.3; the selection probability 0.8 enters the log-probabilities but not the draw.
    if (!replica.sample_bernoulli(0.3)) continue;  // deaths: next test
    ++births;
    ASSERT_EQ(proposal.type, ProposalType::BIRTH);
    // The replica has consumed the Bernoulli draw, so sampling from it here repeats the rest of
    // the birth.
    EXPECT_EQ(proposal.get_new_object(), sampler_.sample(replica));
    expect_in_step(engine, replica);
    EXPECT_FALSE(proposal.old_object_id.has_value());
    // The birth density is one over the box area of 100, times 0.3 * 0.8 = 0.24, about -6.032 in
    // logs. The length and azimuth laws contribute no term.
    EXPECT_NEAR(proposal.log_p_forward, -std::log(100.0) + std::log(0.3 * 0.8), 1e-12);
    // The reverse death picks among the 2 + 1 free objects; the 3 observed ones
    // can never be removed, so they do not count.
    EXPECT_NEAR(proposal.log_p_backward, std::log(0.7 * 0.8) - std::log(3.0), 1e-12);
  }
  // Guards against the loop passing without having checked a single birth.
  EXPECT_GT(births, 0);
}

TEST_F(MovesFixture, DeathProposalsDrawAnIndexAmongTheFreeObjects) {
  BirthDeathMove move(&sampler_, 1.0, 0.3);
  move.set_probability(0.8);
  int deaths = 0;
  int index_one = 0;
  for (unsigned long long seed = 1; seed <= 2000; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const Proposal<OwnerSegment<2>> proposal = move.propose(mixed(), engine);
    if (replica.sample_bernoulli(0.3)) {
      EXPECT_EQ(proposal.type, ProposalType::BIRTH);
      continue;
    }
    ++deaths;
    ASSERT_EQ(proposal.type, ProposalType::DEATH);
    // The index counts free objects only, so the range is 2 although the set holds 5 objects.
    const unsigned int k = draw_index(replica, 2);
    ASSERT_EQ(proposal.get_old_object_id(), k);
    expect_in_step(engine, replica);
    index_one += k == 1 ? 1 : 0;
    EXPECT_FALSE(proposal.new_object.has_value());
    // One of two free objects is picked with total probability 0.7 * 0.8 / 2 = 0.28, so the log is
    // about -1.273.
    EXPECT_NEAR(proposal.log_p_forward, std::log(0.7 * 0.8) - std::log(2.0), 1e-12);
    // The reverse move is a birth with the same 0.24 / 100 as above. It holds for index 1 too,
    // although that segment's length lies outside the length law.
    EXPECT_NEAR(proposal.log_p_backward, -std::log(100.0) + std::log(0.3 * 0.8), 1e-12);
  }
  // Births are Bernoulli(0.3); the index is uniform on {0, 1}. Five standard errors.
  const double n = 2000;
  // The allowed deviation is 5 * sqrt(0.21 / 2000), about 0.051, so the death share must fall
  // between 0.649 and 0.751. The seeds are fixed, which makes the outcome repeatable.
  EXPECT_NEAR(deaths / n, 0.7, 5 * std::sqrt(0.21 / n));
  EXPECT_NEAR(static_cast<double>(index_one) / deaths, 0.5, 5 * std::sqrt(0.25 / deaths));
}

TEST_F(MovesFixture, DeathOnlyObservedObjectsIsNoneAfterTheBernoulliDraw) {
  BirthDeathMove move(&sampler_, 1.0, 0.5);
  move.set_probability(1.0);
  int nones = 0;
  for (unsigned long long seed = 1; seed <= 100; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const Proposal<OwnerSegment<2>> proposal = move.propose(observed_only(), engine);
    if (replica.sample_bernoulli(0.5)) {
      EXPECT_EQ(proposal.type, ProposalType::BIRTH);
      // 1 observed object and no free one: the new object is the only one a
      // reverse death could draw.
      EXPECT_NEAR(proposal.log_p_backward, std::log(0.5), 1e-12);
      continue;
    }
    ++nones;
    // With no free object there is nothing to remove, so the proposal stays in its fresh state.
    // Callers have to look at the type, since log-probabilities of 0 would otherwise read as
    // probability 1.
    EXPECT_EQ(proposal.type, ProposalType::NONE);
    EXPECT_FALSE(proposal.new_object.has_value());
    EXPECT_FALSE(proposal.old_object_id.has_value());
    EXPECT_EQ(proposal.log_p_forward, 0.0);
    EXPECT_EQ(proposal.log_p_backward, 0.0);
    expect_in_step(engine, replica);  // only the Bernoulli draw
  }
  EXPECT_GT(nones, 0);
}

TEST_F(MovesFixture, DeathOfAnInvalidFreeObjectHasMinusInfiniteBackwardProbability) {
  ObjectSets<OwnerSegment<2>> sets;
  const uuid set = sets.add_set("outside");
  // The single free segment lies far outside the [0, 10]^2 box, so a birth from the sampler could
  // not have created it.
  sets.add_object(segment(50, 50, 51, 50), set, false);
  BirthDeathMove move(&sampler_, 1.0, 1e-12);  // deaths only, in practice
  move.set_probability(1.0);
  CapturedLog log;
  RandomEngine engine;
  engine.set_seed(3ULL);
  const Proposal<OwnerSegment<2>> proposal = move.propose(sets.get_set(set), engine);
  ASSERT_EQ(proposal.type, ProposalType::DEATH);
  EXPECT_EQ(proposal.get_old_object_id(), 0u);
  // Only one object can be picked, so the index adds log(1) = 0 and just the death share remains,
  // about -1e-12. The tolerance is far below that value, so a plain 0 would fail.
  EXPECT_NEAR(proposal.log_p_forward, std::log(1.0 - 1e-12), 1e-15);
  EXPECT_TRUE(std::isinf(proposal.log_p_backward) && proposal.log_p_backward < 0);
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"[ObjectSetSampler] - invalid object proposed."});
}

// ---------------------------------------------------------------------------
// Change proposals.

TEST_F(MovesFixture, ChangeOnOnlyObservedObjectsIsNoneWithoutAnyDraw) {
  // A const move is enough here, because propose does not modify the move.
  const ChangeMove move(&sampler_, 1.0);
  RandomEngine engine;
  RandomEngine replica;
  engine.set_seed(11ULL);
  replica.set_seed(11ULL);
  for (int i = 0; i < 5; ++i) {
    const Proposal<OwnerSegment<2>> proposal = move.propose(observed_only(), engine);
    EXPECT_EQ(proposal.type, ProposalType::NONE);
    EXPECT_FALSE(proposal.new_object.has_value());
    EXPECT_FALSE(proposal.old_object_id.has_value());
  }
  // Still in step after five calls, so the check for free objects comes before the index draw.
  expect_in_step(engine, replica);
}

TEST_F(MovesFixture, ChangeReplaysIndexThenSampleChange) {
  ChangeMove move(&sampler_, 1.0);
  move.set_probability(0.25);  // changes nothing
  // A copy taken before the loop, compared at the end to show that proposing leaves the free
  // objects as they were.
  const ObjectSets<OwnerSegment<2>> before = sets_;
  for (unsigned long long seed = 1; seed <= 100; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const Proposal<OwnerSegment<2>> proposal = move.propose(mixed(), engine);
    ASSERT_EQ(proposal.type, ProposalType::CHANGE);
    // The index must be drawn before the sampler is called; swapping the two would shift both
    // draws and break the replay.
    const unsigned int k = draw_index(replica, 2);
    ASSERT_EQ(proposal.get_old_object_id(), k);
    const OwnerSegment<2>& old_object = mixed().get_free_object(k);
    const OwnerSegment<2> expected = sampler_.sample_change(old_object, replica);
    EXPECT_EQ(proposal.get_new_object(), expected);
    expect_in_step(engine, replica);
    // One endpoint is kept bit for bit; the log-probabilities are the two
    // transition densities under the fixture's uniform laws.
    const auto& new_vertices = proposal.get_new_object().vertices();
    // Recovers which endpoint was moved: if the start is unchanged the end moved (1), otherwise
    // the start did (0).
    const int moved = new_vertices[0] == old_object.vertices()[0] ? 1 : 0;
    EXPECT_EQ(new_vertices[1 - moved], old_object.vertices()[1 - moved]);
    // The 1/2 chance of picking this object is not part of the expected value. A change keeps the
    // number of free objects, so that factor is equal in both directions and cancels in their
    // ratio.
    expect_log_near(proposal.log_p_forward, uniform_flow(old_object, moved, new_vertices[moved]));
    expect_log_near(proposal.log_p_backward,
                    uniform_flow(proposal.get_new_object(), moved, old_object.vertices()[moved]));
  }
  // The set is only read.
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mixed().get_free_object(i), before.get_set(mixed_).get_free_object(i));
  }
}

TEST_F(MovesFixture, ChangeOfAnInvalidObjectHasMinusInfiniteBackwardProbability) {
  // The start lies just left of the box: moving it (disc radius 0.1) may land
  // inside; moving the end (x = -1.01) never can, and then sample_change gives up.
  ObjectSets<OwnerSegment<2>> sets;
  const uuid set = sets.add_set("edge");
  // The segment has length 1, so the disc has radius 0.1. Around the start it reaches x = 0.09,
  // inside the box; around the end it gets no further than x = -0.91.
  sets.add_object(segment(-0.01, 5, -1.01, 5), set, false);
  const ChangeMove move(&sampler_, 1.0);
  int checked = 0;
  for (unsigned long long seed = 1; seed <= 40; ++seed) {
    RandomEngine engine;
    engine.set_seed(seed);
    // A new capture for each seed, so the warnings checked below come from this proposal alone.
    CapturedLog log;
    Proposal<OwnerSegment<2>> proposal;
    try {
      proposal = move.propose(sets.get_set(set), engine);
    } catch (const KestovaException& error) {
      // This is the outcome for seeds that pick the end; they are skipped, and `checked` counts
      // the others.
      EXPECT_STREQ(error.what(), "[SegmentSetSampler] - Cannot find a point in the box");
      continue;
    }
    ++checked;
    ASSERT_EQ(proposal.type, ProposalType::CHANGE);
    // The forward value is exactly minus the log of the box area. uniform_flow does not apply
    // here: it would give minus infinity for a start outside the box.
    EXPECT_EQ(proposal.log_p_forward, -std::log(100.0));
    EXPECT_TRUE(std::isinf(proposal.log_p_backward) && proposal.log_p_backward < 0);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"[ObjectSetSampler] - invalid object proposed."});
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kest
