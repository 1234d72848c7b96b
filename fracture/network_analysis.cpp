#include "fracture/network_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "basic/kestova_exception.h"
#include "fracture/analysis/candidate_pairs.h"
#include "geometry/segment.h"
#include "stochastic/object_sets.h"

namespace kest {
namespace {

using exact::Expansion;
using exact::Xy;

constexpr double kEpsilon = 0x1p-53;
// Beyond this magnitude the exact products of coordinates could overflow.
constexpr double kLargestCoordinate = 1e100;

Xy start_of(const SegmentCoordinates& s) { return Xy{s[0], s[1]}; }
Xy end_of(const SegmentCoordinates& s) { return Xy{s[2], s[3]}; }
double coordinate(const Xy& p, int axis) { return axis == 0 ? p.x : p.y; }

void check_segments(const std::vector<SegmentCoordinates>& segments, const char* what, bool allow_points) {
  if (segments.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw KestovaException("[NetworkAnalysis] Too many ", what, ": ", segments.size());
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentCoordinates& s = segments[i];
    for (const double value : s) {
      if (!std::isfinite(value) || std::abs(value) > kLargestCoordinate) {
        throw KestovaException("[NetworkAnalysis] ", what, " ", i, " has a coordinate that is not a finite number ",
                               "of magnitude at most 1e100: ", OwnerSegment<2>(Point<2>(s[0], s[1]), Point<2>(s[2], s[3])).string());
      }
    }
    if (!allow_points && s[0] == s[2] && s[1] == s[3]) {
      throw KestovaException("[NetworkAnalysis] ", what, " ", i, " has zero length (its two ends are the point (",
                             round_trip_form(s[0]), ", ", round_trip_form(s[1]), "))");
    }
  }
}

void check_tolerance(double tolerance) {
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) {
    throw KestovaException("[NetworkAnalysis] The tolerance must be a finite number >= 0, not ", tolerance);
  }
}

// The neighbour searches (the candidate grid, the object sets' index) at this
// distance return every pair that shares a point exactly: their distance
// computations err by a few units in the last place of the coordinates'
// magnitude, far below this margin.
double search_margin(const std::vector<SegmentCoordinates>& a, const std::vector<SegmentCoordinates>& b) {
  double magnitude = 1.0;
  for (const auto* list : {&a, &b}) {
    for (const SegmentCoordinates& s : *list) {
      for (const double value : s) magnitude = std::max(magnitude, std::abs(value));
    }
  }
  return 0x1p-30 * magnitude;
}

// The spatial index of the segments: one object set, segment i is free object i.
struct IndexedSegments {
  ObjectSets<OwnerSegment<2>> sets;
  std::vector<uuid> filter;

