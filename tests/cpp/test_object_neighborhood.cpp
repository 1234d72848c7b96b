// The R-tree behind the object sets: structure after every kind of change,
// queries against brute force, stable handles, refusals, copies, replayed
// histories, single-precision boxes far from the coordinates' origin, the
// remembered queries; the node tests four slots at a time against the plain
// ones; the search box allowance; and the object sets' use of the index (keys
// re-pointed when a removal moves an object, pairs at a computed distance
// equal to the radius).
//
// The same tests run on a build with KEST_NEIGHBORHOOD_PLAIN (the plain node
// tests only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "error_capture.h"
#include "geometry/segment_distance.h"
#include "stochastic/internal/float_bounds.h"
#include "stochastic/internal/neighborhood_node.h"
#include "stochastic/internal/query_cache.h"
#include "stochastic/object_neighborhood.h"
#include "stochastic/object_sets.h"

namespace kest {
namespace {

using Index = ObjectNeighborhood<2>;
using Segment = OwnerSegment<2>;
using ::testing::HasSubstr;
using testing::error_of;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

BoundingBox<2> box(double x0, double y0, double x1, double y1) {
  return BoundingBox<2>(Point<2>(x0, y0), Point<2>(x1, y1));
}

bool intersects(const BoundingBox<2>& a, const BoundingBox<2>& b) {
  for (std::uint8_t axis = 0; axis < 2; ++axis) {
    if (a.max().value(axis) < b.min().value(axis) || b.max().value(axis) < a.min().value(axis)) return false;
  }
  return true;
}

std::vector<std::uint64_t> query_keys(const Index& index, const BoundingBox<2>& query) {
  std::vector<std::uint64_t> keys;
  index.query(query, [&keys](std::uint64_t key) { keys.push_back(key); });
  return keys;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Inserts keys 1 to `count` with boxes whose lower corners lie in [0, side]²
// and whose sides reach `extent`, drawn from rng (the caller goes on drawing).
void insert_random_boxes(Index& index, std::mt19937_64& rng, std::uint64_t count, double side, double extent) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::uint64_t key = 1; key <= count; ++key) {
    const double x = side * unit(rng), y = side * unit(rng);
    index.insert(box(x, y, x + extent * unit(rng), y + extent * unit(rng)), key);
  }
}

// The index next to a plain list of its live entries.
struct ShadowedIndex {
  struct Live {
    BoundingBox<2> box;
    std::uint64_t key;
  };
  Index index;
  std::map<Index::Handle, Live> live;

  std::vector<std::uint64_t> brute(const BoundingBox<2>& query) const {
    std::vector<std::uint64_t> keys;
    for (const auto& [handle, entry] : live) {
      if (intersects(entry.box, query)) keys.push_back(entry.key);
    }
    return sorted(keys);
  }

