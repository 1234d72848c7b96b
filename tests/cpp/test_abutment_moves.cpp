// The abutment moves: which band changes they propose, what a change the
// chain cannot make costs in draws and counts, and how proposals a move could
// not make are counted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "distributions/distribution.h"
#include "fracture/abutment_moves.h"
#include "fracture/exact_segment_predicates.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/proposal_kernel.h"
#include "mcmc/single_object_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"
#include "tests/cpp/laws.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

constexpr double kTolerance = 0.1;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 0.5 * kTwoPi;

using kest::testing::uniform_law;

// One free fracture of A from (2, 2) to (3, 2) and one fixed fracture of B; a
// band change (band share 1) moves one end of A's fracture into B's band.
struct BandChangeCase {
  std::string name;
  double b_x0, b_y0, b_x1, b_y1;
  bool made;  // whether the chain can make the change the seed draws
};

std::ostream& operator<<(std::ostream& out, const BandChangeCase& c) { return out << c.name; }

class AbutmentBandChange : public ::testing::TestWithParam<BandChangeCase> {
 protected:
  AbutmentBandChange()
      : domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 1.0),
        sampler(domain, uniform_law(0.01, 2.0), uniform_law(0.0, kTwoPi)) {
    a = sets.add_set("A");
    b = sets.add_set("B");
    sets.add_object(Segment(Point<2>(2, 2), Point<2>(3, 2)), a, false);
    const BandChangeCase& c = GetParam();
    sets.add_object(Segment(Point<2>(c.b_x0, c.b_y0), Point<2>(c.b_x1, c.b_y1)), b, true);
    bands = std::make_unique<AbutmentBands>(sets, b, kTolerance);
  }

  SpatialDomain<2> domain;
  UniformSegmentSetSampler sampler;
  ObjectSets<Segment> sets;
  uuid a;
  uuid b;
  std::unique_ptr<AbutmentBands> bands;
};

