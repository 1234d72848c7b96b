#include "monitoring/output_files.h"

#include <filesystem>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"

namespace kest {

std::ofstream open_output_file(std::string_view path, std::ios::openmode mode) {
  std::filesystem::path resolved{std::string(path)};
  if (!resolved.has_parent_path()) resolved = std::filesystem::current_path() / resolved;
  if (resolved.has_parent_path()) std::filesystem::create_directories(resolved.parent_path());
  std::ofstream stream(resolved, mode | std::ios::out);
  if (!stream.is_open()) throw KestovaException("Cannot open file: ", resolved.string());
  return stream;
}

std::string join_values(const std::vector<double>& values, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.append(separator);
    absl::StrAppend(&text, values[i]);
  }
  return text;
}

}  // namespace kest
