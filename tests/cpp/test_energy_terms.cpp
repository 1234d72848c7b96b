/*
 * Checks how energy terms turn a model parameter gamma and a measured statistic into an energy,
 * and how that energy changes when one object is added, removed or replaced. The tests start with
 * the coefficient rule, go on to the length of a segment inside a box, which the intensity term
 * measures, and end with density, intensity and custom terms evaluated over object sets. Expected
 * values come from hand-worked geometry, from Boost.Geometry, from a plain reimplementation of the
 * clipping, or from applying a proposal to a copy of the sets and subtracting energies. The tests
 * of terms over object sets build their own Fixture, and its domain must outlive the terms that
 * refer to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/multi_linestring.hpp>
#include <boost/geometry/geometries/point_xy.hpp>

#include "basic/kestova_exception.h"
#include "mcmc/energy_term.h"
#include "mcmc/single_object_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;
using Sets = ObjectSets<Segment>;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Segment seg(double x0, double y0, double x1, double y1) { return Segment(Point<2>(x0, y0), Point<2>(x1, y1)); }

// Core box [0,10] x [0,5], buffer 2.
SpatialDomain<2> make_domain() { return SpatialDomain<2>(BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 5)), 2.0); }

// ---------------------------------------------------------------------------
// Model parameter, coefficient and the energy rule.

struct GammaCase {
  std::string label;
  double gamma;
  // True where gamma lies below 1e-6, so that no finite coefficient exists; 1e-6 itself still
  // counts as finite.
  bool hard_core;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const GammaCase& c, std::ostream* os) { *os << c.label; }

class ModelParameter : public ::testing::TestWithParam<GammaCase> {};

TEST_P(ModelParameter, CoefficientIsMinusLogGammaOrHardCore) {
  const auto domain = make_domain();
  // The empty list of covered sets is enough here, because energy_of works on a bare number and
  // reads no objects.
  const DensityTerm<Segment> term("t", GetParam().gamma, {}, domain);
  const double gamma = GetParam().gamma;
  if (GetParam().hard_core) {
    EXPECT_FALSE(term.energy_coefficient().has_value());
    // A hard core has no tolerance around zero: even 1e-300 is forbidden. Zero, negative values
    // and NaN cost nothing, which is what a plain "value > 0" comparison gives, since NaN compares
    // false.
    EXPECT_EQ(term.energy_of(1e-300), kInf);
    EXPECT_EQ(term.energy_of(3.0), kInf);
    EXPECT_EQ(term.energy_of(0.0), 0.0);
    EXPECT_EQ(term.energy_of(-2.0), 0.0);
    EXPECT_EQ(term.energy_of(kNaN), 0.0);
  } else {
    // This has to be an ASSERT: the next line dereferences the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(term.energy_coefficient().has_value());
    EXPECT_DOUBLE_EQ(*term.energy_coefficient(), -std::log(gamma));
    // For gamma 0.3 this is -2.5 * -1.204 = 3.01, a penalty; for gamma 2 it is -2.5 * 0.693 =
    // -1.73, a reward. Negative values go through the same linear rule.
    EXPECT_DOUBLE_EQ(term.energy_of(2.5), -2.5 * std::log(gamma));
    EXPECT_DOUBLE_EQ(term.energy_of(-1.0), std::log(gamma));
  }
}

// 1e-6 and 5e-7 stand on either side of the hard-core limit and pin it as inclusive on the finite
// side. The labels become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ModelParameter,
                         ::testing::Values(GammaCase{"Neutral", 1.0, false}, GammaCase{"Threshold", 1e-6, false},
                                           GammaCase{"BelowThreshold", 5e-7, true}, GammaCase{"Zero", 0.0, true},
                                           GammaCase{"Inhibiting", 0.3, false}, GammaCase{"Favouring", 2.0, false}),
                         [](const ::testing::TestParamInfo<GammaCase>& info) { return info.param.label; });

TEST(EnergyTerm, ThresholdCoefficientValue) {
  const auto domain = make_domain();
  const DensityTerm<Segment> term("t", 1e-6, {}, domain);
  // -log(1e-6) is 6 * log(10) = 13.8155..., the largest coefficient a finite term can have.
  EXPECT_NEAR(*term.energy_coefficient(), 13.815510557964274, 1e-12);
}

TEST(EnergyTerm, NegativeOrNaNParameterIsRefused) {
  const auto domain = make_domain();
  // -1e-9 is smaller in size than the hard-core limit, yet it must be refused and not taken for
  // zero. NaN needs its own case because "gamma < 0" is false for it.
  for (double gamma : {-1e-9, -1.0, kNaN, -kInf}) {
    try {
      DensityTerm<Segment> term("t", gamma, {}, domain);
      // Reached when the constructor does not throw; the failure is recorded and the loop goes on
      // to the remaining values.
      ADD_FAILURE() << "accepted " << gamma;
    } catch (const KestovaException& e) {
      EXPECT_STREQ(e.what(), "[Gibbs energy term] - The model parameter cannot be negative.");
    }
  }
}

TEST(EnergyTerm, SetsAreSortedAndCoverageIsExactNameAndIdAreSet) {
  const auto domain = make_domain();
  // The test relies on default-constructed ids being distinct; if they were equal, the checks for
  // uncovered ids below would fail.
  std::vector<uuid> ids(6);
  // Given out of index order, with ids 2 and 4 left out, so that both the sorting and the refusal
  // of uncovered ids are put to the test.
  const std::vector<uuid> covered{ids[3], ids[0], ids[5], ids[1]};
  const DensityTerm<Segment> term("joints_density", 0.5, covered, domain);
  const DensityTerm<Segment> other("other", 0.5, covered, domain);
  EXPECT_TRUE(std::is_sorted(term.sets().begin(), term.sets().end()));
  EXPECT_EQ(term.sets().size(), 4u);
  for (const uuid& id : covered) EXPECT_TRUE(term.covers_set(id));
  EXPECT_FALSE(term.covers_set(ids[2]));
  EXPECT_FALSE(term.covers_set(ids[4]));
  EXPECT_FALSE(term.covers_set(uuid()));
  ASSERT_TRUE(term.name().has_value());
  EXPECT_EQ(*term.name(), "joints_density");
  EXPECT_NE(term.id(), other.id());
  // Comparing addresses shows that the term refers to the caller's domain and keeps no copy, so
  // the domain has to outlive the term.
  EXPECT_EQ(&term.spatial_domain(), &domain);
}

// ---------------------------------------------------------------------------
// Length of a segment inside a box.

struct ClipCase {
  std::string label;
  Segment segment;
  double expected;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.label; }

class LengthInBox : public ::testing::TestWithParam<ClipCase> {};

TEST_P(LengthInBox, ClipsTheParameterInterval) {
  const BoundingBox<2> box(Point<2>(0, 0), Point<2>(10, 5));
  EXPECT_NEAR(segment_length_in_box(GetParam().segment, box), GetParam().expected, 1e-12);
}

// ThroughCorner enters at (0,0) after a third of its way, leaving (0,0)-(4,2), length sqrt(20).
// DiagonalThroughTwoSides keeps (0,4)-(1,5). OutsideBesideCorner needs t >= 3/4 for x but t <= 1/4
// for y, so nothing is left. In the NearlyParallel cases dx is under 1e-6, so x is judged by the
// start alone: a start on the edge keeps the full length, while a start 1e-9 outside gives zero
// although the end lies inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, LengthInBox,
    ::testing::Values(
        ClipCase{"Inside", seg(1, 1, 4, 5), 5.0}, ClipCase{"StartsOutsideCrossesIn", seg(-2, 1, 3, 1), 3.0},
        ClipCase{"EndsOutside", seg(7, 2, 14, 2), 3.0}, ClipCase{"ReversedCrossing", seg(12, 2.5, 5, 2.5), 5.0},
        ClipCase{"Traverses", seg(-5, 2.5, 15, 2.5), 10.0},
        ClipCase{"ThroughCorner", seg(-2, -1, 4, 2), std::sqrt(20.0)},
        ClipCase{"DiagonalThroughTwoSides", seg(-1, 3, 3, 7), std::sqrt(2.0)},
        ClipCase{"OnLeftEdge", seg(0, 1, 0, 4), 3.0}, ClipCase{"OnTopEdge", seg(2, 5, 8, 5), 6.0},
        ClipCase{"OnEdgeOverhanging", seg(10, -3, 10, 3), 3.0},
        ClipCase{"ParallelJustOutside", seg(-1e-3, 1, -1e-3, 4), 0.0},
        ClipCase{"NearlyParallelStartOnEdge", seg(10, 1, 10 + 5e-7, 4), std::sqrt(9.0 + 2.5e-13)},
        ClipCase{"NearlyParallelStartOutside", seg(10 + 1e-9, 1, 10 - 9e-7, 4), 0.0},
        ClipCase{"TouchesCorner", seg(10, 5, 12, 7), 0.0}, ClipCase{"TouchesEdgeFromBelow", seg(5, -2, 5, 0), 0.0},
        ClipCase{"TouchesEdgeFromRight", seg(13, 2, 10, 2), 0.0}, ClipCase{"Outside", seg(20, 20, 30, 30), 0.0},
        ClipCase{"OutsideBesideCorner", seg(-3, 4, 1, 8), 0.0}, ClipCase{"DegeneratePointInside", seg(3, 3, 3, 3), 0.0}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return info.param.label; });

// Against Boost.Geometry's clipping of a linestring by a box, for segments that
// are nowhere near parallel to an axis (where the 1e-6 tolerance matters).
TEST(LengthInBox, AgreesWithIndependentClippingOnRandomSegments) {
  namespace bg = boost::geometry;
  using P = bg::model::d2::point_xy<double>;
  using Line = bg::model::linestring<P>;
  // A fixed seed repeats the same sample from run to run, so a failure can be reproduced.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> coordinate(-8.0, 18.0);
  const BoundingBox<2> box(Point<2>(0, 0), Point<2>(10, 5));
  const bg::model::box<P> boost_box(P(0, 0), P(10, 5));
  int crossing = 0;
  for (int i = 0; i < 5000; ++i) {
    // x runs over [-8, 18] and y, halved, over [-4, 9], so the sample surrounds the box and holds
    // segments inside, outside and across its sides.
    const Segment s = seg(coordinate(rng), coordinate(rng) * 0.5, coordinate(rng), coordinate(rng) * 0.5);
    const double dx = s.vertices()[1].value(0) - s.vertices()[0].value(0);
    const double dy = s.vertices()[1].value(1) - s.vertices()[0].value(1);
    if (std::abs(dx) < 1e-3 || std::abs(dy) < 1e-3) continue;
    Line line{P(s.vertices()[0].value(0), s.vertices()[0].value(1)), P(s.vertices()[1].value(0), s.vertices()[1].value(1))};
    bg::model::multi_linestring<Line> clipped;
    // A box is convex, so at most one piece comes back; with no piece the length is zero.
    bg::intersection(boost_box, line, clipped);
    const double reference = bg::length(clipped);
    const double length = segment_length_in_box(s, box);
    EXPECT_NEAR(length, reference, 1e-9 * (1.0 + s.length())) << s.string();
    // Counts the segments that are really cut, leaving out those that miss the box and those
    // wholly inside it.
    if (length > 0.0 && length < s.length() - 1e-9) ++crossing;
  }
  EXPECT_GT(crossing, 500);  // the sample really exercises partial clipping
}

// The clipping of the parameter interval axis by axis, without the shortcut
// for segments with both ends in the box: what the shortcut must give, bit
// for bit.
double clipped_length(const Segment& segment, const BoundingBox<2>& box) {
  const Point<2>& p0 = segment.vertices()[0];
  const Point<2>& p1 = segment.vertices()[1];
  const double dx = p1.value(0) - p0.value(0);
  const double dy = p1.value(1) - p0.value(1);
  // The part of the segment in the box is the interval [t0, t1] of p0 + t * (p1 - p0), narrowed by
  // one axis after the other. For (-2,1)-(3,1) in [0,10] x [0,5], x gives 0.4 to 2.4, hence [0.4,
  // 1]; y is parallel and in range; the length is 0.6 * 5 = 3.
  double t0 = 0.0;
  double t1 = 1.0;
  for (std::uint8_t axis = 0; axis < 2; ++axis) {
    const double d = axis == 0 ? dx : dy;
    // Dividing by a tiny or zero d would be meaningless, so the start decides alone whether this
    // axis lies in range. The interval stays as it is, and d still enters the length at the end.
    if (std::abs(d) < 1e-6) {
      if (box.min().value(axis) - p0.value(axis) > 0.0 || box.max().value(axis) - p0.value(axis) < 0.0) return 0.0;
      continue;
    }
    double a = (box.min().value(axis) - p0.value(axis)) / d;
    double b = (box.max().value(axis) - p0.value(axis)) / d;
    // With a negative d the segment meets the upper side first, so the two parameters arrive in
    // reverse order.
    if (a > b) std::swap(a, b);
    t0 = std::max(a, t0);
    t1 = std::min(b, t1);
    if (t1 < t0) return 0.0;
  }
  // Equal ends mean the segment merely touches the box in a point, which has no length.
  if (t0 >= t1) return 0.0;
  const double span = t1 - t0;
  // The form of this expression matters for the bitwise comparison: an equivalent such as span *
  // sqrt(dx * dx + dy * dy) may round differently in the last bit.
  return std::sqrt((span * dy) * (span * dy) + (span * dx) * (span * dx));
}

// Segments with both ends in the box, ends on its sides and corners among
// them, in boxes near and far from the origin, some nearly parallel to an
// axis: the whole length, as the clipping computes it.
TEST(LengthInBox, BothEndsInsideGiveTheClippedLengthBitForBit) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int mismatches = 0;
  int on_a_side = 0;
  for (int i = 0; i < 100000; ++i) {
    // Boxes far from the origin leave fewer bits for the fraction of a coordinate, which brings
    // out differences in rounding.
    const double offset = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? 1e6 + 0.3 : -7.25e4);
    // The cast truncates to 0 through 5, so widths run from 0.01 to 1000 in powers of ten.
    const double width = std::pow(10.0, static_cast<int>(unit(rng) * 6) - 2);
    const BoundingBox<2> box(Point<2>(offset, offset - 3.0), Point<2>(offset + width, offset - 3.0 + 0.5 * width));
    auto coordinate = [&](std::uint8_t axis) {
      const double low = box.min().value(axis);
      const double high = box.max().value(axis);
      const double u = unit(rng);
      if (u < 0.1) return low;  // on a side
      if (u < 0.2) return high;
      return low + unit(rng) * (high - low);
    };
    Point<2> p0(coordinate(0), coordinate(1));
    Point<2> p1(coordinate(0), coordinate(1));
    // dx stays within 1.5e-7 of zero, below the 1e-6 tolerance, which forces the parallel branch.
    // The shift can push p1 out of the box; the check below then drops the pair.
    if (i % 5 == 0) p1 = Point<2>(p0.value(0) + 3e-7 * (unit(rng) - 0.5), p1.value(1));  // nearly parallel
    if (!box.contains(p0) || !box.contains(p1)) continue;
    const Segment segment(p0, p1);
    const double expected = clipped_length(segment, box);
    const double got = segment_length_in_box(segment, box);
    // Comparing bytes is stricter than ==, which would take 0.0 and -0.0 for equal.
    if (std::memcmp(&expected, &got, sizeof got) != 0) ++mismatches;
    for (std::uint8_t axis = 0; axis < 2; ++axis) {
      // Guards the sample, not the result: the final check on this count fails if ends on the
      // sides become rare.
      on_a_side += p0.value(axis) == box.min().value(axis) || p1.value(axis) == box.max().value(axis);
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(on_a_side, 10000);
}

// ---------------------------------------------------------------------------
// Density and intensity terms.

struct Fixture {
  // The order of the members matters: a and b are initialised by calls on sets, which must
  // therefore be constructed first.
  SpatialDomain<2> domain = make_domain();
  Sets sets;
  uuid a = sets.add_set("a");
  uuid b = sets.add_set("b");
  Fixture() {
    // Free objects are addressed by their index among the free objects of a set, so the order of
    // insertion counts: in a, (-3,2) is free 0, (9,4) is free 1 and (20,20) is free 2. The fixed
    // object takes no free index.
    sets.add_object(seg(1, 1, 4, 1), a, true);    // fixed, inside: length 3
    sets.add_object(seg(-3, 2, 2, 2), a, false);  // starts outside, 2 inside
    sets.add_object(seg(9, 4, 13, 4), a, false);  // starts inside, 1 inside
    sets.add_object(seg(20, 20, 21, 21), a, false);  // outside
    sets.add_object(seg(5, 1, 5, 4), b, false);   // other set, inside: 3
  }
};

TEST(DensityTerm, CountsStartsInTheCoreBoxOverCoveredSets) {
  Fixture f;
  const DensityTerm<Segment> only_a("d", 0.5, {f.a}, f.domain);
  const DensityTerm<Segment> both("d", 0.5, {f.b, f.a}, f.domain);
  // In a, the fixed object at (1,1) and free 1 at (9,4) start in the box. Free 0 enters it later
  // but starts outside, so it does not count.
  EXPECT_EQ(only_a.statistic(f.sets), 2.0);
  EXPECT_EQ(both.statistic(f.sets), 3.0);
  EXPECT_DOUBLE_EQ(only_a.energy(f.sets), -2.0 * std::log(0.5));
  Sets empty;
  const uuid e = empty.add_set("e");
  EXPECT_EQ(DensityTerm<Segment>("d", 0.5, {e}, f.domain).statistic(empty), 0.0);
  // An empty set under a hard core costs zero: a statistic of 0 must not be multiplied by an
  // infinite coefficient, which would give NaN.
  EXPECT_EQ(DensityTerm<Segment>("d", 0.0, {e}, f.domain).energy(empty), 0.0);
}

TEST(IntensityTerm, MeasuresInsideLengthWithHalfShortestSideWeight) {
  Fixture f;
  const IntensityTerm only_a("i", 2.0, {f.a}, f.domain);
  // The shortest side is 5 and its half 2.5, so the weight is 0.4. It enters the energy but not
  // the statistic: 0.4 * 6 * -log(2) = -1.66.
  EXPECT_DOUBLE_EQ(only_a.weight(), 1.0 / 2.5);
  EXPECT_DOUBLE_EQ(only_a.statistic(f.sets), 6.0);
  EXPECT_DOUBLE_EQ(only_a.energy(f.sets), 0.4 * 6.0 * -std::log(2.0));
  EXPECT_DOUBLE_EQ(IntensityTerm("i", 2.0, {f.a, f.b}, f.domain).statistic(f.sets), 9.0);
  // Square core box: the weight uses its side.
  const SpatialDomain<2> square(BoundingBox<2>(Point<2>(-4, -4), Point<2>(4, 4)), 0.0);
  EXPECT_DOUBLE_EQ(IntensityTerm("i", 2.0, {}, square).weight(), 0.25);
}

// Counting the energy in the extended box ([-2, 12] x [-2, 7] here): the
// energy sees starts and length in the buffer, the statistic and the
// statistic changes reported with the deltas stay the core box's.
TEST(CountingBox, ExtendedBoxCountsTheEnergyWhileTheStatisticStaysInTheCoreBox) {
  Fixture f;
  const double theta = -std::log(0.5);
  const DensityTerm<Segment> density("d", 0.5, {f.a}, f.domain, CountingBox::kExtended);
  const IntensityTerm intensity("i", 0.5, {f.a}, f.domain, CountingBox::kExtended);
  EXPECT_TRUE(density.counts_energy_apart());
  EXPECT_DOUBLE_EQ(intensity.weight(), 1.0 / 2.5);  // the core box's weight, whatever the counting
  // Starts: the fixed object and free 1 in the core box; free 0 starts left of the extended box.
  EXPECT_EQ(density.statistic(f.sets), 2.0);
  EXPECT_EQ(density.energy_statistic(f.sets), 2.0);
  // Length: 3 + 2 + 1 in the core box, 3 + 4 + 3 in the extended box.
  EXPECT_DOUBLE_EQ(intensity.statistic(f.sets), 6.0);
  // The extended box cuts free 0 at x = -2, leaving 4, and free 1 at x = 12, leaving 3.
  EXPECT_DOUBLE_EQ(intensity.energy_statistic(f.sets), 10.0);
  EXPECT_DOUBLE_EQ(intensity.energy(f.sets), 0.4 * 10.0 * theta);

  const Segment buffer_start = seg(-1, 3, 1, 3);  // starts in the buffer, 1 inside the core box
  // An effect carries two numbers: the energy change, counted here in the extended box, and the
  // statistic change, counted in the core box. A start at x = -1 is seen by the first and not by
  // the second.
  TermEffect e = density.birth_effect(f.sets, {&buffer_start, f.a});
  EXPECT_DOUBLE_EQ(e.energy, theta);
  EXPECT_EQ(e.statistic, 0.0);
  e = intensity.birth_effect(f.sets, {&buffer_start, f.a});
  // The extended box holds the whole segment, length 2; the core box holds x from 0 to 1.
  EXPECT_DOUBLE_EQ(e.energy, 0.4 * 2.0 * theta);
  EXPECT_DOUBLE_EQ(e.statistic, 1.0);

  const ObjectId outside_start{0, false, f.a};  // (-3, 2)-(2, 2)
  e = density.death_effect(f.sets, outside_start);
  EXPECT_EQ(e.energy, 0.0);
  EXPECT_EQ(e.statistic, 0.0);
  e = intensity.death_effect(f.sets, outside_start);
  // A removal has negative sign: 4 is lost in the extended box and 2 in the core box.
  EXPECT_DOUBLE_EQ(e.energy, -0.4 * 4.0 * theta);
  EXPECT_DOUBLE_EQ(e.statistic, -2.0);

  const ObjectId core_start{1, false, f.a};   // (9, 4)-(13, 4)
  const Segment in_buffer = seg(11, 6, 11, 6.5);  // wholly in the buffer
  e = density.change_effect(f.sets, core_start, {&in_buffer, f.a});
  // The start moves from the core box into the buffer, so the extended count stays at 1 and the
  // energy is unchanged, while the core count drops from 1 to 0.
  EXPECT_EQ(e.energy, 0.0);
  EXPECT_EQ(e.statistic, -1.0);
  e = intensity.change_effect(f.sets, core_start, {&in_buffer, f.a});
  EXPECT_DOUBLE_EQ(e.energy, 0.4 * (0.5 - 3.0) * theta);
  EXPECT_DOUBLE_EQ(e.statistic, -1.0);

  // Counting in the core box is the term without a setting.
  const DensityTerm<Segment> core("d", 0.5, {f.a}, f.domain, CountingBox::kCore);
  EXPECT_FALSE(core.counts_energy_apart());
  EXPECT_DOUBLE_EQ(core.birth_delta(f.sets, {&buffer_start, f.a}), 0.0);
  // energy_of expects the value already weighted, hence 0.4 * 6 and not 6.
  EXPECT_DOUBLE_EQ(IntensityTerm("i", 0.5, {f.a}, f.domain, CountingBox::kCore).energy(f.sets),
                   intensity.energy_of(0.4 * 6.0));
}

struct DeltaCase {
  std::string label;
  double gamma;
};
void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.label; }

class SingleObjectDeltas : public ::testing::TestWithParam<DeltaCase> {};

// Each delta equals the energy difference of actually applying the proposal.
TEST_P(SingleObjectDeltas, DeltasEqualEnergyDifferences) {
  Fixture f;
  const DensityTerm<Segment> density("d", GetParam().gamma, {f.a}, f.domain);
  const IntensityTerm intensity("i", GetParam().gamma, {f.a}, f.domain);
  // In turn: wholly inside, starting outside with length 1 inside, wholly outside, and lying on
  // the left edge, where both the start and the full length of 5 count.
  const std::vector<Segment> candidates{seg(2, 2, 3, 3), seg(-4, 3, 1, 3), seg(30, 30, 31, 30), seg(0, 0, 0, 5)};
  // Going through the base class puts both terms to the same checks.
  for (const EnergyTerm<Segment>* term : std::vector<const EnergyTerm<Segment>*>{&density, &intensity}) {
    for (const Segment& c : candidates) {
      // The proposal is applied to a copy, because the delta must be computed from the sets as
      // they were before it.
      Sets after = f.sets;
      after.add_object(c, f.a, false);
      const double expected = term->energy(after) - term->energy(f.sets);
      EXPECT_NEAR(term->birth_delta(f.sets, {&c, f.a}), expected, 1e-12) << c.string();
      for (std::uint32_t i = 0; i < 3; ++i) {
        const ObjectId id{i, false, f.a};
        Sets changed = f.sets;
        changed.update_free_object(id, Segment(c));
        EXPECT_NEAR(term->change_delta(f.sets, id, {&c, f.a}), term->energy(changed) - term->energy(f.sets), 1e-12);
      }
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
      const ObjectId id{i, false, f.a};
      Sets removed = f.sets;
      removed.remove_free_object(id);
      EXPECT_NEAR(term->death_delta(f.sets, id), term->energy(removed) - term->energy(f.sets), 1e-12);
    }
  }
}

// All parameters are finite on purpose. Under a hard core the fixture's energy is already
// infinite, and the difference of two infinities is NaN, so the hard core has tests of its own.
INSTANTIATE_TEST_SUITE_P(Cases, SingleObjectDeltas,
                         ::testing::Values(DeltaCase{"Inhibiting", 0.3}, DeltaCase{"Favouring", 2.5},
                                           DeltaCase{"Threshold", 1e-6}),
                         [](const ::testing::TestParamInfo<DeltaCase>& info) { return info.param.label; });

TEST(SingleObjectTerm, NeutralParameterGivesZeroEnergyButStillMeasures) {
  Fixture f;
  const IntensityTerm term("i", 1.0, {f.a}, f.domain);
  const Segment c = seg(2, 2, 5, 2);
  EXPECT_EQ(term.energy(f.sets), 0.0);
  EXPECT_EQ(term.birth_delta(f.sets, {&c, f.a}), 0.0);
  EXPECT_EQ(term.death_delta(f.sets, ObjectId{0, false, f.a}), 0.0);
  EXPECT_EQ(term.change_delta(f.sets, ObjectId{0, false, f.a}, {&c, f.a}), 0.0);
  EXPECT_DOUBLE_EQ(term.statistic(f.sets), 6.0);
}

TEST(DensityTerm, HardCoreForbidsNewStartsInTheCoreBox) {
  Fixture f;
  const DensityTerm<Segment> term("d", 0.0, {f.a}, f.domain);
  const Segment inside = seg(2, 2, 3, 3);
  const Segment on_edge = seg(10, 5, 12, 7);
  const Segment outside = seg(-3, 2, 4, 2);  // crosses in but starts outside
  EXPECT_EQ(term.birth_delta(f.sets, {&inside, f.a}), kInf);
  // (10,5) is the far corner of the core box; the box is closed, so a start there counts.
  EXPECT_EQ(term.birth_delta(f.sets, {&on_edge, f.a}), kInf);
  EXPECT_EQ(term.birth_delta(f.sets, {&outside, f.a}), 0.0);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(term.death_delta(f.sets, ObjectId{i, false, f.a}), 0.0);
  // Change: infinite only when the new value exceeds the old one.
  const ObjectId starts_outside{0, false, f.a};
  const ObjectId starts_inside{1, false, f.a};
  // The count for this object goes from 0 to 1, which is forbidden. The other three changes go
  // from 0 to 0, 1 to 1 and 1 to 0, and cost nothing.
  EXPECT_EQ(term.change_delta(f.sets, starts_outside, {&inside, f.a}), kInf);
  EXPECT_EQ(term.change_delta(f.sets, starts_outside, {&outside, f.a}), 0.0);
  EXPECT_EQ(term.change_delta(f.sets, starts_inside, {&inside, f.a}), 0.0);
  EXPECT_EQ(term.change_delta(f.sets, starts_inside, {&outside, f.a}), 0.0);
  // The configuration is already forbidden, with two starts in the box, yet the deltas above are
  // finite for moves that add no start. They look at the object concerned, not at the total
  // energy.
  EXPECT_EQ(term.energy(f.sets), kInf);
}

TEST(IntensityTerm, HardCoreChangeIsInfiniteOnlyWhenLengthGrows) {
  Fixture f;
  // 5e-7 lies below the limit, so this is a hard core although gamma is not zero. The object's
  // inside length of 2 is replaced by 3, 2 and 1 in turn.
  const IntensityTerm term("i", 5e-7, {f.a}, f.domain);
  const ObjectId id{0, false, f.a};  // 2 inside
  const Segment longer = seg(1, 3, 4, 3);
  const Segment same = seg(1, 3, 3, 3);
  const Segment shorter = seg(1, 3, 2, 3);
  EXPECT_EQ(term.change_delta(f.sets, id, {&longer, f.a}), kInf);
  EXPECT_EQ(term.change_delta(f.sets, id, {&same, f.a}), 0.0);
  EXPECT_EQ(term.change_delta(f.sets, id, {&shorter, f.a}), 0.0);
}

TEST(SingleObjectTerm, UncoveredSetsNeitherCountNorEvaluate) {
  Fixture f;
  int calls = 0;
  const SingleObjectTerm<Segment> term(
      "counting", 0.5, {f.a}, 1.0,
      [&calls](const Segment&, const SpatialDomain<2>&) {
        ++calls;
        return 1.0;
      },
      f.domain);
  const Segment c = seg(1, 1, 2, 2);
  EXPECT_EQ(term.birth_delta(f.sets, {&c, f.b}), 0.0);
  EXPECT_EQ(term.death_delta(f.sets, ObjectId{0, false, f.b}), 0.0);
  EXPECT_EQ(term.change_delta(f.sets, ObjectId{0, false, f.b}, {&c, f.b}), 0.0);
  // The set is checked before the function is called, so uncovered objects cost no evaluation.
  EXPECT_EQ(calls, 0);
  EXPECT_DOUBLE_EQ(term.birth_delta(f.sets, {&c, f.a}), -std::log(0.5));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(term.statistic(f.sets), 4.0);  // one fixed and three free objects in a
  // One call from the birth plus one for each of the four objects in a; the object in b is
  // skipped.
  EXPECT_EQ(calls, 5);
}

TEST(SingleObjectTerm, WeightScalesEnergyNotStatistic) {
  Fixture f;
  const SingleObjectTerm<Segment> term(
      "weighted", 0.5, {f.a}, 3.0, [](const Segment& s, const SpatialDomain<2>&) { return s.length(); }, f.domain);
  // The function returns the whole length and ignores the domain, so parts outside the box count
  // too: the fixed object gives 3, the free ones 5, 4 and sqrt(2).
  const double statistic = 3.0 + 5.0 + 4.0 + std::sqrt(2.0);
  EXPECT_DOUBLE_EQ(term.statistic(f.sets), statistic);
  EXPECT_DOUBLE_EQ(term.energy(f.sets), 3.0 * statistic * -std::log(0.5));
  EXPECT_DOUBLE_EQ(term.death_delta(f.sets, ObjectId{1, false, f.a}), -3.0 * 4.0 * -std::log(0.5));
}

TEST(SingleObjectTerm, MissingFunctionIsRefused) {
  const auto domain = make_domain();
  // The refusal comes at construction, before an evaluation could call the missing function.
  EXPECT_THROW(SingleObjectTerm<Segment>("t", 0.5, {}, 1.0, nullptr, domain), KestovaException);
}

TEST(SingleObjectTerm, UnknownObjectIdsReachTheObjectSetsChecks) {
  Fixture f;
  const DensityTerm<Segment> term("d", 0.5, {f.a}, f.domain);
  // Set a is covered but has three free objects, so index 17 gets past the coverage check and
  // fails on lookup.
  EXPECT_THROW(term.death_delta(f.sets, ObjectId{17, false, f.a}), KestovaException);
  // Building a term over an id the sets do not know succeeds, since no sets are given to the
  // constructor; the error appears once the statistic reads them.
  const DensityTerm<Segment> unknown("d", 0.5, {uuid()}, f.domain);
  EXPECT_THROW(unknown.statistic(f.sets), KestovaException);
}

}  // namespace
}  // namespace kest