  // Structure, size, every handle's box and key, and a few queries. Stored
  // boxes are rounded outwards to single precision, so a query finds every
  // entry whose box meets it, and otherwise only entries that miss it by
  // less than `slack`.
  void check(std::mt19937_64& rng, double side) {
    const double slack = 1e-5 * (side + 1.0);
    ASSERT_NO_THROW(index.check_structure());
    ASSERT_EQ(index.size(), live.size());
    for (const auto& [handle, entry] : live) {
      ASSERT_EQ(index.key(handle), entry.key);
      const BoundingBox<2> stored = index.box(handle);
      for (std::uint8_t axis = 0; axis < 2; ++axis) {
        ASSERT_LE(stored.min().value(axis), entry.box.min().value(axis));
        ASSERT_GE(stored.max().value(axis), entry.box.max().value(axis));
        ASSERT_GE(stored.min().value(axis), entry.box.min().value(axis) - slack);
        ASSERT_LE(stored.max().value(axis), entry.box.max().value(axis) + slack);
      }
    }
    std::uniform_real_distribution<double> at(-1.0, side + 1.0);
    std::uniform_real_distribution<double> extent(0.0, 0.15 * side);
    for (int q = 0; q < 5; ++q) {
      const double x = at(rng), y = at(rng);
      const BoundingBox<2> query = box(x, y, x + extent(rng), y + extent(rng));
      const auto found = sorted(query_keys(index, query));
      ASSERT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << "a key found twice";
      const auto meeting = brute(query);
      ASSERT_TRUE(std::includes(found.begin(), found.end(), meeting.begin(), meeting.end())) << query.string();
      const auto near = brute(box(x - slack, y - slack, query.max().value(0) + slack, query.max().value(1) + slack));
      ASSERT_TRUE(std::includes(near.begin(), near.end(), found.begin(), found.end())) << query.string();
    }
    // A point query on a live entry's corner finds it (closed boxes).
    if (!live.empty()) {
      const auto& some = std::next(live.begin(), static_cast<long>(rng() % live.size()))->second;
      const BoundingBox<2> corner(some.box.max(), some.box.max());
      const auto found = query_keys(index, corner);
      ASSERT_NE(std::find(found.begin(), found.end(), some.key), found.end());
    }
  }
};

// Seed and layout: 0 for the tree; otherwise the grid's cell side, small
// (entries on three grids of the ladder, a few per cell) or large (most cells
// spill beyond the entries they keep in place).
class RandomIndexHistory : public ::testing::TestWithParam<std::tuple<unsigned, double>> {};

TEST_P(RandomIndexHistory, StaysWellFormedAndAnswersLikeBruteForce) {
  const auto [seed, cell_size] = GetParam();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double side = 40.0;
  ShadowedIndex s;
  s.index.use_grid(cell_size);
  const bool grid = cell_size > 0.0;
  std::uint64_t next_key = 1;
  auto random_box = [&]() {
    const double x = side * unit(rng), y = side * unit(rng);
    // Some boxes are flat or points, like those of axis-parallel segments.
    const double w = unit(rng) < 0.15 ? 0.0 : 2.0 * unit(rng);
    const double h = unit(rng) < 0.15 ? 0.0 : 2.0 * unit(rng);
    return box(x, y, x + w, y + h);
  };
  auto random_live = [&]() { return std::next(s.live.begin(), static_cast<long>(rng() % s.live.size()))->first; };

  // Grow to about 1500 entries, churn, then shrink to nothing, so that splits,
  // underfull nodes, re-insertions and root changes all happen.
  std::size_t max_height = 0;
  for (int step = 0; step < 9000; ++step) {
    const double action = unit(rng);
    const double grow = step < 3000 ? 0.8 : step < 6000 ? 0.4 : 0.05;
    if (s.live.empty() || action < grow) {
      const BoundingBox<2> b = random_box();
      const Index::Handle h = s.index.insert(b, next_key);
      ASSERT_EQ(s.live.count(h), 0u) << "handle " << h << " given twice";
      s.live.emplace(h, ShadowedIndex::Live{b, next_key++});
    } else if (action < grow + 0.15) {
      const Index::Handle h = random_live();
      const BoundingBox<2> b = random_box();
      s.index.update(h, b);
      s.live.at(h).box = b;
    } else if (action < grow + 0.25) {
      const Index::Handle h = random_live();
      s.index.set_key(h, next_key);
      s.live.at(h).key = next_key++;
    } else {
      const Index::Handle h = random_live();
      s.index.remove(h);
      s.live.erase(h);
    }
    max_height = std::max<std::size_t>(max_height, s.index.height());
    // Every node but the root holds at least kKeepEntries (3) entries, hence
    // the height bound.
    if (!grid && !s.live.empty()) {
      ASSERT_LE(s.index.height(), 2 + std::log(static_cast<double>(s.live.size())) / std::log(double{Index::kKeepEntries}));
    }
    if (step % 97 == 0 || (step > 8500 && step % 7 == 0)) {
      s.check(rng, side);
      if (HasFailure()) return;
    }
  }
  s.check(rng, side);
  // The tree grew at least four levels; boxes up to 2 wide need three grids
  // of the ladder from a side of 0.5, one from 3.
  EXPECT_GE(max_height, !grid ? 4u : cell_size < 1.0 ? 3u : 1u);
  EXPECT_EQ(s.index.grid_cell_size(), cell_size);
  // Emptied by removals, the index still takes entries.
  while (!s.live.empty()) {
    s.index.remove(s.live.begin()->first);
    s.live.erase(s.live.begin());
  }
  s.check(rng, side);
  EXPECT_TRUE(query_keys(s.index, box(-kInf, -kInf, kInf, kInf)).empty());
  const Index::Handle h = s.index.insert(box(1, 1, 2, 2), 77);
  EXPECT_EQ(query_keys(s.index, box(-kInf, -kInf, kInf, kInf)), (std::vector<std::uint64_t>{77}));
  EXPECT_EQ(s.index.key(h), 77u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomIndexHistory,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(0.0, 0.5, 3.0)));

// A new box within the entry's leaf box stays in its slot, and the leaf's
// ancestors must then shrink exactly where the old box held their boxes out;
// any other new box re-inserts the entry. Each kind of move, in turn, on a
// crowded index: small shifts (in place or not), shrinks to either corner (in
// place, often off a leaf's edge), growths and far jumps (re-inserted).
TEST(ObjectNeighborhood, UpdatesKeepBoxesExactWhetherInPlaceOrNot) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double side = 30.0;
  ShadowedIndex s;
  for (std::uint64_t key = 0; key < 1200; ++key) {
    const double x = side * unit(rng), y = side * unit(rng);
    const BoundingBox<2> b = box(x, y, x + unit(rng), y + unit(rng));
    s.live.emplace(s.index.insert(b, key), ShadowedIndex::Live{b, key});
  }
  const std::vector<std::function<BoundingBox<2>(const BoundingBox<2>&)>> moves{
      [&](const BoundingBox<2>& b) {  // a shift by up to a tenth of the box's size
        const double dx = 0.1 * (unit(rng) - 0.5), dy = 0.1 * (unit(rng) - 0.5);
        return box(b.min().value(0) + dx, b.min().value(1) + dy, b.max().value(0) + dx, b.max().value(1) + dy);
      },
      [&](const BoundingBox<2>& b) { return BoundingBox<2>(b.min(), b.min()); },
      [&](const BoundingBox<2>& b) { return BoundingBox<2>(b.max(), b.max()); },
      [&](const BoundingBox<2>& b) {
        return box(b.min().value(0) - 0.5, b.min().value(1) - 0.5, b.max().value(0) + 0.5, b.max().value(1) + 0.5);
      },
      [&](const BoundingBox<2>&) {
        const double x = side * unit(rng), y = side * unit(rng);
        return box(x, y, x + unit(rng), y + unit(rng));
      },
  };
  for (int step = 0; step < 5000; ++step) {
    const Index::Handle h = std::next(s.live.begin(), static_cast<long>(rng() % s.live.size()))->first;
    const BoundingBox<2> b = moves[static_cast<std::size_t>(step) % moves.size()](s.live.at(h).box);
    s.index.update(h, b);
    s.live.at(h).box = b;
    if (step % 61 == 0) {
      s.check(rng, side);
      if (HasFailure()) return;
    }
  }
  s.check(rng, side);
}

// A query inside the box of one of the last two, with no change in between,
// is answered from the remembered entries: it must give what a walk of the
// tree gives (a fresh copy, which remembers nothing, walks), in the same
// order, and no change of any kind may leave a stale answer behind.
// The layout: 0 for the tree, otherwise the grid's cell side.
class IndexLayout : public ::testing::TestWithParam<double> {};

TEST_P(IndexLayout, RememberedQueriesAnswerLikeAWalk) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double side = 30.0;
  ShadowedIndex s;
  s.index.use_grid(GetParam());
  auto random_box = [&](double size) {
    const double x = side * unit(rng), y = side * unit(rng);
    return box(x, y, x + size * unit(rng), y + size * unit(rng));
  };
  std::uint64_t next_key = 1;
  for (int i = 0; i < 600; ++i) {
    const BoundingBox<2> b = random_box(1.5);
    s.live.emplace(s.index.insert(b, next_key), ShadowedIndex::Live{b, next_key});
    ++next_key;
  }
  auto walk = [&](const BoundingBox<2>& query) {
    const Index fresh(s.index);
    return query_keys(fresh, query);
  };
  std::size_t answered = 0;
  for (int round = 0; round < 400; ++round) {
    const double x = side * unit(rng), y = side * unit(rng), r = 2.5 * unit(rng);
    const BoundingBox<2> outer = box(x - r, y - r, x + r, y + r);
    const double shrink = r * unit(rng);
    const BoundingBox<2> inner = box(x - r + shrink, y - r + shrink * unit(rng), x + r - shrink * unit(rng), y + r);
    const auto first = query_keys(s.index, outer);
    ASSERT_EQ(first, walk(outer));
    const auto second = query_keys(s.index, inner);  // from the memo
    ASSERT_EQ(second, walk(inner));
    answered += second.size();
    // One change of each kind in turn, then the same query again.
    const auto victim = std::next(s.live.begin(), static_cast<long>(rng() % s.live.size()))->first;
    switch (round % 4) {
      case 0: {
        const BoundingBox<2> b = box(x, y, x + 0.5, y + 0.5);  // right inside the query
        s.live.emplace(s.index.insert(b, next_key), ShadowedIndex::Live{b, next_key});
        ++next_key;
        break;
      }
      case 1:
        s.index.remove(victim);
        s.live.erase(victim);
        break;
      case 2:
        s.index.update(victim, box(x, y, x + 0.1, y + 0.1));
        s.live.at(victim).box = box(x, y, x + 0.1, y + 0.1);
        break;
      default:
        s.index.set_key(victim, next_key);
        s.live.at(victim).key = next_key++;
        break;
    }
    const auto after = query_keys(s.index, inner);
    ASSERT_EQ(after, walk(inner)) << "round " << round;
    const auto meeting = s.brute(inner);
    const auto found = sorted(after);
    ASSERT_TRUE(std::includes(found.begin(), found.end(), meeting.begin(), meeting.end())) << "round " << round;
  }
  EXPECT_GT(answered, 1000u);
}

