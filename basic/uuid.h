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

  // Byte-wise comparisons done on two 64-bit words, without a call to
  // memcmp: the energy terms compare set uuids on every step of a chain.
  friend bool operator==(const uuid& a, const uuid& b) {
    return a.raw_word(0) == b.raw_word(0) && a.raw_word(8) == b.raw_word(8);
  }
  friend bool operator!=(const uuid& a, const uuid& b) { return !(a == b); }
  // Lexicographic order of the bytes (as unsigned numbers).
  friend bool operator<(const uuid& a, const uuid& b) {
    const std::uint64_t a_high = a.raw_word(0);
    const std::uint64_t b_high = b.raw_word(0);
    if (a_high != b_high) return big_endian(a_high) < big_endian(b_high);
    return big_endian(a.raw_word(8)) < big_endian(b.raw_word(8));
  }

  template <typename H>
  friend H AbslHashValue(H h, const uuid& id) {
    return H::combine_contiguous(std::move(h), id.bytes_.data(), id.bytes_.size());
  }

 private:
  // Eight bytes from `at` as they lie in memory.
  std::uint64_t raw_word(std::size_t at) const {
    std::uint64_t w;
    std::memcpy(&w, bytes_.data() + at, 8);
    return w;
  }
  // A word read from memory as the number whose most significant byte is the
  // first one in memory, so that comparing such numbers compares the bytes in
  // order.
  static std::uint64_t big_endian(std::uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return w;
#elif defined(__GNUC__)
    return __builtin_bswap64(w);
#else
    std::uint8_t bytes[8];
    std::memcpy(bytes, &w, 8);
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
#endif
  }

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
