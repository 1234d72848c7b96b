#include "mcmc/single_object_term.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <utility>

namespace kest {

namespace {

constexpr double kParallelTolerance = 1e-6;

double inside_length(const OwnerSegment<2>& segment, const SpatialDomain<2>& domain) {
  return segment_length_in_box(segment, domain.domain());
}

double extended_length(const OwnerSegment<2>& segment, const SpatialDomain<2>& domain) {
  return segment_length_in_box(segment, domain.extended_domain());
}

// A 100 by 40 core box gives 1 / 20 = 0.05.
double intensity_weight(const SpatialDomain<2>& domain) {
  const double shortest_side = std::get<1>(domain.domain().smallest_length());
  return 1.0 / (0.5 * shortest_side);
}

}  // namespace

double segment_length_in_box(const OwnerSegment<2>& segment, const BoundingBox<2>& box) {
  const Point<2>& p0 = segment.vertices()[0];
  const Point<2>& p1 = segment.vertices()[1];
  const double dx = p1.value(0) - p0.value(0);
  const double dy = p1.value(1) - p0.value(1);
  // Both ends in the box, as most fractures of a core box are: the clipping
  // below would keep the whole interval, t0 = 0 (or -0) and t1 = 1 exactly,
  // since the rounded differences to the box's sides and their quotients by
  // the rounded dx and dy round monotonically (an end on a side gives exactly
  // 0 or 1). Its length is then the expression at the end with span 1, bit
  // for bit, without the four divisions and the branches on the data.
  if (box.contains(p0) && box.contains(p1)) return std::sqrt(dy * dy + dx * dx);
  double t0 = 0.0;
  double t1 = 1.0;

  if (std::abs(dx) < kParallelTolerance) {
    if (box.min().value(0) - p0.value(0) > 0.0 || box.max().value(0) - p0.value(0) < 0.0) return 0.0;
  } else {
    double a = (box.min().value(0) - p0.value(0)) / dx;
    double b = (box.max().value(0) - p0.value(0)) / dx;
    if (a > b) std::swap(a, b);
    t1 = std::min(b, 1.0);
    t0 = std::max(a, 0.0);
    if (t1 < t0) return 0.0;
  }

  if (std::abs(dy) < kParallelTolerance) {
    if (box.min().value(1) - p0.value(1) > 0.0 || box.max().value(1) - p0.value(1) < 0.0) return 0.0;
  } else {
    double a = (box.min().value(1) - p0.value(1)) / dy;
    double b = (box.max().value(1) - p0.value(1)) / dy;
    if (a > b) std::swap(a, b);
    t0 = std::max(a, t0);
    t1 = std::min(b, t1);
    if (t1 < t0) return 0.0;
  }

  if (t0 >= t1) return 0.0;
  const double span = t1 - t0;
  return std::sqrt((span * dy) * (span * dy) + (span * dx) * (span * dx));
}

IntensityTerm::IntensityTerm(std::string_view name, double gamma, std::vector<uuid> sets,
                             const SpatialDomain<2>& spatial_domain)
    : SingleObjectTerm<OwnerSegment<2>>(name, gamma, std::move(sets), intensity_weight(spatial_domain),
                                        inside_length, spatial_domain) {}

// With kCore the null function is empty, and the energy falls back to inside_length.
IntensityTerm::IntensityTerm(std::string_view name, double gamma, std::vector<uuid> sets,
                             const SpatialDomain<2>& spatial_domain, CountingBox counting)
    : SingleObjectTerm<OwnerSegment<2>>(name, gamma, std::move(sets), intensity_weight(spatial_domain),
                                        inside_length,
                                        counting == CountingBox::kExtended
                                            ? std::function<double(const OwnerSegment<2>&, const SpatialDomain<2>&)>(
                                                  extended_length)
                                            : nullptr,
                                        spatial_domain) {}

}  // namespace kest
