/*
 * Turns fracture traces, given as chains of straight pieces, into the nodes, branches and clusters
 * of their network inside a target area. Pieces are first cut at the area's boundary into clipped
 * traces; the surviving pieces are then paired through a grid search and tested for meetings,
 * which are merged to one per place and pair of traces. Those meetings feed the end touches, the
 * stops along each trace and the cluster sets, from which nodes, branches and cluster numbers
 * follow in that order. Most steps depend on the convention: the field one drops short traces and
 * branches and snaps more freely.
 */
#include "fracture/analysis/trace_topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "basic/kestova_exception.h"
#include "fracture/analysis/candidate_pairs.h"
#include "fracture/network_analysis.h"

namespace kest {
namespace {

using exact::Xy;
using Segment = std::array<double, 4>;

// Products of two coordinate differences then stay near 1e200, well within the range of a double.
constexpr double kLargestCoordinate = 1e100;

Xy start_of(const Segment& s) { return Xy{s[0], s[1]}; }
Xy end_of(const Segment& s) { return Xy{s[2], s[3]}; }
Xy lerp(const Xy& a, const Xy& b, double t) {
  // The ends are returned as stored, because a + 1 * (b - a) may differ from b in the last bits
  // and the clipping compares points for equality.
  if (t == 0.0) return a;
  if (t == 1.0) return b;
  return Xy{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
}

// Parameter along [a, b] of the projection of p, clamped to [0, 1]; exact at the ends.
double projection(const Xy& p, const Xy& a, const Xy& b) {
  // Callers compare the result with exactly 0.0 and 1.0 to recognise a vertex, so coinciding
  // points must not go through the rounded division below.
  if (p == a) return 0.0;
  if (p == b) return 1.0;
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  // Dot product over squared length: for a = (0,0), b = (4,0), p = (1,3) this is 4 / 16 = 0.25.
  // The segment must not have zero length.
  const double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  return std::clamp(t, 0.0, 1.0);
}

// Where the interior of [c, d] crosses [a, b], as a parameter along [a, b].
double crossing_parameter(const Xy& a, const Xy& b, const Xy& c, const Xy& d) {
  // n and m are the cross products that place a and b on either side of the line through c and d,
  // so the crossing divides [a, b] in the ratio of their sizes. With a = (0,0), b = (4,0), c =
  // (1,-1), d = (1,1): n = 2, m = -6 and t = 2 / 8 = 0.25, the point (1,0).
  const double n = (d.x - c.x) * (a.y - c.y) - (d.y - c.y) * (a.x - c.x);
  const double m = (d.x - c.x) * (b.y - c.y) - (d.y - c.y) * (b.x - c.x);
  const double t = n / (n - m);
  // When rounding makes n and m equal the quotient is not finite; the middle of the segment then
  // stands in for the crossing.
  return std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.5;
}

// Throws on the first violation, so that the analysis can rely on finite coordinates, pieces of
// non-zero length and traces numbered without gaps.
void check_input(const std::vector<Segment>& pieces, const std::vector<std::uint32_t>& trace,
                 const TargetArea& area, double tolerance) {
  // The negated comparison also refuses NaN, which a plain tolerance < 0 would let through.
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) {
    throw KestovaException("[NetworkAnalysis] The tolerance must be a finite number >= 0, not ", tolerance);
  }
  if (trace.size() != pieces.size()) {
    throw KestovaException("[NetworkAnalysis] ", pieces.size(), " pieces but ", trace.size(), " trace numbers");
  }
  if (pieces.size() >= std::numeric_limits<std::uint32_t>::max() / 2) {
    throw KestovaException("[NetworkAnalysis] Too many pieces: ", pieces.size());
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (const double value : pieces[i]) {
      if (!std::isfinite(value) || std::abs(value) > kLargestCoordinate) {
        throw KestovaException("[NetworkAnalysis] piece ", i, " has a coordinate that is not a finite number ",
                               "of magnitude at most 1e100");
      }
    }
    if (pieces[i][0] == pieces[i][2] && pieces[i][1] == pieces[i][3]) {
      throw KestovaException("[NetworkAnalysis] piece ", i, " has zero length");
    }
    if (i == 0) {
      if (trace[0] != 0) throw KestovaException("[NetworkAnalysis] The traces must be numbered from 0");
      continue;
    }
    // Numbers that stay or rise by one make trace.back() + 1 the number of source traces, which
    // sizes the per-source results.
    if (trace[i] != trace[i - 1] && trace[i] != trace[i - 1] + 1) {
      throw KestovaException("[NetworkAnalysis] The pieces of a trace must be consecutive and the traces numbered ",
                             "0, 1, ... (piece ", i, ")");
    }
    // The match must be exact: clipping carries a trace from one piece to the next without
    // checking that they join, and arc lengths are summed across the joint.
    if (trace[i] == trace[i - 1] && !(start_of(pieces[i]) == end_of(pieces[i - 1]))) {
      throw KestovaException("[NetworkAnalysis] piece ", i, " of trace ", trace[i],
                             " does not start where the previous piece ends");
    }
  }
  if (area.radius != 0.0 || area.rings.empty()) {
    if (!(area.radius > 0.0) || !std::isfinite(area.radius) || !std::isfinite(area.centre.x) ||
        !std::isfinite(area.centre.y) || std::abs(area.centre.x) > kLargestCoordinate ||
        std::abs(area.centre.y) > kLargestCoordinate || area.radius > kLargestCoordinate) {
      throw KestovaException("[NetworkAnalysis] The area needs rings, or a finite centre and a radius > 0 ",
                             "of magnitude at most 1e100");
    }
    return;
  }
  if (!area.ring_polygon.empty() && area.ring_polygon.size() != area.rings.size()) {
    throw KestovaException("[NetworkAnalysis] ", area.rings.size(), " rings but ", area.ring_polygon.size(),
                           " polygon numbers");
  }
  for (std::size_t r = 0; r < area.rings.size(); ++r) {
    // Bounding the polygon numbers by the number of rings also bounds the per-polygon parity array
    // that the inside test allocates for each point.
    if (!area.ring_polygon.empty() && area.ring_polygon[r] >= area.rings.size()) {
      throw KestovaException("[NetworkAnalysis] Ring ", r, " names polygon ", area.ring_polygon[r],
                             " of at most ", area.rings.size());
    }
    if (area.rings[r].size() < 3) {
      throw KestovaException("[NetworkAnalysis] Ring ", r, " of the area has fewer than 3 vertices");
    }
    for (const Xy& p : area.rings[r]) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::abs(p.x) > kLargestCoordinate ||
          std::abs(p.y) > kLargestCoordinate) {
        throw KestovaException("[NetworkAnalysis] Ring ", r, " of the area has a coordinate that is not a finite ",
                               "number of magnitude at most 1e100");
      }
    }
  }
}