// A band change is proposed with finite log-probabilities both ways when the
// chain can make it, and with a reverse of minus infinity (forward finite)
// when it cannot; either way the move consumes the draws of its proposal only.
TEST_P(AbutmentBandChange, ReportsAnImpossibleReverseAndDrawsOnlyItsProposal) {
  const AbutmentChangeMove move(&sampler, &sets, a, bands.get(), 1.0, 1.0);
  RandomEngine engine;
  engine.set_seed(2026);
  RandomEngine replay;
  replay.set_seed(2026);

  const Proposal<Segment> proposal = move.propose(sets.get_set(a), engine);

  // The proposal's own draws: the fracture, the band share, the end, the band point.
  const ObjectId id{0, false, a};
  ASSERT_TRUE(draw_free_object_index(sets.get_set(a), replay).has_value());
  replay.sample_bernoulli(1.0);
  replay.sample_bernoulli(0.5);
  ASSERT_TRUE(bands->draw(replay, &id).has_value());
  ASSERT_EQ(proposal.type, ProposalType::CHANGE);
  EXPECT_TRUE(std::isfinite(proposal.log_p_forward));
  // With a band share of 1 the forward is ln h(x) + ln(g_x(p') / 2); a change
  // that cannot be reversed reports ln h(x) alone, without that search.
  const Segment& old_object = sets.get_object(id);
  const Segment& new_object = proposal.get_new_object();
  const int moved = old_object.vertices()[0] == new_object.vertices()[0] ? 1 : 0;
  const double reference = sampler.log_reference_density(old_object);
  if (GetParam().made) {
    EXPECT_TRUE(std::isfinite(proposal.log_p_backward));
    EXPECT_EQ(proposal.log_p_forward, reference + std::log(0.5 * bands->density(new_object.vertices()[moved], &id)));
  } else {
    EXPECT_EQ(proposal.log_p_backward, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(proposal.log_p_forward, reference);
  }
  EXPECT_EQ(engine.next_bits(), replay.next_bits()) << "the move consumed a different number of draws";
}

// In the chain, a change that cannot be made is counted as an impossible
// change, never accepted, and leaves the configuration as it was, whether the
// chain evaluates its energy change or skips it; skipping changes no draw.
class ImpossibleAbutmentBandChange : public AbutmentBandChange {};

TEST_P(ImpossibleAbutmentBandChange, ChainCountsItAsImpossibleWithOrWithoutItsEnergy) {
  ASSERT_FALSE(GetParam().made);
  std::vector<std::uint64_t> next_words;
  for (const bool skip : {false, true}) {
    auto kernel = std::make_unique<ProposalKernel<Segment>>();
    kernel->add_move(a, std::make_unique<AbutmentChangeMove>(&sampler, &sets, a, bands.get(), 1.0, 1.0));
    EnergyTermCollection<Segment> terms;
    terms.add_energy_term(std::make_shared<DensityTerm<Segment>>("density", 1.0, std::vector<uuid>{a, b}, domain));
    MetropolisHastingsChain chain(terms, std::move(kernel), 1.0);
    chain.skip_energy_of_impossible_changes(skip);
    RandomEngine engine;
    engine.set_seed(2026);
    const Segment before = sets.get_object(ObjectId{0, false, a});
    constexpr int kSteps = 50;
    for (int step = 0; step < kSteps; ++step) {
      const StepResult result = chain.step(sets, engine);
      EXPECT_EQ(result.status, StepStatus::REJECTED);
      EXPECT_EQ(result.log_acceptance_ratio, -std::numeric_limits<double>::infinity());
      // The energy change is evaluated (here 0: a change keeps the count)
      // unless skipped.
      EXPECT_EQ(std::isnan(result.energy_delta), skip);
    }
    ASSERT_EQ(chain.move_counts().size(), 1u);
    const MoveEntryCounts& counts = chain.move_counts()[0];
    EXPECT_EQ(counts.change.proposed, static_cast<std::uint64_t>(kSteps));
    EXPECT_EQ(counts.change.impossible, static_cast<std::uint64_t>(kSteps));
    EXPECT_EQ(counts.change.accepted, 0u);
    EXPECT_EQ(counts.birth.proposed + counts.death.proposed, 0u);
    const Segment after = sets.get_object(ObjectId{0, false, a});
    EXPECT_EQ(after.vertices()[0], before.vertices()[0]);
    EXPECT_EQ(after.vertices()[1], before.vertices()[1]);
    next_words.push_back(engine.next_bits());
  }
  EXPECT_EQ(next_words[0], next_words[1]) << "skipping the energy changed the draws";
}

// A band birth with no fracture of B to build on makes no proposal; the chain
// counts it as an impossible birth of the move (not as a death), and a death
// with no free fracture as an impossible death.
TEST(AbutmentBirthWithoutBands, IsCountedAsAnImpossibleBirth) {
  const SpatialDomain<2> domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 1.0);
  const UniformSegmentSetSampler sampler(domain, uniform_law(0.5, 1.5), uniform_law(0.0, kTwoPi));
  ObjectSets<Segment> sets;
  const uuid a = sets.add_set("A");
  const uuid b = sets.add_set("B");  // empty: no band anywhere
  const AbutmentBands bands(sets, b, kTolerance);
  auto kernel = std::make_unique<ProposalKernel<Segment>>();
  // Band share 1: every birth is a band birth.
  kernel->add_move(a, std::make_unique<AbutmentBirthDeathMove>(&sampler, &sets, a, &bands, 1.0, 0.5, 1.0));
  EnergyTermCollection<Segment> terms;
  terms.add_energy_term(std::make_shared<DensityTerm<Segment>>("density", 1.0, std::vector<uuid>{a, b}, domain));
  const MetropolisHastingsChain chain(terms, std::move(kernel), 1.0);
  RandomEngine engine;
  engine.set_seed(5);
  constexpr int kSteps = 200;
  for (int step = 0; step < kSteps; ++step) {
    EXPECT_EQ(chain.step(sets, engine).status, StepStatus::NOT_PROPOSED);
  }
  const MoveEntryCounts& counts = chain.move_counts()[0];
  EXPECT_EQ(counts.birth.proposed + counts.death.proposed, static_cast<std::uint64_t>(kSteps));
  EXPECT_EQ(counts.birth.impossible, counts.birth.proposed);
  EXPECT_EQ(counts.death.impossible, counts.death.proposed);
  // About half of each (birth ratio 1/2): both kinds occur.
  EXPECT_GT(counts.birth.proposed, 50u);
  EXPECT_GT(counts.death.proposed, 50u);
  EXPECT_EQ(counts.birth.accepted + counts.death.accepted, 0u);
}

