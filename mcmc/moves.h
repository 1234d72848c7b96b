#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "basic/kestova_exception.h"
#include "basic/range_guard.h"
#include "geometry/segment.h"
#include "mcmc/internal/count_log.h"
#include "mcmc/object_set_sampler.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {

enum class ProposalType : std::uint32_t { NONE = 0, BIRTH = 1, DEATH = 2, CHANGE = 3 };

// A proposed transition of one object set with the log-probabilities of
// proposing it and of proposing its reverse from the resulting state.
template <typename Object>
struct Proposal {
  ProposalType type = ProposalType::NONE;
  // Present for births and changes.
  std::optional<Object> new_object;
  // Index among the set's free objects; present for deaths and changes.
  std::optional<std::uint32_t> old_object_id;
  double log_p_forward = 0.0;
  double log_p_backward = 0.0;
  // For a proposal of type NONE: the kind of proposal the move tried to make
  // (a death or a change with no free object, a birth with nothing to build
  // on), so that the chain counts it under that kind. NONE leaves the count
  // to the chain's default: a change for a change move, a death otherwise.
  ProposalType attempted = ProposalType::NONE;

  Object& get_new_object() {
    if (!new_object) throw KestovaException("[Proposal] Proposal has no new_object");
    return *new_object;
  }
  const Object& get_new_object() const {
    if (!new_object) throw KestovaException("[Proposal] Proposal has no new_object");
    return *new_object;
  }
  std::uint32_t get_old_object_id() const {
    if (!old_object_id) throw KestovaException("[Proposal] Proposal has no old_object_id");
    return *old_object_id;
  }
};

// A way of turning the content of one object set into a proposal. Moves point
// to the set's sampler without owning it.
template <typename Object>
class Move {
 public:
  Move(const ObjectSetSampler<Object>* sampler, double proportion_weight)
      : sampler_(sampler), proportion_weight_(proportion_weight) {
    if (sampler_ == nullptr) throw KestovaException("[Move] - a move needs an object set sampler.");
  }
  virtual ~Move() = default;
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  // Draws a proposal for `set`, which is only read.
  virtual Proposal<Object> propose(const ObjectSet<Object>& set, RandomEngine& engine) const = 0;
  // Receives the normalized probability with which the kernel selects this move.
  virtual void set_probability(double probability) = 0;
  virtual std::string string() const = 0;

  const ObjectSetSampler<Object>* sampler() const { return sampler_; }
  double proportion_weight() const { return proportion_weight_; }

 protected:
  const ObjectSetSampler<Object>* sampler_;
  double proportion_weight_;
};

// Proposes adding a new object (probability birth_ratio) or removing one of the
// set's free objects.
class BirthDeathMove : public Move<OwnerSegment<2>> {
 public:
  BirthDeathMove(const ObjectSetSampler<OwnerSegment<2>>* sampler, double proportion_weight,
                 double birth_ratio);

  Proposal<OwnerSegment<2>> propose(const ObjectSet<OwnerSegment<2>>& set,
                                    RandomEngine& engine) const override;
  // Refuses a birth ratio outside ]0, 1[; otherwise folds the selection
  // probability into the birth and death log-probabilities.
  void set_probability(double probability) override;
  std::string string() const override;

  double birth_ratio() const { return birth_ratio_; }
  double log_p_birth() const { return log_p_birth_; }
  double log_p_death() const { return log_p_death_; }

 private:
  double birth_ratio_;
  double log_p_birth_ = 0.0;
  double log_p_death_ = 0.0;
  mcmc_internal::CountLog log_of_count_;
};

// Proposes replacing one of the set's free objects by a modified copy. A change
// is its own reverse, so the selection probability cancels; the sampler gives
// the two log-probabilities (ObjectSetSampler::change_log_probabilities).
class ChangeMove : public Move<OwnerSegment<2>> {
 public:
  ChangeMove(const ObjectSetSampler<OwnerSegment<2>>* sampler, double proportion_weight);

  Proposal<OwnerSegment<2>> propose(const ObjectSet<OwnerSegment<2>>& set,
                                    RandomEngine& engine) const override;
  void set_probability(double probability) override;
  std::string string() const override;
};

// Draws the index of a free object of the set, uniformly; nothing (and no draw)
// when the set has no free object.
template <typename Object>
std::optional<std::uint32_t> draw_free_object_index(const ObjectSet<Object>& set, RandomEngine& engine) {
  const auto count = set.nb_free_objects();
  check_index_range(count);
  const auto n = static_cast<std::uint32_t>(count);
  if (n == 0) return std::nullopt;
  UniformClosed<unsigned int> law;
  law.min_value = 0;
  law.max_value = n - 1;
  const auto index = static_cast<std::uint32_t>(engine.sample_uniform(law));
  set.prefetch_free_object(index);
  return index;
}

}  // namespace kest
