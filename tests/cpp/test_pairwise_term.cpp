#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "basic/kestova_exception.h"
#include "geometry/segment_distance.h"
#include "mcmc/pairwise_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;
using Sets = ObjectSets<Segment>;
using Interaction = EuclideanCutoffInteraction<Segment>;
using Scope = PairwiseInteraction<Segment>::SCOPE;
constexpr double kInf = std::numeric_limits<double>::infinity();

Segment seg(double x0, double y0, double x1, double y1) { return Segment(Point<2>(x0, y0), Point<2>(x1, y1)); }

// Core box [0,10] x [0,10], buffer 5.
SpatialDomain<2> make_domain() { return SpatialDomain<2>(BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 5.0); }

std::unique_ptr<PairwiseTerm<Segment>> make_term(double gamma, std::vector<uuid> sets, const SpatialDomain<2>& domain,
                                                 double distance, std::uint32_t scope) {
  return std::make_unique<PairwiseTerm<Segment>>("pairs", gamma, std::move(sets), domain,
                                                 std::make_unique<Interaction>(distance, static_cast<Scope>(scope)));
}

// The pair statistic by its definition: every unordered pair of distinct
// objects of the covered sets, within the cut-off, qualifying by scope, with at
// least one start in the core box.
double brute_statistic(const Sets& sets, const std::vector<uuid>& covered, const BoundingBox<2>& box, double distance,
                       std::uint32_t scope) {
  std::vector<ObjectId> ids;
  for (const uuid& s : covered) {
    for (const ObjectId& id : sets.get_objects_in_set(s)) ids.push_back(id);
  }
  double total = 0.0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      const Segment& a = sets.get_object(ids[i]);
      const Segment& b = sets.get_object(ids[j]);
      const bool same = ids[i].set_id == ids[j].set_id;
      if ((scope == 1 && !same) || (scope == 2 && same)) continue;
      if (!box.contains(a.vertices()[0]) && !box.contains(b.vertices()[0])) continue;
      if (segment_distance(a, b) <= distance) total += 1.0;
    }
  }
  return total;
}

TEST(PairwiseTerm, ConstructionChecks) {
  const auto domain = make_domain();
  EXPECT_THROW(PairwiseTerm<Segment>("p", 0.5, {}, domain, nullptr), KestovaException);
  try {
    make_term(-0.5, {}, domain, 1.0, 1);
    ADD_FAILURE();
  } catch (const KestovaException& e) {
    EXPECT_STREQ(e.what(), "[Gibbs energy term] - The model parameter cannot be negative.");
  }
  const auto term = make_term(0.0, {}, domain, 1.5, 1);
  EXPECT_FALSE(term->energy_coefficient().has_value());
  EXPECT_EQ(term->interaction().distance(), 1.5);
}

// Scope rule: a candidate that crosses one object of its own set and one of
// another set, with a term covering both sets.
struct ScopeCase {
  std::string label;
  std::uint32_t scope;
  double expected_pairs;
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.label; }

class PairwiseScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(PairwiseScope, OnlyQualifyingPairsCount) {
  const auto domain = make_domain();
  Sets sets;
  const uuid a = sets.add_set("a");
  const uuid b = sets.add_set("b");
  sets.add_object(seg(1, 5, 9, 5), a, false);
  sets.add_object(seg(1, 7, 9, 7), b, false);
  const auto term = make_term(0.5, {a, b}, domain, 0.0, GetParam().scope);
  const Segment candidate = seg(5, 4, 5, 8);
  const double theta = -std::log(0.5);
  EXPECT_DOUBLE_EQ(term->birth_delta(sets, {&candidate, a}), GetParam().expected_pairs * theta);
  const ObjectInSet first{&sets.get_object(ObjectId{0, false, a}), a};
  const ObjectInSet other{&sets.get_object(ObjectId{0, false, b}), b};
  const ObjectInSet mine{&candidate, a};
  const bool intra = GetParam().scope != 2;
  const bool inter = GetParam().scope != 1;
  EXPECT_EQ(term->pair_value(mine, first), intra ? 1.0 : 0.0);
  EXPECT_EQ(term->pair_value(mine, other), inter ? 1.0 : 0.0);
  // The parallel objects of a and b do not touch: never a pair.
  EXPECT_EQ(term->statistic(sets), 0.0);
  sets.add_object(candidate, a, false);
  EXPECT_EQ(term->statistic(sets), GetParam().expected_pairs);
  EXPECT_EQ(term->statistic(sets), brute_statistic(sets, {a, b}, domain.domain(), 0.0, GetParam().scope));
}

