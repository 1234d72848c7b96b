#include "monitoring/output_files.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"

namespace kest {

namespace {

std::filesystem::path resolved_path(std::string_view path) {
  std::filesystem::path resolved{std::string(path)};
  if (!resolved.has_parent_path()) resolved = std::filesystem::current_path() / resolved;
  return resolved;
}

}  // namespace

std::ofstream open_output_file(std::string_view path, std::ios::openmode mode) {
  const std::filesystem::path resolved = resolved_path(path);
  if (resolved.has_parent_path()) std::filesystem::create_directories(resolved.parent_path());
  std::ofstream stream(resolved, mode | std::ios::out);
  if (!stream.is_open()) throw KestovaException("Cannot open file: ", resolved.string());
  return stream;
}

void replace_file(std::string_view path, std::string_view content) {
  const std::filesystem::path target = resolved_path(path);
  std::filesystem::create_directories(target.parent_path());
  // A hidden name beside the target, unique to this process and call.
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path temporary =
      target.parent_path() / absl::StrCat(".", target.filename().string(), ".", ::getpid(), ".",
                                          counter.fetch_add(1), ".tmp");
  {
    std::ofstream stream(temporary, std::ios::out | std::ios::trunc);
    if (!stream.is_open()) throw KestovaException("Cannot open file: ", target.string());
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    stream.close();
    if (!stream) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw KestovaException("Cannot write file: ", target.string());
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    // The target cannot take the new content (a folder of that name, say):
    // as for a file that cannot be opened.
    throw KestovaException("Cannot open file: ", target.string());
  }
}

void append_line(std::string_view path, std::string_view line) {
  std::ofstream stream = open_output_file(path, std::ios::app);
  // One write of the whole line: the stream's buffer holds it until close.
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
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
