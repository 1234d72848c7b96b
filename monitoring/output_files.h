#pragma once

#include <fstream>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// Opens `path` for writing with `mode` (std::ios::trunc or std::ios::app), after
// creating the folders it names. A bare file name is taken in the current
// working directory. Throws KestovaException "Cannot open file: <path>" when the
// stream cannot be opened; a folder that cannot be created raises the standard
// library's std::filesystem::filesystem_error.
std::ofstream open_output_file(std::string_view path, std::ios::openmode mode);

// The values in order, each in six significant digits, separated by `separator`;
// an empty list gives an empty string.
std::string join_values(const std::vector<double>& values, std::string_view separator);

}  // namespace kest
