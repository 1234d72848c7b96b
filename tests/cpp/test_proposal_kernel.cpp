// Proposal kernel: weights, cumulative probabilities and the selection draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cpp/error_capture.h"
#include "basic/kestova_exception.h"
#include "distributions/distribution.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/proposal_kernel.h"
#include "spatial/spatial_domain.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

using kest::testing::error_of;

// Expected for a total that is zero, negative, NaN or merely too small, and also when an empty
// kernel is asked for its probabilities.
const std::string kZeroTotal = "[MCMC Proposal Kernel] - Total probability is zero in Kernel.";

// A move that only records the probabilities the kernel hands it.
class RecordingMove : public Move<OwnerSegment<2>> {
 public:
  // received is borrowed, not owned: later registrations in the same kernel write through it, so
  // the vector has to outlive them.
  RecordingMove(const ObjectSetSampler<OwnerSegment<2>>* sampler, double weight, std::vector<double>* received)
      : Move<OwnerSegment<2>>(sampler, weight), received_(received) {}
  // The test with this move only registers it and proposes nothing, so an empty proposal is
  // enough.
  Proposal<OwnerSegment<2>> propose(const ObjectSet<OwnerSegment<2>>&, RandomEngine&) const override { return {}; }
  // Appends instead of overwriting, which keeps the whole history of renormalizations for the test
  // to compare.
  void set_probability(double p) override { received_->push_back(p); }
  std::string string() const override { return "recording"; }

 private:
  std::vector<double>* received_;
};

// The moves receive the address of sampler_. Kernels are locals of the test bodies and are
// destroyed before the fixture, so that address stays valid as long as they use it.
class KernelFixture : public ::testing::Test {
 protected:
  // weight is relative to the other moves of the kernel; ratio is the part of the move's
  // probability that goes to birth, the rest going to death.
  std::unique_ptr<Move<OwnerSegment<2>>> birth_death(double weight, double ratio) {
    return std::make_unique<BirthDeathMove>(&sampler_, weight, ratio);
  }
  std::unique_ptr<Move<OwnerSegment<2>>> change(double weight) {
    return std::make_unique<ChangeMove>(&sampler_, weight);
  }
  // A bad index throws from at() and a move of another type throws std::bad_cast, so a wrong
  // position fails the test instead of reading a wrong object.
  const BirthDeathMove& birth_death_at(const ProposalKernel<OwnerSegment<2>>& kernel, std::size_t i) {
    return dynamic_cast<const BirthDeathMove&>(*kernel.moves().at(i).move);
  }
  // A fracture set with birth, death and change ratios 1, 1, 1.
  void add_unit_set(ProposalKernel<OwnerSegment<2>>& kernel, const uuid& set) {
    // Weight 2 split at 0.5 gives 1 for birth and 1 for death; the change move adds the third 1.
    kernel.add_move(set, birth_death(2.0, 0.5));
    kernel.add_move(set, change(1.0));
  }

  // Has to stay above sampler_: members are initialized in declaration order and sampler_ is built
  // from domain_.
  SpatialDomain<2> domain_{BoundingBox<2>(Point<2>(0, 0), Point<2>(1, 1)), 0.0};
  UniformSegmentSetSampler sampler_{domain_, UniformClosed<double>{}, UniformClosed<double>{}};
};

TEST_F(KernelFixture, NewKernelIsEmptyAndRefusesToSelect) {
  ProposalKernel<OwnerSegment<2>> kernel;
  EXPECT_TRUE(kernel.moves().empty());
  EXPECT_TRUE(kernel.cumulative_probabilities().empty());
  EXPECT_EQ(kernel.selection_distribution().min_value, 0.0);
  EXPECT_EQ(kernel.selection_distribution().max_value, 1.0);
  EXPECT_EQ(error_of([&] { kernel.normalized_probabilities(); }), kZeroTotal);
  RandomEngine engine;
  RandomEngine replica;
  EXPECT_EQ(error_of([&] { kernel.select_move(engine); }),
            "[MCMC Proposal Kernel] - no move are defined in the Kernel.");
  // Both engines began in the same state, so equal next words show that select_move throws before
  // it draws.
  EXPECT_EQ(engine.next_bits(), replica.next_bits()) << "no draw without a move";
}

