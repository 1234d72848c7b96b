#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "basic/identifier.h"
#include "basic/kestova_exception.h"
#include "basic/uuid.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_id.h"
#include "stochastic/object_in_set.h"
#include "stochastic/object_sets.h"

namespace kest {

// One term of the Gibbs energy U of a configuration (density exp(-U)). A term
// covers some object sets, measures one statistic over them and turns it into
// energy with its model parameter gamma: it contributes gamma to the power of
// its weighted statistic, i.e. theta = -ln(gamma) per unit. Below 1e-6 the term
// is hard-core: infinite energy as soon as the weighted statistic is positive.
//
// Energy changes of births, deaths and changes are computed locally from the
// one object concerned (and its neighbours), never as differences of totals.
// What a proposal does to one term: its energy change and the change of the
// term's raw statistic (before weight and coefficient). The statistic change
// is NaN for a term that does not report it.
struct TermEffect {
  double energy = 0.0;
  double statistic = 0.0;
};

template <typename Object>
class EnergyTerm : public Identifier {
 public:
  // Smallest model parameter that still gives a finite energy coefficient.
  static constexpr double kHardCoreThreshold = 1e-6;

  EnergyTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain)
      : Identifier(), spatial_domain_(&spatial_domain) {
    if (!(gamma >= 0.0)) throw KestovaException("[Gibbs energy term] - The model parameter cannot be negative.");
    if (gamma >= kHardCoreThreshold) energy_coefficient_ = -std::log(gamma);
    model_parameter_ = gamma;
    sets_ = std::move(sets);
    std::sort(sets_.begin(), sets_.end());
    IdentifierBuilder(*this).set_name(name);
  }
  ~EnergyTerm() override = default;

  EnergyTerm(const EnergyTerm&) = delete;
  EnergyTerm& operator=(const EnergyTerm&) = delete;

  virtual double energy(const ObjectSets<Object>& sets) const = 0;
  virtual double birth_delta(const ObjectSets<Object>& sets, const ObjectInSet& candidate) const = 0;
  virtual double death_delta(const ObjectSets<Object>& sets, const ObjectId& id) const = 0;
  virtual double change_delta(const ObjectSets<Object>& sets, const ObjectId& id,
                              const ObjectInSet& candidate) const = 0;
  // The raw statistic (before weight and coefficient) of the configuration.
  virtual double statistic(const ObjectSets<Object>& sets) const = 0;

  // The deltas together with the change of the raw statistic, from one
  // evaluation: what the chain uses, so that it can keep every statistic up to
  // date as it moves. These base forms do not know the statistic (NaN).
  virtual TermEffect birth_effect(const ObjectSets<Object>& sets, const ObjectInSet& candidate) const {
    return {birth_delta(sets, candidate), std::numeric_limits<double>::quiet_NaN()};
  }
  virtual TermEffect death_effect(const ObjectSets<Object>& sets, const ObjectId& id) const {
    return {death_delta(sets, id), std::numeric_limits<double>::quiet_NaN()};
  }
  virtual TermEffect change_effect(const ObjectSets<Object>& sets, const ObjectId& id,
                                   const ObjectInSet& candidate) const {
    return {change_delta(sets, id, candidate), std::numeric_limits<double>::quiet_NaN()};
  }

  // The same effects for a configuration whose raw statistic is known to be
  // exactly 0 (the chain knows it from its kept values). A term whose
  // statistic counts pairs then knows that the object a death or a change
  // takes away has no counted pair, and may skip looking for them; the result
  // is the one the full forms give, bit for bit. These base forms are the
  // full forms.
  virtual TermEffect death_effect_at_zero_statistic(const ObjectSets<Object>& sets, const ObjectId& id) const {
    return death_effect(sets, id);
  }
  virtual TermEffect change_effect_at_zero_statistic(const ObjectSets<Object>& sets, const ObjectId& id,
                                                     const ObjectInSet& candidate) const {
    return change_effect(sets, id, candidate);
  }

  // What the chain tells the terms that listen (see listens_to_acceptances)
  // after it applied an accepted proposal to `sets`, in any set: the birth of
  // the object the sets now name `id`, the death of `id` (its id before the
  // removal; the last free object of its set now holds that index) or the
  // change of `id`. For a term of that set, the proposal is the one whose
  // effect it was asked for last. For a term that keeps data of its own about
  // the configuration (say, counts that spare it searches); these forms do
  // nothing.
  virtual void birth_accepted(const ObjectSets<Object>& /*sets*/, const ObjectId& /*id*/) {}
  virtual void death_accepted(const ObjectSets<Object>& /*sets*/, const ObjectId& /*id*/) {}
  virtual void change_accepted(const ObjectSets<Object>& /*sets*/, const ObjectId& /*id*/) {}
  // Whether the chain tells the term of the proposals it accepts (the others
  // cost it nothing); false unless the term's constructor asked for it.
  bool listens_to_acceptances() const { return listens_to_acceptances_; }

  // Position of the term's statistic in the owner's order of terms (where the
  // chain keeps its running value); kNoSlot until the owner assigns one.
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  std::uint32_t statistic_slot() const { return statistic_slot_; }
  void set_statistic_slot(std::uint32_t slot) { statistic_slot_ = slot; }

  // Replaces the model parameter gamma, with the constructor's check and
  // message; the statistic and everything else stay as they are.
  void set_model_parameter(double gamma) {
    if (!(gamma >= 0.0)) throw KestovaException("[Gibbs energy term] - The model parameter cannot be negative.");
    energy_coefficient_.reset();
    if (gamma >= kHardCoreThreshold) energy_coefficient_ = -std::log(gamma);
    model_parameter_ = gamma;
  }
  // gamma as given (0 for a hard-core term built with 0).
  double model_parameter() const { return model_parameter_; }

  // A term covers one set or a few: comparing with each (two 64-bit words a
  // set) costs less than a search, which only pays off among many.
  bool covers_set(const uuid& set) const {
    if (sets_.size() <= 8) {
      for (const uuid& covered : sets_) {
        if (covered == set) return true;
      }
      return false;
    }
    return std::binary_search(sets_.begin(), sets_.end(), set);
  }

  // theta = -ln(gamma); empty for a hard-core term.
  const std::optional<double>& energy_coefficient() const { return energy_coefficient_; }
  // The covered sets, sorted ascending.
  const std::vector<uuid>& sets() const { return sets_; }
  const SpatialDomain<2>& spatial_domain() const { return *spatial_domain_; }

  // Energy of a weighted statistic (or of its change) x: x * theta, or for a
  // hard-core term +infinity when x > 0 and 0 otherwise (NaN gives 0).
  double energy_of(double x) const {
    if (energy_coefficient_) return x * *energy_coefficient_;
    return x > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
  }

 protected:
  // For the constructor of a term that overrides the reports of acceptances.
  void listen_to_acceptances() { listens_to_acceptances_ = true; }

 private:
  std::optional<double> energy_coefficient_;
  std::vector<uuid> sets_;
  const SpatialDomain<2>* spatial_domain_;
  double model_parameter_ = 1.0;
  std::uint32_t statistic_slot_ = kNoSlot;
  bool listens_to_acceptances_ = false;
};

}  // namespace kest