// The area's boundary: polygon edges (even-odd rule) or a circle.
class Boundary {
 public:
  explicit Boundary(const TargetArea& area) : circle_(area.rings.empty()), centre_(area.centre), radius_(area.radius) {
    for (std::size_t r = 0; r < area.rings.size(); ++r) {
      const auto& ring = area.rings[r];
      const std::uint32_t polygon = area.ring_polygon.empty() ? 0 : area.ring_polygon[r];
      polygons_ = std::max(polygons_, polygon + 1);
      for (std::size_t k = 0; k < ring.size(); ++k) {
        const Xy& a = ring[k];
        // The modulo closes the ring. A ring that repeats its first vertex at the end gives one
        // zero-length edge here, which is skipped.
        const Xy& b = ring[(k + 1) % ring.size()];
        if (a == b) continue;
        edges_.push_back({a.x, a.y, b.x, b.y});
        edge_polygon_.push_back(polygon);
      }
    }
  }

  bool circle() const { return circle_; }
  const std::vector<Segment>& edges() const { return edges_; }

  // Inside (closed) for points off the boundary; the boundary itself is decided by the callers.
  bool inside(const Xy& p) const {
    if (circle_) return std::hypot(p.x - centre_.x, p.y - centre_.y) <= radius_;
    // Even-odd within each polygon; inside when inside any.
    std::vector<std::uint8_t> in(polygons_, 0);
    for (std::size_t k = 0; k < edges_.size(); ++k) {
      const Segment& e = edges_[k];
      // Exactly one of the two comparisons is strict in effect, so a vertex at the height of p
      // belongs to one side only and is not counted twice. Horizontal edges never pass, which
      // keeps the division below away from zero.
      if ((e[1] > p.y) != (e[3] > p.y)) {
        const double x = e[0] + (p.y - e[1]) * (e[2] - e[0]) / (e[3] - e[1]);
        // Counts edges to the right of p. In the square from (0,0) to (4,4), the point (1,2) has
        // only the edge x = 4 to its right, so the parity is odd and it is inside. A hole listed
        // under the same polygon number flips the parity back.
        if (x > p.x) in[edge_polygon_[k]] ^= 1;
      }
    }
    return std::find(in.begin(), in.end(), 1) != in.end();
  }

