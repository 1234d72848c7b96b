#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/moves.h"
#include "mcmc/proposal_kernel.h"
#include "mcmc/statistics_tracker.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {

enum class StepStatus : std::uint32_t { ACCEPTED = 0, REJECTED = 1, NOT_PROPOSED = 2 };

// What one Metropolis-Hastings step did.
struct StepResult {
  StepStatus status = StepStatus::NOT_PROPOSED;
  ProposalType type = ProposalType::NONE;
  double log_acceptance_ratio = 0.0;
  // Sum of the energy differences reported by the terms of the proposal's set.
  double energy_delta = 0.0;
};

// How often the proposals of one kind of one move were made, were impossible
// (nothing to propose, or a log acceptance ratio of minus infinity: a
// hard-core term, a change outside the laws) and were accepted.
struct MoveCounts {
  std::uint64_t proposed = 0;
  std::uint64_t impossible = 0;
  std::uint64_t accepted = 0;
};

// The counts of one move of the kernel, by kind of proposal.
struct MoveEntryCounts {
  MoveCounts birth;
  MoveCounts death;
  MoveCounts change;
};

// One transition at a time of the Markov chain over the object sets: the kernel
// picks a move, the move proposes, the terms of the set give the local energy
// change, and the proposal is applied only when accepted.
class MetropolisHastingsChain {
 public:
  // Keeps the collection by reference (it must outlive the chain) and owns the kernel.
  MetropolisHastingsChain(const EnergyTermCollection<OwnerSegment<2>>& energy_terms,
                          std::unique_ptr<ProposalKernel<OwnerSegment<2>>> kernel,
                          double inverse_temperature);
  MetropolisHastingsChain(const MetropolisHastingsChain&) = delete;
  MetropolisHastingsChain& operator=(const MetropolisHastingsChain&) = delete;

  // One transition; `sets` changes only when the proposal is accepted, and
  // the terms that listen are then told of it, whatever its set (see
  // EnergyTerm::birth_accepted).
  StepResult step(ObjectSets<OwnerSegment<2>>& sets, RandomEngine& engine) const;

  // (log_p_backward - log_p_forward) - energy_delta * inverse temperature;
  // refuses a proposal with an infinite or NaN log-probability, except that a
  // change may report minus infinity for an impossible transition.
  double log_acceptance_ratio(double energy_delta, const Proposal<OwnerSegment<2>>& proposal) const;

  // The acceptance test of a step: log_ratio > ln u for the step's uniform u
  // in (0, 1] (equality and NaN reject), without the logarithm where the ratio
  // alone decides.
  static bool accepts(double log_ratio, double u);

  const ProposalKernel<OwnerSegment<2>>& kernel() const { return *kernel_; }
  double inverse_temperature() const { return inverse_temperature_; }

  // Keeps `tracker` (whose slots are the terms' statistic slots) up to date
  // with the statistic changes of every accepted transition; null stops it.
  // The tracker must start from the configuration's statistics (recounted):
  // the chain trusts its values, and where a term's kept statistic is 0 it
  // lets the term skip work that a statistic of 0 makes useless (a hard-core
  // term's search for the pairs of the object a death removes).
  void track_statistics(StatisticsTracker* tracker) { tracker_ = tracker; }

  // With `skip` true, a change whose reverse move cannot reach back (its
  // log_p_backward is minus infinity, its log_p_forward finite) is rejected
  // without asking the terms for its energy change, which cannot alter that
  // verdict: the step still makes its acceptance draw and counts an impossible
  // change, so the run, its statistics and its counts are those of the full
  // evaluation; only the StepResult's energy_delta is NaN instead of the
  // unused sum. Off by default.
  void skip_energy_of_impossible_changes(bool skip) { skip_impossible_changes_ = skip; }

  // Proposals, impossible proposals and acceptances since the chain was
  // built, per move of the kernel (in the kernel's order) and kind.
  const std::vector<MoveEntryCounts>& move_counts() const { return counts_; }

 private:
  // Whether the tracker keeps the term's statistic and it is exactly 0.
  bool kept_statistic_is_zero(const EnergyTerm<OwnerSegment<2>>& term) const;
  // Whether no term of `terms` can report an energy change of minus infinity.
  static bool energies_never_minus_infinity(
      const std::vector<EnergyTermCollection<OwnerSegment<2>>::TermPointer>& terms);

  const EnergyTermCollection<OwnerSegment<2>>& energy_terms_;
  std::unique_ptr<ProposalKernel<OwnerSegment<2>>> kernel_;
  double inverse_temperature_;
  StatisticsTracker* tracker_ = nullptr;
  bool skip_impossible_changes_ = false;
  // Counting is part of stepping; step() is const for the chain's model only.
  mutable std::vector<MoveEntryCounts> counts_;
};

}  // namespace kest
