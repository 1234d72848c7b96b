// The abutment term's statistic against a count by brute force over every
// (end, fracture) pair with AbutmentTerm::end_lies_on: the term's neighbour
// searches and its cheap first tests must find every end the rule counts,
// including ends at the edge of the tolerance far from the origin, where
// rounding decides.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fracture/abutment_term.h"
#include "fracture/exact_segment_predicates.h"
#include "geometry/bounding_box.h"
#include "mcmc/energy_term.h"
#include "geometry/segment.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

// The statistic's rule spelled out pair by pair: an end of A in the core box
// counts once when it lies on some fracture of B other than its own.
int brute_force_count(const ObjectSets<Segment>& sets, const uuid& a, const uuid& b, double tolerance,
                      const BoundingBox<2>& core) {
  int count = 0;
  for (const ObjectId& id : sets.get_objects_in_set(a)) {
    const Segment& fracture = sets.get_object(id);
    for (int which = 0; which < 2; ++which) {
      if (!core.contains(fracture.vertices()[which])) continue;
      bool on = false;
      for (const ObjectId& other : sets.get_objects_in_set(b)) {
        if (other == id) continue;
        on = on || AbutmentTerm::end_lies_on(fracture, which, sets.get_object(other), tolerance);
      }
      count += on ? 1 : 0;
    }
  }
  return count;
}

// Ends of A placed at distances from B's fractures that straddle the
// tolerance by a few units in the last place of their coordinates, across a vertical fracture, off
// its end on the diagonal, and along a horizontal one, 1,000 units from the
// origin; both ends of some A fractures are near B, one end of others.
TEST(AbutmentStatistic, CountsEndsAtTheEdgeOfTheToleranceAsTheRuleDoes) {
  const double t = 0.1;
  const BoundingBox<2> core(Point<2>(1000, 1000), Point<2>(1010, 1010));
  const SpatialDomain<2> domain(core, 1.0);
  ObjectSets<Segment> sets;
  const uuid a = sets.add_set("A");
  const uuid b = sets.add_set("B");
  sets.add_object(Segment(Point<2>(1005, 1002), Point<2>(1005, 1008)), b, true);
  sets.add_object(Segment(Point<2>(1001, 1001), Point<2>(1004, 1001)), b, true);

  // Coordinates near 1,005 are multiples of 2^-43: the ends step by that.
  const double step = std::ldexp(1.0, -43);
  int placed = 0;
  for (int steps = -10; steps <= 10; ++steps) {
    const double d = t + steps * step;
    const double y = 1003 + 0.2 * placed;
    // Right of the vertical fracture, pointing away from it.
    sets.add_object(Segment(Point<2>(1005 + d, y), Point<2>(1006, y + 0.05)), a, false);
    // Left of it, both ends near B: the start near the vertical fracture, the
    // end near the horizontal one.
    sets.add_object(Segment(Point<2>(1005 - d, y), Point<2>(1002 + 0.1 * placed / 21.0, 1001 + d)), a, false);
    // Off the vertical fracture's upper end, on the diagonal.
    const double r = d / std::sqrt(2.0);
    sets.add_object(Segment(Point<2>(1005 + r, 1008 + r), Point<2>(1006, 1009)), a, false);
    ++placed;
  }

  const AbutmentTerm term("A_on_B_abutments", 2.0, a, b, t, domain);
  const int expected = brute_force_count(sets, a, b, t, core);
  EXPECT_GT(expected, 0);
  EXPECT_LT(expected, 4 * placed) << "the cases should straddle the tolerance";
  EXPECT_EQ(term.statistic(sets), expected);
  // The same with the index remembering wider walks, as the runner sets it.
  sets.set_query_margin(1.001 * t);
  EXPECT_EQ(term.statistic(sets), expected);
}