  explicit IndexedSegments(const std::vector<SegmentCoordinates>& segments) {
    filter.push_back(sets.add_set("segments"));
    for (const SegmentCoordinates& s : segments) {
      sets.add_object(OwnerSegment<2>(Point<2>(s[0], s[1]), Point<2>(s[2], s[3])), filter[0], false);
    }
  }
};

// How segments a and b meet (ContactBits), 0 when they do not.
std::uint8_t contact_kind(const SegmentCoordinates& a, const SegmentCoordinates& b, double tolerance) {
  const Xy a0 = start_of(a);
  const Xy a1 = end_of(a);
  const Xy b0 = start_of(b);
  const Xy b1 = end_of(b);
  const exact::Meeting meeting = exact::meeting(a0, a1, b0, b1);
  if (meeting.crossing) return kContactCrossing;
  std::uint8_t kind = 0;
  if (meeting.ends_on_other[0]) kind |= kContactFirstStart;
  if (meeting.ends_on_other[1]) kind |= kContactFirstEnd;
  if (meeting.ends_on_other[2]) kind |= kContactSecondStart;
  if (meeting.ends_on_other[3]) kind |= kContactSecondEnd;
  if (kind != 0 || tolerance == 0.0) return kind;
  const double squared = tolerance * tolerance;
  if (exact::squared_point_segment_distance(a0, b0, b1) <= squared) kind |= kContactFirstStart;
  if (exact::squared_point_segment_distance(a1, b0, b1) <= squared) kind |= kContactFirstEnd;
  if (exact::squared_point_segment_distance(b0, a0, a1) <= squared) kind |= kContactSecondStart;
  if (exact::squared_point_segment_distance(b1, a0, a1) <= squared) kind |= kContactSecondEnd;
  return kind == 0 ? 0 : static_cast<std::uint8_t>(kind | kContactSnapped);
}

// ----------------------------------------------------------- positions along a fracture

// A position along fracture a (parameter t: 0 at its start, 1 at its end),
// known approximately (|approx - t| <= error) and exactly on demand.
struct Position {
  enum Kind : std::uint8_t { kStart, kEnd, kClip, kCross, kTouch };
  double approx = 0.0;
  double error = 0.0;
  Kind kind = kStart;
  std::uint8_t detail = 0;  // clip: axis; touch: which end of the other fracture
  std::uint32_t other = 0;  // cross, touch: the other fracture
  double bound = 0.0;       // clip: the window bound
};

struct Rational {
  Expansion numerator;
  Expansion denominator;  // > 0
};

Rational normalised(Expansion numerator, Expansion denominator) {
  if (denominator.sign() < 0) return Rational{-numerator, -denominator};
  return Rational{std::move(numerator), std::move(denominator)};
}

Rational balanced(const Rational& r) {
  const int shift = -r.denominator.exponent();
  return Rational{r.numerator.times_power_of_two(shift), r.denominator.times_power_of_two(shift)};
}

class Fractures {
 public:
  explicit Fractures(const std::vector<SegmentCoordinates>& segments) : segments_(segments) {}

  Xy start(std::uint32_t i) const { return start_of(segments_[i]); }
  Xy end(std::uint32_t i) const { return end_of(segments_[i]); }
  Xy vertex(std::uint32_t i, int which) const { return which == 0 ? start(i) : end(i); }
  double length(std::uint32_t i) const {
    return std::hypot(segments_[i][2] - segments_[i][0], segments_[i][3] - segments_[i][1]);
  }
  Xy point_at(std::uint32_t i, double t) const {
    const Xy a0 = start(i);
    const Xy a1 = end(i);
    return Xy{a0.x + t * (a1.x - a0.x), a0.y + t * (a1.y - a0.y)};
  }

  static Position at_start() { return Position{0.0, 0.0, Position::kStart, 0, 0, 0.0}; }
  static Position at_end() { return Position{1.0, 0.0, Position::kEnd, 0, 0, 0.0}; }

  // Where fracture a meets the line coordinate(axis) == bound.
  Position clip(std::uint32_t a, int axis, double bound) const {
    const double a0 = coordinate(start(a), axis);
    const double a1 = coordinate(end(a), axis);
    const double t = (bound - a0) / (a1 - a0);
    return Position{t, 8.0 * kEpsilon * std::abs(t), Position::kClip, static_cast<std::uint8_t>(axis), 0, bound};
  }

