#pragma once

// The lookup of a set's position from its uuid for a handful of sets (see
// ObjectSets::find_set_position in stochastic/object_sets.h). Used by
// ObjectSets and its tests only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kest::object_sets_internal {

// Finds which of at most kCapacity distinct 16-byte ids an id is from one of
// its bytes: the first byte position at which the ids' low six bits all
// differ, a table from those bits to the id's position (one cache line), then
// one comparison of the whole id with the id at that position. A lookup reads
// a byte, a table entry and two words and compares them, without a branch on
// which id is asked for (energy terms ask for alternating sets on every step,
// which a scan's or a search's branches would guess wrong about). Random
// (version 4) uuids nearly always have such a byte; when none does, or there
// are too many ids, the selector is not ready and the owner looks up another
// way.
class SetSelector {
 public:
  static constexpr std::uint32_t kCapacity = 8;
  static constexpr std::uint32_t kNotFound = ~std::uint32_t{0};
  static constexpr std::uint32_t kTableSize = 64;  // the low six bits of a byte

  // Builds the selector for `count` ids given as 16 bytes each, in position
  // order; ready() tells whether it could.
  void rebuild(const std::array<std::uint8_t, 16>* ids, std::size_t count) {
    clear();
    if (count == 0 || count > kCapacity) return;
    for (std::uint32_t at = 0; at < 16; ++at) {
      std::array<bool, kTableSize> taken{};
      bool distinct = true;
      for (std::size_t i = 0; i < count && distinct; ++i) {
        distinct = !taken[ids[i][at] % kTableSize];
        taken[ids[i][at] % kTableSize] = true;
      }
      if (!distinct) continue;
      byte_ = at;
      for (std::size_t i = 0; i < count; ++i) {
        table_[ids[i][at] % kTableSize] = static_cast<std::uint8_t>(i);
        std::memcpy(&words_[i].first, ids[i].data(), 8);
        std::memcpy(&words_[i].second, ids[i].data() + 8, 8);
      }
      count_ = static_cast<std::uint32_t>(count);
      return;
    }
  }

  // Forgets every id: lookups must go elsewhere.
  void clear() {
    table_.fill(static_cast<std::uint8_t>(kCapacity));
    words_ = {};
    byte_ = 0;
    count_ = 0;
  }

  bool ready() const { return count_ != 0; }

  // The position of `id` among the ids given to rebuild, or kNotFound; only
  // when ready().
  std::uint32_t find(const std::array<std::uint8_t, 16>& id) const {
    // An id whose selected bits no known id has gets the spare slot, whose
    // position (kCapacity) is never a match.
    const std::uint32_t slot = table_[id[byte_] % kTableSize];
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, id.data(), 8);
    std::memcpy(&second, id.data() + 8, 8);
    const Words& known = words_[slot];
    const bool same = ((known.first ^ first) | (known.second ^ second)) == 0;
    return same & (slot < count_) ? slot : kNotFound;
  }

 private:
  struct Words {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };

  alignas(64) std::array<std::uint8_t, kTableSize> table_ = filled_table();  // bits -> position, kCapacity: none
  std::uint32_t byte_ = 0;                    // the byte whose low bits tell the ids apart
  std::uint32_t count_ = 0;                   // 0: not ready
  std::array<Words, kCapacity + 1> words_{};  // the ids by position, then the spare slot

  static std::array<std::uint8_t, kTableSize> filled_table() {
    std::array<std::uint8_t, kTableSize> table;
    table.fill(static_cast<std::uint8_t>(kCapacity));
    return table;
  }
};

}  // namespace kest::object_sets_internal