// Ends of A at distances that straddle the tolerance by a few units in the
// last place, across oblique fractures of B (where a fracture's box holds
// much that is far from the fracture itself), near their middles, their ends
// and the continuation of their lines, a million units from the origin: the
// statistic, and the change a birth of each fracture of B makes to it (its
// search for the ends of A along it), equal the brute-force counts.
TEST(AbutmentStatistic, CountsEndsAtTheEdgeOfTheToleranceAcrossObliqueFracturesAsTheRuleDoes) {
  const double t = 0.1;
  const double origin = 1.0e6;
  const BoundingBox<2> core(Point<2>(origin, origin), Point<2>(origin + 20, origin + 20));
  const SpatialDomain<2> domain(core, 1.0);
  // Coordinates near a million are multiples of 2^-33.
  const double step = std::ldexp(1.0, -33);
  struct Oblique {
    double x, y, dx, dy;  // start, and direction of unit length
    double length;
  };
  const std::vector<Oblique> obliques{{origin + 2, origin + 2, 0.6, 0.8, 5.0},
                                      {origin + 12, origin + 3, -0.28, 0.96, 6.0},
                                      {origin + 4, origin + 15, 0.96, -0.28, 4.0}};
  const auto build = [&](bool with_b) {
    ObjectSets<Segment> sets;
    const uuid a = sets.add_set("A");
    const uuid b = sets.add_set("B");
    for (const Oblique& o : obliques) {
      const Segment fracture(Point<2>(o.x, o.y), Point<2>(o.x + o.length * o.dx, o.y + o.length * o.dy));
      if (with_b) sets.add_object(fracture, b, true);
      for (int steps = -6; steps <= 6; steps += 2) {
        const double d = t + steps * step;
        for (const double along : {0.5, 0.0, 1.0, -0.5, 1.2}) {
          for (const double side : {-1.0, 1.0}) {
            // Across the line at `along` (beyond the fracture's ends for
            // -0.5 and 1.2, off an end for 0 and 1), pointing away from it.
            const double px = o.x + along * o.length * o.dx - side * d * o.dy;
            const double py = o.y + along * o.length * o.dy + side * d * o.dx;
            sets.add_object(Segment(Point<2>(px, py), Point<2>(px - side * 0.5 * o.dy, py + side * 0.5 * o.dx)), a,
                            false);
          }
        }
      }
    }
    return sets;
  };
  ObjectSets<Segment> full = build(true);
  const uuid a = full.set_ids()[0];
  const uuid b = full.set_ids()[1];
  const int expected = brute_force_count(full, a, b, t, core);
  EXPECT_GT(expected, 0);
  EXPECT_LT(expected, static_cast<int>(full.get_set(a).nb_objects())) << "the cases should straddle the tolerance";
  const AbutmentTerm term("A_on_B_abutments", 2.0, a, b, t, domain);
  EXPECT_EQ(term.statistic(full), expected);
  full.set_query_margin(1.001 * t);
  EXPECT_EQ(term.statistic(full), expected);

  // Each fracture of B born into the network without it: A's ends on it.
  for (std::size_t k = 0; k < obliques.size(); ++k) {
    ObjectSets<Segment> sets = build(false);
    const uuid a_of = sets.set_ids()[0];
    const uuid b_of = sets.set_ids()[1];
    const Oblique& o = obliques[k];
    const Segment fracture(Point<2>(o.x, o.y), Point<2>(o.x + o.length * o.dx, o.y + o.length * o.dy));
    const AbutmentTerm births("A_on_B_abutments", 2.0, a_of, b_of, t, domain);
    const int before = brute_force_count(sets, a_of, b_of, t, core);
    const ObjectInSet candidate{&fracture, b_of};
    const double change = births.birth_effect(sets, candidate).statistic;
    sets.add_object(fracture, b_of, false);
    EXPECT_EQ(change, brute_force_count(sets, a_of, b_of, t, core) - before) << "fracture " << k;
  }
}