TEST_F(KernelFixture, OneSetWithUnitRatios) {
  ProposalKernel<OwnerSegment<2>> kernel;
  const uuid set;
  add_unit_set(kernel, set);

  const std::vector<double> p = kernel.normalized_probabilities();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_DOUBLE_EQ(p[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(p[1], 1.0 / 3.0);
  ASSERT_EQ(kernel.cumulative_probabilities().size(), 2u);
  EXPECT_DOUBLE_EQ(kernel.cumulative_probabilities()[0], 2.0 / 3.0);
  // The last sum is compared exactly because it is set to 1, while the one before it is a computed
  // value and gets the usual rounding tolerance.
  EXPECT_EQ(kernel.cumulative_probabilities()[1], 1.0);

  // Boundaries: a value equal to a running sum selects the move where it ends.
  EXPECT_EQ(kernel.move_index(0.0), 0u);
  EXPECT_EQ(kernel.move_index(2.0 / 3.0), 0u);
  EXPECT_EQ(kernel.move_index(std::nextafter(2.0 / 3.0, 1.0)), 1u);
  EXPECT_EQ(kernel.move_index(1.0), 1u);

  // The log-probabilities come from the final probability 2/3, not from 1.
  const BirthDeathMove& move = birth_death_at(kernel, 0);
  // On its own this move had probability 1 and a birth share of 0.5. After the second registration
  // it is 2/3 * 0.5 = 1/3, so add_move has to update the earlier moves too.
  EXPECT_DOUBLE_EQ(move.log_p_birth(), std::log(1.0 / 3.0));
  EXPECT_DOUBLE_EQ(move.log_p_death(), std::log(1.0 / 3.0));
  EXPECT_EQ(move.string(),
            "Birth and Death Move (proportion weight: 2 -- birth ratio:0.5 log_p_birth: -1.09861 log_p_death_: "
            "-1.09861)");
  EXPECT_EQ(kernel.moves()[1].move->string(), "Change Move (proportion weight: 1)");
  for (const auto& entry : kernel.moves()) EXPECT_EQ(entry.set_id, set);
}

TEST_F(KernelFixture, TwoSetsCompeteInOneDraw) {
  ProposalKernel<OwnerSegment<2>> kernel;
  const uuid first;
  const uuid second;
  add_unit_set(kernel, first);
  add_unit_set(kernel, second);

  // The weights 2, 1, 2, 1 add up to 6, which gives 2/6, 3/6, 5/6 and 6/6.
  const std::vector<double> expected{1.0 / 3.0, 1.0 / 2.0, 5.0 / 6.0, 1.0};
  const std::vector<double>& cumulative = kernel.cumulative_probabilities();
  ASSERT_EQ(cumulative.size(), expected.size());
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) EXPECT_NEAR(cumulative[i], expected[i], 1e-15) << i;
  EXPECT_EQ(cumulative.back(), 1.0);

  const std::vector<uuid> owners{first, first, second, second};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kernel.moves()[i].set_id, owners[i]) << i;
    // Exactly at the running sum: move i; just above it: the next move.
    EXPECT_EQ(kernel.move_index(cumulative[i]), i);
    // The last move has no successor: a value above its sum would exceed 1 and lie outside the
    // range of the draw.
    if (i + 1 < 4) EXPECT_EQ(kernel.move_index(std::nextafter(cumulative[i], 2.0)), i + 1);
  }
  // Both birth/death moves have probability 1/3 in the end.
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_DOUBLE_EQ(birth_death_at(kernel, i).log_p_birth(), std::log(0.5 / 3.0));
    EXPECT_DOUBLE_EQ(birth_death_at(kernel, i).log_p_death(), std::log(0.5 / 3.0));
  }
}

