/*
 * Draws, wraps and prints 16-byte ids; each thread has its own generator, so concurrent
 * construction needs no lock.
 */
#include "basic/uuid.h"

#include <random>

namespace kest {
namespace {

// One generator per thread, seeded from the operating system's entropy.
std::mt19937_64& uuid_source() {
  thread_local std::mt19937_64 source = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return source;
}

}  // namespace

uuid::uuid() {
  auto& source = uuid_source();
  const std::uint64_t high = source();
  const std::uint64_t low = source();
  for (int i = 0; i < 8; ++i) {
    bytes_[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    bytes_[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  // Keeps six random bits under the top bits 10, so this byte's first hex digit is 8, 9, a or b.
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

uuid uuid::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  // NoInit bypasses the default constructor, which would use up two draws.
  uuid id{NoInit{}};
  id.bytes_ = bytes;
  return id;
}

std::string uuid::string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Two digits per byte plus four dashes make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes_[i] >> 4]);
    text.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return text;
}

}  // namespace kest