// Random networks, A on B and A on itself, with a tolerance wide enough that
// many ends abut: the statistic equals the brute-force count.
TEST(AbutmentStatistic, EqualsTheBruteForceCountOnRandomNetworks) {
  const BoundingBox<2> core(Point<2>(0, 0), Point<2>(20, 20));
  const SpatialDomain<2> domain(core, 2.0);
  for (const bool on_itself : {false, true}) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      ObjectSets<Segment> sets;
      const uuid a = sets.add_set("A");
      const uuid b = on_itself ? a : sets.add_set("B");
      RandomEngine engine;
      engine.set_seed(seed);
      UniformClosed<double> coordinate;
      coordinate.min_value = -2.0;
      coordinate.max_value = 22.0;
      UniformClosed<double> unit;
      unit.min_value = -1.5;
      unit.max_value = 1.5;
      for (int i = 0; i < 400; ++i) {
        const double x = engine.sample_uniform(coordinate);
        const double y = engine.sample_uniform(coordinate);
        const Segment fracture(Point<2>(x, y),
                               Point<2>(x + engine.sample_uniform(unit), y + engine.sample_uniform(unit)));
        sets.add_object(fracture, i % 2 == 0 || on_itself ? a : b, i % 7 == 0);
      }
      const double t = 0.3;
      const AbutmentTerm term("abutments", 2.0, a, b, t, domain);
      const int expected = brute_force_count(sets, a, b, t, core);
      EXPECT_GT(expected, 10) << "seed " << seed;
      EXPECT_EQ(term.statistic(sets), expected) << "seed " << seed << (on_itself ? ", A on A" : ", A on B");
    }
  }
}

// The number of fractures of B other than its own that each end of the
// fracture `id` of A lies on, pair by pair; 0 for an end outside the core box.
std::array<std::uint32_t, 2> brute_force_end_counts(const ObjectSets<Segment>& sets, const ObjectId& id,
                                                    const uuid& b, double tolerance, const BoundingBox<2>& core) {
  std::array<std::uint32_t, 2> counts{0, 0};
  const Segment& fracture = sets.get_object(id);
  for (int which = 0; which < 2; ++which) {
    if (!core.contains(fracture.vertices()[which])) continue;
    for (const ObjectId& other : sets.get_objects_in_set(b)) {
      if (other != id && AbutmentTerm::end_lies_on(fracture, which, sets.get_object(other), tolerance)) {
        ++counts[which];
      }
    }
  }
  return counts;
}

// Random proposals on two sets A and B (or A alone when A abuts itself) in
// the core box [0, 10]^2 with a buffer of 1: segments anywhere, and segments
// with an end within about t of a fracture of B, so that ends come to lie on
// one fracture of B, on several, and leave them.
class AbutmentHistory {
 public:
  AbutmentHistory(bool on_itself, unsigned seed) : rng_(seed) {
    a_ = sets_.add_set("A");
    b_ = on_itself ? a_ : sets_.add_set("B");
    for (const uuid& set : {a_, b_}) {
      for (int k = 0; k < 6; ++k) sets_.add_object(anywhere(), set, true);
    }
    for (const uuid& set : {a_, b_}) {
      for (int k = 0; k < 60; ++k) sets_.add_object(unit() < 0.5 ? anywhere() : near_b(), set, false);
    }
  }

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  std::uint32_t pick(std::uint32_t n) { return std::min(n - 1, static_cast<std::uint32_t>(unit() * n)); }