TEST_F(KernelFixture, LastCumulativeIsExactlyOneDespiteRounding) {
  ProposalKernel<OwnerSegment<2>> kernel;
  const uuid set;
  // Equal weights of 3 out of 21 give 1/7 each; the size of the weight cancels.
  for (int i = 0; i < 7; ++i) kernel.add_move(set, change(3.0));
  // Summed left to right, seven sevenths fall short of 1 (0.9999999999999998):
  // without the override a draw between that sum and 1.0 would find no move.
  double running = 0.0;
  for (const double p : kernel.normalized_probabilities()) running += p;
  // Guards the premise: if the plain sum reached 1, the checks below would pass without the
  // override.
  ASSERT_LT(running, 1.0);
  EXPECT_EQ(kernel.cumulative_probabilities().back(), 1.0);
  EXPECT_EQ(kernel.move_index(1.0), 6u);
  // This value lies just above the plain sum, in the gap that only the final 1 covers.
  EXPECT_EQ(kernel.move_index(std::nextafter(running, 2.0)), 6u);
}

// The selection rule, "the first move whose running sum is at least u", on
// kernels whose sums rise (with equal sums from zero weights) and on one whose
// last sum, set to 1, lies below the one before it.
TEST_F(KernelFixture, TheSelectedMoveIsTheFirstWhoseSumReachesTheDraw) {
  // The second list has total 6 and sums 1/3, 1/3, 1/3, 1/2, 1, 1. A draw of 1/3 has to give move
  // 0, not one of the zero-weight moves that share its sum.
  const std::vector<std::vector<double>> weight_lists{
      {1.0, 1.0, 1.0},
      {2.0, 0.0, 0.0, 1.0, 3.0, 0.0},
      {1.0, 1e-16, 2.0, 0.1, 0.01, 1e-16},  // sums 0.32.., .., 1.0000000000000002, then 1
  };
  for (std::size_t k = 0; k < weight_lists.size(); ++k) {
    ProposalKernel<OwnerSegment<2>> kernel;
    const uuid set;
    for (const double w : weight_lists[k]) kernel.add_move(set, change(w));
    const std::vector<double>& sums = kernel.cumulative_probabilities();
    if (k == 2) ASSERT_GT(sums[sums.size() - 2], sums.back());  // the case meant
    // A linear scan serves as the reference because it needs no sorted sums; the third list is not
    // sorted at its end, where a plain binary search loses its precondition.
    const auto first_reaching = [&sums](double u) {
      for (std::uint32_t i = 0; i < sums.size(); ++i) {
        if (u <= sums[i]) return i;
      }
      // Written as std::uint32_t because the deduced return type has to match the return of i
      // above. No list has 999 moves, so a missing match cannot pass for an index.
      return std::uint32_t{999};
    };
    std::vector<double> draws{0.0, 1.0, std::nextafter(1.0, 0.0)};
    for (const double sum : sums) {
      // Each sum is tried exactly, one step below and one step above, where a wrong comparison (<
      // for <=) would show.
      draws.insert(draws.end(), {sum, std::nextafter(sum, 0.0), std::nextafter(sum, 2.0)});
    }
    for (int i = 0; i <= 1000; ++i) draws.push_back(i / 1000.0);
    for (const double u : draws) {
      // Steps above 1, and the sum slightly over 1 in the third list, cannot come from a draw on
      // [0, 1].
      if (u > 1.0) continue;
      EXPECT_EQ(kernel.move_index(u), first_reaching(u)) << "kernel " << k << ", u " << u;
    }
  }
}

