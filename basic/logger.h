#pragma once

#include <functional>
#include <string>

namespace kest {

enum class LogLevel { info, warning, error };

// Receives every log record. The default sink writes "[INFO] text" (WARNING,
// ERROR) lines to stderr; the Python module installs one that forwards to
// Python's logging.
using LogSink = std::function<void(LogLevel, const std::string&)>;

class Logger {
 public:
  static void log_info(const std::string& text) noexcept;
  static void log_warn(const std::string& text) noexcept;
  static void log_error(const std::string& text) noexcept;

  // Replaces the sink; an empty function restores the stderr sink.
  static void set_sink(LogSink sink);

 private:
  static void write(LogLevel level, const std::string& text) noexcept;
};

}  // namespace kest
