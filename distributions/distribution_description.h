#pragma once

#include <optional>
#include <string>

#include "distributions/distribution_type.h"

namespace kest {

// The loosely typed, user-facing form of a distribution: a label, a kind name
// and six optional numbers. Any combination may be stored; the double sampler
// checks what a kind needs when it turns the description into a record.
// Known to users as DoubleSampler::DistributionDescription.
struct DistributionDescription {
  std::string name = "default_distribution";
  DistributionType distribution_type;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<double> mean;
  std::optional<double> standard_deviation;
  std::optional<double> kappa;
  std::optional<double> alpha;

  // "Distribution - <name>", then "\n\t - distribution type: <kind>", then one
  // "\n\t - <label>: <number>" line per present number (six significant digits).
  std::string string() const;
};

}  // namespace kest
