#pragma once

// Cell layout of the spatial index's grid (see ObjectNeighborhood::use_grid
// in stochastic/object_neighborhood.h). Used by the index's implementation and
// its tests only.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "stochastic/internal/neighborhood_node.h"

namespace kest::neighborhood_internal {

// One cell of one grid of the ladder: its key (grid and cell coordinates, or
// kEmptyCell for a slot of the table not in use), its number of entries, the
// first kInPlace of them, and the position of a spill list holding the others
// (kNone when there are none). A cell fills two cache lines: a query that
// reaches a cell of a few entries reads them with the cell.
template <std::size_t N>
struct alignas(64) GridCell {
  static constexpr std::uint32_t kInPlace = 3;
  static constexpr std::uint64_t kEmptyCell = ~std::uint64_t{0};
  std::uint64_t key = kEmptyCell;
  std::uint32_t count = 0;
  std::uint32_t spill = kNone;
  Entry<N> entries[kInPlace];
};

// Bits of a cell key per axis; the grid's number takes the top bits.
template <std::size_t N>
inline constexpr unsigned kCellBits = 58 / N;

// The cell coordinate of a single-precision coordinate x on a grid whose cell
// side has the inverse `inverse_side`: floor(x / side), clamped to the range a
// key can hold (entries and queries beyond it share the edge cells, which
// stays correct since every entry of a cell is tested against the query).
// Monotone in x, so an entry whose corner is at least q lies in a cell at
// least that of q. NaN gives the lowest cell (callers never pass one).
template <std::size_t N>
inline std::int64_t cell_coordinate(float x, double inverse_side) {
  constexpr double kLimit = static_cast<double>(std::int64_t{1} << (kCellBits<N> - 1));
  const double c = std::floor(static_cast<double>(x) * inverse_side);
  if (!(c >= -kLimit)) return -static_cast<std::int64_t>(kLimit);
  if (c > kLimit - 1) return static_cast<std::int64_t>(kLimit) - 1;
  return static_cast<std::int64_t>(c);
}

// Key of the cell with coordinates `cell` on grid `level`: the grid's number,
// then the coordinates from the last axis to the first, each offset to be
// non-negative. Keys of one grid sort like their cells row by row (the first
// axis varying fastest), which is the order a query visits cells in.
template <std::size_t N>
inline std::uint64_t cell_key(std::uint32_t level, const std::int64_t (&cell)[N]) {
  constexpr std::int64_t kOffset = std::int64_t{1} << (kCellBits<N> - 1);
  std::uint64_t key = level;
  for (std::size_t a = N; a-- > 0;) key = (key << kCellBits<N>) | static_cast<std::uint64_t>(cell[a] + kOffset);
  return key;
}

template <std::size_t N>
inline std::uint32_t key_level(std::uint64_t key) {
  return static_cast<std::uint32_t>(key >> (N * kCellBits<N>));
}

// Position of a key in a table of 2^bits cells (Fibonacci hashing).
inline std::uint32_t cell_slot(std::uint64_t key, unsigned bits) {
  return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

}  // namespace kest::neighborhood_internal