// A query that walks a wider box and remembers it answers as a walk of its own
// box (same entries, same order); queries within the wider box are then
// answered from memory like walks; a "wider" box that does not hold the query
// box is widened to hold it; a NaN query box meets nothing.
TEST_P(IndexLayout, WiderRememberedWalksAnswerLikeAWalkOfTheQueryBox) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double side = 30.0;
  Index index;
  index.use_grid(GetParam());
  insert_random_boxes(index, rng, 800, side, 1.5);
  auto walk = [&](const BoundingBox<2>& query) {
    const Index fresh(index);
    return query_keys(fresh, query);
  };
  auto remembered_keys = [&](const BoundingBox<2>& query, const BoundingBox<2>& remembered) {
    std::vector<std::uint64_t> keys;
    index.query(query, remembered, [&keys](std::uint64_t key) { keys.push_back(key); });
    return keys;
  };
  std::size_t found = 0;
  for (int round = 0; round < 300; ++round) {
    const double x = side * unit(rng), y = side * unit(rng), r = 1.5 * unit(rng), margin = 2.0 * unit(rng);
    const BoundingBox<2> query = box(x - r, y - r, x + r, y + r);
    const BoundingBox<2> wide = box(x - r - margin, y - r - margin * unit(rng), x + r + margin, y + r + margin);
    const auto first = remembered_keys(query, wide);
    ASSERT_EQ(first, walk(query)) << "round " << round;
    found += first.size();
    // Around the ends of the queried region, within the wide box: from memory.
    for (const double cx : {x - r, x + r}) {
      const double t = margin * unit(rng);
      const BoundingBox<2> end = box(cx - t, y - t * unit(rng), cx + t, y + t * unit(rng));
      ASSERT_EQ(query_keys(index, end), walk(end)) << "round " << round;
    }
    // A remembered box beside the query box: widened, same answer.
    const BoundingBox<2> beside = box(x + 3 * r + 1, y, x + 3 * r + 2, y + 1);
    ASSERT_EQ(remembered_keys(query, beside), walk(query)) << "round " << round;
  }
  EXPECT_GT(found, 1000u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(remembered_keys(box(nan, 0, 1, 1), box(-100, -100, 100, 100)).empty());
  // A box to remember with a NaN coordinate does not narrow the walk.
  index.insert(box(-50, -50, -49, -49), 9999);  // a change: nothing remembered
  EXPECT_EQ(remembered_keys(box(0, 0, 30, 30), box(nan, 0, 1, 1)), walk(box(0, 0, 30, 30)));
}

// A filtered query visits exactly the accepted keys of the plain query, in
// its order: answers from a walk, from the memory of a wider walk, and large
// answers (more keys than a query keeps in place).
TEST_P(IndexLayout, FilteredQueriesKeepThePlainQuerysAcceptedKeysInOrder) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double side = 20.0;
  Index index;
  index.use_grid(GetParam());
  insert_random_boxes(index, rng, 1500, side, 1.2);
  const std::vector<std::function<bool(std::uint64_t)>> filters{
      [](std::uint64_t key) { return key % 2 == 0; },
      [](std::uint64_t key) { return key % 7 != 3; },
      [](std::uint64_t) { return false; },
      [](std::uint64_t) { return true; },
  };
  std::size_t large = 0;
  for (int round = 0; round < 200; ++round) {
    const double x = side * unit(rng), y = side * unit(rng);
    const double r = round % 10 == 0 ? 6.0 * unit(rng) : 1.5 * unit(rng);
    const BoundingBox<2> query = box(x - r, y - r, x + r, y + r);
    const BoundingBox<2> wide = box(x - r - 1, y - r - 1, x + r + 1, y + r + 1);
    const std::vector<std::uint64_t> plain = query_keys(Index(index), query);
    large += plain.size() > 64 ? 1 : 0;
    for (std::size_t f = 0; f < filters.size(); ++f) {
      std::vector<std::uint64_t> expected;
      for (const std::uint64_t key : plain) {
        if (filters[f](key)) expected.push_back(key);
      }
      // Walked (remembering the wide box), then from that memory, then walked without memory.
      for (const BoundingBox<2>* remembered : {&wide, &wide, static_cast<const BoundingBox<2>*>(nullptr)}) {
        std::vector<std::uint64_t> kept;
        index.query_kept(query, remembered, filters[f], [&kept](std::uint64_t key) { kept.push_back(key); });
        ASSERT_EQ(kept, expected) << "round " << round << ", filter " << f;
        // With a touch: called once, before the first visit, with the kept
        // keys in order (the first 64 found at most: those a query keeps in
        // place).
        std::vector<std::uint64_t> touched, visited;
        int touches = 0;
        bool late = false;
        index.query_kept(
            query, remembered, filters[f],
            [&](const std::uint64_t* keys, std::size_t count) {
              ++touches;
              late = late || !visited.empty();
              touched.assign(keys, keys + count);
            },
            [&visited](std::uint64_t key) { visited.push_back(key); });
        ASSERT_EQ(visited, expected) << "round " << round << ", filter " << f;
        ASSERT_EQ(touches, 1);
        ASSERT_FALSE(late);
        ASSERT_LE(touched.size(), expected.size());
        ASSERT_TRUE(std::equal(touched.begin(), touched.end(), expected.begin()));
        if (plain.size() <= 64) ASSERT_EQ(touched, expected);
      }
    }
  }
  EXPECT_GT(large, 5u);
}

