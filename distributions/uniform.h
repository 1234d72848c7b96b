#pragma once

#include <string>

#include "absl/strings/str_cat.h"
#include "basic/logger.h"
#include "distributions/distribution_type.h"

namespace kest {

// Uniform law on the closed interval [min_value, max_value]. Used with double
// values and, for index draws, with unsigned int. An aggregate, so that
// UniformClosed<unsigned int>{0, n - 1} builds one directly.
template <typename T>
struct UniformClosed {
  T min_value = T(0);
  T max_value = T(1);

  // A single-point interval is accepted with a warning; an inverted one (or a
  // not-a-number bound) is refused.
  bool is_valid() const {
    if (max_value > min_value) return true;
    const std::string text =
        absl::StrCat("[Uniform Closed] - check range boundaries definintion [", min_value, ",", max_value, "].");
    if (max_value == min_value) {
      Logger::log_warn(text);
      return true;
    }
    Logger::log_error(text);
    return false;
  }

  std::string string() const { return absl::StrCat("UniformClosed[", min_value, ",", max_value, "]"); }

  static DistributionType distribution_type_static() { return DistributionType("UniformClosed"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

// Uniform law on the half-open interval [min_value, max_value).
template <typename T>
struct UniformClosedOpen {
  T min_value = T(0);
  T max_value = T(1);

  // An empty half-open interval has no value to draw: only max > min passes.
  bool is_valid() const {
    if (max_value > min_value) return true;
    Logger::log_error(absl::StrCat("[Uniform ClosedOpen] - check range boundaries definintion [", min_value, ",",
                                   max_value, "]."));
    return false;
  }

  std::string string() const { return absl::StrCat("UniformClosedOpen[", min_value, ",", max_value, "]"); }

  static DistributionType distribution_type_static() { return DistributionType("UniformClosedOpen"); }
  DistributionType distribution_type() const { return distribution_type_static(); }
};

}  // namespace kest
