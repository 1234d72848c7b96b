/*
 * Writes a distribution description as text for people to read, without checking that its numbers
 * suit the kind.
 */
#include "distributions/distribution_description.h"

#include "absl/strings/str_cat.h"

namespace kest {

std::string DistributionDescription::string() const {
  std::string text = absl::StrCat("Distribution - ", name, "\n\t - distribution type: ", distribution_type.get());
  // Presence decides, not the value: a stored 0 is printed, an empty optional adds nothing.
  const auto add = [&text](const char* label, const std::optional<double>& value) {
    if (value.has_value()) absl::StrAppend(&text, label, *value);
  };
  add("\n\t - min value: ", min_value);
  add("\n\t - max value: ", max_value);
  add("\n\t - mean value: ", mean);
  add("\n\t - std value: ", standard_deviation);
  add("\n\t - kappa (von mises concentration) value: ", kappa);
  add("\n\t - alpha (power law exponent) value: ", alpha);
  return text;
}

}  // namespace kest
