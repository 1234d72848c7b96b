#include "mcmc/moves.h"

#include <cmath>

#include "absl/strings/str_cat.h"

namespace kest {

BirthDeathMove::BirthDeathMove(const ObjectSetSampler<OwnerSegment<2>>* sampler,
                               double proportion_weight, double birth_ratio)
    : Move<OwnerSegment<2>>(sampler, proportion_weight), birth_ratio_(birth_ratio) {}

Proposal<OwnerSegment<2>> BirthDeathMove::propose(const ObjectSet<OwnerSegment<2>>& set,
                                                  RandomEngine& engine) const {
  const bool birth = engine.sample_bernoulli(birth_ratio_);
  Proposal<OwnerSegment<2>> proposal;
  if (birth) {
    proposal.type = ProposalType::BIRTH;
    proposal.new_object = sampler_->sample(engine);
    proposal.log_p_forward = sampler_->log_density(*proposal.new_object) + log_p_birth_;
    // The reverse move is the death of the new object, which a death draws among
    // the free objects only (observed ones are never removed): one in n_free + 1.
    // Counting the observed objects here too would bias the chain against free
    // objects whenever a set holds observations.
    proposal.log_p_backward = log_p_death_ - log_of_count_(std::uint64_t{set.nb_free_objects()} + 1);
    return proposal;
  }
  const std::optional<std::uint32_t> index = draw_free_object_index(set, engine);
  if (!index) return proposal;
  proposal.old_object_id = *index;
  proposal.type = ProposalType::DEATH;
  proposal.log_p_forward = log_p_death_ - log_of_count_(set.nb_free_objects());
  proposal.log_p_backward = sampler_->log_density(set.get_free_object(*index)) + log_p_birth_;
  return proposal;
}

void BirthDeathMove::set_probability(double probability) {
  if (!(birth_ratio_ > 0.0 && birth_ratio_ < 1.0)) {
    throw KestovaException("[BirthDeathMove]-the ratio of birth over mover should be in ]0,1[. (here = ",
                           birth_ratio_, ")");
  }
  log_p_birth_ = std::log(birth_ratio_ * probability);
  log_p_death_ = std::log((1.0 - birth_ratio_) * probability);
}

std::string BirthDeathMove::string() const {
  return absl::StrCat("Birth and Death Move (proportion weight: ", proportion_weight_,
                      " -- birth ratio:", birth_ratio_, " log_p_birth: ", log_p_birth_,
                      " log_p_death_: ", log_p_death_, ")");
}

ChangeMove::ChangeMove(const ObjectSetSampler<OwnerSegment<2>>* sampler, double proportion_weight)
    : Move<OwnerSegment<2>>(sampler, proportion_weight) {}

Proposal<OwnerSegment<2>> ChangeMove::propose(const ObjectSet<OwnerSegment<2>>& set,
                                              RandomEngine& engine) const {
  Proposal<OwnerSegment<2>> proposal;
  const std::optional<std::uint32_t> index = draw_free_object_index(set, engine);
  if (!index) return proposal;
  proposal.old_object_id = *index;
  proposal.type = ProposalType::CHANGE;
  const OwnerSegment<2>& old_object = set.get_free_object(*index);
  proposal.new_object = sampler_->sample_change(old_object, engine);
  // The sampler knows its reference law and its change proposal: it gives the
  // pair whose difference is the exact log ratio of this change.
  const ChangeLogProbabilities probabilities = sampler_->change_log_probabilities(old_object, *proposal.new_object);
  proposal.log_p_forward = probabilities.forward;
  proposal.log_p_backward = probabilities.backward;
  return proposal;
}

void ChangeMove::set_probability(double /*probability*/) {}

std::string ChangeMove::string() const {
  return absl::StrCat("Change Move (proportion weight: ", proportion_weight_, ")");
}

}  // namespace kest
