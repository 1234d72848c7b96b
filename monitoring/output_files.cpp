#include "monitoring/output_files.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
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

// A hidden name beside the target, unique to this process and call:
// ".<file name>.<process id>.<counter>.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  return target.parent_path() /
         absl::StrCat(".", target.filename().string(), ".", ::getpid(), ".", counter.fetch_add(1), ".tmp");
}

// Writes `content` to a new temporary file beside `target`; returns its path.
std::filesystem::path write_temporary(const std::filesystem::path& target, std::string_view content) {
  std::filesystem::create_directories(target.parent_path());
  const std::filesystem::path temporary = temporary_path(target);
  std::ofstream stream(temporary, std::ios::out | std::ios::trunc);
  if (!stream.is_open()) throw KestovaException("Cannot open file: ", target.string());
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  stream.close();
  if (!stream) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw KestovaException("Cannot write file: ", target.string());
  }
  return temporary;
}

// The file name and process id of a temporary file's name, if it is one.
bool parse_temporary_name(std::string_view name, std::string_view* file_name, long long* pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + kSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());  // <file>.<pid>.<counter>
  const std::size_t counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos) return false;
  const std::string_view counter = rest.substr(counter_dot + 1);
  rest = rest.substr(0, counter_dot);
  const std::size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return false;
  const std::string_view digits = rest.substr(pid_dot + 1);
  const auto all_digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(counter) || !all_digits(digits)) return false;
  *file_name = rest.substr(0, pid_dot);
  *pid = std::stoll(std::string(digits));
  return true;
}

// Whether a process of this id may still be alive (a process that exists but
// belongs to another user counts as alive).
bool process_alive(long long pid) {
  if (pid <= 0) return true;
  if (pid == static_cast<long long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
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
  const std::filesystem::path temporary = write_temporary(target, content);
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

void create_file(std::string_view path, std::string_view content) {
  const std::filesystem::path target = resolved_path(path);
  const std::filesystem::path temporary = write_temporary(target, content);
  std::error_code ignored;
  // A hard link never replaces a file that another writer made meanwhile.
  if (::link(temporary.c_str(), target.c_str()) == 0) {
    std::filesystem::remove(temporary, ignored);
    return;
  }
  std::error_code error;
  const bool exists = std::filesystem::exists(target, error);
  // An empty file is what a writer killed between opening and writing left:
  // it holds nothing to keep. Without links (EPERM, ENOTSUP...), a missing
  // file is renamed into place.
  const bool regular = std::filesystem::is_regular_file(target, ignored);
  if (exists && !regular) {
    // A folder of that name, say: as for a file that cannot be opened.
    std::filesystem::remove(temporary, ignored);
    throw KestovaException("Cannot open file: ", target.string());
  }
  const bool empty = exists && std::filesystem::file_size(target, ignored) == 0;
  if (exists && !empty) {
    std::filesystem::remove(temporary, ignored);
    return;
  }
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, ignored);
    throw KestovaException("Cannot open file: ", target.string());
  }
}

std::size_t remove_stale_temporary_files(std::string_view folder,
                                         const std::function<bool(std::string_view)>& file_name) {
  const std::filesystem::path directory =
      folder.empty() ? std::filesystem::current_path() : std::filesystem::path(std::string(folder));
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    std::error_code ignored;
    if (!entry.is_regular_file(ignored)) continue;
    const std::string name = entry.path().filename().string();
    std::string_view target;
    long long pid = 0;
    if (!parse_temporary_name(name, &target, &pid) || !file_name(target) || process_alive(pid)) continue;
    if (std::filesystem::remove(entry.path(), ignored)) ++removed;
  }
  return removed;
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
