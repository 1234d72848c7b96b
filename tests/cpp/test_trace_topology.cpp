#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "fracture/analysis/candidate_pairs.h"
#include "fracture/analysis/trace_topology.h"
#include "fracture/exact_segment_predicates.h"
#include "fracture/network_analysis.h"

namespace kest {
namespace {

using exact::Xy;
using Segment = std::array<double, 4>;

std::vector<Segment> random_segments(unsigned seed, std::size_t count, double side, double length) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> position(0.0, side);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = position(generator);
    const double y = position(generator);
    const double a = angle(generator);
    segments.push_back({x, y, x + length * std::cos(a), y + length * std::sin(a)});
  }
  return segments;
}

double segment_distance(const Segment& a, const Segment& b) {
  const Xy a0{a[0], a[1]}, a1{a[2], a[3]}, b0{b[0], b[1]}, b1{b[2], b[3]};
  if (exact::meeting(a0, a1, b0, b1).meets()) return 0.0;
  return std::sqrt(std::min({exact::squared_point_segment_distance(a0, b0, b1),
                             exact::squared_point_segment_distance(a1, b0, b1),
                             exact::squared_point_segment_distance(b0, a0, a1),
                             exact::squared_point_segment_distance(b1, a0, a1)}));
}

// ------------------------------------------------------------ candidate pairs

TEST(CandidatePairs, HoldEveryPairWithinTheMarginAmongLongAndShortSegments) {
  // Short segments, a few fractures across the whole square (diagonals, a
  // vertical and a horizontal one), and a pair that only comes within the margin.
  std::vector<Segment> segments = random_segments(3, 600, 50.0, 1.0);
  segments.push_back({0.0, 0.0, 50.0, 50.0});
  segments.push_back({0.0, 50.0, 50.0, 0.0});
  segments.push_back({25.0, 0.0, 25.0, 50.0});
  segments.push_back({0.0, 12.5, 50.0, 12.5});
  segments.push_back({60.0, 60.0, 61.0, 60.0});
  segments.push_back({61.0 + 0.29, 60.0, 62.0, 61.0});
  for (const double margin : {0.0, 0.3}) {
    const auto pairs = candidate_pairs(segments, margin);
    const std::set<std::pair<std::uint32_t, std::uint32_t>> found(pairs.begin(), pairs.end());
    EXPECT_EQ(found.size(), pairs.size()) << "no repeats";
    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
    std::size_t near = 0;
    for (std::uint32_t i = 0; i < segments.size(); ++i) {
      for (std::uint32_t j = i + 1; j < segments.size(); ++j) {
        if (segment_distance(segments[i], segments[j]) <= margin) {
          ++near;
          EXPECT_EQ(found.count({i, j}), 1u) << i << " " << j << " margin " << margin;
        }
      }
    }
    EXPECT_GT(near, 100u);
    // The long fractures pass through a small part of the cells: far fewer
    // candidates than pairs of bounding boxes that overlap.
    EXPECT_LT(pairs.size(), 12 * near) << "margin " << margin;
  }
}

// ------------------------------------------------------------ contact ordering

// Ten short segments and one from (-1e100, -1e100) to (1e100, 1e100): the
// positions of the meetings along the long one differ by about 1e-100 of its
// length, so ordering them needs the exact comparison, whose cross products of
// degree four overflowed at this magnitude (an inconsistent comparator, and the
// sort then ran past its buffer).
TEST(ContactOrdering, IsConsistentForCoordinatesNearTheLimit) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    std::vector<Segment> segments = random_segments(seed, 10, 10.0, 3.0);
    for (Segment& s : segments) {
      for (double& v : s) v = std::clamp(v, 0.0, 10.0);
    }
    segments.push_back({-1e100, -1e100, 1e100, 1e100});
    const NetworkTopology topology = analyse_topology(segments, AnalysisWindow{0.0, 0.0, 10.0, 10.0}, 1e-9);
    // Every short segment lies in the window: its two ends are I or Y nodes.
    const auto count = [&](NodeKind kind) {
      return std::count(topology.node_kind.begin(), topology.node_kind.end(), kind);
    };
    EXPECT_EQ(count(kNodeI) + count(kNodeY), 20) << "seed " << seed;
    // Branches of the long fracture: one more than its distinct meetings in the window.
    std::vector<double> along;
    std::size_t long_branches = 0;
    for (std::size_t b = 0; b < topology.branch_fracture.size(); ++b) {
      if (topology.branch_fracture[b] != 10) continue;
      ++long_branches;
      along.push_back(topology.branch_segment[b][0]);
    }
    EXPECT_GE(long_branches, 1u) << "seed " << seed;
    // In order along the fracture (x grows from start to end).
    EXPECT_TRUE(std::is_sorted(along.begin(), along.end())) << "seed " << seed;
  }
}

