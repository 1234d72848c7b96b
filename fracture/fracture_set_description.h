#pragma once

#include <string>
#include <utility>
#include <vector>

#include "geometry/point.h"
#include "stochastic/double_sampler.h"

namespace kest {

// A user's description of one fracture set: how new fractures are drawn, the
// model parameters of the set's energy terms, its move weights and the fractures
// observed in the field (kept fixed during the simulation). Nothing is checked
// here; the runner's initialize() does that.
struct FractureSetDescription {
  std::string name;
  DoubleSampler::DistributionDescription length;
  DoubleSampler::DistributionDescription azimuth;  // degrees, clockwise from north
  double p20 = 0.0;
  std::vector<std::pair<Point<2>, Point<2>>> observed_fractures;
  double p21 = 1.0;
  double minimal_spacing = 0.0;
  double birth_ratio = 1.0;
  double death_ratio = 1.0;
  double change_ratio = 1.0;

  void add_observed_fracture(const Point<2>& start, const Point<2>& end) {
    observed_fractures.emplace_back(start, end);
  }

  std::string string() const;
  std::string repr() const { return "<FractureSetDescription name='" + name + "'>"; }
};

}  // namespace kest
