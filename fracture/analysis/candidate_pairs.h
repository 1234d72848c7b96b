#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// Candidate pairs of segments for the network analysis: a uniform grid whose
// cells each segment covers along its own path (not its bounding box), so
// that long fractures crossing the whole map meet only the cells they pass
// through and the number of candidates stays close to linear in the network.
namespace kest {

// Every pair (i, j), i < j, of segments (x0, y0, x1, y1) that may lie within
// `margin` of each other: a superset of the pairs whose distance is at most
// `margin`, sorted and without repeats. Coordinates must be finite; segments
// may have zero length.
std::vector<std::pair<std::uint32_t, std::uint32_t>> candidate_pairs(
    const std::vector<std::array<double, 4>>& segments, double margin);

}  // namespace kest
