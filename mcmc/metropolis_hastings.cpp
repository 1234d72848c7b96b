#include "mcmc/metropolis_hastings.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/container/inlined_vector.h"
#include "basic/kestova_exception.h"
#include "stochastic/object_id.h"
#include "stochastic/object_in_set.h"

namespace kest {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The counts of one kind of proposal (births, deaths, or changes for any
// other kind).
MoveCounts& counts_of_kind(MoveEntryCounts& counts, ProposalType kind) {
  if (kind == ProposalType::BIRTH) return counts.birth;
  if (kind == ProposalType::DEATH) return counts.death;
  return counts.change;
}

}  // namespace

MetropolisHastingsChain::MetropolisHastingsChain(
    const EnergyTermCollection<OwnerSegment<2>>& energy_terms,
    std::unique_ptr<ProposalKernel<OwnerSegment<2>>> kernel, double inverse_temperature)
    : energy_terms_(energy_terms), kernel_(std::move(kernel)), inverse_temperature_(inverse_temperature) {
  if (!kernel_) throw KestovaException("[MetropolisHastingsChain] - a proposal kernel is required.");
}

double MetropolisHastingsChain::log_acceptance_ratio(
    double energy_delta, const Proposal<OwnerSegment<2>>& proposal) const {
  const double forward = proposal.log_p_forward;
  const double backward = proposal.log_p_backward;
  // A change reports minus infinity for a transition the chain cannot make (a
  // state outside the reference law, a reverse move that cannot reach back):
  // its ratio is then -inf (rejected) or, out of an impossible state, +inf.
  // Two impossible ends give NaN, which rejects too.
  const bool possible_change =
      proposal.type == ProposalType::CHANGE && !std::isnan(forward) && !std::isnan(backward) &&
      forward != std::numeric_limits<double>::infinity() && backward != std::numeric_limits<double>::infinity();
  if (!possible_change && (!std::isfinite(forward) || !std::isfinite(backward))) {
    throw KestovaException("[Proposal Probabilities] Non-finite proposal log-probabilities");
  }
  return (backward - forward) - energy_delta * inverse_temperature_;
}

// ratio > ln u, with the logarithm taken only when the ratio alone does not
// decide: ln u <= 0 for every u in (0, 1], and ln u < 0 exactly when u < 1
// (ln of the largest u below 1, 1 - 2^-53, is about -1.1e-16), so a ratio of 0
// or more accepts unless it is 0 and u is 1; ln u >= ln 2^-53 is finite, so a
// ratio of minus infinity (a hard-core conflict, an impossible move) rejects.
// The draw is the same either way, so the chain's decisions and its random
// sequence are those of comparing with sample_log().
bool MetropolisHastingsChain::accepts(double log_ratio, double u) {
  if (log_ratio >= 0.0) return log_ratio > 0.0 || u < 1.0;
  if (log_ratio == kMinusInfinity) return false;
  return log_ratio > std::log(u);
}

bool MetropolisHastingsChain::energies_never_minus_infinity(
    const std::vector<EnergyTermCollection<OwnerSegment<2>>::TermPointer>& terms) {
  // A hard-core term gives 0 or +inf; a finite coefficient times a finite
  // statistic is finite. An infinite coefficient (gamma = +inf) could give -inf.
  for (const auto& term : terms) {
    const std::optional<double>& coefficient = term->energy_coefficient();
    if (coefficient && !std::isfinite(*coefficient)) return false;
  }
  return true;
}

bool MetropolisHastingsChain::kept_statistic_is_zero(const EnergyTerm<OwnerSegment<2>>& term) const {
  if (tracker_ == nullptr) return false;
  const std::uint32_t slot = term.statistic_slot();
  return slot < tracker_->size() && tracker_->value(slot) == 0.0;
}

StepResult MetropolisHastingsChain::step(ObjectSets<OwnerSegment<2>>& sets, RandomEngine& engine) const {
  const MoveEntry<OwnerSegment<2>>& entry = kernel_->select_move(engine);
  const uuid& set_id = entry.set_id;
  Proposal<OwnerSegment<2>> proposal = entry.move->propose(sets.get_set(set_id), engine);

  const auto entry_index = static_cast<std::size_t>(&entry - kernel_->moves().data());
  if (counts_.size() != kernel_->moves().size()) counts_.resize(kernel_->moves().size());
  MoveEntryCounts& entry_counts = counts_[entry_index];

  // Local energy change: only the terms covering the set, each looking at the
  // changed object and its neighbourhood. The statistic changes are kept for
  // the tracker until the test has decided.
  double energy_delta = 0.0;
  absl::InlinedVector<double, 8> statistic_deltas;
  const auto add = [&](const TermEffect& effect) {
    energy_delta += effect.energy;
    if (tracker_ != nullptr) statistic_deltas.push_back(effect.statistic);
  };
  // The set's terms, looked up once a proposal needs them (a step that
  // proposes nothing never asks).
  const std::vector<EnergyTermCollection<OwnerSegment<2>>::TermPointer>* terms = nullptr;
  switch (proposal.type) {
    case ProposalType::BIRTH: {
      const ObjectInSet candidate{&proposal.get_new_object(), set_id};
      terms = &energy_terms_.energy_terms_of_set(set_id);
      for (const auto& term : *terms) add(term->birth_effect(sets, candidate));
      break;
    }
    case ProposalType::DEATH: {
      const ObjectId id{proposal.get_old_object_id(), false, set_id};
      // The index memory the removal reads is asked for now, to come while
      // the terms weigh the proposal.
      if (ABSL_PREDICT_FALSE(sets.holds_many_objects())) sets.prefetch_free_change(id, true);
      terms = &energy_terms_.energy_terms_of_set(set_id);
      for (const auto& term : *terms) {
        add(kept_statistic_is_zero(*term) ? term->death_effect_at_zero_statistic(sets, id)
                                          : term->death_effect(sets, id));
      }
      break;
    }
    case ProposalType::CHANGE: {
      const ObjectInSet candidate{&proposal.get_new_object(), set_id};
      const ObjectId id{proposal.get_old_object_id(), false, set_id};
      if (ABSL_PREDICT_FALSE(sets.holds_many_objects())) sets.prefetch_free_change(id, false);
      terms = &energy_terms_.energy_terms_of_set(set_id);
      if (skip_impossible_changes_ && proposal.log_p_backward == kMinusInfinity &&
          std::isfinite(proposal.log_p_forward) && energies_never_minus_infinity(*terms)) {
        // The reverse cannot reach back: (-inf - forward) - energy is -inf for
        // every energy change the terms can give (finite or +inf), so the test
        // rejects whatever the energy. It is not evaluated; the test's draw is
        // made all the same, so the rest of the run is unchanged.
        MoveCounts& counts = entry_counts.change;
        ++counts.proposed;
        ++counts.impossible;
        static_cast<void>(engine.uniform_open_closed01());
        return StepResult{StepStatus::REJECTED, ProposalType::CHANGE, kMinusInfinity,
                          std::numeric_limits<double>::quiet_NaN()};
      }
      for (const auto& term : *terms) {
        add(kept_statistic_is_zero(*term) ? term->change_effect_at_zero_statistic(sets, id, candidate)
                                          : term->change_effect(sets, id, candidate));
      }
      break;
    }
    default: {
      // Nothing to propose: a death or a change in a set without free objects,
      // or what the move says it tried.
      ProposalType tried = proposal.attempted;
      if (tried == ProposalType::NONE) {
        tried = dynamic_cast<const ChangeMove*>(entry.move.get()) != nullptr ? ProposalType::CHANGE
                                                                               : ProposalType::DEATH;
      }
      MoveCounts& counts = counts_of_kind(entry_counts, tried);
      ++counts.proposed;
      ++counts.impossible;
      return StepResult{StepStatus::NOT_PROPOSED, ProposalType::NONE, kMinusInfinity, 0.0};
    }
  }

  MoveCounts& counts = counts_of_kind(entry_counts, proposal.type);
  ++counts.proposed;
  StepResult result{StepStatus::NOT_PROPOSED, proposal.type, kMinusInfinity, energy_delta};
  result.log_acceptance_ratio = log_acceptance_ratio(energy_delta, proposal);
  if (result.log_acceptance_ratio == kMinusInfinity) ++counts.impossible;
  // Strict comparison with ln u, u uniform on (0, 1]: equality and NaN reject.
  result.status = accepts(result.log_acceptance_ratio, engine.uniform_open_closed01()) ? StepStatus::ACCEPTED
                                                                                          : StepStatus::REJECTED;
  if (result.status != StepStatus::ACCEPTED) return result;
  ++counts.accepted;

  if (tracker_ != nullptr) {
    for (std::size_t i = 0; i < terms->size(); ++i) {
      tracker_->add((*terms)[i]->statistic_slot(), statistic_deltas[i]);
    }
  }
  switch (proposal.type) {
    case ProposalType::BIRTH: {
      const ObjectId id = sets.add_object(std::move(proposal.get_new_object()), set_id, false);
      for (const auto& term : energy_terms_.listeners()) term->birth_accepted(sets, id);
      break;
    }
    case ProposalType::DEATH: {
      const ObjectId id{proposal.get_old_object_id(), false, set_id};
      sets.remove_free_object(id);
      for (const auto& term : energy_terms_.listeners()) term->death_accepted(sets, id);
      break;
    }
    case ProposalType::CHANGE: {
      const ObjectId id{proposal.get_old_object_id(), false, set_id};
      sets.update_free_object(id, std::move(proposal.get_new_object()));
      for (const auto& term : energy_terms_.listeners()) term->change_accepted(sets, id);
      break;
    }
    default:
      break;
  }
  return result;
}

}  // namespace kest
