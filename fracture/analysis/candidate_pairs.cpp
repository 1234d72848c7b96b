#include "fracture/analysis/candidate_pairs.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kest {

std::vector<std::pair<std::uint32_t, std::uint32_t>> candidate_pairs(
    const std::vector<std::array<double, 4>>& segments, double margin) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const std::size_t n = segments.size();
  if (n < 2) return pairs;
  double xmin = segments[0][0];
  double xmax = xmin;
  double ymin = segments[0][1];
  double ymax = ymin;
  std::vector<double> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = segments[i];
    xmin = std::min({xmin, s[0], s[2]});
    xmax = std::max({xmax, s[0], s[2]});
    ymin = std::min({ymin, s[1], s[3]});
    ymax = std::max({ymax, s[1], s[3]});
    // Half-differences keep the extent finite for coordinates near the largest doubles.
    lengths[i] = 2.0 * std::hypot(0.5 * s[2] - 0.5 * s[0], 0.5 * s[3] - 0.5 * s[1]);
  }
  // Cells about the median segment long (a long fracture then crosses many
  // cells, a short one few), and never more cells than about four per segment.
  std::nth_element(lengths.begin(), lengths.begin() + n / 2, lengths.end());
  const double width = 0.5 * xmax - 0.5 * xmin;
  const double height = 0.5 * ymax - 0.5 * ymin;
  double cell = std::max(lengths[n / 2], 2.0 * margin);
  const double limit = 4.0 * static_cast<double>(n) + 16.0;
  const double floor_size = 2.0 * std::sqrt(width * height / limit);
  cell = std::max(cell, floor_size);
  if (!(cell > 0.0) || !std::isfinite(cell)) cell = std::max({2.0 * width, 2.0 * height, 1.0});
  while ((2.0 * width / cell + 2.0) * (2.0 * height / cell + 2.0) > limit) cell *= 2.0;
  const auto columns = static_cast<std::int64_t>(2.0 * width / cell) + 1;
  const auto rows = static_cast<std::int64_t>(2.0 * height / cell) + 1;
  auto column_of = [&](double x) {
    const double k = std::floor((0.5 * x - 0.5 * xmin) / (0.5 * cell));
    return static_cast<std::int64_t>(std::clamp(k, 0.0, static_cast<double>(columns - 1)));
  };
  auto row_of = [&](double y) {
    const double k = std::floor((0.5 * y - 0.5 * ymin) / (0.5 * cell));
    return static_cast<std::int64_t>(std::clamp(k, 0.0, static_cast<double>(rows - 1)));
  };
  // A slightly wider margin absorbs the rounding of the cell arithmetic.
  const double pad = margin + 1e-9 * cell;

  // (cell, segment) entries: for every column the segment's x-range (widened by
  // the margin) reaches, the rows its y-range over that column reaches.
  std::vector<std::pair<std::int64_t, std::uint32_t>> entries;
  entries.reserve(3 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& s = segments[i];
    const double x_low = std::min(s[0], s[2]);
    const double x_high = std::max(s[0], s[2]);
    const std::int64_t first = column_of(x_low - pad);
    const std::int64_t last = column_of(x_high + pad);
    const double dx = s[2] - s[0];
    for (std::int64_t c = first; c <= last; ++c) {
      double y_low = std::min(s[1], s[3]);
      double y_high = std::max(s[1], s[3]);
      if (dx != 0.0 && first != last) {
        // The part of the segment over this column's x-range, widened by the margin.
        const double cx0 = std::max(x_low, xmin + static_cast<double>(c) * cell - pad);
        const double cx1 = std::min(x_high, xmin + static_cast<double>(c + 1) * cell + pad);
        if (cx0 <= cx1) {
          const double t0 = std::clamp((cx0 - s[0]) / dx, 0.0, 1.0);
          const double t1 = std::clamp((cx1 - s[0]) / dx, 0.0, 1.0);
          const double ya = s[1] + t0 * (s[3] - s[1]);
          const double yb = s[1] + t1 * (s[3] - s[1]);
          y_low = std::max(y_low, std::min(ya, yb));
          y_high = std::min(y_high, std::max(ya, yb));
        }
      }
      const std::int64_t r0 = row_of(y_low - pad);
      const std::int64_t r1 = row_of(y_high + pad);
      for (std::int64_t r = r0; r <= r1; ++r) entries.emplace_back(c * rows + r, i);
    }
  }
  std::sort(entries.begin(), entries.end());
  for (std::size_t begin = 0; begin < entries.size();) {
    std::size_t end = begin;
    while (end < entries.size() && entries[end].first == entries[begin].first) ++end;
    for (std::size_t a = begin; a < end; ++a) {
      for (std::size_t b = a + 1; b < end; ++b) {
        if (entries[a].second != entries[b].second) pairs.emplace_back(entries[a].second, entries[b].second);
      }
    }
    begin = end;
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace kest