INSTANTIATE_TEST_SUITE_P(TreeAndGrids, IndexLayout, ::testing::Values(0.0, 0.4, 2.0));

TEST(ObjectNeighborhood, QueriesAreClosedAndInfiniteBoxesFindEverything) {
  Index index;
  index.insert(box(0, 0, 1, 1), 1);
  index.insert(box(2, 0, 3, 1), 2);
  index.insert(box(5, 5, 5, 5), 3);  // a point
  EXPECT_EQ(sorted(query_keys(index, box(1, 1, 2, 1))), (std::vector<std::uint64_t>{1, 2}));  // touching edges
  EXPECT_EQ(query_keys(index, box(5, 5, 5, 5)), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(query_keys(index, box(1.5, 0, 1.9, 1)).empty());
  EXPECT_TRUE(query_keys(index, box(1.001, 0, 1.999, 1)).empty());
  EXPECT_EQ(sorted(query_keys(index, box(-kInf, -kInf, kInf, kInf))), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(sorted(query_keys(index, box(-kInf, 0.5, 2.0, 0.5))), (std::vector<std::uint64_t>{1, 2}));
  // A NaN anywhere meets nothing, also right after a query whose box would
  // hold it.
  for (const BoundingBox<2>& nan_box :
       {box(kNaN, 0, 6, 6), box(0, kNaN, 6, 6), box(0, 0, kNaN, 6), box(0, 0, 6, kNaN), box(kNaN, kNaN, kNaN, kNaN)}) {
    ASSERT_EQ(query_keys(index, box(-kInf, -kInf, kInf, kInf)).size(), 3u);
    EXPECT_TRUE(query_keys(index, nan_box).empty()) << nan_box.string();
  }
}

// Queries that find more than the cache remembers or than the in-place key
// list holds, assignments over an index that remembers queries, and queries
// made from inside a visit.
TEST(ObjectNeighborhood, LargeAnswersAssignmentsAndNestedQueriesAnswerLikeAWalk) {
  constexpr std::uint64_t kCrowd = 150;  // beyond the cache's 48 entries and the 64 keys kept in place
  static_assert(kCrowd > neighborhood_internal::QueryCache<2>::kEntries, "the crowd must overflow the cache");
  Index crowded;
  std::vector<std::uint64_t> everything;
  for (std::uint64_t i = 0; i < kCrowd; ++i) {
    const double x = 0.01 * static_cast<double>(i);
    crowded.insert(box(x, 0, x + 0.5, 0.5), i);
    everything.push_back(i);
  }
  auto walk = [](const Index& index, const BoundingBox<2>& query) {
    const Index fresh(index);
    return query_keys(fresh, query);
  };
  const BoundingBox<2> all = box(-1, -1, 3, 1);
  const BoundingBox<2> most = box(-0.5, -0.5, 2.5, 0.75);  // inside `all`, still meets every entry
  EXPECT_EQ(sorted(query_keys(crowded, all)), everything);
  EXPECT_EQ(sorted(query_keys(crowded, most)), everything);  // not answered from a truncated memory
  EXPECT_EQ(query_keys(crowded, most), walk(crowded, most));

  // Assignment gives the target new entries: what it remembered must go.
  struct Assignment {
    const char* label;
    void (*assign)(Index& target, Index& source);
  };
  const Assignment assignments[] = {
      {"copy", [](Index& target, Index& source) { target = source; }},
      {"move", [](Index& target, Index& source) { target = std::move(source); }},
  };
  for (const Assignment& a : assignments) {
    Index target;
    target.insert(box(0, 0, 10, 10), 1000);
    Index source;
    source.insert(box(1, 1, 2, 2), 2000);
    ASSERT_EQ(query_keys(target, box(0, 0, 5, 5)), (std::vector<std::uint64_t>{1000}));
    a.assign(target, source);
    EXPECT_EQ(query_keys(target, box(1, 1, 4, 4)), (std::vector<std::uint64_t>{2000})) << a.label;
    EXPECT_NO_THROW(target.check_structure()) << a.label;
  }

  // A visit may query the same index; the outer query is not disturbed.
  std::vector<std::uint64_t> outer;
  std::size_t inner_found = 0;
  crowded.query(all, [&](std::uint64_t key) {
    outer.push_back(key);
    const double x = 0.01 * static_cast<double>(key);
    inner_found += query_keys(crowded, box(x, 0.1, x, 0.1)).size();
  });
  EXPECT_EQ(outer, walk(crowded, all));
  EXPECT_GT(inner_found, kCrowd);
}

// Boxes are rounded relative to the first one: far from the coordinates'
// origin (projected map coordinates) they stay as tight as near it, and
// coordinates beyond single precision still index and query soundly.
TEST(ObjectNeighborhood, BoxesFarFromTheOriginStayTight) {
  Index index;
  const double x0 = 3.7e6, y0 = 5.1e6;
  for (int i = 0; i < 500; ++i) {
    const double x = x0 + 0.01 * i;
    index.insert(box(x, y0, x + 0.005, y0 + 0.005), static_cast<std::uint64_t>(i));
  }
  for (int i : {0, 1, 250, 499}) {
    const double x = x0 + 0.01 * i;
    EXPECT_EQ(query_keys(index, box(x, y0, x + 0.005, y0 + 0.005)), (std::vector<std::uint64_t>{std::uint64_t(i)}));
  }
  const Index::Handle far = index.insert(box(1e300, -1e300, 2e300, -1e299), 9999);
  const Index::Handle huge = index.insert(box(-1e300, y0, 1e300, y0 + 1), 8888);
  EXPECT_NO_THROW(index.check_structure());
  EXPECT_EQ(sorted(query_keys(index, box(1.5e300, -5e299, 1.5e300, -5e299))), (std::vector<std::uint64_t>{9999}));
  EXPECT_EQ(query_keys(index, box(x0 - 1.0, y0 + 0.5, x0 - 1.0, y0 + 0.5)), (std::vector<std::uint64_t>{8888}));
  const BoundingBox<2> stored = index.box(far);
  EXPECT_LE(stored.min().value(0), 1e300);
  EXPECT_GE(stored.max().value(1), -1e299);
  index.remove(huge);
  EXPECT_EQ(query_keys(index, box(x0 + 0.001, y0, x0 + 0.004, y0 + 0.005)), (std::vector<std::uint64_t>{0}));
}

TEST(ObjectNeighborhood, BadHandlesAndBoxesAreRefusedWithoutChange) {
  Index index;
  const Index::Handle a = index.insert(box(0, 0, 1, 1), 10);
  const Index::Handle b = index.insert(box(2, 2, 3, 3), 20);
  index.remove(b);
  EXPECT_THAT(error_of([&] { index.remove(b); }), HasSubstr("No index entry with handle"));
  EXPECT_THAT(error_of([&] { index.remove(999); }), HasSubstr("No index entry with handle 999"));
  EXPECT_THAT(error_of([&] { index.update(b, box(0, 0, 1, 1)); }), HasSubstr("No index entry"));
  EXPECT_THAT(error_of([&] { index.set_key(b, 1); }), HasSubstr("No index entry"));
  EXPECT_THAT(error_of([&] { index.key(b); }), HasSubstr("No index entry"));
  for (const BoundingBox<2>& bad : {box(kNaN, 0, 1, 1), box(0, 0, kInf, 1), box(2, 0, 1, 1), box(0, -kInf, 1, 1)}) {
    EXPECT_THAT(error_of([&] { index.insert(bad, 5); }), HasSubstr("finite coordinates with min <= max"));
    EXPECT_THAT(error_of([&] { index.update(a, bad); }), HasSubstr("finite coordinates with min <= max"));
  }
  // A prefetch hint may name any handle, live, removed or never given, and changes nothing.
  for (const Index::Handle h : {a, b, Index::Handle{999}}) index.prefetch(h);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_NO_THROW(index.check_structure());
  EXPECT_EQ(index.key(a), 10u);
  EXPECT_EQ(query_keys(index, box(-kInf, -kInf, kInf, kInf)), (std::vector<std::uint64_t>{10}));
}

TEST(ObjectNeighborhood, CopiesAreIndependentAndMovesLeaveAnEmptyUsableIndex) {
  for (const double cell_size : {0.0, 1.5}) {
  SCOPED_TRACE(cell_size);
  Index index;
  index.use_grid(cell_size);
  std::vector<Index::Handle> handles;
  for (int i = 0; i < 200; ++i) handles.push_back(index.insert(box(i, 0, i + 0.5, 1), static_cast<std::uint64_t>(i)));
  Index copy = index;
  copy.remove(handles[3]);
  copy.update(handles[4], box(-10, -10, -9, -9));
  EXPECT_EQ(index.size(), 200u);
  EXPECT_EQ(copy.size(), 199u);
  EXPECT_EQ(sorted(query_keys(index, box(3.1, 0, 4.2, 1))), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_TRUE(query_keys(copy, box(3.1, 0, 4.2, 1)).empty());
  EXPECT_NO_THROW(copy.check_structure());
  EXPECT_NO_THROW(index.check_structure());

  Index moved(std::move(copy));
  EXPECT_EQ(moved.size(), 199u);
  EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(copy.grid_cell_size(), cell_size);
  EXPECT_NO_THROW(copy.check_structure());
  EXPECT_TRUE(query_keys(copy, box(-kInf, -kInf, kInf, kInf)).empty());
  const Index::Handle h = copy.insert(box(0, 0, 1, 1), 5);
  EXPECT_EQ(copy.key(h), 5u);
  EXPECT_NO_THROW(copy.check_structure());
  Index assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 199u);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(query_keys(assigned, box(-10, -10, -9, -9)), (std::vector<std::uint64_t>{4}));
  EXPECT_NO_THROW(assigned.check_structure());
  }
}

// Switching the layout of a live index keeps every handle, key and stored box
// and the answers (as sets); a refused cell size changes nothing. Back on the
// tree, the index takes changes as before.
TEST(ObjectNeighborhood, SwitchingLayoutsKeepsEntriesHandlesAndAnswers) {
  Index index;
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> at(0.0, 30.0);
  std::vector<Index::Handle> handles;
  for (int i = 0; i < 600; ++i) {
    const double x = at(rng), y = at(rng), w = 0.1 * at(rng);
    handles.push_back(index.insert(box(x, y, x + w, y + 0.5), static_cast<std::uint64_t>(i)));
  }
  for (int i = 0; i < 600; i += 7) index.remove(handles[static_cast<std::size_t>(i)]);
  std::vector<BoundingBox<2>> queries;
  for (int q = 0; q < 20; ++q) {
    const double x = at(rng), y = at(rng);
    queries.push_back(box(x, y, x + 0.2 * at(rng), y + 0.1 * at(rng)));
  }
  queries.push_back(box(-kInf, -kInf, kInf, kInf));
  auto snapshot = [&]() {
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (i % 7 == 0) continue;
      entries.emplace_back(index.key(handles[i]), index.box(handles[i]).string());
    }
    std::vector<std::vector<std::uint64_t>> answers;
    for (const auto& q : queries) answers.push_back(sorted(query_keys(index, q)));
    return std::make_pair(entries, answers);
  };
  const auto before = snapshot();
  for (const double cell_size : {2.0, 0.25, 0.0}) {
    SCOPED_TRACE(cell_size);
    index.use_grid(cell_size);
    EXPECT_EQ(index.grid_cell_size(), cell_size);
    EXPECT_NO_THROW(index.check_structure());
    EXPECT_EQ(index.size(), 600u - 86u);
    EXPECT_EQ(snapshot(), before);
    for (const double bad : {-1.0, kNaN, kInf, 1e38}) {
      EXPECT_THAT(error_of([&] { index.use_grid(bad); }), HasSubstr("cell size must be a finite number > 0"));
    }
    EXPECT_EQ(index.grid_cell_size(), cell_size);
    EXPECT_EQ(snapshot(), before);
  }
  const Index::Handle h = index.insert(box(1, 1, 2, 2), 999);
  index.update(handles[1], box(40, 40, 41, 41));
  EXPECT_NO_THROW(index.check_structure());
  EXPECT_EQ(index.key(h), 999u);
  EXPECT_EQ(query_keys(index, box(40.5, 40.5, 40.6, 40.6)), (std::vector<std::uint64_t>{1}));
}

TEST(ObjectNeighborhood, TheSameHistoryGivesTheSameQueryOrder) {
  for (const double cell_size : {0.0, 0.7}) {
  SCOPED_TRACE(cell_size);
  auto run = [cell_size]() {
    Index index;
    index.use_grid(cell_size);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> at(0.0, 20.0);
    std::vector<Index::Handle> handles;
    for (int i = 0; i < 2000; ++i) {
      const double x = at(rng), y = at(rng);
      handles.push_back(index.insert(box(x, y, x + 1, y + 1), static_cast<std::uint64_t>(i)));
      if (i % 5 == 4) {  // a small move of some entry, often kept in its leaf
        const Index::Handle h = handles[rng() % handles.size()];
        const BoundingBox<2> b = index.box(h);
        const double d = 0.01 * (at(rng) - 10.0);
        index.update(h, box(b.min().value(0) + d, b.min().value(1) - d, b.max().value(0) + d, b.max().value(1)));
      }
      if (i % 3 == 2) {
        const std::size_t victim = rng() % handles.size();
        index.remove(handles[victim]);
        handles.erase(handles.begin() + static_cast<long>(victim));
      }
    }
    return query_keys(index, box(5, 5, 9, 9));
  };
  const auto first = run();
  EXPECT_GT(first.size(), 20u);
  EXPECT_EQ(first, run());
  }
}

// The heap bytes reported lie between what the entries need at the least
// (a leaf slot per entry in nodes of at most 8 slots, a handle table entry)
// and what nodes filled to the minimum of 4, with every vector at twice its
// size, would take; the object sets add at least their objects.
TEST(ObjectNeighborhood, MemoryBytesBoundTheStorage) {
  using Node = neighborhood_internal::Node<2>;
  ObjectSets<OwnerSegment<2>> sets;
  const uuid set = sets.add_set("set");
  EXPECT_EQ(sets.neighborhood().memory_bytes(), 0u);
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> at(0.0, 100.0);
  for (const std::size_t n : {1u, 100u, 5000u}) {
    while (sets.neighborhood().size() < n) {
      const double x = at(rng), y = at(rng);
      sets.add_object(OwnerSegment<2>(Point<2>(x, y), Point<2>(x + 1, y)), set, false);
    }
    const std::size_t index = sets.neighborhood().memory_bytes();
    const std::size_t least = (n + 7) / 8 * sizeof(Node) + n * sizeof(std::uint32_t);
    const std::size_t most_nodes = n == 1 ? 1 : 2 * (n / 4 + 1);  // leaves and inner nodes of 4 or more
    const std::size_t most = 2 * (most_nodes * sizeof(Node) + n * sizeof(std::uint32_t)) +
                             sizeof(neighborhood_internal::QueryCache<2>);
    EXPECT_GE(index, least) << n;
    EXPECT_LE(index, most) << n;
    EXPECT_GE(sets.memory_bytes(), index + n * sizeof(OwnerSegment<2>)) << n;
  }
}

// Single-precision bounds of a double: strictly beyond it by at least half a
// float step (so also beyond the exact value it was rounded from), and by no
// more than a few steps; saturated beyond the float range.
TEST(SinglePrecisionBounds, LieJustBeyondTheValue) {
  using neighborhood_internal::float_at_or_above;
  using neighborhood_internal::float_at_or_below;
  const float kFloatMax = std::numeric_limits<float>::max();
  std::vector<double> values{0.0, -0.0, 1.0, -1.0, 0.1, -0.1, 3.0e-45, -7.0e-46, 1e-300, 2.0, 0.5, 1.0 - 1e-17,
                             123456.789, -98765.4321, 3.4e38, -3.4e38, 1e6 + 0.3};
  for (int k = -130; k <= 127; k += 7) {
    values.push_back(std::ldexp(1.0, k));
    values.push_back(-std::ldexp(1.0, k));
    values.push_back(std::nextafter(std::ldexp(1.0, k), 0.0));
  }
  for (double x : values) {
    const double below = float_at_or_below(x);
    const double above = float_at_or_above(x);
    // Half a float step at x: the distance to the nearer float neighbour of
    // the float nearest x, at least half the smallest float.
    const float nearest = static_cast<float>(x);
    const float up = std::nextafter(nearest, std::numeric_limits<float>::infinity());
    const float down = std::nextafter(nearest, -std::numeric_limits<float>::infinity());
    const double step = std::max<double>(std::min<double>(double(up) - nearest, nearest - double(down)),
                                         std::numeric_limits<float>::denorm_min());
    EXPECT_LE(below, x - step / 2) << x;
    EXPECT_GE(above, x + step / 2) << x;
    EXPECT_GE(below, x - 8 * step) << x;
    EXPECT_LE(above, x + 8 * step) << x;
  }
  EXPECT_EQ(float_at_or_below(1e300), kFloatMax);
  EXPECT_EQ(float_at_or_above(1e300), kInf);
  EXPECT_EQ(float_at_or_below(-1e300), -kInf);
  EXPECT_EQ(float_at_or_above(-1e300), -kFloatMax);
  EXPECT_EQ(float_at_or_below(-kInf), -kInf);
  EXPECT_EQ(float_at_or_above(kInf), kInf);
  EXPECT_TRUE(std::isnan(float_at_or_below(kNaN)));
  EXPECT_TRUE(std::isnan(float_at_or_above(kNaN)));
}

// ---------------------------------------------------------------------------
// The node tests

TEST(NodeTests, UseThePathTheBuildAsksFor) {
#if defined(KEST_NEIGHBORHOOD_PLAIN)
  EXPECT_FALSE(neighborhood_internal::kVectorNodeTests);
#elif defined(__SSE2__)
  EXPECT_TRUE(neighborhood_internal::kVectorNodeTests);
#else
  GTEST_SKIP() << "no SSE2 on this target";
#endif
}

// The four-wide tests must give the bits of the plain ones, so that both
// paths build the same tree and answer in the same order: random nodes with
// unused (NaN) slots, flat boxes, shared edges and query boxes up to the
// whole plane.
TEST(NodeTests, VectorAndPlainFormsAgree) {
#if !defined(KEST_NEIGHBORHOOD_SSE2)
  GTEST_SKIP() << "only the plain forms are built";
#else
  using neighborhood_internal::kNodeCapacity;
  using neighborhood_internal::Node;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> at(-4.0f, 4.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto pick = [&](float x) {  // edges on a coarse grid now and then, so that boxes touch
    return unit(rng) < 0.3f ? std::round(x) : x;
  };
  std::size_t met = 0;
  std::size_t missed = 0;
  for (int round = 0; round < 4000; ++round) {
    Node<2> node;
    node.count = 1 + static_cast<std::uint32_t>(rng() % kNodeCapacity);
    for (std::uint32_t i = 0; i < kNodeCapacity; ++i) {
      for (std::size_t a = 0; a < 2; ++a) {
        const float lo = pick(at(rng));
        const float width = unit(rng) < 0.2f ? 0.0f : 3.0f * unit(rng);
        node.lo[a][i] = i < node.count ? lo : std::numeric_limits<float>::quiet_NaN();
        node.hi[a][i] = i < node.count ? lo + width : std::numeric_limits<float>::quiet_NaN();
      }
    }
    float qlo[2];
    float qhi[2];
    for (std::size_t a = 0; a < 2; ++a) {
      qlo[a] = round % 50 == 0 ? -std::numeric_limits<float>::infinity() : pick(at(rng));
      qhi[a] = round % 50 == 0 ? std::numeric_limits<float>::infinity() : qlo[a] + 2.0f * unit(rng);
    }
    const neighborhood_internal::QueryBox<2> query(qlo, qhi);
    const std::uint32_t vector_mask = neighborhood_internal::meeting_slots_sse2(node, query.vlo, query.vhi);
    const std::uint32_t plain_mask = neighborhood_internal::meeting_slots_plain(node, qlo, qhi);
    ASSERT_EQ(vector_mask, plain_mask) << "round " << round;
    ASSERT_EQ(vector_mask >> node.count, 0u) << "an unused slot met the query, round " << round;
    met += static_cast<std::size_t>(__builtin_popcount(vector_mask));
    missed += node.count - static_cast<std::size_t>(__builtin_popcount(vector_mask));

    float area[2][kNodeCapacity];
    float growth[2][kNodeCapacity];
    neighborhood_internal::slot_growths_sse2(node, qlo, qhi, area[0], growth[0]);
    neighborhood_internal::slot_growths_plain(node, qlo, qhi, area[1], growth[1]);
    for (std::uint32_t i = 0; i < node.count; ++i) {
      ASSERT_EQ(std::memcmp(&area[0][i], &area[1][i], sizeof(float)), 0) << "round " << round << " slot " << i;
      if (std::isnan(growth[0][i])) {  // an infinite query box: inf - inf
        ASSERT_TRUE(std::isnan(growth[1][i])) << "round " << round << " slot " << i;
      } else {
        ASSERT_EQ(std::memcmp(&growth[0][i], &growth[1][i], sizeof(float)), 0) << "round " << round << " slot " << i;
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(met, 1000u);
  EXPECT_GT(missed, 1000u);
#endif
}

// ---------------------------------------------------------------------------
// The search box

struct GrowCase {
  std::string label;
  BoundingBox<2> box;
  double distance;
};
void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.label; }

class GrownSearchBox : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrownSearchBox, HoldsTheExactGrownBoxWithASmallAllowance) {
  const GrowCase& c = GetParam();
  const BoundingBox<2> grown = grown_search_box(c.box, c.distance);
  for (std::uint8_t axis = 0; axis < 2; ++axis) {
    const double lo = c.box.min().value(axis);
    const double hi = c.box.max().value(axis);
    // Strictly beyond the rounded grown box, so also beyond the exact one,
    // whatever way the rounding went.
    EXPECT_LT(grown.min().value(axis), lo - c.distance) << "axis " << int(axis);
    EXPECT_GT(grown.max().value(axis), hi + c.distance) << "axis " << int(axis);
    // And only by a hair.
    const double slack_lo = (lo - c.distance) - grown.min().value(axis);
    const double slack_hi = grown.max().value(axis) - (hi + c.distance);
    EXPECT_LE(slack_lo, 1e-11 * (std::abs(lo) + c.distance + 1.0));
    EXPECT_LE(slack_hi, 1e-11 * (std::abs(hi) + c.distance + 1.0));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GrownSearchBox,
                         ::testing::Values(GrowCase{"ZeroDistance", box(0.1, 0.2, 0.7, 0.9), 0.0},
                                           GrowCase{"AroundZero", box(-0.0, 0.0, 0.0, 0.0), 0.0},
                                           GrowCase{"SmallRadius", box(12.3, -4.5, 13.0, -4.0), 0.01},
                                           GrowCase{"LargeCoordinates", box(3.7e6, 5.1e6, 3.7e6 + 1, 5.1e6 + 2), 0.3},
                                           GrowCase{"TinyCoordinates", box(1e-300, -1e-300, 2e-300, 0), 1e-310},
                                           GrowCase{"LargeRadius", box(0, 0, 1, 1), 1e12}),
                         [](const ::testing::TestParamInfo<GrowCase>& info) { return info.param.label; });

TEST(GrownSearchBoxLimits, InfiniteRadiusGivesTheWholePlane) {
  const BoundingBox<2> grown = grown_search_box(box(1, 2, 3, 4), kInf);
  EXPECT_EQ(grown.min(), Point<2>(-kInf, -kInf));
  EXPECT_EQ(grown.max(), Point<2>(kInf, kInf));
}

// ---------------------------------------------------------------------------
// The object sets over the index

// Two vertical segments whose x-coordinates differ by exactly `d` once the
// difference is rounded, though by more than `d` in exact arithmetic: their
// computed distance is d, so each is the other's neighbour at radius d. Found
// by walking x2 upwards from just below fl(x1 + d).
struct RoundedGap {
  double x1;
  double x2;
  double d;
};
RoundedGap rounded_gap(double x1, double d) {
  double start = x1 + d;
  for (int i = 0; i < 8; ++i) start = std::nextafter(start, 0.0);
  for (double x2 = start; x2 < x1 + 2 * d; x2 = std::nextafter(x2, kInf)) {
    if (x2 - x1 != d) {
      if (x2 - x1 > d) break;
      continue;
    }
    // Exact error of the subtraction (Knuth's two-sum): positive when the
    // exact difference exceeds the rounded one.
    const double s = x2 - x1;
    const double bb = s - x2;
    const double error = (x2 - (s - bb)) + (-x1 - bb);
    if (error > 0.0) return RoundedGap{x1, x2, d};
  }
  return RoundedGap{x1, kNaN, d};
}

TEST(ObjectSetsOverTheIndex, PairsAtAComputedDistanceEqualToTheRadiusAreFound) {
  for (const auto& [x1, d] : std::vector<std::pair<double, double>>{{0.013, 0.7}, {0.0031, 1.3}, {0.1, 1.3}}) {
    const RoundedGap gap = rounded_gap(x1, d);
    ASSERT_FALSE(std::isnan(gap.x2)) << "no such pair near " << x1 << " + " << d;
    const Segment left(Point<2>(gap.x1, 0.0), Point<2>(gap.x1, 4.0));
    const Segment right(Point<2>(gap.x2, 1.0), Point<2>(gap.x2, 3.0));
    ASSERT_LE(segment_distance(left, right), d);
    ASSERT_LE(segment_distance(right, left), d);
    ObjectSets<Segment> sets;
    const uuid s = sets.add_set("s");
    const ObjectId l = sets.add_object(left, s, false);
    const ObjectId r = sets.add_object(right, s, true);
    EXPECT_EQ(sets.neighbors(l, {s}, d), (std::vector<ObjectId>{r})) << x1 << " + " << d;
    EXPECT_EQ(sets.neighbors(r, {s}, d), (std::vector<ObjectId>{l})) << x1 << " + " << d;
    EXPECT_TRUE(sets.neighbors(l, {s}, std::nextafter(segment_distance(left, right), 0.0)).empty());
  }
}

// Removing free objects moves the last one into each hole: the moved object
// must be found under its new id at once, in a crowd of other objects.
TEST(ObjectSetsOverTheIndex, RemovalsRePointTheMovedObjects) {
  ObjectSets<Segment> sets;
  const uuid s = sets.add_set("s");
  const uuid t = sets.add_set("t");
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> at(0.0, 10.0);
  for (int i = 0; i < 300; ++i) {
    const double x = at(rng), y = at(rng);
    sets.add_object(Segment(Point<2>(x, y), Point<2>(x + 0.3, y + 0.2)), i % 2 == 0 ? s : t, i % 11 == 0);
  }
  while (sets.get_set(s).nb_free_objects() > 1) {
    const std::uint32_t n = sets.get_set(s).nb_free_objects();
    sets.remove_free_object(ObjectId{static_cast<std::uint32_t>(rng() % (n - 1)), false, s});
    // Every object of s is its own neighbour at distance 0 under its current id.
    for (const ObjectId& id : sets.get_objects_in_set(s)) {
      const auto found = sets.neighbors(sets.get_object(id), {s}, 0.0);
      ASSERT_NE(std::find(found.begin(), found.end(), id), found.end()) << id.string();
      for (const ObjectId& other : found) ASSERT_EQ(other.set_id, s);
    }
  }
  // The other set was never touched.
  EXPECT_EQ(sets.get_set(t).nb_objects(), 150u);
  for (const ObjectId& id : sets.get_objects_in_set(t)) {
    const auto found = sets.neighbors(sets.get_object(id), {t, s}, 0.0);
    EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << id.string();
  }
}

// A query margin changes no neighbour list and no order: random searches at
// several radii, with and without a margin, around stored objects and new
// segments, in the order a chain's terms ask (along a segment, then around its
// ends); a margin that is not a finite number >= 0 is refused.
TEST(ObjectSetsOverTheIndex, AQueryMarginChangesNoAnswer) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ObjectSets<Segment> plain;
  const uuid a = plain.add_set("A");
  const uuid b = plain.add_set("B");
  const double side = 25.0;
  auto random_segment = [&]() {
    const double x = side * unit(rng), y = side * unit(rng), angle = 6.283185307179586 * unit(rng);
    const double length = 0.3 + 1.5 * unit(rng);
    return Segment(Point<2>(x, y), Point<2>(x + length * std::cos(angle), y + length * std::sin(angle)));
  };
  for (int i = 0; i < 700; ++i) plain.add_object(random_segment(), i % 3 == 0 ? b : a, i % 7 == 0);
  ObjectSets<Segment> margined(plain);
  margined.set_query_margin(0.25);
  EXPECT_EQ(margined.query_margin(), 0.25);
  const std::vector<uuid> both{a, b};
  const std::vector<uuid> only_b{b};
  std::size_t found = 0;
  for (int round = 0; round < 400; ++round) {
    const Segment probe = random_segment();
    for (const double distance : {0.0, 0.1, 0.25, 0.6}) {
      const auto expected = plain.neighbors(probe, both, distance);
      ASSERT_EQ(margined.neighbors(probe, both, distance), expected) << "round " << round;
      found += expected.size();
    }
    for (const Point<2>& end : probe.vertices()) {
      const Segment tiny(end, Point<2>(end.value(0) + 1e-8, end.value(1)));
      ASSERT_EQ(margined.neighbors(tiny, only_b, 0.2), plain.neighbors(tiny, only_b, 0.2)) << "round " << round;
    }
    const ObjectId stored{static_cast<std::uint32_t>(rng() % plain.get_set(a).nb_free_objects()), false, a};
    ASSERT_EQ(margined.neighbors(stored, both, 0.0), plain.neighbors(stored, both, 0.0)) << "round " << round;
    ASSERT_EQ(margined.neighbors(stored, only_b, 0.2), plain.neighbors(stored, only_b, 0.2)) << "round " << round;
  }
  EXPECT_GT(found, 500u);
  for (const double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THAT(error_of([&] { margined.set_query_margin(bad); }), HasSubstr("query margin"));
  }
  EXPECT_EQ(margined.query_margin(), 0.25);
}

// Beyond 8 sets, set look-ups go through a hash map; beyond 64, set filters
// through a table instead of a bit mask.
TEST(ObjectSetsOverTheIndex, FiltersWorkWithManySets) {
  ObjectSets<Segment> sets;
  std::vector<uuid> ids;
  for (int i = 0; i < 70; ++i) {
    ids.push_back(sets.add_set("set" + std::to_string(i)));
    sets.add_object(Segment(Point<2>(i, 0), Point<2>(i, 1)), ids.back(), false);
  }
  const Segment probe(Point<2>(-1, 0.5), Point<2>(100, 0.5));
  auto found = sets.neighbors(probe, {ids[0], ids[65], ids[69]}, 0.0);
  std::sort(found.begin(), found.end());
  std::vector<ObjectId> expected{{0, false, ids[0]}, {0, false, ids[65]}, {0, false, ids[69]}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(sets.neighbors(probe, ids, 0.0).size(), 70u);
  EXPECT_THAT(error_of([&] { sets.neighbors(probe, {ids[3], uuid()}, 0.0); }), HasSubstr("Unknown object set: "));
  EXPECT_THAT(error_of([&] { sets.get_set(uuid()); }), HasSubstr("Unknown object set: "));
  EXPECT_EQ(sets.get_set(ids[69]).name(), "set69");
}

}  // namespace
}  // namespace kest
