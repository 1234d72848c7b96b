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

// Replaces the file at `path` (resolved as by open_output_file) by `content`
// through a temporary file in the same folder renamed into place, so a process
// killed midway leaves either the old file or the new one, never a part.
// Throws "Cannot open file: <path>" when the temporary file cannot be made or
// cannot replace the target, "Cannot write file: <path>" when writing fails.
void replace_file(std::string_view path, std::string_view content);

// Appends `line` (which ends with its line feed) to the file at `path`, opened
// as by open_output_file, in a single write: a killed process leaves whole
// lines only.
void append_line(std::string_view path, std::string_view line);

// The values in order, each in six significant digits, separated by `separator`;
// an empty list gives an empty string.
std::string join_values(const std::vector<double>& values, std::string_view separator);

}  // namespace kest
