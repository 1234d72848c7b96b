// Validation and text forms of the non-uniform distribution records.
#include <cmath>
#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "basic/logger.h"
#include "basic/number_format.h"
#include "distributions/gaussian.h"
#include "distributions/truncated_gaussian.h"
#include "distributions/truncated_lognormal.h"
#include "distributions/truncated_powerlaw.h"
#include "distributions/von_mises.h"

namespace kest {
namespace {

// Not-a-number fails the first comparison, so it is refused along with zero, negative values and
// infinity.
bool is_positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

std::string bound_text(const std::optional<double>& bound, const char* absent_text) {
  return bound.has_value() ? fixed_form(*bound) : std::string(absent_text);
}

}  // namespace

// Reports a bad record through the log and the return value, not by an exception; the caller must
// look at the result.
bool Gaussian::is_valid() const {
  if (std::isfinite(mean) && is_positive_finite(standard_deviation)) return true;
  Logger::log_error(
      absl::StrCat("[Gaussian] - check mean and standard deviation N(", mean, ",", standard_deviation, ")."));
  return false;
}

std::string Gaussian::string() const { return absl::StrCat("Gaussian(", mean, ",", standard_deviation, ")"); }

bool TruncatedGaussian::is_valid() const {
  if (!std::isfinite(mean) || !is_positive_finite(standard_deviation)) {
    Logger::log_error(absl::StrCat("[TruncatedGaussian] - check mean and standard deviation N(", mean, ",",
                                   standard_deviation, ")."));
    return false;
  }
  // An absent bound becomes an infinity, so a one-sided or unbounded record passes the order check
  // below. Equal bounds, such as [2, 2], are refused.
  const double low = min_value.value_or(-std::numeric_limits<double>::infinity());
  const double high = max_value.value_or(std::numeric_limits<double>::infinity());
  if (!(low < high)) {  // also refuses a not-a-number bound
    Logger::log_error(absl::StrCat("[TruncatedGaussian] - check range boundaries definition [", low, ",", high, "]."));
    return false;
  }
  return true;
}

std::string TruncatedGaussian::string() const {
  // Absent bounds still show their side: with neither set, N(0,1) reads "TruncatedGaussian(0,1) in
  // [-inf,+inf]".
  return absl::StrCat("TruncatedGaussian(", mean, ",", standard_deviation, ") in [", bound_text(min_value, "-inf"),
                      ",", bound_text(max_value, "+inf"), "]");
}

// Unlike a standard deviation, the concentration may be 0: the law is then uniform around the
// circle.
bool VonMises::is_valid() const {
  if (std::isfinite(mean) && concentration >= 0.0 && std::isfinite(concentration)) return true;
  Logger::log_error(absl::StrCat("[VonMises] - check mean and concentration VM(", mean, ",", concentration, ")."));
  return false;
}

std::string VonMises::string() const { return absl::StrCat("VonMises(mean=", mean, ",kappa=", concentration, ")"); }

bool TruncatedLogNormal::is_valid() const {
  // Mean and deviation belong to log(x), as LawDensity uses them, so a negative mean is valid; the
  // bounds apply to x itself.
  if (standard_deviation <= 0.0 || !std::isfinite(standard_deviation) || !std::isfinite(mean)) {
    Logger::log_error(absl::StrCat("[Truncated TruncatedLogNormal] - check mean and standard deviation N(", mean, ",",
                                   standard_deviation, ")."));
    return false;
  }
  // The law lives on positive numbers, so an absent lower bound counts as 0. With only a maximum
  // of -5 set, 0 >= -5 refuses the record.
  const double low = min_value.value_or(0.0);
  const double high = max_value.value_or(std::numeric_limits<double>::infinity());
  if (low >= high) {
    Logger::log_error(
        absl::StrCat("[Truncated TruncatedLogNormal] - check range boundaries definintion [", low, ",", high, "]."));
    return false;
  }
  return true;
}

std::string TruncatedLogNormal::string() const {
  return absl::StrCat("TruncatedLogNormal(", mean, ",", standard_deviation, ") in [", bound_text(min_value, "0."),
                      ",", bound_text(max_value, "+inf"), "]");
}

bool TruncatedPowerLaw::is_valid() const {
  if (alpha <= 0.0 || !std::isfinite(alpha)) {
    Logger::log_error(absl::StrCat("[TruncatedPowerLaw] - exponent alpha must be > 0: alpha=", alpha));
    return false;
  }
  // The absent lower end takes a default instead of 0, because x^-alpha has no finite integral
  // down to 0 once alpha reaches 1.
  const double low = min_value.value_or(default_lower_end);
  const double high = max_value.value_or(std::numeric_limits<double>::infinity());
  // An explicit 0 is refused here, while leaving the bound out is allowed.
  if (low <= 0.0) {
    Logger::log_error(absl::StrCat("[TruncatedPowerLaw] - min_value must be positive: ", low));
    return false;
  }
  // Runs after the substitution, so a maximum at or below the default lower end is refused even
  // when no minimum was given.
  if (low >= high) {
    Logger::log_error(absl::StrCat("[TruncatedPowerLaw] - min_value >= max_value: [", low, ",", high, "]"));
    return false;
  }
  return true;
}

std::string TruncatedPowerLaw::string() const {
  // The absent lower end prints as the Greek letter epsilon (UTF-8).
  return absl::StrCat("TruncatedPowerLaw(alpha=", alpha, ") in [", bound_text(min_value, "\xCE\xB5"), ",",
                      bound_text(max_value, "+inf"), "]");
}

}  // namespace kest
