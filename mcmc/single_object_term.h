#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "basic/range_guard.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/energy_term.h"

namespace kest {

// An energy term that is a sum of one value per object: weight times the sum,
// over the covered sets, of object_function(object, spatial domain).
template <typename Object, typename F = std::function<double(const Object&, const SpatialDomain<2>&)>>
class SingleObjectTerm : public EnergyTerm<Object> {
 public:
  SingleObjectTerm(std::string_view name, double gamma, std::vector<uuid> sets, double weight, F object_function,
                   const SpatialDomain<2>& spatial_domain)
      : EnergyTerm<Object>(name, gamma, std::move(sets), spatial_domain),
        weight_(weight),
        object_function_(std::move(object_function)) {
    if (!object_function_) throw KestovaException("[Gibbs energy term] - The object function is missing.");
  }

  double weight() const { return weight_; }
  double value_of(const Object& object) const { return object_function_(object, this->spatial_domain()); }

  double energy(const ObjectSets<Object>& sets) const override { return this->energy_of(weight_ * statistic(sets)); }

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

  TermEffect birth_effect(const ObjectSets<Object>&, const ObjectInSet& candidate) const override {
    if (!this->covers_set(candidate.set_id)) return {};
    const double value = value_of(*candidate.object);
    return {this->energy_of(value * weight_), value};
  }

  TermEffect death_effect(const ObjectSets<Object>& sets, const ObjectId& id) const override {
    if (!this->covers_set(id.set_id)) return {};
    const double value = value_of(sets.get_object(id));
    return {this->energy_of(-weight_ * value), -value};
  }

  // The object keeps its id and set through a change, so a term that does not
  // cover that set sees no change at all.
  TermEffect change_effect(const ObjectSets<Object>& sets, const ObjectId& id,
                           const ObjectInSet& candidate) const override {
    if (!this->covers_set(id.set_id)) return {};
    const double difference = value_of(*candidate.object) - value_of(sets.get_object(id));
    return {this->energy_of(difference * weight_), difference};
  }

  // Sum over the covered sets (ascending uuid) of the values of their fixed,
  // then free, objects; the weight is not applied.
  double statistic(const ObjectSets<Object>& sets) const override {
    double total = 0.0;
    for (const uuid& set_id : this->sets()) {
      const ObjectSet<Object>& set = sets.get_set(set_id);
      const std::uint32_t fixed = set.nb_fixed_objects();
      const std::uint32_t free = set.nb_free_objects();
      for (std::uint32_t i = 0; i < fixed; ++i) total += value_of(set.get_fixed_object(i));
      for (std::uint32_t i = 0; i < free; ++i) total += value_of(set.get_free_object(i));
    }
    return total;
  }

 private:
  double weight_;
  F object_function_;
};

// Number of segments whose start point lies in the core box (closed).
template <typename Object>
class DensityTerm : public SingleObjectTerm<Object> {
 public:
  DensityTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain)
      : SingleObjectTerm<Object>(
            name, gamma, std::move(sets), 1.0,
            [](const Object& object, const SpatialDomain<2>& domain) {
              return domain.domain().contains(object.vertices()[0]) ? 1.0 : 0.0;
            },
            spatial_domain) {}
};

// Length of the part of the segment inside the box, by clipping the segment's
// parameter interval axis by axis. An axis along which the segment moves less
// than 1e-6 counts as parallel: the start coordinate alone decides whether the
// segment is inside along that axis.
double segment_length_in_box(const OwnerSegment<2>& segment, const BoundingBox<2>& box);

// Total segment length inside the core box, weighted by 1 / (half the shortest
// side of the core box).
class IntensityTerm : public SingleObjectTerm<OwnerSegment<2>> {
 public:
  IntensityTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain);
};

}  // namespace kest