  // Where the interior of fracture b crosses fracture a.
  Position cross(std::uint32_t a, std::uint32_t b) const {
    const Xy a0 = start(a);
    const Xy a1 = end(a);
    const Xy b0 = start(b);
    const Xy b1 = end(b);
    double error_n = 0.0;
    double error_m = 0.0;
    const double n = approximate_orientation(b0, b1, a0, error_n);
    const double m = approximate_orientation(b0, b1, a1, error_m);
    const double d = n - m;
    const double error_d = error_n + error_m + kEpsilon * std::abs(d);
    Position position{0.5, std::numeric_limits<double>::infinity(), Position::kCross, 0, b, 0.0};
    // Products near the subnormal range carry no usable error bound: the exact
    // quotient decides (or refuses).
    const bool tiny = std::abs(n) < 0x1p-900 || std::abs(m) < 0x1p-900;
    if (!tiny && std::abs(d) > 2.0 * error_d) {
      const double t = n / d;
      position.approx = t;
      position.error = (error_n + std::abs(t) * error_d) / (std::abs(d) - error_d) + 4.0 * kEpsilon * std::abs(t);
    } else {
      // Nearly parallel: the double quotient means nothing. Place the point
      // from the exact quotient; comparisons stay exact (infinite error).
      const Rational exact = exact_value(a, position);
      position.approx = exact.numerator.estimate() / exact.denominator.estimate();
    }
    return position;
  }

  // The position of point `which` of fracture b (which lies on fracture a, or
  // within the tolerance of it) along a: an end of a when it is one, else the
  // projection, clamped to a for a snapped end.
  Position touch(std::uint32_t a, std::uint32_t b, int which, bool snapped) const {
    const Xy p = vertex(b, which);
    if (p == start(a)) return at_start();
    if (p == end(a)) return at_end();
    const Xy a0 = start(a);
    const Xy a1 = end(a);
    const double ux = p.x - a0.x;
    const double uy = p.y - a0.y;
    const double dx = a1.x - a0.x;
    const double dy = a1.y - a0.y;
    const double numerator = ux * dx + uy * dy;
    const double denominator = dx * dx + dy * dy;
    if (denominator < 0x1p-900) exact::refuse_range();  // the projection would underflow
    const double t = numerator / denominator;
    if (snapped && t <= 0.0) return at_start();
    if (snapped && t >= 1.0) return at_end();
    const double spread = (std::abs(ux * dx) + std::abs(uy * dy)) / denominator;
    return Position{t, 16.0 * kEpsilon * (spread + std::abs(t)), Position::kTouch, static_cast<std::uint8_t>(which), b,
                    0.0};
  }

  Rational exact_value(std::uint32_t a, const Position& p) const {
    const Xy a0 = start(a);
    const Xy a1 = end(a);
    switch (p.kind) {
      case Position::kStart:
        return Rational{Expansion(0.0), Expansion(1.0)};
      case Position::kEnd:
        return Rational{Expansion(1.0), Expansion(1.0)};
      case Position::kClip: {
        const double origin = coordinate(a0, p.detail);
        return normalised(Expansion::difference(p.bound, origin),
                          Expansion::difference(coordinate(a1, p.detail), origin));
      }
      case Position::kCross: {
        const Xy b0 = start(p.other);
        const Xy b1 = end(p.other);
        const Expansion n = exact::orientation_exact(b0, b1, a0);
        const Expansion m = exact::orientation_exact(b0, b1, a1);
        return normalised(n, n - m);
      }
      case Position::kTouch: {
        const Xy q = vertex(p.other, p.detail);
        const Expansion dx = Expansion::difference(a1.x, a0.x);
        const Expansion dy = Expansion::difference(a1.y, a0.y);
        const Expansion numerator =
            Expansion::difference(q.x, a0.x) * dx + Expansion::difference(q.y, a0.y) * dy;
        return normalised(numerator, dx * dx + dy * dy);
      }
    }
    return Rational{Expansion(0.0), Expansion(1.0)};
  }

  // -1, 0, +1 as p is before, at or after q along fracture a, decided exactly.
  int compare(std::uint32_t a, const Position& p, const Position& q) const {
    const double gap = p.approx - q.approx;
    const double slack = (p.error + q.error) * (1.0 + 8.0 * kEpsilon);
    if (gap > slack) return 1;
    if (-gap > slack) return -1;
    if (slack == 0.0) return gap > 0.0 ? 1 : (gap < 0.0 ? -1 : 0);
    // Each quotient scaled by a power of two (exact) so that its denominator
    // is near 1: the cross products then stay far from overflow even for
    // coordinates near the 1e100 limit, where the unscaled degree-four
    // products would overflow and the ordering of the sort would break.
    const Rational x = balanced(exact_value(a, p));
    const Rational y = balanced(exact_value(a, q));
    return (x.numerator * y.denominator - y.numerator * x.denominator).sign();
  }

