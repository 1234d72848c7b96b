/*
 * Converts doubles to text, leaving the choice of digits to library routines.
 */
#include "basic/number_format.h"

#include <charconv>
#include <cmath>

#include "absl/strings/str_cat.h"

namespace kest {

std::string short_form(double value) { return absl::StrCat(value); }

std::string fixed_form(double value) { return std::to_string(value); }

std::string round_trip_form(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // At most 24 characters are needed, as in -2.2250738585072014e-308.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  // to_chars writes no terminating null.
  return std::string(buffer, result.ptr);
}

}  // namespace kest
