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

// Which box the energy of a density or intensity term counts in. The term's
// statistic (what the chain reports, the files show and calibration matches)
// always counts in the core box; with kExtended the energy counts in the whole
// extended box, so that the model holds in the buffer as well.
enum class CountingBox { kCore, kExtended };

// An energy term that is a sum of one value per object: weight times the sum,
// over the covered sets, of object_function(object, spatial domain). A term
// may count its energy with a second function (energy_function) while its
// statistic, and the statistic changes it reports with its energy changes,
// keep counting object_function.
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

  // As above, with the energy counting energy_function's values instead of
  // object_function's; the statistic still sums object_function. An empty
  // energy_function gives the term above.
  SingleObjectTerm(std::string_view name, double gamma, std::vector<uuid> sets, double weight, F object_function,
                   F energy_function, const SpatialDomain<2>& spatial_domain)
      : SingleObjectTerm(name, gamma, std::move(sets), weight, std::move(object_function), spatial_domain) {
    separate_energy_ = static_cast<bool>(energy_function);
    energy_function_ = std::move(energy_function);
  }

  double weight() const { return weight_; }
  double value_of(const Object& object) const { return object_function_(object, this->spatial_domain()); }
  // The value the energy counts for one object (value_of unless the term
  // counts its energy apart).
  double energy_value_of(const Object& object) const {
    return separate_energy_ ? energy_function_(object, this->spatial_domain()) : value_of(object);
  }
  // True when the energy counts other values than the statistic.
  bool counts_energy_apart() const { return separate_energy_; }

  double energy(const ObjectSets<Object>& sets) const override {
    return this->energy_of(weight_ * energy_statistic(sets));
  }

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
    const double counted = separate_energy_ ? energy_value_of(*candidate.object) : value;
    return {this->energy_of(counted * weight_), value};
  }

  TermEffect death_effect(const ObjectSets<Object>& sets, const ObjectId& id) const override {
    if (!this->covers_set(id.set_id)) return {};
    const Object& object = sets.get_object(id);
    const double value = value_of(object);
    const double counted = separate_energy_ ? energy_value_of(object) : value;
    return {this->energy_of(-weight_ * counted), -value};
  }

  // The object keeps its id and set through a change, so a term that does not
  // cover that set sees no change at all.
  TermEffect change_effect(const ObjectSets<Object>& sets, const ObjectId& id,
                           const ObjectInSet& candidate) const override {
    if (!this->covers_set(id.set_id)) return {};
    const Object& object = sets.get_object(id);
    const double difference = value_of(*candidate.object) - value_of(object);
    const double counted =
        separate_energy_ ? energy_value_of(*candidate.object) - energy_value_of(object) : difference;
    return {this->energy_of(counted * weight_), difference};
  }

  // Sum over the covered sets (ascending uuid) of the values of their fixed,
  // then free, objects; the weight is not applied.
  double statistic(const ObjectSets<Object>& sets) const override {
    return sum(sets, [this](const Object& object) { return value_of(object); });
  }

  // The same sum of the values the energy counts: equal to statistic() unless
  // the term counts its energy apart.
  double energy_statistic(const ObjectSets<Object>& sets) const {
    if (!separate_energy_) return statistic(sets);
    return sum(sets, [this](const Object& object) { return energy_value_of(object); });
  }

 private:
  template <typename G>
  double sum(const ObjectSets<Object>& sets, const G& value) const {
    double total = 0.0;
    for (const uuid& set_id : this->sets()) {
      const ObjectSet<Object>& set = sets.get_set(set_id);
      const std::uint32_t fixed = set.nb_fixed_objects();
      const std::uint32_t free = set.nb_free_objects();
      for (std::uint32_t i = 0; i < fixed; ++i) total += value(set.get_fixed_object(i));
      for (std::uint32_t i = 0; i < free; ++i) total += value(set.get_free_object(i));
    }
    return total;
  }

  double weight_;
  F object_function_;
  F energy_function_;
  bool separate_energy_ = false;
};

// Number of segments whose start point lies in the core box (closed). With
// CountingBox::kExtended the energy counts the starts in the extended box
// instead, with the same parameter; the statistic stays the core box's.
template <typename Object>
class DensityTerm : public SingleObjectTerm<Object> {
 public:
  DensityTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain)
      : SingleObjectTerm<Object>(name, gamma, std::move(sets), 1.0, starts_in_core, spatial_domain) {}
  DensityTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain,
              CountingBox counting)
      : SingleObjectTerm<Object>(name, gamma, std::move(sets), 1.0, starts_in_core,
                                 counting == CountingBox::kExtended ? Function(starts_in_extended) : Function(),
                                 spatial_domain) {}

 private:
  using Function = std::function<double(const Object&, const SpatialDomain<2>&)>;
  static double starts_in_core(const Object& object, const SpatialDomain<2>& domain) {
    return domain.domain().contains(object.vertices()[0]) ? 1.0 : 0.0;
  }
  static double starts_in_extended(const Object& object, const SpatialDomain<2>& domain) {
    return domain.extended_domain().contains(object.vertices()[0]) ? 1.0 : 0.0;
  }
};

// Length of the part of the segment inside the box, by clipping the segment's
// parameter interval axis by axis. An axis along which the segment moves less
// than 1e-6 counts as parallel: the start coordinate alone decides whether the
// segment is inside along that axis.
double segment_length_in_box(const OwnerSegment<2>& segment, const BoundingBox<2>& box);

// Total segment length inside the core box, weighted by 1 / (half the shortest
// side of the core box). With CountingBox::kExtended the energy counts the
// length inside the extended box instead, with the same parameter and weight;
// the statistic stays the core box's.
class IntensityTerm : public SingleObjectTerm<OwnerSegment<2>> {
 public:
  IntensityTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain);
  IntensityTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain,
                CountingBox counting);
};

}  // namespace kest