  Segment from(const Point<2>& start) {
    const double length = 0.5 + 1.5 * unit();
    const double azimuth = 6.283185307179586 * unit();
    return Segment(start, Point<2>(start.value(0) + length * std::sin(azimuth),
                                   start.value(1) + length * std::cos(azimuth)));
  }
  Segment anywhere() { return from(Point<2>(-1.0 + 12.0 * unit(), -1.0 + 12.0 * unit())); }
  // A point within about 1.5 t of a fracture of B (a tenth of them an end of it).
  Point<2> point_near_b() {
    const ObjectSet<Segment>& set = sets_.get_set(b_);
    const std::uint32_t position = pick(set.nb_objects());
    const Segment& other = position < set.nb_fixed_objects() ? set.get_fixed_object(position)
                                                             : set.get_free_object(position - set.nb_fixed_objects());
    const auto& v = other.vertices();
    const double along = unit() < 0.1 ? (unit() < 0.5 ? 0.0 : 1.0) : unit();
    return Point<2>(v[0].value(0) + along * (v[1].value(0) - v[0].value(0)) + 3.0 * kTolerance * (unit() - 0.5),
                    v[0].value(1) + along * (v[1].value(1) - v[0].value(1)) + 3.0 * kTolerance * (unit() - 0.5));
  }
  // A segment with its start or its end near a fracture of B.
  Segment near_b() {
    Segment segment = from(point_near_b());
    if (unit() < 0.5) segment = Segment(segment.vertices()[1], segment.vertices()[0]);
    return segment;
  }
  // `segment` with one end moved near a fracture of B or a little.
  Segment moved(const Segment& segment) {
    Segment result = segment;
    const auto end = static_cast<std::uint8_t>(unit() < 0.5 ? 0 : 1);
    const Point<2>& p = segment.vertices()[end];
    result.set_point(end, unit() < 0.5 ? point_near_b()
                                       : Point<2>(p.value(0) + 0.6 * (unit() - 0.5), p.value(1) + 0.6 * (unit() - 0.5)));
    return result;
  }

  static constexpr double kTolerance = 0.3;
  std::mt19937_64 rng_;
  ObjectSets<Segment> sets_;
  uuid a_;
  uuid b_;
};