INSTANTIATE_TEST_SUITE_P(Cases, PairwiseScope,
                         ::testing::Values(ScopeCase{"IntraSet", 1, 1.0}, ScopeCase{"InterSet", 2, 1.0},
                                           ScopeCase{"AnyOtherValueCountsAll", 3, 2.0},
                                           ScopeCase{"ZeroCountsAll", 0, 2.0}),
                         [](const ::testing::TestParamInfo<ScopeCase>& info) { return info.param.label; });

TEST(PairwiseTerm, PairsCountOnlyNearTheCoreBox) {
  const auto domain = make_domain();
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(seg(1, 1, -3, 1), s, false);    // starts inside, reaches into the buffer
  sets.add_object(seg(-4, 3, -4, -3), s, false);  // entirely in the buffer
  const auto term = make_term(0.5, {s}, domain, 0.0, 1);
  const double theta = -std::log(0.5);
  // Starts outside, crosses an object starting inside: counts.
  const Segment outside_a = seg(-2, 3, -2, -1);
  EXPECT_DOUBLE_EQ(term->birth_delta(sets, {&outside_a, s}), theta);
  // Starts outside, crosses only the buffer object: nothing.
  const Segment outside_b = seg(-5, 2, -3, 2);
  EXPECT_EQ(term->birth_delta(sets, {&outside_b, s}), 0.0);
  // Crosses both: only the pair with the inside start counts.
  const Segment crossing_both = seg(-4.5, 0.5, -1, 1.5);
  EXPECT_DOUBLE_EQ(term->birth_delta(sets, {&crossing_both, s}), theta);
  // The two stored objects do not cross each other; pairs with both starts outside never count.
  sets.add_object(outside_b, s, false);
  EXPECT_EQ(term->statistic(sets), 0.0);
  EXPECT_EQ(term->death_delta(sets, ObjectId{2, false, s}), 0.0);
}

TEST(PairwiseTerm, DeathNeverPairsAnObjectWithItself) {
  const auto domain = make_domain();
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(seg(1, 1, 3, 3), s, false);
  const auto term = make_term(0.5, {s}, domain, 2.0, 1);
  EXPECT_EQ(term->statistic(sets), 0.0);
  EXPECT_EQ(term->death_delta(sets, ObjectId{0, false, s}), 0.0);
  sets.add_object(seg(2, 1, 4, 3), s, false);
  EXPECT_EQ(term->statistic(sets), 1.0);
  EXPECT_DOUBLE_EQ(term->death_delta(sets, ObjectId{0, false, s}), std::log(0.5));
}

