#pragma once

#include <algorithm>
#include <cmath>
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
template <typename Object>
class EnergyTerm : public Identifier {
 public:
  // Smallest model parameter that still gives a finite energy coefficient.
  static constexpr double kHardCoreThreshold = 1e-6;

  EnergyTerm(std::string_view name, double gamma, std::vector<uuid> sets, const SpatialDomain<2>& spatial_domain)
      : Identifier(), spatial_domain_(&spatial_domain) {
    if (!(gamma >= 0.0)) throw KestovaException("[Gibbs energy term] - The model parameter cannot be negative.");
    if (gamma >= kHardCoreThreshold) energy_coefficient_ = -std::log(gamma);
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

  bool covers_set(const uuid& set) const { return std::binary_search(sets_.begin(), sets_.end(), set); }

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

 private:
  std::optional<double> energy_coefficient_;
  std::vector<uuid> sets_;
  const SpatialDomain<2>* spatial_domain_;
};

}  // namespace kest