// The counts the term keeps along a random history against the pair-by-pair
// counts: each proposal is evaluated by the term, accepted or rejected at
// random, and an accepted one is applied to the sets and reported to the term
// as the chain does it. The statistic change of every evaluation equals the
// change of the recount, and the kept counts of every end of A equal the
// brute-force counts, after histories of births, deaths and changes of both
// sets, A on B and A on itself; and again after the sets changed behind the
// term's back.
TEST(AbutmentKeptCounts, FollowEveryAcceptedProposalAsARecount) {
  const BoundingBox<2> core(Point<2>(0, 0), Point<2>(10, 10));
  const SpatialDomain<2> domain(core, 1.0);
  for (const bool on_itself : {false, true}) {
    AbutmentHistory history(on_itself, on_itself ? 7u : 8u);
    ObjectSets<Segment>& sets = history.sets_;
    const uuid a = history.a_;
    const uuid b = history.b_;
    const double t = AbutmentHistory::kTolerance;
    AbutmentTerm term("abutments", 2.0, a, b, t, domain);
    const std::string label = on_itself ? "A on A" : "A on B";

    const auto check_all_counts = [&](const std::string& when) {
      for (const ObjectId& id : sets.get_objects_in_set(a)) {
        ASSERT_EQ(term.kept_end_counts(sets, id), brute_force_end_counts(sets, id, b, t, core))
            << label << ", " << when << ": " << id.string() << " " << sets.get_object(id).string();
      }
      // The statistic read off the kept counts is the searches' recount.
      ASSERT_TRUE(term.keeps_counts_of(sets)) << label << ", " << when;
      ASSERT_EQ(term.statistic(sets), term.recounted_statistic(sets)) << label << ", " << when;
    };
    check_all_counts("at the start");

    // Evaluations whose statistic change is not 0, by kind; accepted ones.
    int changed[3] = {0, 0, 0};
    int accepted = 0;
    int several = 0;  // ends of A kept as lying on two fractures of B or more
    for (int step = 0; step < 3000; ++step) {
      const uuid set = history.unit() < 0.5 ? a : b;
      const std::uint32_t free = sets.get_set(set).nb_free_objects();
      double roll = history.unit();
      if (free > 80) roll = 0.4 + 0.6 * roll;  // keep the population bounded
      int kind = roll < 0.4 ? 0 : (roll < 0.7 ? 1 : 2);  // birth, death, change
      if (free == 0) kind = 0;
      const ObjectId id{history.pick(std::max(free, 1u)), false, set};
      Segment candidate;
      TermEffect effect;
      ObjectSets<Segment> after = sets;
      std::string what;
      if (kind == 0) {
        candidate = history.unit() < 0.6 ? history.near_b() : history.anywhere();
        effect = term.birth_effect(sets, ObjectInSet{&candidate, set});
        after.add_object(candidate, set, false);
        what = "birth of " + candidate.string();
      } else if (kind == 1) {
        effect = term.death_effect(sets, id);
        after.remove_free_object(id);
        what = "death of " + sets.get_object(id).string();
      } else {
        candidate = history.unit() < 0.8 ? history.moved(sets.get_object(id)) : history.near_b();
        effect = term.change_effect(sets, id, ObjectInSet{&candidate, set});
        after.update_free_object(id, Segment(candidate));
        what = "change of " + sets.get_object(id).string() + " into " + candidate.string();
      }
      // The statistic of `after`, a copy, is a recount by searches that
      // leaves the counts kept for `sets` in place; that of `sets` is read
      // off them.
      ASSERT_TRUE(term.keeps_counts_of(sets)) << label << ", step " << step;
      const double statistic_after = term.statistic(after);
      ASSERT_TRUE(term.keeps_counts_of(sets)) << label << ", step " << step << ": asking about a copy dropped them";
      ASSERT_EQ(effect.statistic, statistic_after - term.statistic(sets)) << label << ", step " << step << ": "
                                                                          << what;
      changed[kind] += effect.statistic != 0.0 ? 1 : 0;
      if (history.unit() < 0.5) continue;  // rejected
      ++accepted;
      if (kind == 0) {
        term.birth_accepted(sets, sets.add_object(candidate, set, false));
      } else if (kind == 1) {
        sets.remove_free_object(id);
        term.death_accepted(sets, id);
      } else {
        sets.update_free_object(id, Segment(candidate));
        term.change_accepted(sets, id);
      }
      if (step % 50 == 0) check_all_counts("step " + std::to_string(step));
      if (HasFatalFailure()) return;
      for (const ObjectId& end_of : sets.get_objects_in_set(a)) {
        const auto counts = term.kept_end_counts(sets, end_of);
        several += (counts[0] > 1 ? 1 : 0) + (counts[1] > 1 ? 1 : 0);
      }
    }
    check_all_counts("after the history");
    // The history moved ends onto and off fractures of B by every kind of
    // proposal, and some ends lay on several at once.
    EXPECT_GT(changed[0], 50) << label;
    EXPECT_GT(changed[1], 50) << label;
    EXPECT_GT(changed[2], 50) << label;
    EXPECT_GT(accepted, 1000) << label;
    EXPECT_GT(several, 0) << label;

    // Sets changed without the term being told: counted anew.
    sets.add_object(history.near_b(), b, false);
    sets.add_object(history.near_b(), a, false);
    check_all_counts("after additions the term was not told of");
    // A copy is another ObjectSets: its counts are its own.
    ObjectSets<Segment> copy = sets;
    copy.remove_free_object(ObjectId{0, false, b});
    for (const ObjectId& id : copy.get_objects_in_set(a)) {
      ASSERT_EQ(term.kept_end_counts(copy, id), brute_force_end_counts(copy, id, b, t, core)) << label;
    }
    check_all_counts("back on the first sets");
  }
}