 private:
  // The orientation determinant of (a, b, c) in double precision, with a bound
  // on its error.
  static double approximate_orientation(const Xy& a, const Xy& b, const Xy& c, double& error) {
    const double left = (b.x - a.x) * (c.y - a.y);
    const double right = (b.y - a.y) * (c.x - a.x);
    error = 2.0 * (3.0 + 16.0 * kEpsilon) * kEpsilon * (std::abs(left) + std::abs(right));
    return left - right;
  }

  const std::vector<SegmentCoordinates>& segments_;
};

bool point_in_window(const Xy& p, const AnalysisWindow& w) {
  return p.x >= w.xmin && p.x <= w.xmax && p.y >= w.ymin && p.y <= w.ymax;
}

// Union-find over fracture indices.
class Components {
 public:
  explicit Components(std::size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), 0u); }
  std::uint32_t find(std::uint32_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

}  // namespace

std::vector<SegmentContact> find_contacts(const std::vector<SegmentCoordinates>& segments, double tolerance) {
  check_tolerance(tolerance);
  check_segments(segments, "segment", false);
  const double distance = tolerance + search_margin(segments, segments);
  std::vector<SegmentContact> contacts;
  // Candidates in (first, second) order; each is decided exactly.
  for (const auto& [i, j] : candidate_pairs(segments, distance)) {
    const std::uint8_t kind = contact_kind(segments[i], segments[j], tolerance);
    if (kind != 0) contacts.push_back(SegmentContact{i, j, kind});
  }
  return contacts;
}

std::vector<SegmentContact> find_probe_contacts(const std::vector<SegmentCoordinates>& probes,
                                                const std::vector<SegmentCoordinates>& segments, double tolerance) {
  check_tolerance(tolerance);
  check_segments(segments, "segment", false);
  check_segments(probes, "probe", true);
  std::vector<SegmentContact> contacts;
  if (segments.empty()) return contacts;
  IndexedSegments index(segments);
  const double distance = tolerance + search_margin(probes, segments);
  // A long probe (a scanline across the window) is searched piece by piece:
  // one query box around the whole of it would hold a large part of the
  // network. Pieces are a few mean fracture lengths long; their ends are
  // rounded, far less than the search margin, so the pieces only gather
  // candidates and each candidate is decided against the whole probe.
  double total_length = 0.0;
  for (const SegmentCoordinates& s : segments) total_length += std::hypot(s[2] - s[0], s[3] - s[1]);
  const double piece_length = 8.0 * total_length / static_cast<double>(segments.size());
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t p = 0; p < probes.size(); ++p) {
    const SegmentCoordinates& probe = probes[p];
    const Xy p0 = start_of(probe);
    const Xy p1 = end_of(probe);
    const double length = std::hypot(p1.x - p0.x, p1.y - p0.y);
    const double count = std::min(std::ceil(length / piece_length), 1e6);
    const auto pieces = static_cast<std::uint32_t>(std::max(count, 1.0));
    candidates.clear();
    for (std::uint32_t k = 0; k < pieces; ++k) {
      const double t0 = static_cast<double>(k) / pieces;
      const double t1 = static_cast<double>(k + 1) / pieces;
      const Point<2> from = k == 0 ? Point<2>(p0.x, p0.y)
                                   : Point<2>(p0.x + t0 * (p1.x - p0.x), p0.y + t0 * (p1.y - p0.y));
      const Point<2> to = k + 1 == pieces ? Point<2>(p1.x, p1.y)
                                          : Point<2>(p0.x + t1 * (p1.x - p0.x), p0.y + t1 * (p1.y - p0.y));
      index.sets.for_each_neighbor(OwnerSegment<2>(from, to), index.filter, distance,
                                   [&](const ObjectId& neighbor, const OwnerSegment<2>&) {
                                     candidates.push_back(neighbor.index);
                                   });
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::uint32_t j : candidates) {
      const SegmentCoordinates& s = segments[j];
      const exact::Meeting meeting = exact::meeting(p0, p1, start_of(s), end_of(s));
      std::uint8_t kind = 0;
      if (meeting.crossing) {
        kind = kContactCrossing;
      } else if (meeting.meets()) {
        kind = static_cast<std::uint8_t>((meeting.ends_on_other[0] ? kContactFirstStart : 0) |
                                         (meeting.ends_on_other[1] ? kContactFirstEnd : 0) |
                                         (meeting.ends_on_other[2] ? kContactSecondStart : 0) |
                                         (meeting.ends_on_other[3] ? kContactSecondEnd : 0));
      } else if (tolerance > 0.0) {
        const double squared =
            std::min(std::min(exact::squared_point_segment_distance(p0, start_of(s), end_of(s)),
                              exact::squared_point_segment_distance(p1, start_of(s), end_of(s))),
                     std::min(exact::squared_point_segment_distance(start_of(s), p0, p1),
                              exact::squared_point_segment_distance(end_of(s), p0, p1)));
        if (squared <= tolerance * tolerance) kind = kContactSnapped;
      }
      if (kind != 0) contacts.push_back(SegmentContact{p, j, kind});
    }
  }
  return contacts;
}

