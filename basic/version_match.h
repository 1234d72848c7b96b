#pragma once

#include <string_view>

namespace kest {

// Whether a full version string ("3.10.12+ (main, ...)") belongs to the release
// series `required` ("3.10"): it must start with `required`, and the next
// character must not be a digit (so "3.100.1" is not "3.10").
inline bool version_prefix_matches(std::string_view required, std::string_view actual) {
  if (actual.substr(0, required.size()) != required) return false;
  if (actual.size() == required.size()) return true;
  const char next = actual[required.size()];
  return !(next >= '0' && next <= '9');
}

}  // namespace kest