// Proposals accepted in a third set leave the counts true: the term, told of
// them, keeps its counts without a recount; a change it is not told of makes
// it count anew.
TEST(AbutmentKeptCounts, FollowAcceptedProposalsOfOtherSetsWithoutARecount) {
  const BoundingBox<2> core(Point<2>(0, 0), Point<2>(10, 10));
  const SpatialDomain<2> domain(core, 1.0);
  const auto seg = [](double x0, double y0, double x1, double y1) { return Segment(Point<2>(x0, y0), Point<2>(x1, y1)); };
  ObjectSets<Segment> sets;
  const uuid a = sets.add_set("A");
  const uuid b = sets.add_set("B");
  const uuid c = sets.add_set("C");
  sets.add_object(seg(1, 1, 9, 1), b, false);
  sets.add_object(seg(1, 5, 9, 5), b, false);
  sets.add_object(seg(2, 1.1, 2, 4.9), a, false);  // both ends on B
  sets.add_object(seg(4, 1.1, 4, 3), a, false);    // its start on B
  AbutmentTerm term("abutments", 2.0, a, b, 0.3, domain);
  const auto check_all_counts = [&](const std::string& when) {
    for (const ObjectId& id : sets.get_objects_in_set(a)) {
      EXPECT_EQ(term.kept_end_counts(sets, id), brute_force_end_counts(sets, id, b, 0.3, core)) << when;
    }
  };
  check_all_counts("at the start");
  ASSERT_TRUE(term.keeps_counts_of(sets));

  const ObjectId born = sets.add_object(seg(3, 0, 3, 6), c, false);  // crosses everything; C is not B
  term.birth_accepted(sets, born);
  EXPECT_TRUE(term.keeps_counts_of(sets)) << "after a birth in C";
  sets.update_free_object(born, seg(5, 0, 5, 6));
  term.change_accepted(sets, born);
  EXPECT_TRUE(term.keeps_counts_of(sets)) << "after a change in C";
  sets.add_object(seg(6, 0, 6, 6), c, false);
  term.birth_accepted(sets, ObjectId{1, false, c});
  sets.remove_free_object(born);
  term.death_accepted(sets, born);
  EXPECT_TRUE(term.keeps_counts_of(sets)) << "after a death in C";
  check_all_counts("after proposals in C");

  // Two changes in C, the term told of the second only: it cannot follow.
  sets.add_object(seg(7, 0, 7, 6), c, false);
  sets.update_free_object(ObjectId{0, false, c}, seg(8, 0, 8, 6));
  term.change_accepted(sets, ObjectId{0, false, c});
  EXPECT_FALSE(term.keeps_counts_of(sets));
  check_all_counts("after a change the term was not told of");
  EXPECT_TRUE(term.keeps_counts_of(sets));
}

// The rule of end_lies_on written with the full meeting test: an end within
// t of the other fracture lies on it unless the pair meets with that end off it.
bool end_lies_on_by_meeting(const Segment& fracture, int which, const Segment& other, double tolerance) {
  const auto xy = [](const Point<2>& p) { return exact::Xy{p.value(0), p.value(1)}; };
  const auto& f = fracture.vertices();
  const auto& o = other.vertices();
  if (exact::squared_point_segment_distance(xy(f[which]), xy(o[0]), xy(o[1])) > tolerance * tolerance) return false;
  const exact::Meeting meeting = exact::meeting(xy(f[0]), xy(f[1]), xy(o[0]), xy(o[1]));
  return meeting.meets() ? meeting.ends_on_other[which] : true;
}

