#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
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

// Creates the file at `path` (resolved as by open_output_file) holding
// `content` when no file is there, or only an empty one, through a temporary
// file in the same folder linked (or, where the file system has no links,
// renamed) into place: a process killed midway leaves no file or the whole
// one. A file that holds something already is left as it is. Throws as
// replace_file does.
void create_file(std::string_view path, std::string_view content);

// Removes, in `folder` only, the temporary files that replace_file and
// create_file left behind for a file named `file_name` (or any name accepted
// by `file_name` when it is a predicate) when the process that made them is no
// longer alive: a run killed midway. Files of live processes (this one
// included) and every other file are left alone; a missing folder is nothing
// to clean. Returns the number of files removed.
std::size_t remove_stale_temporary_files(std::string_view folder,
                                         const std::function<bool(std::string_view)>& file_name);

// Appends `line` (which ends with its line feed) to the file at `path`, opened
// as by open_output_file, in a single write: a killed process leaves whole
// lines only.
void append_line(std::string_view path, std::string_view line);

// The values in order, each in six significant digits, separated by `separator`;
// an empty list gives an empty string.
std::string join_values(const std::vector<double>& values, std::string_view separator);

}  // namespace kest