// A segment's band density is the mean of its two ends' densities, and each is
// g(p) summed over every fracture of B whose band holds p. Over the index's
// two layouts, with and without a query margin (a remembered walk), with a
// fracture left out or not, far from the origin or near it, for random
// segments and for segments whose ends lie within a few units in the last
// place of the band's edge, beside a fracture's middle and round its ends:
// segment_density equals the mean of density() at its ends bit for bit, and
// a brute-force sum over B.
struct BandDensityLayout {
  std::string name;
  double grid_cell;     // 0: the tree
  double query_margin;  // 0: none
  double offset;        // added to every coordinate
};

std::ostream& operator<<(std::ostream& out, const BandDensityLayout& c) { return out << c.name; }

class AbutmentBandDensity : public ::testing::TestWithParam<BandDensityLayout> {};

// A point at distance about t from `segment` along the unit direction (ux,
// uy) from (fx, fy): the last point of that ray (found by bisection) whose
// squared distance to the segment, as in_band computes it, is at most t²,
// then moved by `steps` units in the last place of each coordinate along the
// direction (outwards when positive).
Point<2> at_band_edge(const Segment& segment, double fx, double fy, double ux, double uy, int steps) {
  const auto& v = segment.vertices();
  const exact::Xy s0{v[0].value(0), v[0].value(1)};
  const exact::Xy s1{v[1].value(0), v[1].value(1)};
  const auto inside = [&](double x, double y) {
    return exact::squared_point_segment_distance(exact::Xy{x, y}, s0, s1) <= kTolerance * kTolerance;
  };
  double in = 0.5 * kTolerance;
  double out = 2.0 * kTolerance;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (in + out);
    (inside(fx + mid * ux, fy + mid * uy) ? in : out) = mid;
  }
  double x = fx + in * ux;
  double y = fy + in * uy;
  const double sx = (steps > 0) == (ux > 0) ? 1e300 : -1e300;
  const double sy = (steps > 0) == (uy > 0) ? 1e300 : -1e300;
  for (int i = 0; i < std::abs(steps); ++i) {
    if (ux != 0.0) x = std::nextafter(x, sx);
    if (uy != 0.0) y = std::nextafter(y, sy);
  }
  return Point<2>(x, y);
}

