#pragma once

#include <cstdint>
#include <memory>

#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/moves.h"
#include "mcmc/proposal_kernel.h"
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

  // One transition; `sets` changes only when the proposal is accepted.
  StepResult step(ObjectSets<OwnerSegment<2>>& sets, RandomEngine& engine) const;

  // (log_p_backward - log_p_forward) - energy_delta * inverse temperature;
  // refuses a proposal with an infinite or NaN log-probability, except that a
  // change may report minus infinity for an impossible transition.
  double log_acceptance_ratio(double energy_delta, const Proposal<OwnerSegment<2>>& proposal) const;

  const ProposalKernel<OwnerSegment<2>>& kernel() const { return *kernel_; }
  double inverse_temperature() const { return inverse_temperature_; }

 private:
  const EnergyTermCollection<OwnerSegment<2>>& energy_terms_;
  std::unique_ptr<ProposalKernel<OwnerSegment<2>>> kernel_;
  double inverse_temperature_;
};

}  // namespace kest