TEST_F(KernelFixture, NaNSelectionValueFindsNoMove) {
  ProposalKernel<OwnerSegment<2>> kernel;
  kernel.add_move(uuid(), change(1.0));
  // NaN compares false with each sum, so the search runs out of moves and has to report it instead
  // of returning some index.
  EXPECT_EQ(error_of([&] { kernel.move_index(std::numeric_limits<double>::quiet_NaN()); }),
            "[MCMC Proposal Kernel]: Should not be reached move pdf is correctly set.");
}

// ---------------------------------------------------------------------------
// The total weight must exceed 1e-6.

struct TotalCase {
  // Registered one after the other, each in a set of its own.
  std::vector<double> weights;
  // Refers to the last registration only; earlier ones may be refused in an accepted list. With
  // {1e-6, 1e-6} the first total is not above the limit, the second, 2e-6, is.
  bool accepted;
};

// Lets GoogleTest print the weights of a failing case in readable form.
std::ostream& operator<<(std::ostream& out, const TotalCase& c) {
  out << "weights";
  for (const double w : c.weights) out << " " << w;
  return out;
}

class KernelTotalWeight : public KernelFixture, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(KernelTotalWeight, IsCheckedAtEachRegistration) {
  const TotalCase& c = GetParam();
  ProposalKernel<OwnerSegment<2>> kernel;
  for (std::size_t i = 0; i + 1 < c.weights.size(); ++i) {
    // Earlier registrations of a refused list may themselves be refused already.
    try {
      kernel.add_move(uuid(), change(c.weights[i]));
    } catch (const KestovaException&) {
    }
  }
  // Empty if the earlier registrations were refused or there were none; for {1.0, -1.0} it holds
  // the single sum 1.
  const std::vector<double> before = kernel.cumulative_probabilities();
  const std::string error = error_of([&] { kernel.add_move(uuid(), change(c.weights.back())); });
  EXPECT_EQ(kernel.moves().size(), c.weights.size()) << "the entry is appended either way";
  if (c.accepted) {
    EXPECT_EQ(error, "<no exception>");
    EXPECT_EQ(kernel.cumulative_probabilities().size(), c.weights.size());
    EXPECT_EQ(kernel.cumulative_probabilities().back(), 1.0);
  } else {
    EXPECT_EQ(error, kZeroTotal);
    EXPECT_EQ(kernel.cumulative_probabilities(), before) << "a refused registration keeps the old list";
  }
}

// The limit itself is refused, both as one weight and as 5e-7 twice. NaN has to be refused as
// well, which a test of the form "total <= 1e-6" would let through. A zero weight is fine as long
// as the total is large enough.
INSTANTIATE_TEST_SUITE_P(
    Weights, KernelTotalWeight,
    ::testing::Values(TotalCase{{1e-6}, false}, TotalCase{{5e-7, 5e-7}, false}, TotalCase{{2e-6}, true},
                      TotalCase{{1e-6, 1e-6}, true}, TotalCase{{0.0}, false}, TotalCase{{1.0, -1.0}, false},
                      TotalCase{{std::numeric_limits<double>::quiet_NaN()}, false}, TotalCase{{1.0, 0.0}, true}));

TEST_F(KernelFixture, RefusedRegistrationKeepsTheEarlierCumulativeList) {
  ProposalKernel<OwnerSegment<2>> kernel;
  kernel.add_move(uuid(), change(1.0));
  kernel.add_move(uuid(), change(3.0));
  const std::vector<double> before = kernel.cumulative_probabilities();
  // 1 + 3 - 4 = 0, so the third weight cancels the two accepted ones.
  EXPECT_EQ(error_of([&] { kernel.add_move(uuid(), change(-4.0)); }), kZeroTotal);
  // After a refusal moves() holds three entries and the cumulative list two, so code that walks
  // both cannot assume equal sizes.
  EXPECT_EQ(kernel.moves().size(), 3u);
  EXPECT_EQ(kernel.cumulative_probabilities(), before);
}