  // Whether p lies within `distance` of the boundary (strictly closer when `strict`).
  bool near(const Xy& p, double distance, bool strict) const {
    if (circle_) {
      const double gap = std::abs(std::hypot(p.x - centre_.x, p.y - centre_.y) - radius_);
      return strict ? gap < distance : gap <= distance;
    }
    const double squared = distance * distance;
    for (const Segment& e : edges_) {
      // A cheap rejection: p outside the edge's bounding box widened by the distance cannot be
      // that close to the edge.
      if (p.x < std::min(e[0], e[2]) - distance || p.x > std::max(e[0], e[2]) + distance ||
          p.y < std::min(e[1], e[3]) - distance || p.y > std::max(e[1], e[3]) + distance) {
        continue;
      }
      if (distance == 0.0) {
        if (exact::on_segment(p, start_of(e), end_of(e))) return true;
        continue;
      }
      const double d = exact::squared_point_segment_distance(p, start_of(e), end_of(e));
      if (strict ? d < squared : d <= squared) return true;
    }
    return false;
  }

  // Parameters along [a, b] where it meets the boundary, and whether its ends lie on it.
  void meet(const Xy& a, const Xy& b, std::vector<double>& ts, bool& start_on, bool& end_on) const {
    start_on = false;
    end_on = false;
    if (circle_) {
      const double dx = b.x - a.x;
      const double dy = b.y - a.y;
      const double fx = a.x - centre_.x;
      const double fy = a.y - centre_.y;
      const double qa = dx * dx + dy * dy;
      const double qb = 2.0 * (fx * dx + fy * dy);
      // Factored as a difference of squares, which loses less precision than fx * fx - radius_ *
      // radius_ when the start is near the circle.
      const double qc = (fx - radius_) * (fx + radius_) + fy * fy;
      const double disc = qb * qb - 4.0 * qa * qc;
      // A segment that only grazes the circle has a zero discriminant and gets no cut.
      if (disc > 0.0) {
        const double root = std::sqrt(disc);
        // Adding the root with the sign of qb avoids cancellation, and the second solution comes
        // from the product of the roots. From (-2,0) to (2,0) with the unit circle: qa = 16, qb =
        // -16, qc = 3, root = 8, q = 12, giving t = 0.75 and 0.25.
        const double q = -0.5 * (qb + (qb >= 0.0 ? root : -root));
        for (const double t : {q / qa, q != 0.0 ? qc / q : 0.0}) {
          if (t > 0.0 && t < 1.0) ts.push_back(t);
        }
      }
      // Hardly any point computed in doubles is exactly on a circle, so an end counts as on it
      // within a rounding allowance relative to the radius.
      const double scale = 1e-12 * radius_;
      start_on = std::abs(std::hypot(fx, fy) - radius_) <= scale;
      end_on = std::abs(std::hypot(b.x - centre_.x, b.y - centre_.y) - radius_) <= scale;
      return;
    }
    const double xlo = std::min(a.x, b.x);
    const double xhi = std::max(a.x, b.x);
    const double ylo = std::min(a.y, b.y);
    const double yhi = std::max(a.y, b.y);
    for (const Segment& e : edges_) {
      if (std::max(e[0], e[2]) < xlo || std::min(e[0], e[2]) > xhi || std::max(e[1], e[3]) < ylo ||
          std::min(e[1], e[3]) > yhi) {
        continue;
      }
      const Xy e0 = start_of(e);
      const Xy e1 = end_of(e);
      // Touches are recorded by whose end it is: an end of [a, b] on the edge sets a flag, while
      // an edge vertex on [a, b] becomes a cut. A vertex shared by two edges is reported twice, so
      // callers must remove duplicates from ts.
      const exact::Meeting m = exact::meeting(a, b, e0, e1);
      if (m.crossing) {
        ts.push_back(crossing_parameter(a, b, e0, e1));
        continue;
      }
      if (m.ends_on_other[0]) start_on = true;
      if (m.ends_on_other[1]) end_on = true;
      if (m.ends_on_other[2]) ts.push_back(projection(e0, a, b));
      if (m.ends_on_other[3]) ts.push_back(projection(e1, a, b));
    }
  }

 private:
  bool circle_;
  Xy centre_;
  double radius_;
  std::uint32_t polygons_ = 1;
  std::vector<Segment> edges_;
  std::vector<std::uint32_t> edge_polygon_;
};

