#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "basic/kestova_exception.h"

namespace kest {

// Loops over containers use unsigned 32-bit indices; refuse a container they
// could not address.
inline void check_index_range(std::size_t size) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (size > kLimit) throw KestovaException("[Range] Invalid range: ", size, " > ", kLimit);
}

}  // namespace kest