namespace {

void check_window(const AnalysisWindow& window) {
  for (const double value : {window.xmin, window.ymin, window.xmax, window.ymax}) {
    if (!std::isfinite(value) || std::abs(value) > kLargestCoordinate) {
      throw KestovaException("[NetworkAnalysis] The window corners must be finite numbers of magnitude at most 1e100");
    }
  }
  if (!(window.xmax > window.xmin) || !(window.ymax > window.ymin)) {
    throw KestovaException("[NetworkAnalysis] The window must have max > min on both axes, not [(",
                           round_trip_form(window.xmin), ", ", round_trip_form(window.ymin), ") - (",
                           round_trip_form(window.xmax), ", ", round_trip_form(window.ymax), ")]");
  }
}

// Fills the per-fracture fields of `topology` and the part [low, high] of
// every fracture inside the window, as positions along it.
void clip_fractures(const Fractures& fractures, std::size_t n, const AnalysisWindow& window,
                    NetworkTopology& topology, std::vector<Position>& low, std::vector<Position>& high) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  low.assign(n, Fractures::at_start());
  high.assign(n, Fractures::at_end());
  topology.in_window.assign(n, 0);
  topology.start_in_window.assign(n, 0);
  topology.clipped_length.assign(n, 0.0);
  topology.clip.assign(n, {nan, nan});
  topology.sides.assign(n, {0, 0, 0, 0});
  topology.cluster.assign(n, -1);
  topology.branch_count.assign(n, 0);
  const double minimum[2] = {window.xmin, window.ymin};
  const double maximum[2] = {window.xmax, window.ymax};
  const Xy corners[4] = {{window.xmin, window.ymin}, {window.xmax, window.ymin}, {window.xmax, window.ymax},
                         {window.xmin, window.ymax}};
  for (std::uint32_t i = 0; i < n; ++i) {
    bool inside = true;
    for (int axis = 0; axis < 2 && inside; ++axis) {
      const double a0 = coordinate(fractures.start(i), axis);
      const double a1 = coordinate(fractures.end(i), axis);
      if (a0 == a1) {
        inside = a0 >= minimum[axis] && a0 <= maximum[axis];
        continue;
      }
      Position enter = fractures.clip(i, axis, minimum[axis]);
      Position leave = fractures.clip(i, axis, maximum[axis]);
      if (a1 < a0) std::swap(enter, leave);
      if (fractures.compare(i, enter, low[i]) > 0) low[i] = enter;
      if (fractures.compare(i, leave, high[i]) < 0) high[i] = leave;
    }
    if (!inside || fractures.compare(i, low[i], high[i]) > 0) continue;
    topology.in_window[i] = 1;
    topology.start_in_window[i] = low[i].kind == Position::kStart;
    topology.clip[i] = {low[i].approx, high[i].approx};
    topology.clipped_length[i] = (high[i].approx - low[i].approx) * fractures.length(i);
    const Xy a0 = fractures.start(i);
    const Xy a1 = fractures.end(i);
    // Sides xmin, xmax, ymin, ymax as closed segments.
    topology.sides[i] = {exact::meeting(a0, a1, corners[0], corners[3]).meets(),
                         exact::meeting(a0, a1, corners[1], corners[2]).meets(),
                         exact::meeting(a0, a1, corners[0], corners[1]).meets(),
                         exact::meeting(a0, a1, corners[3], corners[2]).meets()};
  }
}

}  // namespace

