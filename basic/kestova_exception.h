#pragma once

#include <array>
#include <stdexcept>

#include "absl/debugging/stacktrace.h"
#include "absl/strings/str_cat.h"

namespace kest {

// The system's one exception type: the message is made of pieces joined by
// absl::StrCat (doubles with six significant digits, integers plain), and the
// calling stack is kept for debugging.
class KestovaException : public std::runtime_error {
 public:
  template <typename... Pieces>
  explicit KestovaException(const Pieces&... pieces)
      : std::runtime_error(absl::StrCat(pieces...)) {
    frame_count_ = absl::GetStackTrace(frames_.data(), static_cast<int>(frames_.size()), 1);
  }
  KestovaException(const KestovaException&) = default;
  ~KestovaException() override = default;

  const std::array<void*, 10>& frames() const { return frames_; }
  int frame_count() const { return frame_count_; }

 private:
  std::array<void*, 10> frames_{};
  int frame_count_ = 0;
};

}  // namespace kest
