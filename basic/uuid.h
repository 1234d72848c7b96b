#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace kest {

// A random (version 4) universally unique identifier: 16 raw bytes, compared,
// copied and hashed as bytes. Its text form is the usual 8-4-4-4-12 lower-case
// hexadecimal layout. Default construction draws a fresh id from a process-wide
// source that is independent of any simulation's RandomEngine, so naming sets and
// terms never changes a seeded run.
class uuid {
 public:
  uuid();

  static uuid from_bytes(const std::array<std::uint8_t, 16>& bytes);
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  std::string string() const;

  friend bool operator==(const uuid& a, const uuid& b) { return a.bytes_ == b.bytes_; }
  friend bool operator!=(const uuid& a, const uuid& b) { return !(a == b); }
  friend bool operator<(const uuid& a, const uuid& b) {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), 16) < 0;
  }

  template <typename H>
  friend H AbslHashValue(H h, const uuid& id) {
    return H::combine_contiguous(std::move(h), id.bytes_.data(), id.bytes_.size());
  }

 private:
  struct NoInit {};
  explicit uuid(NoInit) : bytes_{} {}
  alignas(1) std::array<std::uint8_t, 16> bytes_;
};

}  // namespace kest

template <>
struct std::hash<kest::uuid> {
  std::size_t operator()(const kest::uuid& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