NetworkTopology clip_to_window(const std::vector<SegmentCoordinates>& segments, const AnalysisWindow& window) {
  check_window(window);
  check_segments(segments, "segment", false);
  NetworkTopology topology;
  std::vector<Position> low;
  std::vector<Position> high;
  clip_fractures(Fractures(segments), segments.size(), window, topology, low, high);
  return topology;
}

NetworkTopology analyse_topology(const std::vector<SegmentCoordinates>& segments, const AnalysisWindow& window,
                                 double tolerance) {
  check_window(window);
  NetworkTopology topology;
  topology.contacts = find_contacts(segments, tolerance);  // checks the segments and the tolerance
  const std::size_t n = segments.size();
  const Fractures fractures(segments);
  std::vector<Position> low;
  std::vector<Position> high;
  clip_fractures(fractures, n, window, topology, low, high);

  auto within = [&](std::uint32_t i, const Position& p) {
    return topology.in_window[i] && fractures.compare(i, p, low[i]) >= 0 && fractures.compare(i, p, high[i]) <= 0;
  };
  auto add_node = [&](const Xy& p, NodeKind kind, std::int64_t fracture, std::int64_t other) {
    topology.node_position.push_back({p.x, p.y});
    topology.node_kind.push_back(kind);
    topology.node_fracture.push_back(fracture);
    topology.node_other.push_back(other);
  };

  // Contacts: whether their meeting point is in the window, the X nodes, the
  // ends lying on other fractures, and the positions of the meetings along
  // each fracture.
  std::vector<std::pair<std::uint32_t, Position>> events;
  std::vector<std::array<std::int64_t, 2>> touched(n, {-1, -1});  // the first fracture each end lies on
  topology.contact_in_window.assign(topology.contacts.size(), 0);
  Components components(n);
  for (std::size_t c = 0; c < topology.contacts.size(); ++c) {
    const SegmentContact& contact = topology.contacts[c];
    const std::uint32_t a = contact.first;
    const std::uint32_t b = contact.second;
    bool in_window = false;
    if (contact.kind & kContactCrossing) {
      const Position on_a = fractures.cross(a, b);
      if (within(a, on_a)) {
        in_window = true;
        add_node(fractures.point_at(a, on_a.approx), kNodeX, a, b);
        events.emplace_back(a, on_a);
        events.emplace_back(b, fractures.cross(b, a));
      }
    } else {
      const bool snapped = (contact.kind & kContactSnapped) != 0;
      const std::uint8_t bits[4] = {kContactFirstStart, kContactFirstEnd, kContactSecondStart, kContactSecondEnd};
      for (int k = 0; k < 4; ++k) {
        if (!(contact.kind & bits[k])) continue;
        const std::uint32_t owner = k < 2 ? a : b;
        const std::uint32_t other = k < 2 ? b : a;
        const int which = k % 2;
        if (touched[owner][which] < 0) touched[owner][which] = other;
        if (!point_in_window(fractures.vertex(owner, which), window)) continue;
        const Position on_other = fractures.touch(other, owner, which, snapped);
        if (!within(other, on_other)) continue;  // a snapped end near a fracture outside the window
        in_window = true;
        events.emplace_back(other, on_other);
      }
    }
    topology.contact_in_window[c] = in_window;
    if (in_window) components.join(a, b);
  }

  // Ends in the window: I or Y nodes.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!topology.in_window[i]) continue;
    if (low[i].kind == Position::kStart) {
      add_node(fractures.start(i), touched[i][0] >= 0 ? kNodeY : kNodeI, i, touched[i][0]);
    }
    if (high[i].kind == Position::kEnd) {
      add_node(fractures.end(i), touched[i][1] >= 0 ? kNodeY : kNodeI, i, touched[i][1]);
    }
  }

  // Branches along each fracture, between its distinct node positions.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t next = 0;
  std::vector<Position> along;
  for (std::uint32_t i = 0; i < n; ++i) {
    along.clear();
    while (next < events.size() && events[next].first == i) along.push_back(events[next++].second);
    if (!topology.in_window[i]) continue;
    std::sort(along.begin(), along.end(),
              [&](const Position& x, const Position& y) { return fractures.compare(i, x, y) < 0; });
    // Distinct positions: the window part's two ends, and the meetings between them.
    std::vector<const Position*> distinct{&low[i]};
    bool low_meets = low[i].kind == Position::kStart && touched[i][0] >= 0;
    bool high_meets = high[i].kind == Position::kEnd && touched[i][1] >= 0;
    for (const Position& p : along) {
      if (fractures.compare(i, p, low[i]) == 0) {
        low_meets = true;
      } else if (fractures.compare(i, p, high[i]) == 0) {
        high_meets = true;
      } else if (fractures.compare(i, p, *distinct.back()) != 0) {
        distinct.push_back(&p);
      }
    }
    const bool has_length = fractures.compare(i, low[i], high[i]) < 0;
    if (has_length) distinct.push_back(&high[i]);
    auto end_kind = [&](const Position& p, bool meets) -> std::uint8_t {
      if (meets) return kEndC;
      return p.kind == Position::kClip ? kEndE : kEndI;
    };
    if (has_length) {
      if (low[i].kind == Position::kClip && !low_meets) {
        add_node(fractures.point_at(i, low[i].approx), kNodeE, i, -1);
      }
      if (high[i].kind == Position::kClip && !high_meets) {
        add_node(fractures.point_at(i, high[i].approx), kNodeE, i, -1);
      }
    }
    for (std::size_t k = 0; k + 1 < distinct.size(); ++k) {
      const std::uint8_t first = k == 0 ? end_kind(low[i], low_meets) : std::uint8_t{kEndC};
      const std::uint8_t second = k + 2 == distinct.size() ? end_kind(high[i], high_meets) : std::uint8_t{kEndC};
      const Xy p = fractures.point_at(i, distinct[k]->approx);
      const Xy q = fractures.point_at(i, distinct[k + 1]->approx);
      topology.branch_segment.push_back({p.x, p.y, q.x, q.y});
      topology.branch_fracture.push_back(i);
      topology.branch_ends.push_back({std::min(first, second), std::max(first, second)});
    }
    topology.branch_count[i] = static_cast<std::uint32_t>(distinct.size() - 1);
  }

  // Clusters: fractures in the window joined by meetings in the window,
  // numbered in the order of their first fracture.
  std::vector<std::int64_t> label(n, -1);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!topology.in_window[i]) continue;
    const std::uint32_t root = components.find(i);
    if (label[root] < 0) label[root] = topology.cluster_count++;
    topology.cluster[i] = label[root];
  }
  return topology;
}

}  // namespace kest
