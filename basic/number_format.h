#pragma once

#include <string>

namespace kest {

// Six significant digits, as printf's %g and absl::StrCat write a double:
// 12, 34.5679, 1.23457e+06, 1e-07, inf, nan.
std::string short_form(double value);

// std::to_string's fixed notation with six decimals: 1.500000.
std::string fixed_form(double value);

// The shortest text that reads back as the same double (used where exact
// coordinates must survive a round trip through a text file).
std::string round_trip_form(double value);

}  // namespace kest