// Disjoint sets over 0 to count - 1, used both for trace ends meeting at one place and for
// connected traces.
class UnionFind {
 public:
  explicit UnionFind(std::size_t count) : parent_(count), size_(count, 1) {
    std::iota(parent_.begin(), parent_.end(), 0u);
  }
  std::uint32_t find(std::uint32_t i) {
    while (parent_[i] != i) {
      // Path halving: each visited entry skips to its grandparent, which keeps later searches
      // short.
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The smaller root wins, so a set is represented by its smallest member. Sizes are kept up to
    // date at roots only, hence the find in size().
    if (a > b) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }
  std::uint32_t size(std::uint32_t i) { return size_[find(i)]; }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> size_;
};

// One place where two clipped traces meet, as found through one pair of pieces.
struct RawMeeting {
  // Ordering the pair makes all meetings of the same two traces adjacent after sorting, whichever
  // piece found them.
  std::uint32_t a = 0;  // clipped traces, a < b
  std::uint32_t b = 0;
  std::int8_t end_a = -1;  // which end of a (0 start, 1 end) is at the meeting, -1 an interior point
  std::int8_t end_b = -1;
  double pos_a = 0.0;  // arc length along a and b
  double pos_b = 0.0;
  Xy point;
};

// A node position along a clipped trace, for its branches.
struct Stop {
  double pos = 0.0;
  std::uint8_t end = kEndC;  // the branch-end kind there
};

}  // namespace