TEST_F(KernelFixture, BadBirthRatioSurfacesFromRegistration) {
  ProposalKernel<OwnerSegment<2>> kernel;
  EXPECT_EQ(error_of([&] { kernel.add_move(uuid(), birth_death(1.0, 1.0)); }),
            "[BirthDeathMove]-the ratio of birth over mover should be in ]0,1[. (here = 1)");
  // The entry is there, so the constructor accepted the ratio 1 and the error came later, inside
  // add_move. A throwing constructor would have left the kernel empty.
  EXPECT_EQ(kernel.moves().size(), 1u);
}

TEST_F(KernelFixture, EveryMoveHearsEveryRenormalization) {
  ProposalKernel<OwnerSegment<2>> kernel;
  std::vector<double> a, b, c;
  kernel.add_move(uuid(), std::make_unique<RecordingMove>(&sampler_, 1.0, &a));
  kernel.add_move(uuid(), std::make_unique<RecordingMove>(&sampler_, 3.0, &b));
  kernel.add_move(uuid(), std::make_unique<RecordingMove>(&sampler_, 4.0, &c));
  // The totals after the three registrations are 1, 4 and 8: the first move hears 1/1, 1/4, 1/8,
  // the second 3/4 and 3/8, the third 4/8.
  EXPECT_EQ(a, (std::vector<double>{1.0, 0.25, 0.125}));
  EXPECT_EQ(b, (std::vector<double>{0.75, 0.375}));
  EXPECT_EQ(c, (std::vector<double>{0.5}));
}

// ---------------------------------------------------------------------------
// Selection draws.

TEST_F(KernelFixture, SelectionUsesExactlyOneClosedUniformDraw) {
  ProposalKernel<OwnerSegment<2>> kernel;
  add_unit_set(kernel, uuid());
  add_unit_set(kernel, uuid());
  RandomEngine engine;
  RandomEngine replica;
  engine.set_seed(2024ULL);
  replica.set_seed(2024ULL);
  UniformClosed<double> unit;
  // Bounds are set explicitly, so the replica's draw does not depend on the defaults of the
  // record.
  unit.min_value = 0.0;
  unit.max_value = 1.0;
  for (int i = 0; i < 200; ++i) {
    const MoveEntry<OwnerSegment<2>>& entry = kernel.select_move(engine);
    const std::uint32_t expected = kernel.move_index(replica.sample_uniform(unit));
    // Compares addresses: select_move has to return the entry stored in the kernel, not a copy or
    // an equal one.
    ASSERT_EQ(&entry, &kernel.moves()[expected]) << "draw " << i;
  }
  // Equal words after 200 selections show that both engines consumed the same number of words.
  EXPECT_EQ(engine.next_bits(), replica.next_bits());
}

TEST_F(KernelFixture, SelectionFrequenciesFollowTheWeights) {
  ProposalKernel<OwnerSegment<2>> kernel;
  const std::vector<double> weights{1.0, 2.0, 0.5, 4.5};  // total 8
  for (const double w : weights) kernel.add_move(uuid(), change(w));
  RandomEngine engine;
  engine.set_seed(99ULL);
  const int n = 40000;
  std::vector<int> counts(weights.size(), 0);
  for (int i = 0; i < n; ++i) {
    const MoveEntry<OwnerSegment<2>>& entry = kernel.select_move(engine);
    // The address difference is the index. It relies on the returned reference pointing into the
    // contiguous storage of moves().
    counts[static_cast<std::size_t>(&entry - kernel.moves().data())] += 1;
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // For weight 1, p is 0.125 and the tolerance 5 * sqrt(0.125 * 0.875 / 40000), about 0.0083.
    const double p = weights[i] / 8.0;
    // Binomial count: five standard errors.
    EXPECT_NEAR(counts[i] / static_cast<double>(n), p, 5 * std::sqrt(p * (1 - p) / n)) << "move " << i;
  }
}

}  // namespace
}  // namespace kest