// exact::meet is the meets() of exact::meeting, and end_lies_on the rule
// above, on the cases where the shortcut of meet (both ends strictly on one
// side of the other's line) must not be taken or must not be wrong:
// crossings, T and L contacts, collinear overlaps and gaps, points.
TEST(AbutmentEndRule, MeetAgreesWithTheFullMeetingTest) {
  struct Case {
    const char* name;
    exact::Xy a0, a1, b0, b1;
  };
  const Case cases[] = {
      {"proper crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}},
      {"one side, apart", {0, 1}, {2, 1.5}, {0, 0}, {2, 0}},
      {"one side, boxes overlap", {0, 0.5}, {2, 1}, {0, 0}, {3, 0.4}},
      {"T: end on the other's interior", {1, 0}, {1, 2}, {0, 0}, {2, 0}},
      {"T: the other's end on this interior", {0, 0}, {2, 0}, {1, 0}, {1, 2}},
      {"L: shared end", {0, 0}, {1, 1}, {1, 1}, {2, 0}},
      {"collinear overlap", {0, 0}, {2, 0}, {1, 0}, {3, 0}},
      {"collinear, disjoint", {0, 0}, {1, 0}, {2, 0}, {3, 0}},
      {"collinear, touching", {0, 0}, {1, 1}, {1, 1}, {2, 2}},
      {"line through the other, short of it", {0, 1}, {0.5, 1}, {1, 0}, {1, 2}},
      {"point on a segment", {1, 0}, {1, 0}, {0, 0}, {2, 0}},
      {"point off a segment", {1, 1}, {1, 1}, {0, 0}, {2, 0}},
      {"segment through a point", {0, 0}, {2, 0}, {1, 0}, {1, 0}},
      {"two equal points", {1, 1}, {1, 1}, {1, 1}, {1, 1}},
      {"end just off the interior", {1, 1e-17}, {1, 2}, {0, 0}, {2, 0}},
  };
  for (const Case& c : cases) {
    for (const bool swapped : {false, true}) {
      const exact::Xy& a0 = swapped ? c.b0 : c.a0;
      const exact::Xy& a1 = swapped ? c.b1 : c.a1;
      const exact::Xy& b0 = swapped ? c.a0 : c.b0;
      const exact::Xy& b1 = swapped ? c.a1 : c.b1;
      EXPECT_EQ(exact::meet(a0, a1, b0, b1), exact::meeting(a0, a1, b0, b1).meets())
          << c.name << (swapped ? " (swapped)" : "");
    }
  }
  // Segments with ends on a coarse grid: many exact contacts and collinear
  // pairs; every end rule decision agrees with the one from the full test.
  RandomEngine engine;
  engine.set_seed(11);
  UniformClosed<std::uint32_t> grid;
  grid.min_value = 0;
  grid.max_value = 4;
  const auto point = [&] { return Point<2>(engine.sample_uniform(grid), engine.sample_uniform(grid)); };
  int meeting_pairs = 0;
  int abutting_ends = 0;
  for (int i = 0; i < 20000; ++i) {
    const Segment a(point(), point());
    const Segment b(point(), point());
    const auto xy = [](const Point<2>& p) { return exact::Xy{p.value(0), p.value(1)}; };
    const bool meets = exact::meeting(xy(a.vertices()[0]), xy(a.vertices()[1]), xy(b.vertices()[0]),
                                      xy(b.vertices()[1])).meets();
    ASSERT_EQ(exact::meet(xy(a.vertices()[0]), xy(a.vertices()[1]), xy(b.vertices()[0]), xy(b.vertices()[1])),
              meets)
        << a.string() << " and " << b.string();
    meeting_pairs += meets ? 1 : 0;
    for (int which = 0; which < 2; ++which) {
      const bool expected = end_lies_on_by_meeting(a, which, b, 0.75);
      ASSERT_EQ(AbutmentTerm::end_lies_on(a, which, b, 0.75), expected) << a.string() << " end " << which << " on "
                                                                        << b.string();
      abutting_ends += expected ? 1 : 0;
    }
  }
  // Both answers of each rule occur, so the comparisons above tested both.
  EXPECT_GT(meeting_pairs, 0);
  EXPECT_LT(meeting_pairs, 20000);
  EXPECT_GT(abutting_ends, 0);
  EXPECT_LT(abutting_ends, 40000);
}

}  // namespace
}  // namespace kest