TEST(ExactArithmetic, ProductsLeavingTheRangeOfDoublesAreRefusedNotRounded) {
  // Points 1e-165 apart in a unit window: the exact sign is still decided...
  EXPECT_EQ(exact::orientation(Xy{0.0, 0.0}, Xy{2e-165, 2e-165}, Xy{0.0, 2e-165}), 1);
  EXPECT_TRUE(exact::meeting(Xy{0.0, 0.0}, Xy{2e-165, 2e-165}, Xy{0.0, 2e-165}, Xy{2e-165, 0.0}).crossing);
  // ...but a product that underflows is refused with the reason.
  try {
    (void)exact::Expansion::product(1e-170, 1e-170);
    FAIL() << "no refusal";
  } catch (const KestovaException& error) {
    EXPECT_NE(std::string(error.what()).find("range of magnitudes"), std::string::npos) << error.what();
  }
}

// ------------------------------------------------------------ traces

TargetArea square(double side) {
  TargetArea area;
  area.rings.push_back({{0.0, 0.0}, {side, 0.0}, {side, side}, {0.0, side}});
  return area;
}

int count_kind(const TraceTopology& t, NodeKind kind) {
  return static_cast<int>(std::count(t.node_kind.begin(), t.node_kind.end(), kind));
}

TEST(TraceTopology, APolylineIsOneFractureAndCrossesAnotherOnceAtItsVertex) {
  // Trace 0: (1, 1) -> (5, 5) -> (9, 1), its vertex lying on trace 1, the
  // horizontal line y = 5 from x = 2 to x = 8: one crossing, not two abutments.
  const std::vector<Segment> pieces = {{1, 1, 5, 5}, {5, 5, 9, 1}, {2, 5, 8, 5}};
  for (const auto convention : {TopologyConvention::kWindow, TopologyConvention::kField}) {
    const TraceTopology t = analyse_traces(pieces, {0, 0, 1}, square(10.0), 0.001, convention);
    EXPECT_EQ(t.source.size(), 2u);
    EXPECT_NEAR(t.length[0], 2 * 4 * std::sqrt(2.0), 1e-12);
    EXPECT_EQ(count_kind(t, kNodeI), 4);
    EXPECT_EQ(count_kind(t, kNodeX), 1);
    EXPECT_EQ(count_kind(t, kNodeY), 0);
    EXPECT_EQ(t.meeting_pair.size(), 1u);
    EXPECT_EQ(t.branch_length.size(), 4u);  // two per trace, none at the polyline's other vertices
  }
}

TEST(TraceTopology, ATraceLeavingAndReenteringARingBecomesTwoClippedTraces) {
  // A square with a square hole; the trace crosses the hole.
  TargetArea area = square(10.0);
  area.rings.push_back({{4, 4}, {6, 4}, {6, 6}, {4, 6}});
  const TraceTopology t = analyse_traces({{1, 5, 3, 5}, {3, 5, 9, 5}}, {0, 0}, area, 0.0, TopologyConvention::kWindow);
  ASSERT_EQ(t.source.size(), 2u);
  EXPECT_EQ(t.source[0], 0u);
  EXPECT_EQ(t.source[1], 0u);
  EXPECT_DOUBLE_EQ(t.length[0], 3.0);
  EXPECT_DOUBLE_EQ(t.length[1], 3.0);
  EXPECT_EQ(t.ends_cut[0], 1);
  EXPECT_EQ(t.ends_cut[1], 1);
  EXPECT_EQ(count_kind(t, kNodeE), 2);
  EXPECT_EQ(count_kind(t, kNodeI), 2);
  EXPECT_DOUBLE_EQ(t.source_length_inside[0], 6.0);
}

TEST(TraceTopology, ACircleCutsADiameterAtBothEnds) {
  TargetArea circle;
  circle.centre = Xy{1.0, 2.0};
  circle.radius = 3.0;
  const TraceTopology t = analyse_traces({{-5, 2, 7, 2}}, {0}, circle, 0.0, TopologyConvention::kField);
  ASSERT_EQ(t.source.size(), 1u);
  EXPECT_NEAR(t.length[0], 6.0, 1e-12);
  EXPECT_EQ(t.ends_cut[0], 2);
  EXPECT_EQ(count_kind(t, kNodeE), 2);
  ASSERT_EQ(t.branch_ends.size(), 1u);
  EXPECT_EQ(t.branch_ends[0][0], kEndE);
  EXPECT_EQ(t.branch_ends[0][1], kEndE);
}

TEST(TraceTopology, BadInputIsRefused) {
  const TargetArea area = square(1.0);
  EXPECT_THROW(analyse_traces({{0, 0, 1, 1}, {2, 2, 3, 3}}, {0, 0}, area, 0.0, TopologyConvention::kWindow),
               KestovaException);  // pieces of one trace not joined
  EXPECT_THROW(analyse_traces({{0, 0, 1, 1}}, {1}, area, 0.0, TopologyConvention::kWindow), KestovaException);
  EXPECT_THROW(analyse_traces({{0, 0, 1, 1}}, {0}, area, -1.0, TopologyConvention::kWindow), KestovaException);
  TargetArea flat;
  flat.rings.push_back({{0, 0}, {1, 0}});
  EXPECT_THROW(analyse_traces({{0, 0, 1, 1}}, {0}, flat, 0.0, TopologyConvention::kWindow), KestovaException);
  EXPECT_THROW(analyse_traces({{0, 0, 0, 0}}, {0}, area, 0.0, TopologyConvention::kWindow), KestovaException);
}

}  // namespace
}  // namespace kest
