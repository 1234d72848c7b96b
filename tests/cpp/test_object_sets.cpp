/*
 * Checks a container that keeps line segments in named sets, each set holding fixed and free
 * objects under separate indices, and answers distance and box searches over them. Small cases pin
 * exact ids, error messages and boundary distances. Longer random histories apply each change both
 * to the container and to a plain vector model that follows the same index rules, then compare
 * contents and search results. Because a removal renumbers objects, the model has to be changed
 * right after the container and in the same way. Later tests cover answers remembered between
 * searches, copies, state stamps, repeatable order and a cutoff interaction between two segments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/error_capture.h"
#include "basic/kestova_exception.h"
#include "geometry/segment_distance.h"
#include "stochastic/object_id.h"
#include "stochastic/object_in_set.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;
using Sets = ObjectSets<Segment>;
using ::testing::HasSubstr;

// Shorthand for a segment from (x0, y0) to (x1, y1), which keeps the geometry of a case readable
// on one line.
Segment seg(double x0, double y0, double x1, double y1) { return Segment(Point<2>(x0, y0), Point<2>(x1, y1)); }

using kest::testing::error_of;

// Takes the list by value, so the caller's list keeps its order. Search results come in index
// order while the brute force lists objects set by set, so both go through here before they are
// compared.
std::vector<ObjectId> sorted(std::vector<ObjectId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The fixed flag is part of the identity: free 0 and fixed 0 of one set are two different objects.
// The order has to separate them as well, since sorting and duplicate detection in the later tests
// depend on it.
TEST(ObjectId, EqualityAndStrictOrderTellFixedFromFree) {
  const uuid set;
  const ObjectId free0{0, false, set};
  const ObjectId fixed0{0, true, set};
  EXPECT_NE(free0, fixed0);
  EXPECT_EQ(free0, (ObjectId{0, false, set}));
  // Exactly one of the two orders holds for distinct ids with equal indices.
  EXPECT_NE(free0 < fixed0, fixed0 < free0);
  EXPECT_FALSE(free0 < free0);
  // Two default-constructed uuids are expected to differ, which is also why uuid() serves below as
  // the id of a set that does not exist.
  const uuid other;
  const ObjectId a{5, false, set};
  const ObjectId b{1, true, other};
  // The set id is compared before the index and the fixed flag: index 5 against index 1 has no say
  // here, the result follows the two set ids alone.
  EXPECT_EQ(a < b, set < other);
  EXPECT_TRUE((ObjectId{1, false, set}) < (ObjectId{2, false, set}));
}

// A name is a label and not a key. Two sets named "joints" get different ids, and what is added
// through one id must not show up under the other.
TEST(ObjectSets, SetsAreNamedAndDuplicateNamesCoexist) {
  Sets sets;
  const uuid a = sets.add_set("joints");
  const uuid b = sets.add_set("joints");
  const uuid c = sets.add_set("faults");
  EXPECT_NE(a, b);
  EXPECT_EQ(sets.get_set(a).name(), "joints");
  EXPECT_EQ(sets.get_set(b).name(), "joints");
  EXPECT_EQ(sets.get_set(a).id(), a);
  EXPECT_EQ(sets.set_ids(), (std::vector<uuid>{a, b, c}));
  // Objects added to one of the two homonymous sets stay there.
  sets.add_object(seg(0, 0, 1, 0), b, false);
  EXPECT_EQ(sets.get_set(a).nb_objects(), 0u);
  EXPECT_EQ(sets.get_set(b).nb_objects(), 1u);
}

// Fixed and free objects are counted separately within a set, and each set starts again at 0.
// Adding free, fixed, free, fixed to s therefore yields free 0, fixed 0, free 1, fixed 1.
TEST(ObjectSets, FixedAndFreeObjectsHaveTheirOwnDenseIndices) {
  Sets sets;
  const uuid s = sets.add_set("s");
  const uuid t = sets.add_set("t");
  EXPECT_EQ(sets.add_object(seg(0, 0, 1, 0), s, false), (ObjectId{0, false, s}));
  EXPECT_EQ(sets.add_object(seg(0, 1, 1, 1), s, true), (ObjectId{0, true, s}));
  EXPECT_EQ(sets.add_object(seg(0, 2, 1, 2), s, false), (ObjectId{1, false, s}));
  EXPECT_EQ(sets.add_object(seg(0, 3, 1, 3), s, true), (ObjectId{1, true, s}));
  EXPECT_EQ(sets.add_object(seg(5, 5, 6, 6), t, false), (ObjectId{0, false, t}));
  const auto& set = sets.get_set(s);
  EXPECT_EQ(set.nb_objects(), 4u);
  EXPECT_EQ(set.nb_free_objects(), 2u);
  EXPECT_EQ(set.nb_fixed_objects(), 2u);
  EXPECT_EQ(set.get_free_object(1), seg(0, 2, 1, 2));
  EXPECT_EQ(set.get_fixed_object(0), seg(0, 1, 1, 1));
  EXPECT_EQ(sets.get_object(ObjectId{1, true, s}), seg(0, 3, 1, 3));
  EXPECT_EQ(sets.get_object(ObjectId{0, false, s}), seg(0, 0, 1, 0));
  // Listings put the fixed objects before the free ones, whatever the order of insertion. The
  // vector model below reproduces this order, so a change here breaks its direct comparisons too.
  EXPECT_EQ(sets.get_objects_in_set(s),
            (std::vector<ObjectId>{{0, true, s}, {1, true, s}, {0, false, s}, {1, false, s}}));
  // Across sets the listing follows the order in which the sets were created, s before t.
  EXPECT_EQ(sets.get_all_object(),
            (std::vector<ObjectId>{{0, true, s}, {1, true, s}, {0, false, s}, {1, false, s}, {0, false, t}}));
}

// Removal keeps the free indices dense by moving the last object into the hole. With objects at x
// = 0, 10, 20, 30, removing index 1 gives 0, 30, 20, so the id that named x = 30 changes from 3 to
// 1. Code that holds ids across a removal has to account for this.
TEST(ObjectSets, RemoveMovesTheLastFreeObjectIntoTheHoleAndUpdateKeepsTheId) {
  Sets sets;
  const uuid s = sets.add_set("s");
  for (int i = 0; i < 4; ++i) sets.add_object(seg(10.0 * i, 0, 10.0 * i + 1, 0), s, false);
  sets.add_object(seg(100, 100, 101, 100), s, true);
  sets.remove_free_object(ObjectId{1, false, s});
  // The reference is kept across the later removal and update, so the checks below read the
  // current state of the set and not a snapshot.
  const auto& set = sets.get_set(s);
  ASSERT_EQ(set.nb_free_objects(), 3u);
  EXPECT_EQ(set.get_free_object(0), seg(0, 0, 1, 0));
  EXPECT_EQ(set.get_free_object(1), seg(30, 0, 31, 0));
  EXPECT_EQ(set.get_free_object(2), seg(20, 0, 21, 0));
  // The moved object is found under its new id, nothing under the old one.
  EXPECT_EQ(sets.neighbors(seg(30, 0, 31, 0), {s}, 0.0), (std::vector<ObjectId>{{1, false, s}}));
  // Removing the last one leaves the others in place.
  sets.remove_free_object(ObjectId{2, false, s});
  EXPECT_EQ(set.nb_free_objects(), 2u);
  // Index 2 held the segment at x = 20. The search must stop finding it, which shows that the
  // spatial index dropped it along with the storage.
  EXPECT_TRUE(sets.neighbors(seg(20, 0, 21, 0), {s}, 0.0).empty());

  sets.update_free_object(ObjectId{0, false, s}, seg(50, 50, 51, 51));
  EXPECT_EQ(set.get_free_object(0), seg(50, 50, 51, 51));
  // An update has to move the entry in the spatial index as well: nothing may be left at the old
  // place, and the next check finds the object at the new one under its unchanged id.
  EXPECT_TRUE(sets.neighbors(seg(0, 0, 1, 0), {s}, 0.0).empty());
  EXPECT_EQ(sets.neighbors(seg(50, 50, 50, 52), {s}, 0.5), (std::vector<ObjectId>{{0, false, s}}));
  EXPECT_EQ(set.nb_fixed_objects(), 1u);
}

// One misuse of the sets: the call receives sets holding one free and one fixed object, both with
// index 0, and the id of their set. The message piece is a substring expected in the error.
struct BadCall {
  std::string label;
  std::function<void(Sets&, const uuid&)> call;
  std::string message_piece;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// parameter instead of its raw bytes.
void PrintTo(const BadCall& c, std::ostream* os) { *os << c.label; }

class ObjectSetsBadInput : public ::testing::TestWithParam<BadCall> {};

TEST_P(ObjectSetsBadInput, ThrowsAClearMessageAndLeavesTheSetsUnchanged) {
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(seg(0, 0, 1, 0), s, false);
  sets.add_object(seg(0, 1, 1, 1), s, true);
  // Taken before the bad call, so that a call which changes something before it throws is caught
  // by the comparison below.
  const Sets::Stamp stamp = sets.stamp();
  const std::string message = error_of([&] { GetParam().call(sets, s); });
  EXPECT_EQ(sets.stamp(), stamp);
  EXPECT_THAT(message, HasSubstr(GetParam().message_piece));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // message has to begin with the tag, not merely contain it.
  EXPECT_EQ(message.rfind("[ObjectSets]", 0), 0u) << message;
  EXPECT_EQ(sets.get_objects_in_set(s), (std::vector<ObjectId>{{0, true, s}, {0, false, s}}));
  EXPECT_EQ(sets.get_object(ObjectId{0, false, s}), seg(0, 0, 1, 0));
  // The diagonal probe passes through (0, 0) and (1, 1), an endpoint of each stored segment. Both
  // must still be found, so the spatial index is checked here and not only the stored objects.
  EXPECT_EQ(sets.neighbors(seg(-1, -1, 2, 2), {s}, 0.0).size(), 2u);
}

// NaN compares false with everything, so a test such as distance < 0 would let it through. The NaN
// cases therefore need a check that demands a non-negative value rather than one that rejects
// negative ones.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// With one free and one fixed object present, index 1 is already the first invalid index of either
// kind. The labels become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectSetsBadInput,
    ::testing::Values(
        BadCall{"UnknownSetGet", [](Sets& x, const uuid&) { x.get_set(uuid()); }, "Unknown object set: "},
        BadCall{"UnknownSetAdd", [](Sets& x, const uuid&) { x.add_object(seg(0, 0, 1, 1), uuid(), false); },
                "Unknown object set: "},
        BadCall{"UnknownSetObject", [](Sets& x, const uuid&) { x.get_object(ObjectId{0, false, uuid()}); },
                "Unknown object set: "},
        BadCall{"FreeIndexOutOfRange", [](Sets& x, const uuid& s) { x.get_object(ObjectId{1, false, s}); },
                "Invalid free object index 1"},
        BadCall{"FixedIndexOutOfRange", [](Sets& x, const uuid& s) { x.get_object(ObjectId{3, true, s}); },
                "Invalid fixed object index 3"},
        BadCall{"SetFreeIndexOutOfRange", [](Sets& x, const uuid& s) { x.get_set(s).get_free_object(7); },
                "Invalid free object index 7"},
        BadCall{"RemoveFixed", [](Sets& x, const uuid& s) { x.remove_free_object(ObjectId{0, true, s}); },
                "cannot be removed"},
        BadCall{"UpdateFixed",
                [](Sets& x, const uuid& s) { x.update_free_object(ObjectId{0, true, s}, seg(0, 0, 2, 2)); },
                "cannot be updated"},
        BadCall{"RemoveOutOfRange", [](Sets& x, const uuid& s) { x.remove_free_object(ObjectId{1, false, s}); },
                "Invalid free object index 1"},
        BadCall{"UpdateOutOfRange",
                [](Sets& x, const uuid& s) { x.update_free_object(ObjectId{4, false, s}, seg(0, 0, 2, 2)); },
                "Invalid free object index 4"},
        BadCall{"AddNaN", [](Sets& x, const uuid& s) { x.add_object(seg(0, kNaN, 1, 1), s, false); },
                "non-finite coordinates"},
        BadCall{"UpdateInfinite",
                [](Sets& x, const uuid& s) { x.update_free_object(ObjectId{0, false, s}, seg(0, 0, kInf, 1)); },
                "non-finite coordinates"},
        BadCall{"NegativeDistance", [](Sets& x, const uuid& s) { x.neighbors(ObjectId{0, false, s}, {s}, -1.0); },
                "non-negative"},
        BadCall{"NaNDistance", [](Sets& x, const uuid& s) { x.neighbors(seg(0, 0, 1, 1), {s}, kNaN); },
                "non-negative"},
        BadCall{"UnknownFilterSet", [](Sets& x, const uuid& s) { x.neighbors(seg(0, 0, 1, 1), {s, uuid()}, 1.0); },
                "Unknown object set: "},
        BadCall{"UnknownQueryId", [](Sets& x, const uuid& s) { x.neighbors(ObjectId{9, false, s}, {s}, 1.0); },
                "Invalid free object index 9"}),
    [](const ::testing::TestParamInfo<BadCall>& info) { return info.param.label; });

// Boundary distances: pairs at exactly the search distance are neighbours,
// pairs a hair further are not; distance 0 means touching or crossing.
struct DistanceCase {
  std::string label;
  // Put into the sets before the query; the query segment is first used as a bare segment and then
  // stored as a second object.
  Segment stored;
  Segment query;
  double distance;
  // Expected answer. It concerns the stored segment alone and does not count the query segment
  // finding itself.
  bool neighbour;
};
void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.label; }

class NeighbourDistance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(NeighbourDistance, ExactDistanceDecides) {
  const auto& c = GetParam();
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(c.stored, s, false);
  const auto found = sets.neighbors(c.query, {s}, c.distance);
  EXPECT_EQ(found.size(), c.neighbour ? 1u : 0u);
  // The id form agrees once the query segment is stored too.
  const ObjectId q = sets.add_object(c.query, s, false);
  // The count stays the same although the query segment is now stored at distance 0 from itself: a
  // search by id leaves out the object it starts from.
  EXPECT_EQ(sets.neighbors(q, {s}, c.distance).size(), c.neighbour ? 1u : 0u);
}

// In BoxesOverlapButApart the boxes intersect, yet the segments lie on the parallel lines y = x
// and y = x - 3, about 2.12 apart, so a box test alone would give the wrong answer at 0.5. For
// OffsetCoordinatesAtD and DiagonalGap, rounding decides which side of the limit the distance
// falls on, so the expected value comes from segment_distance itself: the search has to agree with
// that function, not with exact arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeighbourDistance,
    ::testing::Values(DistanceCase{"Crossing", seg(0, 0, 2, 2), seg(0, 2, 2, 0), 0.0, true},
                      DistanceCase{"SharedEndpoint", seg(0, 0, 1, 0), seg(1, 0, 3, 5), 0.0, true},
                      DistanceCase{"TeeJunction", seg(0, 0, 4, 0), seg(2, 0, 2, 3), 0.0, true},
                      DistanceCase{"DisjointBoxesApart", seg(0, 0, 1, 0), seg(1.5, 0, 3, 0), 0.0, false},
                      DistanceCase{"BoxesOverlapButApart", seg(0, 0, 4, 4), seg(3, 0, 4, 1), 0.5, false},
                      DistanceCase{"ParallelAtExactlyD", seg(0, 0, 4, 0), seg(0, 2, 4, 2), 2.0, true},
                      DistanceCase{"ParallelJustBeyondD", seg(0, 0, 4, 0), seg(0, 2, 4, 2), std::nextafter(2.0, 0.0),
                                   false},
                      DistanceCase{"EndToEndAtExactlyD", seg(0, 0, 1, 0), seg(4, 0, 9, 0), 3.0, true},
                      DistanceCase{"OffsetCoordinatesAtD", seg(0.1, 0.1, 0.1, 0.7), seg(0.4, 0.3, 0.9, 0.3), 0.3,
                                   segment_distance(seg(0.1, 0.1, 0.1, 0.7), seg(0.4, 0.3, 0.9, 0.3)) <= 0.3},
                      DistanceCase{"DiagonalGap", seg(0, 0, 1, 1), seg(2, 2, 3, 3), std::sqrt(2.0),
                                   segment_distance(seg(0, 0, 1, 1), seg(2, 2, 3, 3)) <= std::sqrt(2.0)},
                      DistanceCase{"DegeneratePoint", seg(1, 1, 1, 1), seg(0, 0, 2, 0), 1.0, true},
                      DistanceCase{"InfiniteRadius", seg(1e6, 1e6, 1e6 + 1, 1e6), seg(0, 0, 1, 0), kInf, true}),
    [](const ::testing::TestParamInfo<DistanceCase>& info) { return info.param.label; });

TEST(ObjectSets, NeighboursOfASegmentWithANonFiniteCoordinateAreNone) {
  Sets sets;
  const uuid s = sets.add_set("s");
  sets.add_object(seg(0, 0, 1, 0), s, false);
  // A finite probe over the same place finds the object, so the empty results below come from the
  // coordinates and not from a search that finds nothing anyway.
  ASSERT_EQ(sets.neighbors(seg(-1, 0.5, 2, 0.5), {s}, 100.0).size(), 1u);
  // A query with a non-finite segment returns an empty list, whereas adding or updating with such
  // a segment is an error.
  EXPECT_TRUE(sets.neighbors(seg(kNaN, 0, 1, 0), {s}, 100.0).empty());
  EXPECT_TRUE(sets.neighbors(seg(-kInf, 0.5, kInf, 0.5), {s}, 100.0).empty());
  // An empty filter selects no set at all; it does not stand for all sets.
  EXPECT_TRUE(sets.neighbors(seg(0, 0, 1, 0), {}, 100.0).empty());
}

// A shadow of the object sets kept with plain vectors, with the same index
// rules, to check the bookkeeping and the spatial index by brute force.
struct Shadow {
  // Indices into the two vectors are the indices of the fixed and free ObjectIds, so elements may
  // be reordered only in the way the real sets do it.
  struct Set {
    uuid id;
    std::vector<Segment> fixed;
    std::vector<Segment> free;
  };
  std::vector<Set> sets;

  // Throws for an unknown set or an index out of range, so a wrong id coming from the sets fails
  // the test instead of reading stray memory. The reference is valid until the vector it points
  // into changes.
  const Segment& object(const ObjectId& id) const {
    for (const auto& set : sets) {
      if (set.id == id.set_id) return id.fixed ? set.fixed.at(id.index) : set.free.at(id.index);
    }
    throw std::logic_error("unknown set");
  }
  // Lists sets in creation order and fixed before free, the same order as get_all_object, so the
  // two can be compared without sorting.
  std::vector<ObjectId> all() const {
    std::vector<ObjectId> ids;
    for (const auto& set : sets) {
      for (std::uint32_t i = 0; i < set.fixed.size(); ++i) ids.push_back({i, true, set.id});
      for (std::uint32_t i = 0; i < set.free.size(); ++i) ids.push_back({i, false, set.id});
    }
    return ids;
  }
  // Reference answer for both query forms: self is null for a bare segment and names the object to
  // leave out for a search by id. The limit is inclusive, as in the boundary cases above.
  std::vector<ObjectId> brute_neighbors(const Segment& query, const ObjectId* self, const std::vector<uuid>& filter,
                                        double d) const {
    std::vector<ObjectId> ids;
    for (const ObjectId& id : all()) {
      if (self != nullptr && id == *self) continue;
      if (std::find(filter.begin(), filter.end(), id.set_id) == filter.end()) continue;
      if (segment_distance(query, object(id)) <= d) ids.push_back(id);
    }
    return ids;
  }
};

class RandomHistory : public ::testing::TestWithParam<unsigned> {};

// The parameter seeds the generator, so a failing history can be run again. Steps add, update or
// remove at random, sizes are compared after each one, and full queries run at intervals because
// the brute force visits each object.
TEST_P(RandomHistory, NeighbourQueriesMatchBruteForceAfterAddUpdateRemove) {
  std::mt19937_64 rng(GetParam());
  std::uniform_real_distribution<double> coordinate(0.0, 30.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);

  Sets sets;
  Shadow shadow;
  // The model takes the id returned by add_set and appends in the same order, which the unsorted
  // comparison of the full listings needs.
  for (const char* name : {"a", "b", "c"}) shadow.sets.push_back({sets.add_set(name), {}, {}});

  // Short random segments; a third of them start on a vertex of an existing
  // object so that touching pairs (distance exactly 0) occur.
  auto random_segment = [&]() {
    Point<2> start(coordinate(rng), coordinate(rng));
    const auto existing = shadow.all();
    if (!existing.empty() && unit(rng) < 0.33) {
      // A draw from [0, 1) times the size, truncated, gives an index from 0 to size - 1: with 3
      // objects, 0.99 becomes 2.97 and then 2. The list must not be empty, hence the check before
      // it. The same pattern picks sets and indices below.
      const ObjectId& pick = existing[static_cast<std::size_t>(unit(rng) * existing.size())];
      start = shadow.object(pick).vertices()[unit(rng) < 0.5 ? 0 : 1];
    }
    const double length = 0.5 + 4.0 * unit(rng);
    const double az = angle(rng);
    // The angle is measured from the y axis, with the sine on x and the cosine on y, so an angle
    // of 0 points along positive y. Lengths run from 0.5 to 4.5.
    return Segment(start, Point<2>(start.value(0) + length * std::sin(az), start.value(1) + length * std::cos(az)));
  };

  const std::vector<double> distances{0.0, 0.3, 1.5, 6.0};
  // Found neighbours per distance, to make sure the comparisons are not all between empty lists.
  std::map<double, std::size_t> found_per_distance;
  // An ASSERT in this lambda leaves the lambda and not the test, which is why the main loop looks
  // at HasFailure after calling it.
  auto check_queries = [&]() {
    ASSERT_EQ(sets.get_all_object(), shadow.all());
    const auto all = shadow.all();
    std::vector<std::vector<uuid>> filters{{shadow.sets[0].id},
                                           {shadow.sets[1].id, shadow.sets[2].id},
                                           {shadow.sets[2].id, shadow.sets[1].id, shadow.sets[0].id}};
    for (int q = 0; q < 4; ++q) {
      // Four queries share three filters, so the single-set filter is used twice per round. The
      // last filter lists the sets in reverse creation order, to show that the order of the filter
      // does not affect which objects are found.
      const auto& filter = filters[static_cast<std::size_t>(q) % filters.size()];
      for (double d : distances) {
        const Segment probe = random_segment();
        const auto found = sets.neighbors(probe, filter, d);
        EXPECT_EQ(sorted(found), sorted(shadow.brute_neighbors(probe, nullptr, filter, d)));
        if (!all.empty()) {
          const ObjectId& id = all[static_cast<std::size_t>(unit(rng) * all.size())];
          const auto around = sets.neighbors(id, filter, d);
          EXPECT_EQ(sorted(around), sorted(shadow.brute_neighbors(shadow.object(id), &id, filter, d)));
          // Counts only searches by id; the totals are checked once the history has ended.
          found_per_distance[d] += around.size();
          // The visitor form gives the same ids in the same order, with their objects.
          std::vector<ObjectId> visited;
          sets.for_each_neighbor(id, filter, d, [&](const ObjectId& n, const Segment& object) {
            EXPECT_EQ(object, shadow.object(n));
            visited.push_back(n);
          });
          EXPECT_EQ(visited, around);
        }
      }
    }
  };

  for (int step = 0; step < 600; ++step) {
    const double action = unit(rng);
    Shadow::Set& set = shadow.sets[static_cast<std::size_t>(unit(rng) * 3)];
    // About 45% of the steps add an object, 30% update and 25% remove. A set without free objects
    // gets an addition whatever was drawn, since the other two need a valid free index.
    if (action < 0.45 || set.free.empty()) {
      const bool fixed = unit(rng) < 0.2;
      Segment segment = random_segment();
      const ObjectId id = sets.add_object(segment, set.id, fixed);
      auto& store = fixed ? set.fixed : set.free;
      // The new id must equal the size of the matching vector before the push, which is the dense
      // numbering rule; the model is extended only afterwards.
      EXPECT_EQ(id, (ObjectId{static_cast<std::uint32_t>(store.size()), fixed, set.id}));
      store.push_back(segment);
    } else if (action < 0.75) {
      const auto index = static_cast<std::uint32_t>(unit(rng) * set.free.size());
      Segment segment = random_segment();
      // Passes a temporary copy, so the local segment remains intact for the model on the next
      // line.
      sets.update_free_object(ObjectId{index, false, set.id}, Segment(segment));
      set.free[index] = segment;
    } else {
      const auto index = static_cast<std::uint32_t>(unit(rng) * set.free.size());
      sets.remove_free_object(ObjectId{index, false, set.id});
      // Repeats the rule of the real sets, last object into the hole. When the index is the last
      // one, this assigns the element to itself and the pop alone removes it.
      set.free[index] = set.free.back();
      set.free.pop_back();
    }
    for (const auto& s : shadow.sets) {
      ASSERT_EQ(sets.get_set(s.id).nb_free_objects(), s.free.size());
      ASSERT_EQ(sets.get_set(s.id).nb_fixed_objects(), s.fixed.size());
    }
    // True at steps 19, 39 and so on, giving 30 full comparisons over 600 steps.
    if (step % 20 == 19) check_queries();
    // Once the two sides disagree, later steps would mostly repeat the same failure, so the
    // history stops at the first one.
    if (HasFailure()) return;
  }
  // Guards against a history whose lists agree only because they are empty. Distance 0 reaches
  // this count thanks to the segments that start on an existing vertex.
  for (double d : distances) EXPECT_GT(found_per_distance[d], 5u) << "distance " << d;
  // Every stored object is found by a zero-distance query with itself.
  for (const ObjectId& id : shadow.all()) {
    const auto found = sets.neighbors(shadow.object(id), {id.set_id}, 0.0);
    EXPECT_NE(std::find(found.begin(), found.end(), id), found.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomHistory, ::testing::Values(1u, 2u, 3u, 4u));

// Sets large enough for the prefetch hints (holds_many_objects) answer as
// the brute force does through removals and updates announced by hints,
// in both index layouts; hints about ids that name nothing change nothing.
class LargeSets : public ::testing::TestWithParam<double> {};

TEST_P(LargeSets, AnswerAsTheBruteForceWithTheirPrefetchHints) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> coordinate(0.0, 150.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto random_segment = [&]() {
    const double x = coordinate(rng), y = coordinate(rng), length = 0.2 + 0.8 * unit(rng), az = 6.28 * unit(rng);
    return seg(x, y, x + length * std::sin(az), y + length * std::cos(az));
  };
  Sets sets;
  // The parameter selects the index layout before any object is added, so the whole history runs
  // in that layout.
  sets.use_grid_index(GetParam());
  Shadow shadow;
  for (const char* name : {"a", "b"}) shadow.sets.push_back({sets.add_set(name), {}, {}});
  // Half of the 400 rounds remove an object, 200 in all, so at least kPrefetchFrom + 400 objects
  // remain at the end and the sets stay large throughout.
  const std::size_t count = ObjectSet<Segment>::kPrefetchFrom + 600;
  for (std::size_t i = 0; i < count; ++i) {
    // One object in 40 goes to b, and half of those are fixed, so a holds free objects only. Set b
    // gains a free object at i = 40, 120, 200 and so on, and loses one in rounds 0, 10, ..., 390.
    // For the update of round 395 to find one left, count must exceed 3240.
    Shadow::Set& set = shadow.sets[i % 40 == 0 ? 1 : 0];
    const bool fixed = i % 80 == 0;
    const Segment segment = random_segment();
    sets.add_object(segment, set.id, fixed);
    (fixed ? set.fixed : set.free).push_back(segment);
  }
  ASSERT_TRUE(sets.holds_many_objects());
  const uuid a = shadow.sets[0].id, b = shadow.sets[1].id;
  const std::vector<uuid> both{a, b};

  // Hints naming nothing: an index past the end, an unknown set.
  const auto before = sets.get_all_object();
  sets.prefetch_free_change(ObjectId{1u << 30, false, a}, true);
  sets.prefetch_free_change(ObjectId{0, false, uuid()}, false);
  sets.get_set(a).prefetch_free_object(1u << 30);
  ASSERT_EQ(sets.get_all_object(), before);

  std::size_t found = 0;
  for (int round = 0; round < 400; ++round) {
    Shadow::Set& set = shadow.sets[round % 5 == 0 ? 1 : 0];
    const auto index = static_cast<std::uint32_t>(unit(rng) * set.free.size());
    const ObjectId id{index, false, set.id};
    const bool removal = round % 2 == 0;
    // Both hints come before the change they announce, while the id still names the object. The
    // flag says whether a removal or an update follows.
    sets.get_set(set.id).prefetch_free_object(index);
    sets.prefetch_free_change(id, removal);
    if (removal) {
      sets.remove_free_object(id);
      set.free[index] = set.free.back();
      set.free.pop_back();
    } else {
      const Segment segment = random_segment();
      sets.update_free_object(id, Segment(segment));
      set.free[index] = segment;
    }
    // The brute force is costly at this size, so it runs after rounds 49, 99, ..., 399, eight
    // times in all.
    if (round % 50 != 49) continue;
    const auto all = shadow.all();
    ASSERT_EQ(sets.get_all_object(), all);
    for (int q = 0; q < 4; ++q) {
      const ObjectId& probe = all[static_cast<std::size_t>(unit(rng) * all.size())];
      const auto around = sets.neighbors(probe, both, 1.0);
      ASSERT_EQ(sorted(around), sorted(shadow.brute_neighbors(shadow.object(probe), &probe, both, 1.0)));
      found += around.size();
      // The box searches the abutment terms use: every object of the set
      // whose box meets the box, with its own object.
      const BoundingBox<2> around_box = grown_search_box(index_box(shadow.object(probe)), 1.0);
      std::vector<ObjectId> met;
      sets.for_each_object_meeting(around_box, nullptr, {a}, [&](const ObjectId& n, const Segment& object) {
        EXPECT_EQ(object, shadow.object(n));
        met.push_back(n);
      });
      // Checks one direction only: each object of a whose box meets the search box must have been
      // visited. Extra visits are accepted here, as long as they carry the right object.
      for (const ObjectId& n : shadow.all()) {
        if (n.set_id == a && index_box(shadow.object(n)).meets(around_box)) {
          ASSERT_NE(std::find(met.begin(), met.end(), n), met.end()) << n.string();
        }
      }
    }
  }
  EXPECT_GT(found, 20u);
}

INSTANTIATE_TEST_SUITE_P(TreeAndGrid, LargeSets, ::testing::Values(0.0, 1.0));

// for_each_object_around visits, once each, every object of the filter sets
// whose index box meets the box (more may come from the index's memory, but
// only objects of those sets): right after a neighbour query along an object
// that had the index remember a wider walk, for boxes that walk holds, and
// for boxes it does not hold, where it is for_each_object_meeting.
TEST(ObjectSets, VisitsAroundABoxEveryObjectMeetingItFromMemoryOrByAWalk) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> coordinate(0.0, 30.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Sets sets;
  const std::vector<uuid> ids{sets.add_set("a"), sets.add_set("b"), sets.add_set("c")};
  std::vector<ObjectId> all;
  for (int i = 0; i < 600; ++i) {
    const double x = coordinate(rng);
    const double y = coordinate(rng);
    // Each end differs from the start by at most 1.5 per axis. Objects go round the three sets,
    // and one in five is fixed, so a filter selects both kinds.
    all.push_back(sets.add_object(seg(x, y, x + 3.0 * unit(rng) - 1.5, y + 3.0 * unit(rng) - 1.5),
                                  ids[static_cast<std::size_t>(i % 3)], i % 5 == 0));
  }
  const double margin = 0.4;
  // Makes a neighbour search walk a box larger than it needs and remember the result, which the
  // searches below can then reuse.
  sets.set_query_margin(margin);
  const std::vector<std::vector<uuid>> filters{{ids[0]}, {ids[1], ids[2]}};
  int from_memory = 0;
  int found = 0;
  for (int q = 0; q < 300; ++q) {
    const ObjectId& id = all[static_cast<std::size_t>(unit(rng) * all.size())];
    const auto& filter = filters[static_cast<std::size_t>(q) % filters.size()];
    // The visitor is empty because only the side effect counts: this search leaves the walk around
    // the object in memory. Without it the next call would have nothing to reuse.
    sets.for_each_neighbor(id, filter, 0.0, [](const ObjectId&, const Segment&) {});
    // Within the remembered walk (the object's box grown by the margin), or
    // reaching out of it.
    const double grow = q % 2 == 0 ? margin * unit(rng) : margin + 1.0 + unit(rng);
    const BoundingBox<2> box = grown_search_box(index_box(sets.get_object(id)), grow);
    std::vector<ObjectId> visited;
    sets.for_each_object_around(box, &box, filter, [&](const ObjectId& n, const Segment& object) {
      // Compares addresses, not values: the visitor has to receive the stored object itself, even
      // when the answer comes from memory.
      EXPECT_EQ(&object, &sets.get_object(n));
      visited.push_back(n);
    });
    std::vector<ObjectId> meeting;
    for (const ObjectId& other : all) {
      const bool kept = std::find(filter.begin(), filter.end(), other.set_id) != filter.end();
      const BoundingBox<2> other_box = index_box(sets.get_object(other));
      bool meets = true;
      for (std::uint8_t a = 0; a < 2; ++a) {
        // Two boxes meet when their intervals overlap on both axes; the comparisons are inclusive,
        // so boxes that merely touch count as meeting.
        meets = meets && other_box.min().value(a) <= box.max().value(a) &&
                other_box.max().value(a) >= box.min().value(a);
      }
      if (kept && meets) meeting.push_back(other);
    }
    const auto once = sorted(visited);
    // Equal ids are neighbours in a sorted list, so one pass over adjacent pairs is enough to find
    // a repeated visit.
    ASSERT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << "an object visited twice";
    for (const ObjectId& n : once) {
      ASSERT_NE(std::find(filter.begin(), filter.end(), n.set_id), filter.end()) << "an object of another set";
    }
    meeting = sorted(meeting);
    // Both ranges must be sorted for this. It demands that the visited objects contain those
    // meeting the box and allows more, because a remembered walk covers a larger area.
    ASSERT_TRUE(std::includes(once.begin(), once.end(), meeting.begin(), meeting.end())) << box.string();
    found += static_cast<int>(meeting.size());
    // A visit beyond the box is taken as the sign that memory answered. Answers from memory
    // without extra objects go uncounted, so the total is a lower limit.
    from_memory += once.size() > meeting.size() ? 1 : 0;
    // Odd queries grow the box by at least 1.4, past the remembered margin of 0.4, so here the
    // result has to match a direct walk, including its order.
    if (q % 2 == 1) {
      std::vector<ObjectId> walked;
      sets.for_each_object_meeting(box, &box, filter, [&](const ObjectId& n, const Segment&) { walked.push_back(n); });
      std::vector<ObjectId> again;
      Sets copy(sets);  // remembers nothing
      copy.for_each_object_around(box, &box, filter, [&](const ObjectId& n, const Segment&) { again.push_back(n); });
      EXPECT_EQ(again, walked);
    }
  }
  EXPECT_GT(found, 300) << "the boxes should meet objects";
  EXPECT_GT(from_memory, 0) << "some answers should come from the index's memory, with objects beyond the box";
}

// A neighbour search around an object about to be replaced finds what the
// plain search finds, in the same order; with a query margin, its walk then
// answers a search around the replacing object's margin from memory when the
// two margins meet (and only then: the walk does not reach farther).
TEST(ObjectSets, ASearchBeforeAChangeAlsoCoversTheCandidatesNeighbourhood) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> coordinate(0.0, 20.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Sets sets;
  const std::vector<uuid> ids{sets.add_set("a"), sets.add_set("b")};
  for (int i = 0; i < 400; ++i) {
    const double x = coordinate(rng);
    const double y = coordinate(rng);
    sets.add_object(seg(x, y, x + 2.0 * unit(rng) - 1.0, y + 2.0 * unit(rng) - 1.0),
                    ids[static_cast<std::size_t>(i % 2)], i % 6 == 0);
  }
  // With margin 0 no branch on the remembered walk applies and just the found objects and their
  // order are compared; with 0.3 the memory is checked too.
  for (const double margin : {0.0, 0.3}) {
    sets.set_query_margin(margin);
    int near = 0;
    for (int q = 0; q < 200; ++q) {
      const ObjectId id{static_cast<std::uint32_t>(unit(rng) * sets.get_set(ids[0]).nb_free_objects()), false,
                        ids[0]};
      // Refers into the stored objects, which is fine because nothing in this loop adds, updates
      // or removes; the changes are only proposed.
      const Segment& old = sets.get_object(id);
      // One end moved a little, or the whole object moved far away.
      Segment candidate = old;
      // Both ends shift by 8 in the direction chosen from the first vertex, so the object moves as
      // a whole. No object spans more than 1 on an axis, so the two boxes stay apart even with 0.3
      // added on each side.
      if (q % 3 == 0) {
        for (std::uint8_t end = 0; end < 2; ++end) {
          candidate.set_point(end, Point<2>(old.vertices()[end].value(0) + (old.vertices()[0].value(0) < 10 ? 8 : -8),
                                            old.vertices()[end].value(1)));
        }
      } else {
        candidate.set_point(1, Point<2>(old.vertices()[1].value(0) + 0.4 * unit(rng) - 0.2,
                                        old.vertices()[1].value(1) + 0.4 * unit(rng) - 0.2));
      }
      const double distance = q % 2 == 0 ? 0.0 : 0.1;
      // On a copy, which remembers nothing yet: the search walks.
      const Sets fresh(sets);
      std::vector<ObjectId> before_change;
      // Must run before the memory of this copy is inspected, since this search is what fills it.
      fresh.for_each_neighbor_before_change(id, candidate, ids, distance,
                                            [&](const ObjectId& n, const Segment&) { before_change.push_back(n); });
      const BoundingBox<2> around_candidate = grown_search_box(index_box(candidate), margin);
      std::size_t count = 0;
      // A non-null result means the last walk covers the whole box around the candidate; a null
      // one means a new walk would be needed.
      const bool remembered = fresh.neighborhood().remembered_keys(around_candidate, count) != nullptr;
      EXPECT_EQ(before_change, sets.neighbors(id, ids, distance)) << "query " << q;
      const BoundingBox<2> around_old = grown_search_box(index_box(old), margin);
      bool meet = true;
      for (std::uint8_t a = 0; a < 2; ++a) {
        meet = meet && around_old.min().value(a) <= around_candidate.max().value(a) &&
               around_candidate.min().value(a) <= around_old.max().value(a);
      }
      // The widened walk is expected only if the margin exceeds the search distance. For margin
      // 0.3 that holds at both distances, 0 and 0.1, so the 133 of 200 queries that move one end
      // slightly land here and the 67 far moves take the other branch.
      if (margin > distance && meet) {
        EXPECT_TRUE(remembered) << "query " << q;
        ++near;
      } else if (margin > distance) {
        EXPECT_FALSE(remembered) << "query " << q;
      }
    }
    if (margin > 0.0) EXPECT_GT(near, 50);
  }
}

TEST(ObjectSets, CopiesAreIndependentAndAnswerAlike) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coordinate(0.0, 10.0);
  Sets sets;
  const uuid s = sets.add_set("s");
  for (int i = 0; i < 200; ++i) {
    const double x = coordinate(rng), y = coordinate(rng);
    sets.add_object(seg(x, y, x + 1, y + 0.5), s, i % 7 == 0);
  }
  // The copy must own its objects and its index: the changes below are made to the copy, and the
  // source has to answer as before.
  Sets copy = sets;
  const ObjectId probe{3, false, s};
  EXPECT_EQ(copy.neighbors(probe, {s}, 0.8), sets.neighbors(probe, {s}, 0.8));
  copy.update_free_object(probe, seg(-50, -50, -49, -50));
  // Of the 171 free objects the last one moves into index 0. The probe has index 3, so its id
  // still names the object that was just updated.
  copy.remove_free_object(ObjectId{0, false, s});
  EXPECT_EQ(sets.get_set(s).nb_free_objects(), copy.get_set(s).nb_free_objects() + 1);
  EXPECT_FALSE(sets.get_object(probe) == copy.get_object(probe));
  EXPECT_EQ(copy.neighbors(seg(-50, -50, -49, -50), {s}, 0.0), (std::vector<ObjectId>{probe}));
  EXPECT_TRUE(sets.neighbors(seg(-50, -50, -49, -50), {s}, 0.0).empty());
}

// Every state of every ObjectSets has its own stamp: each change of the
// objects, a copy, an assignment and a move give one never seen before;
// queries and the query margin keep it.
TEST(ObjectSets, StampsNameStatesAndNeverRepeat) {
  std::vector<Sets::Stamp> seen;
  // Compares a stamp with all those seen so far and then records it, so the calls must follow the
  // order of the changes. A zero instance is rejected as well.
  const auto fresh = [&seen](const Sets::Stamp& stamp, const char* what) {
    EXPECT_NE(stamp.instance, 0u) << what;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), stamp), 0) << what;
    seen.push_back(stamp);
  };
  Sets sets;
  fresh(sets.stamp(), "new sets");
  const uuid s = sets.add_set("s");
  fresh(sets.stamp(), "add_set");
  sets.add_object(seg(0, 0, 1, 1), s, true);
  fresh(sets.stamp(), "fixed object added");
  const ObjectId id = sets.add_object(seg(2, 0, 3, 1), s, false);
  fresh(sets.stamp(), "free object added");
  sets.add_object(seg(4, 0, 5, 1), s, false);
  fresh(sets.stamp(), "another free object added");
  sets.update_free_object(id, seg(2, 2, 3, 3));
  fresh(sets.stamp(), "update");
  // The stamp tells that a change was made, not that the contents differ: writing the same segment
  // again still yields a new one.
  sets.update_free_object(id, seg(2, 2, 3, 3));
  fresh(sets.stamp(), "update to the same object");
  sets.remove_free_object(id);
  fresh(sets.stamp(), "removal");

  const Sets::Stamp kept = sets.stamp();
  sets.set_query_margin(0.5);
  static_cast<void>(sets.neighbors(seg(0, 0, 5, 5), {s}, 0.1));
  sets.for_each_object_around(BoundingBox<2>(Point<2>(0, 0), Point<2>(5, 5)), nullptr, {s},
                              [](const ObjectId&, const Segment&) {});
  // Setting the margin and searching may alter what the sets remember, but not their objects, so a
  // result stored under this stamp remains usable.
  EXPECT_EQ(sets.stamp(), kept);

  Sets copy = sets;
  fresh(copy.stamp(), "copy");
  EXPECT_EQ(sets.stamp(), kept);
  Sets assigned;
  fresh(assigned.stamp(), "second new sets");
  assigned = sets;
  fresh(assigned.stamp(), "copy assignment");
  Sets moved = std::move(copy);
  fresh(moved.stamp(), "move");
  // Reads the moved-from sets on purpose: they must remain usable enough to report a stamp, and a
  // new one, since their contents were taken away.
  fresh(copy.stamp(), "moved-from sets");
  assigned = std::move(moved);
  fresh(assigned.stamp(), "move assignment");
  fresh(moved.stamp(), "moved-from by assignment");
  // The removal above moved the segment starting at x = 4 from free index 1 to 0. Finding it here
  // shows that the contents survived the copy, the move and the move assignment.
  EXPECT_EQ(assigned.get_object(ObjectId{0, false, s}), seg(4, 0, 5, 1));
}

TEST(ObjectSets, TheSameHistoryGivesTheSameNeighbourOrder) {
  // Each run creates its own set with its own uuid, so the result keeps indices only; whole ids
  // would differ between two runs.
  auto build = []() {
    Sets sets;
    const uuid s = sets.add_set("s");
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coordinate(0.0, 5.0);
    for (int i = 0; i < 300; ++i) {
      const double x = coordinate(rng), y = coordinate(rng);
      sets.add_object(seg(x, y, x + 0.7, y - 0.4), s, false);
      // Every fifth step removes a free object near the front: index 0 at i = 4 and 9, index 1 at
      // i = 14, up to 29 at i = 299. The index thus goes through removals and renumbering, and 240
      // objects remain.
      if (i % 5 == 4) sets.remove_free_object(ObjectId{static_cast<std::uint32_t>(i / 10), false, s});
    }
    std::vector<std::uint32_t> order;
    for (const ObjectId& n : sets.neighbors(seg(1, 1, 4, 4), {s}, 0.5)) order.push_back(n.index);
    return order;
  };
  const auto first = build();
  EXPECT_GT(first.size(), 10u);
  // Compared without sorting, because the order of the neighbours is the very thing under test.
  EXPECT_EQ(first, build());
}

TEST(EuclideanCutoffInteraction, OneWithinTheCutoffZeroBeyond) {
  using Interaction = EuclideanCutoffInteraction<Segment>;
  const Interaction spacing(1.0, Interaction::intra_set);
  EXPECT_EQ(spacing.distance(), 1.0);
  EXPECT_EQ(spacing.scope, PairwiseInteraction<Segment>::intra_set);
  const Segment a = seg(0, 0, 4, 0);
  const Segment near = seg(0, 1, 4, 1);
  const Segment far = seg(0, 1.5, 4, 1.5);
  const uuid s;
  // The near segment lies at distance 1, exactly the cutoff, so the limit is inclusive as in the
  // neighbour searches. Swapping the arguments must give the same value.
  EXPECT_EQ(spacing.evaluate({&a, s}, {&near, s}), 1.0);
  EXPECT_EQ(spacing.evaluate({&near, s}, {&a, s}), 1.0);
  EXPECT_EQ(spacing.evaluate({&a, s}, {&far, s}), 0.0);

  const Interaction crossing(0.0, Interaction::inter_set);
  // Pins the numeric value of the scope, so reordering or renumbering the scopes shows up here.
  EXPECT_EQ(crossing.scope, 2u);
  const Segment cross = seg(2, -1, 2, 1);
  EXPECT_EQ(crossing.evaluate({&a, s}, {&cross, uuid()}), 1.0);
  // With a cutoff of 0 only touching or crossing segments count, so the segment that was within
  // reach of the first interaction gives 0 here.
  EXPECT_EQ(crossing.evaluate({&a, s}, {&near, uuid()}), 0.0);

  EXPECT_THAT(error_of([] { Interaction(-0.5, Interaction::intra_set); }), HasSubstr("non-negative"));
  // NaN has to be refused by the constructor; every comparison with it is false, so such a cutoff
  // would quietly turn the interaction off.
  EXPECT_THAT(error_of([] { Interaction(kNaN, Interaction::intra_set); }), HasSubstr("non-negative"));
  // A missing object is reported as an error rather than dereferenced or counted as being out of
  // reach.
  EXPECT_THAT(error_of([&] { spacing.evaluate({nullptr, s}, {&a, s}); }), HasSubstr("missing object"));
}

}  // namespace
}  // namespace kest
