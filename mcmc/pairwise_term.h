#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "mcmc/energy_term.h"
#include "stochastic/pairwise_interaction.h"

namespace kest {

// Energy term whose statistic is a sum of pair values over pairs of nearby
// objects of the covered sets. The interaction gives the search radius, the
// value of a pair and which pairs qualify by set (its scope). Only pairs "near
// the core box" count: at least one of the two objects starts in the core box.
// The total counts each such pair once; the deltas add or remove exactly the
// pairs of the one object concerned, so that every delta equals the change of
// the total energy.
template <typename Object>
class PairwiseTerm : public EnergyTerm<Object> {
 public:
  PairwiseTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain,
               std::unique_ptr<PairwiseInteraction<Object>> interaction)
      : EnergyTerm<Object>(name, gamma, std::move(sets), spatial_domain) {
    if (!interaction) throw KestovaException("[Gibbs energy term] - A pairwise term needs an interaction.");
    interaction_ = std::move(interaction);
  }

  const PairwiseInteraction<Object>& interaction() const { return *interaction_; }

  double energy(const ObjectSets<Object>& sets) const override { return this->energy_of(statistic(sets)); }

  double birth_delta(const ObjectSets<Object>& sets, const ObjectInSet& candidate) const override {
    return birth_effect(sets, candidate).energy;
  }
  double death_delta(const ObjectSets<Object>& sets, const ObjectId& id) const override {
    return death_effect(sets, id).energy;
  }
  double change_delta(const ObjectSets<Object>& sets, const ObjectId& id,
                      const ObjectInSet& candidate) const override {
    return change_effect(sets, id, candidate).energy;
  }

  TermEffect birth_effect(const ObjectSets<Object>& sets, const ObjectInSet& candidate) const override {
    if (!this->covers_set(candidate.set_id)) return {};
    const double sum = sum_with_neighbors(sets, candidate);
    return {this->energy_of(sum), sum};
  }

  TermEffect death_effect(const ObjectSets<Object>& sets, const ObjectId& id) const override {
    if (!this->covers_set(id.set_id)) return {};
    const ObjectInSet removed{&sets.get_object(id), id.set_id};
    double sum = 0.0;
    sets.for_each_neighbor(id, this->sets(), interaction_->distance(),
                           [&](const ObjectId& n, const Object& object) {
                             sum += near_pair_value(removed, ObjectInSet{&object, n.set_id});
                           });
    return {this->energy_of(-sum), -sum};
  }

  // The pairs of the replaced object go, the pairs of the candidate come. The
  // replaced object is still in the sets while the candidate is examined, so it
  // is skipped among the candidate's neighbours; every other neighbour, fixed
  // ones included, pairs with the candidate. The search around the replaced
  // object names the candidate, so that a walk of the index serves the
  // searches around both (this term's and those of the terms that follow).
  TermEffect change_effect(const ObjectSets<Object>& sets, const ObjectId& id,
                           const ObjectInSet& candidate) const override {
    if (!this->covers_set(id.set_id) || !this->covers_set(candidate.set_id)) return {};
    const ObjectInSet replaced{&sets.get_object(id), id.set_id};
    double total = 0.0;
    sets.for_each_neighbor_before_change(id, *candidate.object, this->sets(), interaction_->distance(),
                                         [&](const ObjectId& n, const Object& object) {
                                           total -= near_pair_value(replaced, ObjectInSet{&object, n.set_id});
                                         });
    add_candidate_pairs(sets, id, candidate, total);
    return {this->energy_of(total), total};
  }

  // With a statistic of 0 and pair values that are 0 or 1, no pair near the
  // core box has a value: the object going away takes no pair with it, and
  // its neighbours need not be looked for. (Each of its pairs would add 0.0,
  // so the sums below start and stay where the full forms leave them.)
  TermEffect death_effect_at_zero_statistic(const ObjectSets<Object>& sets, const ObjectId& id) const override {
    if (!interaction_->values_are_zero_or_one()) return death_effect(sets, id);
    if (!this->covers_set(id.set_id)) return {};
    static_cast<void>(sets.get_object(id));  // the same check of the id as the full form
    const double sum = 0.0;
    return {this->energy_of(-sum), -sum};
  }

