/*
 * Tests the exact segment predicates and the fracture network analysis built around them. It
 * starts with expansion arithmetic and orientation signs, goes on to how two segments meet, then
 * to contact search over many segments, and ends with the nodes, branches and clusters inside a
 * window. The contact searches are compared with a brute-force loop over exact::meeting, so those
 * results are only as good as the pair tests before them. Inputs are chosen where rounding in
 * double arithmetic would change the answer.
 */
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
#include "error_capture.h"
#include "fracture/exact_segment_predicates.h"
#include "fracture/network_analysis.h"

namespace kest {
namespace {

using exact::Expansion;
using exact::Xy;

// Checks that the error message contains `part`. The streamed text is evaluated only when the
// check fails, and then `call` runs a second time. Commas inside the parentheses of a call are
// fine, but a bare braced list would be split into several macro arguments.
#define EXPECT_THAT_THROWN(call, part) \
  EXPECT_NE(::kest::testing::error_of([&] { call; }).find(part), std::string::npos) << ::kest::testing::error_of([&] { call; })

// ------------------------------------------------------------ exact arithmetic

TEST(ExactArithmetic, SumsAndProductsKeepEveryBit) {
  // 1 + 2^-60 - 1 is 2^-60 exactly, which double arithmetic loses.
  const Expansion sum = Expansion(1.0) + Expansion(0x1p-60) - Expansion(1.0);
  EXPECT_EQ(sum.sign(), 1);
  EXPECT_EQ(sum.estimate(), 0x1p-60);
  // (1 + 2^-52)^2 - 1 - 2^-51 = 2^-104.
  const Expansion x = Expansion(1.0 + 0x1p-52);
  // The square is 1 + 2^-51 + 2^-104. A double near 1 cannot hold the last term, so subtracting
  // the first two leaves it only if the product was kept in full.
  const Expansion rest = x * x - Expansion(1.0) - Expansion(0x1p-51);
  EXPECT_EQ(rest.estimate(), 0x1p-104);
  EXPECT_EQ((x - x).sign(), 0);
  EXPECT_EQ(Expansion::difference(0.1, 0.3).sign(), -1);
}

TEST(ExactArithmetic, OrientationOfNearlyCollinearPointsIsExact) {
  // Points on the line y = x, shifted by one unit in the last place: double
  // arithmetic rounds the determinant to 0 or to the wrong sign here.
  const double base = 0.5;
  for (int k = 1; k <= 200; ++k) {
    // Doubles in [0.5, 1) are spaced 2^-53 apart, so x is exact for each k and really lies on the
    // diagonal.
    const double x = base + k * 0x1p-53;
    const Xy a{12.0, 12.0};
    const Xy b{24.0, 24.0};
    EXPECT_EQ(exact::orientation(a, b, Xy{x, x}), 0) << k;
    // One step up in y puts the point to the left of the direction from a to b, which is the
    // positive sign; one step down gives the negative one.
    EXPECT_EQ(exact::orientation(a, b, Xy{x, std::nextafter(x, 1.0)}), 1) << k;
    EXPECT_EQ(exact::orientation(a, b, Xy{x, std::nextafter(x, 0.0)}), -1) << k;
  }
}

// ------------------------------------------------------------ pair meetings

struct MeetingCase {
  std::string name;
  Xy a0, a1, b0, b1;
  // True when the interiors cross. A touch at an end, as in "tee", is not a crossing and shows up
  // in `ends` instead.
  bool crossing;
  // In the order a0, a1, b0, b1: whether that end lies on the other segment. In "overlap", a1 =
  // (2, 0) lies on b and b0 = (1, 0) lies on a, giving {false, true, true, false}.
  std::array<bool, 4> ends;
};

class PairMeeting : public ::testing::TestWithParam<MeetingCase> {};

TEST_P(PairMeeting, IsClassifiedExactly) {
  const MeetingCase& c = GetParam();
  const exact::Meeting m = exact::meeting(c.a0, c.a1, c.b0, c.b1);
  EXPECT_EQ(m.crossing, c.crossing);
  EXPECT_EQ(m.ends_on_other, c.ends);
  // The same answer with the segments swapped.
  const exact::Meeting swapped = exact::meeting(c.b0, c.b1, c.a0, c.a1);
  EXPECT_EQ(swapped.crossing, c.crossing);
  // Swapping the segments swaps the two halves: the tee's {false, false, true, false} becomes
  // {true, false, false, false}.
  EXPECT_EQ(swapped.ends_on_other, (std::array<bool, 4>{c.ends[2], c.ends[3], c.ends[0], c.ends[1]}));
}

const double kThird = 1.0 / 3.0;
// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairMeeting,
    ::testing::Values(
        MeetingCase{"cross", {-1, 0}, {1, 0}, {0, -1}, {0, 1}, true, {false, false, false, false}},
        MeetingCase{"tee", {-1, 0}, {1, 0}, {0, 0}, {0, 1}, false, {false, false, true, false}},
        MeetingCase{"shared_end", {0, 0}, {1, 0}, {1, 0}, {1, 1}, false, {false, true, true, false}},
        MeetingCase{"apart", {0, 0}, {1, 0}, {0, 1}, {1, 1}, false, {false, false, false, false}},
        MeetingCase{"collinear_apart", {0, 0}, {1, 0}, {2, 0}, {3, 0}, false, {false, false, false, false}},
        MeetingCase{"overlap", {0, 0}, {2, 0}, {1, 0}, {3, 0}, false, {false, true, true, false}},
        MeetingCase{"short_of", {-1, 0}, {1, 0}, {0, 0x1p-60}, {0, 1}, false, {false, false, false, false}},
        // 1/3 rounds, but both coordinates round alike: the end lies exactly on
        // the diagonal from (0, 0) to (3, 3).
        MeetingCase{"rounded_on_line", {0, 0}, {3, 3}, {kThird, kThird}, {1, 0}, false, {false, false, true, false}},
        // One unit in the last place above the diagonal, towards a point above it: apart.
        MeetingCase{"rounded_off_line", {0, 0}, {3, 3}, {kThird, std::nextafter(kThird, 1.0)}, {0, 1}, false,
                    {false, false, false, false}}),
    [](const ::testing::TestParamInfo<MeetingCase>& info) { return info.param.name; });

// ------------------------------------------------------------ contacts

std::vector<SegmentCoordinates> random_segments(std::uint32_t seed, int count, double side, double length) {
  // The same seed repeats the same segments. Starts lie in a square of the given side, while ends
  // may stick out of it by up to `length`.
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> position(0.0, side);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
  std::vector<SegmentCoordinates> segments;
  for (int i = 0; i < count; ++i) {
    const double x = position(generator);
    const double y = position(generator);
    const double a = angle(generator);
    segments.push_back({x, y, x + length * std::cos(a), y + length * std::sin(a)});
  }
  return segments;
}

TEST(Contacts, TheIndexFindsEveryPairABruteForceLoopFinds) {
  std::vector<SegmentCoordinates> segments = random_segments(7, 400, 20.0, 2.0);
  // Shared ends and tees: they must be found exactly, not lost to rounding.
  segments.push_back({segments[0][2], segments[0][3], 30.0, 30.0});
  segments.push_back({(segments[1][0] + segments[1][2]) / 2, segments[1][1], 40.0, 40.0});
  std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    for (std::uint32_t j = i + 1; j < segments.size(); ++j) {
      const auto& a = segments[i];
      const auto& b = segments[j];
      // Pairs are stored with the smaller index first, and find_contacts has to report them that
      // way for the sets to match.
      if (exact::meeting({a[0], a[1]}, {a[2], a[3]}, {b[0], b[1]}, {b[2], b[3]}).meets()) expected.insert({i, j});
    }
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> found;
  // Tolerance 0 turns snapping off; with a positive one, near misses would be reported that the
  // exact loop does not count.
  for (const SegmentContact& c : find_contacts(segments, 0.0)) found.insert({c.first, c.second});
  EXPECT_EQ(found, expected);
  EXPECT_GT(expected.size(), 50u);
  // Segment 400 is the first one appended and starts on a copy of segment 0's end, so the two
  // touch exactly.
  EXPECT_EQ(found.count({0, 400}), 1u);
}

TEST(Contacts, LongProbesFindEverySegmentTheyMeet) {
  const std::vector<SegmentCoordinates> segments = random_segments(11, 2000, 100.0, 1.5);
  // Scanlines across the whole network, searched piece by piece, and one
  // running exactly along a segment's line through its end.
  std::vector<SegmentCoordinates> probes = {{0, 0, 100, 100}, {-5, 37.25, 105, 37.25}, {12.5, -1, 12.5, 101}};
  const auto& s = segments[5];
  // Starts 50 segment lengths before segment 5, about 75 units away, and stops on its start. The
  // shared point is copied rather than computed, so contact {3, 5} is certain.
  probes.push_back({s[0] - 50 * (s[2] - s[0]), s[1] - 50 * (s[3] - s[1]), s[0], s[1]});
  std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (std::uint32_t p = 0; p < probes.size(); ++p) {
    // Probes and segments are numbered separately, so the inner loop starts at 0 and a pair means
    // (probe, segment).
    for (std::uint32_t j = 0; j < segments.size(); ++j) {
      const auto& a = probes[p];
      const auto& b = segments[j];
      if (exact::meeting({a[0], a[1]}, {a[2], a[3]}, {b[0], b[1]}, {b[2], b[3]}).meets()) expected.insert({p, j});
    }
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> found;
  for (const SegmentContact& c : find_probe_contacts(probes, segments, 0.0)) found.insert({c.first, c.second});
  EXPECT_EQ(found, expected);
  EXPECT_EQ(found.count({3, 5}), 1u);
  EXPECT_GT(expected.size(), 50u);
}

TEST(Contacts, ToleranceSnapsEndsNearAFracture) {
  // The second segment starts 0.01 above the first. A tolerance of 0.005 is too small to close the
  // gap, while 0.02 is enough.
  const std::vector<SegmentCoordinates> segments = {{-1, 0, 1, 0}, {0, 0.01, 0, 1}};
  EXPECT_TRUE(find_contacts(segments, 0.0).empty());
  EXPECT_TRUE(find_contacts(segments, 0.005).empty());
  const auto snapped = find_contacts(segments, 0.02);
  ASSERT_EQ(snapped.size(), 1u);
  // The kind is a set of flags: which end touches, plus a mark that the contact exists through the
  // tolerance and not exactly.
  EXPECT_EQ(snapped[0].kind, kContactSecondStart | kContactSnapped);
}

TEST(Contacts, BadInputIsRefusedWithAClearMessage) {
  const double nan = std::nan("");
  EXPECT_THAT_THROWN(find_contacts({{0, 0, nan, 1}}, 0.0), "segment 0 has a coordinate that is not a finite number");
  EXPECT_THAT_THROWN(find_contacts({{0, 0, 1, 1}, {2, 2, 2, 2}}, 0.0), "segment 1 has zero length");
  EXPECT_THAT_THROWN(find_contacts({{0, 0, 1, 1}}, -1.0), "tolerance must be a finite number >= 0");
  // The window's minimum and maximum x are both 0, so it has no width.
  EXPECT_THAT_THROWN(analyse_topology({{0, 0, 1, 1}}, AnalysisWindow{0, 0, 0, 1}, 0.0),
                     "window must have max > min");
}

// ------------------------------------------------------------ topology

int count_nodes(const NetworkTopology& t, NodeKind kind) {
  return static_cast<int>(std::count(t.node_kind.begin(), t.node_kind.end(), kind));
}

TEST(Topology, AWindowCutsFracturesIntoEBranches) {
  // A cross whose horizontal arm leaves the window on the right.
  const auto t = analyse_topology({{-1, 0, 3, 0}, {0, -1, 0, 1}}, AnalysisWindow{-2, -2, 2, 2}, 0.0);
  EXPECT_EQ(count_nodes(t, kNodeX), 1);
  EXPECT_EQ(count_nodes(t, kNodeI), 3);
  EXPECT_EQ(count_nodes(t, kNodeE), 1);
  EXPECT_EQ(t.branch_ends.size(), 4u);
  EXPECT_EQ(std::count(t.branch_ends.begin(), t.branch_ends.end(), std::array<std::uint8_t, 2>{kEndC, kEndE}), 1);
  // The arm runs from x = -1 to 3 and is cut at x = 2, leaving length 3. The second flag in
  // `sides` below marks the right side it leaves through.
  EXPECT_DOUBLE_EQ(t.clipped_length[0], 3.0);
  EXPECT_EQ(t.sides[0], (std::array<std::uint8_t, 4>{0, 1, 0, 0}));
}

TEST(Topology, ACrossingOnTheWindowEdgeIsANodeNotAnExit) {
  // The second fracture runs along the window's right edge x = 2, exactly where the first one
  // leaves. The crossing takes precedence there, so no E node is made.
  const auto t = analyse_topology({{-1, 0, 3, 0}, {2, -1, 2, 1}}, AnalysisWindow{-2, -2, 2, 2}, 0.0);
  EXPECT_EQ(count_nodes(t, kNodeX), 1);
  EXPECT_EQ(count_nodes(t, kNodeE), 0);
  EXPECT_EQ(t.cluster_count, 1);
}

TEST(Topology, ANearlyParallelCrossingIsPlacedWhereTheFracturesMeet) {
  // b runs along the diagonal from far away, one unit in the last place above
  // it at its start and below it at its end: it crosses a = [(-1, -1), (3, 3)]
  // at the origin, where double arithmetic cannot tell the crossing's position.
  const SegmentCoordinates a{-1, -1, 3, 3};
  const SegmentCoordinates b{-1000, std::nextafter(-1000.0, 0.0), 1000, std::nextafter(1000.0, 0.0)};
  const auto t = analyse_topology({a, b}, AnalysisWindow{-5, -5, 5, 5}, 0.0);
  // Has to be an ASSERT: without an X node the search below would return the end position and
  // index past the array.
  ASSERT_EQ(count_nodes(t, kNodeX), 1);
  const auto x = std::find(t.node_kind.begin(), t.node_kind.end(), kNodeX) - t.node_kind.begin();
  EXPECT_NEAR(t.node_position[x][0], 0.0, 1e-9);
  EXPECT_NEAR(t.node_position[x][1], 0.0, 1e-9);
  // Fracture a ends inside the window and b is cut at both sides, so the crossing has four arms.
  EXPECT_EQ(t.branch_ends.size(), 4u);
}

TEST(Topology, FracturesOutsideTheWindowAreLeftOut) {
  const auto t = analyse_topology({{5, 5, 6, 6}, {5, 6, 6, 5}}, AnalysisWindow{0, 0, 1, 1}, 0.0);
  // The two fractures cross at (5.5, 5.5), and the contact is still listed although it lies
  // outside the window. It creates no node, and both fractures get cluster -1, meaning none.
  EXPECT_EQ(t.contacts.size(), 1u);
  EXPECT_FALSE(t.contact_in_window[0]);
  EXPECT_TRUE(t.node_kind.empty());
  EXPECT_EQ(t.cluster, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(t.cluster_count, 0);
}

}  // namespace
}  // namespace kest