TEST_P(AbutmentBandDensity, OfASegmentIsTheMeanOfItsEndsDensitiesBitForBit) {
  const BandDensityLayout& layout = GetParam();
  const double o = layout.offset;
  ObjectSets<Segment> sets;
  sets.use_grid_index(layout.grid_cell);
  sets.set_query_margin(layout.query_margin);
  const uuid a = sets.add_set("A");
  const uuid b = sets.add_set("B");
  RandomEngine engine;
  engine.set_seed(20261218);
  const auto uniform = [&engine](double low, double high) {
    UniformClosed<double> law;
    law.min_value = low;
    law.max_value = high;
    return engine.sample_uniform(law);
  };
  std::vector<Segment> b_fractures;
  std::vector<ObjectId> b_ids;
  for (int i = 0; i < 400; ++i) {
    const double x = o + uniform(0.0, 12.0);
    const double y = o + uniform(0.0, 12.0);
    // Some fractures are points, some run north or east: beside those, the
    // band's edge is also the edge of a box grown by t.
    const double length = i % 10 == 0 ? 0.0 : uniform(0.05, 2.0);
    const double azimuth = i % 4 == 1 ? 0.0 : i % 4 == 2 ? 0.5 * kPi : uniform(0.0, kTwoPi);
    b_fractures.emplace_back(Point<2>(x, y), Point<2>(x + length * std::sin(azimuth), y + length * std::cos(azimuth)));
    b_ids.push_back(sets.add_object(b_fractures.back(), b, i % 3 == 0));
  }
  for (int i = 0; i < 50; ++i) {
    sets.add_object(Segment(Point<2>(o + uniform(0.0, 12.0), o + uniform(0.0, 12.0)),
                            Point<2>(o + uniform(0.0, 12.0), o + uniform(0.0, 12.0))),
                    a, false);
  }
  const AbutmentBands bands(sets, b, kTolerance);

  // Segments to test: random ones, then ones with both ends at the band edge
  // of two fractures (across the middle of one, round an end of the other).
  std::vector<Segment> queries;
  for (int i = 0; i < 300; ++i) {
    const double x = o + uniform(-0.5, 12.5);
    const double y = o + uniform(-0.5, 12.5);
    const double length = uniform(0.0, 1.5);
    const double azimuth = uniform(0.0, kTwoPi);
    queries.emplace_back(Point<2>(x, y), Point<2>(x + length * std::sin(azimuth), y + length * std::cos(azimuth)));
  }
  int at_edge = 0;
  for (std::size_t i = 1; i + 1 < b_fractures.size(); i += 7) {
    const auto& v = b_fractures[i].vertices();
    const double dx = v[1].value(0) - v[0].value(0);
    const double dy = v[1].value(1) - v[0].value(1);
    const double length = std::hypot(dx, dy);
    if (length == 0.0) continue;
    // Beyond the other fracture's end along x, away from it: its end is the
    // nearest point.
    const auto& w = b_fractures[i + 1].vertices();
    const double away = w[1].value(0) >= w[0].value(0) ? 1.0 : -1.0;
    for (const int steps : {-2, 0, 1, 3}) {
      const Point<2> across = at_band_edge(b_fractures[i], 0.5 * (v[0].value(0) + v[1].value(0)),
                                           0.5 * (v[0].value(1) + v[1].value(1)), -dy / length, dx / length, steps);
      const Point<2> round_end = at_band_edge(b_fractures[i + 1], w[1].value(0), w[1].value(1), away, 0.0, steps);
      queries.emplace_back(across, round_end);
      ++at_edge;
    }
  }
  ASSERT_GT(at_edge, 100);

  const auto brute_force = [&](const Point<2>& p, const ObjectId* excluded) {
    std::uint32_t n = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < b_fractures.size(); ++i) {
      if (excluded != nullptr && b_ids[i].fixed == excluded->fixed && b_ids[i].index == excluded->index) continue;
      ++n;
      const auto& v = b_fractures[i].vertices();
      if (exact::squared_point_segment_distance(exact::Xy{p.value(0), p.value(1)},
                                                exact::Xy{v[0].value(0), v[0].value(1)},
                                                exact::Xy{v[1].value(0), v[1].value(1)}) <= kTolerance * kTolerance) {
        sum += 1.0 / (2.0 * kTolerance * b_fractures[i].length() + kPi * kTolerance * kTolerance);
      }
    }
    return sum / n;
  };
  int in_bands = 0;
  const std::vector<const ObjectId*> left_out{nullptr, &b_ids[1], &b_ids[3]};  // none, a free one, a fixed one
  for (const ObjectId* excluded : left_out) {
    for (const Segment& query : queries) {
      const auto& v = query.vertices();
      const double value = bands.segment_density(query, excluded);
      EXPECT_EQ(value, 0.5 * (bands.density(v[0], excluded) + bands.density(v[1], excluded)))
          << query.string();
      const double expected = 0.5 * (brute_force(v[0], excluded) + brute_force(v[1], excluded));
      EXPECT_NEAR(value, expected, 1e-12 * expected) << query.string();
      in_bands += value > 0.0 ? 1 : 0;
    }
  }
  EXPECT_GT(in_bands, 500);  // most edge cases and many random ends lie in a band
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AbutmentBandDensity,
    ::testing::Values(BandDensityLayout{"tree", 0.0, 0.0, 0.0}, BandDensityLayout{"tree_with_margin", 0.0, 0.1001, 0.0},
                      BandDensityLayout{"tree_far_with_wide_margin", 0.0, 1.0, 1e6},
                      BandDensityLayout{"grid", 0.5, 0.0, 0.0}, BandDensityLayout{"grid_far_with_margin", 0.5, 0.1001, 1e6}),
    [](const ::testing::TestParamInfo<BandDensityLayout>& info) { return info.param.name; });

// B runs along A at 0.05: both of A's ends lie in its band, the moved end
// lands in it within the length law, and can come back.
const BandChangeCase kNearBothEnds{"near_both_ends", 2.0, 2.05, 3.0, 2.05, true};
// B far away: the changed fracture would be longer than the law allows.
const BandChangeCase kOutOfTheLengthLaw{"out_of_the_length_law", 8.0, 8.0, 9.0, 8.0, false};
// B at 0.6 from A: the change is within the law, but the old end lies in no
// band, so a band-only reverse cannot bring it back.
const BandChangeCase kReverseOutOfReach{"reverse_out_of_reach", 2.0, 2.6, 3.0, 2.6, false};

std::string case_name(const ::testing::TestParamInfo<BandChangeCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configurations, AbutmentBandChange,
                         ::testing::Values(kNearBothEnds, kOutOfTheLengthLaw, kReverseOutOfReach), case_name);
INSTANTIATE_TEST_SUITE_P(Configurations, ImpossibleAbutmentBandChange,
                         ::testing::Values(kOutOfTheLengthLaw, kReverseOutOfReach), case_name);

}  // namespace
}  // namespace kest