TraceTopology analyse_traces(const std::vector<Segment>& pieces, const std::vector<std::uint32_t>& trace,
                             const TargetArea& area, double tolerance, TopologyConvention convention) {
  check_input(pieces, trace, area, tolerance);
  const bool field = convention == TopologyConvention::kField;
  const Boundary boundary(area);
  TraceTopology out;
  const std::uint32_t source_count = pieces.empty() ? 0 : trace.back() + 1;
  // The source_ arrays are indexed by the input trace number; the other per-trace results use
  // clipped trace numbers, since one source can enter the area several times.
  out.source_length_inside.assign(source_count, 0.0);
  out.source_start_inside.assign(source_count, 0);

  // ------------------------------------------------------------ clipping
  std::vector<double> offset;            // per clipped piece: arc length of its start along its trace
  std::vector<double> piece_length;      // per clipped piece
  std::vector<std::uint32_t> first_piece;  // per clipped trace, into out.pieces
  std::vector<std::array<std::uint8_t, 2>> end_on_boundary;
  std::vector<double> ts;
  bool open = false;  // the last clipped trace continues at the next piece's start
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool new_source = i == 0 || trace[i] != trace[i - 1];
    if (new_source) open = false;
    const Xy a = start_of(pieces[i]);
    const Xy b = end_of(pieces[i]);
    // With 0 and 1 in the list, consecutive values cover the whole piece, and each interval lies
    // between neighbouring boundary cuts.
    ts.assign({0.0, 1.0});
    bool start_on = false;
    bool end_on = false;
    boundary.meet(a, b, ts, start_on, end_on);
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
    if (new_source) {
      // The inside test does not decide points on the boundary, so a start found there is counted
      // as inside explicitly.
      out.source_start_inside[trace[i]] = start_on || boundary.inside(a);
    }
    bool continues = open;
    open = false;
    for (std::size_t k = 0; k + 1 < ts.size(); ++k) {
      const double t0 = ts[k];
      const double t1 = ts[k + 1];
      const Xy p = lerp(a, b, t0);
      const Xy q = lerp(a, b, t1);
      if (p == q) continue;
      // No cut lies within the interval, so its midpoint speaks for all of it. Leaving the area
      // ends the current clipped trace, and a later interval inside starts a new one.
      if (!boundary.inside(lerp(a, b, 0.5 * (t0 + t1)))) {
        continues = false;
        continue;
      }
      const double len = std::hypot(q.x - p.x, q.y - p.y);
      // An interval end strictly within the piece is a cut and thus on the boundary; only the
      // piece's own ends need the flags. With ts = 0, 0.25, 0.75, 1 and only the middle interval
      // inside, both ends are on the boundary.
      const bool p_on = t0 == 0.0 ? start_on : true;
      const bool q_on = t1 == 1.0 ? end_on : true;
      if (!continues) {
        // A new clipped trace.
        first_piece.push_back(static_cast<std::uint32_t>(out.pieces.size()));
        out.source.push_back(trace[i]);
        out.length.push_back(0.0);
        end_on_boundary.push_back({static_cast<std::uint8_t>(p_on), 0});
      }
      const auto clipped = static_cast<std::uint32_t>(out.source.size() - 1);
      // Must be read before the length is increased: it is the arc length at which this piece
      // begins.
      offset.push_back(out.length[clipped]);
      piece_length.push_back(len);
      out.pieces.push_back({p.x, p.y, q.x, q.y});
      out.piece_trace.push_back(clipped);
      out.length[clipped] += len;
      out.source_length_inside[trace[i]] += len;
      // Overwritten by every interval of the trace, so the value of its last one remains.
      end_on_boundary[clipped][1] = q_on;
      // The trace goes on in the next interval (a shared edge of two touching
      // polygons, or a point where it touches the boundary from inside).
      continues = true;
      // Only an interval reaching the end of the piece lets the next piece of the same source
      // extend this clipped trace.
      open = t1 == 1.0;
    }
  }
  const std::size_t m = out.source.size();
  first_piece.push_back(static_cast<std::uint32_t>(out.pieces.size()));
  out.ends_cut.resize(m);
  out.dropped.assign(m, 0);
  for (std::size_t c = 0; c < m; ++c) {
    out.ends_cut[c] = static_cast<std::uint8_t>(end_on_boundary[c][0] + end_on_boundary[c][1]);
    // With a tolerance of 0.5, a clipped trace of length 1.0 is dropped and one of 1.2 is kept. A
    // dropped trace keeps its number and its share of source_length_inside, but gets no meetings,
    // nodes, branches or cluster.
    if (field && out.length[c] <= 2.0 * tolerance) out.dropped[c] = 1;
  }
  auto first_of = [&](std::uint32_t c) { return first_piece[c]; };
  auto last_of = [&](std::uint32_t c) { return first_piece[c + 1] - 1; };
  auto end_point = [&](std::uint32_t c, int e) {
    return e == 0 ? start_of(out.pieces[first_of(c)]) : end_of(out.pieces[last_of(c)]);
  };
  // Point at arc length pos along clipped trace c, found by binary search over the piece offsets.
  // With offsets 0, 3, 7 and pos = 5, the search ends at the second piece, of length 4, with t = 2
  // / 4.
  auto point_at = [&](std::uint32_t c, double pos) {
    std::uint32_t lo = first_of(c);
    std::uint32_t hi = last_of(c);
    while (lo < hi) {  // the last piece starting at or before pos
      // Rounding up is needed because lo = mid must make progress when hi is lo + 1.
      const std::uint32_t mid = (lo + hi + 1) / 2;
      if (offset[mid] <= pos) lo = mid; else hi = mid - 1;
    }
    // The trace's ends return their stored vertices, so branch ends there carry no interpolation
    // error.
    if (pos >= out.length[c]) return end_of(out.pieces[last_of(c)]);
    if (pos <= 0.0) return start_of(out.pieces[first_of(c)]);
    const double t = std::clamp((pos - offset[lo]) / piece_length[lo], 0.0, 1.0);
    return lerp(start_of(out.pieces[lo]), end_of(out.pieces[lo]), t);
  };

  // ------------------------------------------------------------ meetings
  // Only the pieces of traces kept take part.
  std::vector<Segment> kept;
  std::vector<std::uint32_t> kept_piece;
  double magnitude = 1.0;
  for (std::uint32_t k = 0; k < out.pieces.size(); ++k) {
    // The search numbers pieces by their place in kept; kept_piece maps them back to out.pieces.
    if (out.dropped[out.piece_trace[k]]) continue;
    kept.push_back(out.pieces[k]);
    kept_piece.push_back(k);
    for (const double v : out.pieces[k]) magnitude = std::max(magnitude, std::abs(v));
  }
  // The slack scales with the largest coordinate so that rounding cannot hide a touching pair from
  // the search, and the merge distance gets a similar floor for a tolerance of 0. With coordinates
  // up to 1024 and tolerance 0, the search margin is 2^-20 and the merge distance 2^-30.
  const double search = tolerance + 0x1p-30 * magnitude;
  // Distinct positions closer than this along one trace are one place.
  const double merge = std::max(tolerance, 0x1p-40 * magnitude);
  const double squared_tolerance = tolerance * tolerance;
  // Gives the trace end at a vertex of a piece, or -1 for a joint between two pieces, which counts
  // as an interior point of the trace.
  auto trace_end_at = [&](std::uint32_t piece, int which) -> std::int8_t {
    const std::uint32_t c = out.piece_trace[piece];
    if (which == 0 && piece == first_of(c)) return 0;
    if (which == 1 && piece == last_of(c)) return 1;
    return -1;
  };
  std::vector<RawMeeting> raw;
  auto add_raw = [&](std::uint32_t p, std::int8_t end_p, double pos_p, std::uint32_t q, std::int8_t end_q,
                     double pos_q, const Xy& point) {
    RawMeeting r;
    const std::uint32_t cp = out.piece_trace[p];
    const std::uint32_t cq = out.piece_trace[q];
    if (cp < cq) {
      r = RawMeeting{cp, cq, end_p, end_q, pos_p, pos_q, point};
    } else {
      r = RawMeeting{cq, cp, end_q, end_p, pos_q, pos_p, point};
    }
    raw.push_back(r);
  };
  // The end of trace c at point v of piece q (its start or end vertex), when v is one.
  auto end_of_other = [&](std::uint32_t q, double t) -> std::int8_t {
    if (t == 0.0) return trace_end_at(q, 0);
    if (t == 1.0) return trace_end_at(q, 1);
    return -1;
  };
  for (const auto& [ki, kj] : candidate_pairs(kept, search)) {
    const std::uint32_t p = kept_piece[ki];
    const std::uint32_t q = kept_piece[kj];
    // A trace is not tested against itself, so its own crossings yield no nodes.
    if (out.piece_trace[p] == out.piece_trace[q]) continue;
    const Segment& sp = out.pieces[p];
    const Segment& sq = out.pieces[q];
    const Xy p0 = start_of(sp);
    const Xy p1 = end_of(sp);
    const Xy q0 = start_of(sq);
    const Xy q1 = end_of(sq);
    const exact::Meeting meeting = exact::meeting(p0, p1, q0, q1);
    if (meeting.crossing) {
      const double t = crossing_parameter(p0, p1, q0, q1);
      const double u = crossing_parameter(q0, q1, p0, p1);
      add_raw(p, -1, offset[p] + t * piece_length[p], q, -1, offset[q] + u * piece_length[q], lerp(p0, p1, t));
    }
    // Follows the order of ends_on_other: 0 and 1 are the start and end of p against q, 2 and 3
    // those of q against p.
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t owner = k < 2 ? p : q;
      const std::uint32_t other = k < 2 ? q : p;
      const int which = k % 2;
      const Segment& so = out.pieces[owner];
      const Segment& sx = out.pieces[other];
      const Xy v = which == 0 ? start_of(so) : end_of(so);
      const std::int8_t end_owner = trace_end_at(owner, which);
      bool on = meeting.ends_on_other[k];
      // Only true trace ends are snapped, not joints. Outside the field convention, pieces that
      // already meet exactly are not snapped, so an end just past a crossing stays free. An end
      // exactly 0.5 away at tolerance 0.5 snaps there but not in the field convention, whose test
      // is strict.
      if (!on && end_owner >= 0 && tolerance > 0.0 && (field || !meeting.meets())) {
        // A trace end within the tolerance of the other piece: a snapped end.
        const double d = exact::squared_point_segment_distance(v, start_of(sx), end_of(sx));
        on = field ? d < squared_tolerance : d <= squared_tolerance;
      }
      if (!on) continue;
      const double t = projection(v, start_of(sx), end_of(sx));
      const double pos_owner = offset[owner] + (which == 0 ? 0.0 : piece_length[owner]);
      // The other trace's end counts only when the point is that end (or, snapped, within the tolerance of it).
      std::int8_t end_other = end_of_other(other, t);
      if (end_other >= 0 && !meeting.ends_on_other[k]) {
        const Xy w = t == 0.0 ? start_of(sx) : end_of(sx);
        const double dx = w.x - v.x;
        const double dy = w.y - v.y;
        if (!(field ? dx * dx + dy * dy < squared_tolerance : dx * dx + dy * dy <= squared_tolerance)) end_other = -1;
      }
      add_raw(owner, end_owner, pos_owner, other, end_other, offset[other] + t * piece_length[other], v);
    }
  }

  // One meeting per place and pair of traces.
  std::sort(raw.begin(), raw.end(), [](const RawMeeting& x, const RawMeeting& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return x.pos_a < y.pos_a;
  });
  std::vector<RawMeeting> meetings;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const RawMeeting& r = raw[k];
    if (!meetings.empty()) {
      RawMeeting& last = meetings.back();
      // The gap along a is measured from the previous raw meeting, so close ones chain: positions
      // 1.0, 1.4 and 1.8 with a merge distance of 0.5 become one place. The allowance along b
      // grows with the distance covered along a.
      if (last.a == r.a && last.b == r.b && r.pos_a - raw[k - 1].pos_a <= merge &&
          std::abs(r.pos_b - last.pos_b) <= merge + std::abs(r.pos_a - last.pos_a)) {
        // An end outranks an interior point at the same place, so a crossing found next to a trace
        // end becomes an abutment rather than an X.
        if (last.end_a < 0 && r.end_a >= 0) {
          last.end_a = r.end_a;
          last.pos_a = r.pos_a;
          last.point = r.point;
        }
        if (last.end_b < 0 && r.end_b >= 0) {
          last.end_b = r.end_b;
          last.pos_b = r.pos_b;
          if (last.end_a < 0) last.point = r.point;
        }
        continue;
      }
    }
    meetings.push_back(r);
  }

  // ------------------------------------------------------------ ends
  // What each trace end touches: the other traces, and whether at their ends.
  struct Touch {
    std::uint32_t other;
    std::int8_t other_end;
  };
  std::vector<std::vector<Touch>> touches(2 * m);
  UnionFind end_groups(2 * m);
  UnionFind clusters(m);
  std::vector<std::vector<Stop>> stops(m);
  for (const RawMeeting& r : meetings) {
    out.meeting_pair.push_back({r.a, r.b});
    // A crossing is a meeting at which neither trace ends; a joint lying on the other trace counts
    // too.
    out.meeting_crossing.push_back(r.end_a < 0 && r.end_b < 0);
    clusters.join(r.a, r.b);
    if (r.end_a >= 0) touches[2 * r.a + r.end_a].push_back(Touch{r.b, r.end_b});
    if (r.end_b >= 0) touches[2 * r.b + r.end_b].push_back(Touch{r.a, r.end_a});
    if (r.end_a >= 0 && r.end_b >= 0) end_groups.join(2 * r.a + r.end_a, 2 * r.b + r.end_b);
    // Only a trace passing through the place is split there; its own two ends are added when the
    // branches are built.
    if (r.end_a < 0) stops[r.a].push_back(Stop{r.pos_a, kEndC});
    if (r.end_b < 0) stops[r.b].push_back(Stop{r.pos_b, kEndC});
  }
  // Ends abutting one trace at one place (within the tolerance along it) meet
  // there too: in the field convention the branch ends at that place are the
  // ends plus two per trace passing through, and four or more make an X node.
  std::vector<std::uint32_t> branch_ends_at(2 * m, 0);
  if (field) {
    struct Abutment {
      std::uint32_t trace;
      double pos;
      std::uint32_t end;
    };
    std::vector<Abutment> abutments;
    for (const RawMeeting& r : meetings) {
      // Keeps meetings where exactly one trace ends; end-to-end meetings have already been joined
      // in end_groups.
      if (r.end_a >= 0 && r.end_b < 0) abutments.push_back(Abutment{r.b, r.pos_b, 2 * r.a + r.end_a});
      if (r.end_b >= 0 && r.end_a < 0) abutments.push_back(Abutment{r.a, r.pos_a, 2 * r.b + r.end_b});
    }
    std::sort(abutments.begin(), abutments.end(), [](const Abutment& x, const Abutment& y) {
      return x.trace != y.trace ? x.trace < y.trace : x.pos < y.pos;
    });
    for (std::size_t k = 1; k < abutments.size(); ++k) {
      if (abutments[k].trace == abutments[k - 1].trace && abutments[k].pos - abutments[k - 1].pos <= merge) {
        end_groups.join(abutments[k].end, abutments[k - 1].end);
      }
    }
    // Per group: its ends, and the distinct traces passing through.
    std::vector<std::vector<std::uint32_t>> passing(2 * m);
    // Has to wait until all joins are done, since the lists are stored under the group's final
    // root.
    for (const Abutment& a : abutments) passing[end_groups.find(a.end)].push_back(a.trace);
    for (std::uint32_t id = 0; id < 2 * m; ++id) {
      std::vector<std::uint32_t>& list = passing[id];
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (std::uint32_t id = 0; id < 2 * m; ++id) {
      const std::uint32_t root = end_groups.find(id);
      // One end on a passing trace gives 1 + 2 = 3 branch ends, a Y. Two ends reaching the same
      // place from either side give 2 + 2 = 4, an X.
      branch_ends_at[id] = end_groups.size(id) + 2 * static_cast<std::uint32_t>(passing[root].size());
    }
  }
  auto add_node = [&](const Xy& p, NodeKind kind, std::int64_t t, std::int64_t other) {
    out.node_position.push_back({p.x, p.y});
    out.node_kind.push_back(kind);
    out.node_trace.push_back(t);
    out.node_other.push_back(other);
  };
  // X nodes of crossings.
  for (const RawMeeting& r : meetings) {
    if (r.end_a < 0 && r.end_b < 0) add_node(r.point, kNodeX, r.a, r.b);
  }
  std::vector<std::uint8_t> end_kind(2 * m, kEndI);  // branch-end kind of each trace end
  std::vector<std::uint8_t> group_done(2 * m, 0);
  for (std::uint32_t c = 0; c < m; ++c) {
    if (out.dropped[c]) continue;
    for (int e = 0; e < 2; ++e) {
      const std::uint32_t id = 2 * c + e;
      const Xy p = end_point(c, e);
      const std::vector<Touch>& touched = touches[id];
      const bool cut = end_on_boundary[c][e] != 0;
      if (field) {
        // The order of these cases matters: closeness to the boundary outranks any meeting, and a
        // place with four or more branch ends outranks a Y.
        if (cut || boundary.near(p, tolerance, true)) {
          end_kind[id] = kEndE;
          add_node(p, kNodeE, c, -1);
        } else if (branch_ends_at[id] >= 4) {
          end_kind[id] = kEndC;
          const std::uint32_t root = end_groups.find(id);
          // The whole group shares one X node, added by the first of its ends to get here; the
          // others only take the connected end kind.
          if (!group_done[root]) {
            group_done[root] = 1;
            add_node(p, kNodeX, c, touched.empty() ? -1 : touched.front().other);
          }
        } else if (touched.empty()) {
          add_node(p, kNodeI, c, -1);
        } else if (touched.size() == 1 && touched.front().other_end >= 0 &&
                   touches[2 * touched.front().other + touched.front().other_end].size() == 1) {
          add_node(p, kNodeI, c, -1);  // a V: two ends meeting only each other
        } else {
          end_kind[id] = kEndC;
          add_node(p, kNodeY, c, touched.front().other);
        }
      } else if (!touched.empty()) {
        end_kind[id] = kEndC;
        // A touching end on the boundary still makes its branch connected, but adds no node. Two
        // free ends meeting each other add a Y node each.
        if (!cut) add_node(p, kNodeY, c, touched.front().other);
      } else if (cut) {
        end_kind[id] = kEndE;
        add_node(p, kNodeE, c, -1);
      } else {
        add_node(p, kNodeI, c, -1);
      }
    }
  }

  // ------------------------------------------------------------ branches
  for (std::uint32_t c = 0; c < m; ++c) {
    if (out.dropped[c]) continue;
    std::vector<Stop>& list = stops[c];
    std::sort(list.begin(), list.end(), [](const Stop& x, const Stop& y) { return x.pos < y.pos; });
    // Distinct positions between the trace's two ends, which keep their kinds.
    const double same = field ? 0.0 : merge;
    std::vector<Stop> distinct{Stop{0.0, end_kind[2 * c]}};
    for (const Stop& stop : list) {
      if (stop.pos - distinct.back().pos <= same || out.length[c] - stop.pos <= same) continue;
      distinct.push_back(stop);
    }
    distinct.push_back(Stop{out.length[c], end_kind[2 * c + 1]});
    for (std::size_t k = 0; k + 1 < distinct.size(); ++k) {
      const double length = distinct[k + 1].pos - distinct[k].pos;
      // A short field branch is left out altogether; its length is not added to its neighbours.
      if (length <= 0.0 || (field && length <= 2.0 * tolerance)) continue;
      const Xy p = point_at(c, distinct[k].pos);
      const Xy q = point_at(c, distinct[k + 1].pos);
      std::uint8_t first = distinct[k].end;
      std::uint8_t second = distinct[k + 1].end;
      if (field) {
        // The same strict boundary test as for trace ends, applied here to stops in the interior
        // of a trace too.
        if (first == kEndC && boundary.near(p, tolerance, true)) first = kEndE;
        if (second == kEndC && boundary.near(q, tolerance, true)) second = kEndE;
      }
      // The segment is the straight chord between the two stops, while the length is measured
      // along the trace, so they differ where the branch bends.
      out.branch_segment.push_back({p.x, p.y, q.x, q.y});
      out.branch_length.push_back(length);
      out.branch_trace.push_back(c);
      // Sorted so that a branch has the same pair of kinds whichever way its trace runs.
      out.branch_ends.push_back({std::min(first, second), std::max(first, second)});
    }
  }

  // ------------------------------------------------------------ clusters
  out.cluster.assign(m, -1);
  std::vector<std::int64_t> label(m, -1);
  for (std::uint32_t c = 0; c < m; ++c) {
    if (out.dropped[c]) continue;
    const std::uint32_t root = clusters.find(c);
    // Numbers the clusters from 0 without gaps, in the order of their first kept trace; dropped
    // traces stay at -1.
    if (label[root] < 0) label[root] = out.cluster_count++;
    out.cluster[c] = label[root];
  }
  return out;
}

}  // namespace kest