  TermEffect change_effect_at_zero_statistic(const ObjectSets<Object>& sets, const ObjectId& id,
                                             const ObjectInSet& candidate) const override {
    if (!interaction_->values_are_zero_or_one()) return change_effect(sets, id, candidate);
    if (!this->covers_set(id.set_id) || !this->covers_set(candidate.set_id)) return {};
    static_cast<void>(sets.get_object(id));
    double total = 0.0;
    add_candidate_pairs(sets, id, candidate, total);
    return {this->energy_of(total), total};
  }

  // Sum of the values of the pairs near the core box, each pair counted once:
  // from the member that starts in the box when only one does, from the member
  // that comes first in the strict order of ObjectId (set uuid, fixed flag,
  // index) when both do.
  double statistic(const ObjectSets<Object>& sets) const override {
    const BoundingBox<2>& box = this->spatial_domain().domain();
    double total = 0.0;
    for (const uuid& set_id : this->sets()) {
      for (const ObjectId& id : sets.get_objects_in_set(set_id)) {
        const ObjectInSet member{&sets.get_object(id), id.set_id};
        if (!box.contains(member.object->vertices()[0])) continue;
        sets.for_each_neighbor(id, this->sets(), interaction_->distance(),
                               [&](const ObjectId& n, const Object& object) {
                                 if (box.contains(object.vertices()[0]) && n < id) return;  // counted from n
                                 total += pair_value(member, ObjectInSet{&object, n.set_id});
                               });
      }
    }
    return total;
  }

  // Value of a pair under the scope rule: intra_set keeps only same-set pairs,
  // inter_set only pairs of different sets, any other scope every pair.
  double pair_value(const ObjectInSet& a, const ObjectInSet& b) const {
    const auto scope = static_cast<std::uint32_t>(interaction_->scope);
    if (scope == PairwiseInteraction<Object>::intra_set && a.set_id != b.set_id) return 0.0;
    if (scope == PairwiseInteraction<Object>::inter_set && a.set_id == b.set_id) return 0.0;
    return interaction_->evaluate(a, b);
  }

  // A pair is near the core box when at least one member starts in it.
  bool near_box(const ObjectInSet& a, const ObjectInSet& b) const {
    const BoundingBox<2>& box = this->spatial_domain().domain();
    return box.contains(a.object->vertices()[0]) || box.contains(b.object->vertices()[0]);
  }

 private:
  // Value of a pair that a neighbour query at the interaction's distance
  // found, under the scope and near-box rules.
  double near_pair_value(const ObjectInSet& a, const ObjectInSet& b) const {
    if (!near_box(a, b)) return 0.0;
    const auto scope = static_cast<std::uint32_t>(interaction_->scope);
    if (scope == PairwiseInteraction<Object>::intra_set && a.set_id != b.set_id) return 0.0;
    if (scope == PairwiseInteraction<Object>::inter_set && a.set_id == b.set_id) return 0.0;
    return interaction_->evaluate_within_distance(a, b);
  }

  // The pairs the candidate of a change makes: every neighbour but the
  // replaced object `id`, which is still in the sets.
  void add_candidate_pairs(const ObjectSets<Object>& sets, const ObjectId& id, const ObjectInSet& candidate,
                           double& total) const {
    sets.for_each_neighbor(*candidate.object, this->sets(), interaction_->distance(),
                           [&](const ObjectId& n, const Object& object) {
                             if (n == id) return;
                             total += near_pair_value(candidate, ObjectInSet{&object, n.set_id});
                           });
  }

  double sum_with_neighbors(const ObjectSets<Object>& sets, const ObjectInSet& candidate) const {
    double sum = 0.0;
    sets.for_each_neighbor(*candidate.object, this->sets(), interaction_->distance(),
                           [&](const ObjectId& n, const Object& object) {
                             sum += near_pair_value(candidate, ObjectInSet{&object, n.set_id});
                           });
    return sum;
  }

  std::unique_ptr<PairwiseInteraction<Object>> interaction_;
};

}  // namespace kest