// A free object O and a fixed object F cross; the candidate replacing O crosses
// both F and O's current position. Old pairs: (O, F). New pairs: (candidate,
// F) only, since O is the object being replaced.
TEST(PairwiseTerm, ChangeSkipsTheReplacedObjectButPairsWithFixedOnes) {
  const auto domain = make_domain();
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(seg(1, 5, 9, 5), s, true);  // F
  const ObjectId o = sets.add_object(seg(3, 3, 3, 7), s, false);
  sets.add_object(seg(8, 1, 9, 1), s, false);  // far away
  const auto term = make_term(0.5, {s}, domain, 0.0, 1);
  const double theta = -std::log(0.5);
  const Segment replacing = seg(2, 4, 4, 6);  // crosses F and O
  EXPECT_EQ(term->change_delta(sets, o, {&replacing, s}), 0.0);
  const Segment free_of_all = seg(6, 8, 7, 9);
  EXPECT_DOUBLE_EQ(term->change_delta(sets, o, {&free_of_all, s}), -theta);
  const Segment crossing_far = seg(8.5, 0.5, 8.5, 6);  // crosses F and the far object
  EXPECT_DOUBLE_EQ(term->change_delta(sets, o, {&crossing_far, s}), theta);
  for (const Segment* c : {&replacing, &free_of_all, &crossing_far}) {
    Sets after = sets;
    after.update_free_object(o, Segment(*c));
    EXPECT_DOUBLE_EQ(term->change_delta(sets, o, {c, s}), term->energy(after) - term->energy(sets));
  }
  // Only a term covering the object's set sees the change.
  const auto other = make_term(0.5, {uuid()}, domain, 0.0, 1);
  EXPECT_EQ(other->change_delta(sets, o, {&crossing_far, s}), 0.0);
}

TEST(PairwiseTerm, HardCoreRules) {
  const auto domain = make_domain();
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(seg(1, 5, 9, 5), s, false);
  sets.add_object(seg(1, 2, 9, 2), s, false);
  const auto term = make_term(0.0, {s}, domain, 0.0, 1);
  const Segment crossing = seg(5, 4, 5, 6);
  const Segment clear = seg(5, 7, 5, 9);
  const Segment crossing_other = seg(6, 1, 6, 3);
  EXPECT_EQ(term->birth_delta(sets, {&crossing, s}), kInf);
  EXPECT_EQ(term->birth_delta(sets, {&clear, s}), 0.0);
  sets.add_object(crossing, s, false);
  EXPECT_EQ(term->energy(sets), kInf);
  EXPECT_EQ(term->death_delta(sets, ObjectId{2, false, s}), 0.0);
  // Replacing a crossing object by another crossing one: no more pairs, no infinity.
  EXPECT_EQ(term->change_delta(sets, ObjectId{2, false, s}, {&crossing_other, s}), 0.0);
  EXPECT_EQ(term->change_delta(sets, ObjectId{2, false, s}, {&clear, s}), 0.0);
  // A non-crossing object turned into a crossing one: infinite.
  sets.remove_free_object(ObjectId{2, false, s});
  sets.add_object(clear, s, false);
  EXPECT_EQ(term->change_delta(sets, ObjectId{2, false, s}, {&crossing, s}), kInf);
  const Segment crossing_two = seg(3, 1, 3, 6);
  sets.update_free_object(ObjectId{2, false, s}, Segment(crossing));
  EXPECT_EQ(term->change_delta(sets, ObjectId{2, false, s}, {&crossing_two, s}), kInf);
}

TEST(PairwiseTerm, ATermCoveringOneSetIgnoresOtherSets) {
  const auto domain = make_domain();
  Sets sets;
  const uuid a = sets.add_set("a");
  const uuid b = sets.add_set("b");
  sets.add_object(seg(1, 5, 9, 5), b, false);
  sets.add_object(seg(1, 6, 9, 6), b, false);
  const auto term = make_term(0.5, {a}, domain, 3.0, 3);  // all pairs, but only set a
  const Segment candidate = seg(5, 4, 5, 7);
  EXPECT_EQ(term->birth_delta(sets, {&candidate, a}), 0.0);
  EXPECT_EQ(term->birth_delta(sets, {&candidate, b}), 0.0);  // set not covered
  EXPECT_EQ(term->death_delta(sets, ObjectId{0, false, b}), 0.0);
  EXPECT_EQ(term->statistic(sets), 0.0);
  sets.add_object(candidate, a, false);
  EXPECT_EQ(term->statistic(sets), 0.0);
}

