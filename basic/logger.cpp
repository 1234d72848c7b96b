#include "basic/logger.h"

#include <cstdio>

namespace kest {
namespace {

void stderr_sink(LogLevel level, const std::string& text) {
  const char* label = level == LogLevel::info ? "INFO" : level == LogLevel::warning ? "WARNING" : "ERROR";
  std::fprintf(stderr, "[%s] %s\n", label, text.c_str());
}

LogSink& current_sink() {
  static LogSink sink = stderr_sink;
  return sink;
}

}  // namespace

void Logger::set_sink(LogSink sink) { current_sink() = sink ? std::move(sink) : LogSink(stderr_sink); }

void Logger::write(LogLevel level, const std::string& text) noexcept {
  try {
    current_sink()(level, text);
  } catch (...) {
    // A log record must never turn into a failure of the operation that wrote it.
  }
}

void Logger::log_info(const std::string& text) noexcept { write(LogLevel::info, text); }
void Logger::log_warn(const std::string& text) noexcept { write(LogLevel::warning, text); }
void Logger::log_error(const std::string& text) noexcept { write(LogLevel::error, text); }

}  // namespace kest
