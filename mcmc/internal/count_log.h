#pragma once

// ln of an object count, remembered. Used by the birth-and-death moves, which
// ask at every step for ln n or ln (n + 1) of a count n that a chain changes by
// at most one per step.

#include <cmath>
#include <cstdint>

namespace kest::mcmc_internal {

// ln(count) as std::log(static_cast<double>(count)) gives it, remembered for
// four consecutive counts: slot count mod 4, so a count that wanders by one at
// a time keeps finding its neighbours' values. Not safe to share between
// threads (a move belongs to one chain).
class CountLog {
 public:
  double operator()(std::uint64_t count) const {
    Slot& slot = slots_[count & 3u];
    if (slot.count != count) {
      slot.count = count;
      slot.log = std::log(static_cast<double>(count));
    }
    return slot.log;
  }

 private:
  struct Slot {
    std::uint64_t count = ~std::uint64_t{0};  // no count: 2^64 - 1 objects never exist
    double log = 0.0;
  };
  mutable Slot slots_[4];
};

}  // namespace kest::mcmc_internal