// With an object order that ignores the fixed flag, a fixed and a free object
// of one set with the same index would each leave the pair to the other, and
// the pair would never be counted; the statistic must count it once, in
// agreement with the death and birth deltas.
TEST(PairwiseTerm, FixedAndFreeObjectsWithTheSameIndexPairOnce) {
  const auto domain = make_domain();
  Sets sets;
  const uuid s = sets.add_set("s");
  const ObjectId fixed = sets.add_object(seg(1, 5, 9, 5), s, true);
  const ObjectId free = sets.add_object(seg(5, 1, 5, 9), s, false);
  ASSERT_EQ(fixed.index, free.index);
  const auto term = make_term(0.5, {s}, domain, 0.0, 1);
  EXPECT_EQ(term->statistic(sets), 1.0);
  Sets after = sets;
  after.remove_free_object(free);
  EXPECT_EQ(term->statistic(after), 0.0);
  EXPECT_DOUBLE_EQ(term->death_delta(sets, free), term->energy(after) - term->energy(sets));
  const Segment& object = sets.get_object(free);
  EXPECT_DOUBLE_EQ(term->birth_delta(after, {&object, s}), term->energy(sets) - term->energy(after));
  // Several same-index pairs, and a triangle of crossing objects.
  sets.add_object(seg(2, 2, 8, 8), s, true);
  sets.add_object(seg(2, 8, 8, 2), s, false);
  EXPECT_EQ(term->statistic(sets), 6.0);
  EXPECT_EQ(term->statistic(sets), brute_statistic(sets, {s}, domain.domain(), 0.0, 1));
}

TEST(PairwiseTerm, EmptyAndSingleObjectConfigurationsHaveNoPairs) {
  const auto domain = make_domain();
  Sets sets;
  const uuid s = sets.add_set("s");
  const auto term = make_term(0.5, {s}, domain, 100.0, 3);
  EXPECT_EQ(term->statistic(sets), 0.0);
  EXPECT_EQ(term->energy(sets), 0.0);
  sets.add_object(seg(1, 1, 2, 2), s, true);
  EXPECT_EQ(term->statistic(sets), 0.0);
}

// The statistic against its definition on random configurations with several
// sets, fixed objects, and starts inside, on the edge of and outside the core box.
struct RandomCase {
  std::string label;
  double distance;
  std::uint32_t scope;
  unsigned seed;
};
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.label; }

class PairwiseStatistic : public ::testing::TestWithParam<RandomCase> {};

TEST_P(PairwiseStatistic, CountsEveryPairNearTheBoxExactlyOnce) {
  const auto& c = GetParam();
  const auto domain = make_domain();
  std::mt19937_64 rng(c.seed);
  std::uniform_real_distribution<double> coordinate(-5.0, 15.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Sets sets;
  const std::vector<uuid> ids{sets.add_set("a"), sets.add_set("b"), sets.add_set("c")};
  for (int i = 0; i < 150; ++i) {
    double x = coordinate(rng), y = coordinate(rng);
    if (unit(rng) < 0.1) x = unit(rng) < 0.5 ? 0.0 : 10.0;  // starts on the box edge
    const double az = 6.283185307179586 * unit(rng);
    const double length = 0.5 + 3.0 * unit(rng);
    sets.add_object(seg(x, y, x + length * std::sin(az), y + length * std::cos(az)),
                    ids[static_cast<std::size_t>(3 * unit(rng))], unit(rng) < 0.3);
  }
  for (const std::vector<uuid>& covered : {std::vector<uuid>{ids[1]}, std::vector<uuid>{ids[0], ids[2]}, ids}) {
    const auto term = make_term(0.5, covered, domain, c.distance, c.scope);
    const double expected = brute_statistic(sets, term->sets(), domain.domain(), c.distance, c.scope);
    EXPECT_EQ(term->statistic(sets), expected);
    if (covered.size() == 3 && c.scope != 1) {
      EXPECT_GT(expected, 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PairwiseStatistic,
                         ::testing::Values(RandomCase{"CrossingsInterSet", 0.0, 2, 1},
                                           RandomCase{"SpacingIntraSet", 0.7, 1, 2},
                                           RandomCase{"AllPairs", 1.3, 3, 3},
                                           RandomCase{"WideSpacingIntraSet", 2.5, 1, 4}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) { return info.param.label; });

}  // namespace
}  // namespace kest
