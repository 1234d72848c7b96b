// Object sets with their R-tree: cost of additions, updates (to a new place,
// or a small move of one endpoint), removals and neighbour queries at 1k, 10k
// and 100k segments. The box grows with the number of segments so that the
// density (one segment per 4 square units, lengths 1 to 5) and hence the
// number of neighbours per query stay constant.
// Also the cost of deciding "distance <= d" for the candidate pairs a query
// meets, by the full distance computation and by the predicate that settles
// clear cases in double arithmetic. And the heap bytes per segment of a
// population of a million.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/segment.hpp>

#include "geometry/segment_distance.h"
#include "stochastic/object_sets.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

class SegmentSource {
 public:
  SegmentSource(std::size_t population, std::uint64_t seed)
      : side_(std::sqrt(4.0 * static_cast<double>(population))), rng_(seed) {}

  Segment next() {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double x = side_ * unit(rng_), y = side_ * unit(rng_);
    const double length = 1.0 + 4.0 * unit(rng_);
    const double azimuth = 6.283185307179586 * unit(rng_);
    return Segment(Point<2>(x, y), Point<2>(x + length * std::sin(azimuth), y + length * std::cos(azimuth)));
  }
  // A batch drawn in advance, so that timing loops do not pay for the draws.
  std::vector<Segment> batch(std::size_t count) {
    std::vector<Segment> segments;
    segments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) segments.push_back(next());
    return segments;
  }

 private:
  double side_;
  std::mt19937_64 rng_;
};

struct Population {
  ObjectSets<Segment> sets;
  uuid set;
  std::vector<uuid> filter;

  explicit Population(std::size_t n) : set(sets.add_set("joints")), filter{set} {
    SegmentSource source(n, 1);
    for (std::size_t i = 0; i < n; ++i) sets.add_object(source.next(), set, false);
  }
};

constexpr std::size_t kBatch = 4096;

void BM_Build(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto segments = SegmentSource(n, 2).batch(n);
  for (auto _ : state) {
    ObjectSets<Segment> sets;
    const uuid set = sets.add_set("joints");
    for (const Segment& s : segments) sets.add_object(s, set, false);
    benchmark::DoNotOptimize(sets);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// One birth and one death per iteration (the population stays at n).
void BM_AddThenRemove(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Population population(n);
  const auto segments = SegmentSource(n, 3).batch(kBatch);
  std::mt19937 rng(4);
  std::size_t next = 0;
  for (auto _ : state) {
    population.sets.add_object(segments[next++ % kBatch], population.set, false);
    const auto victim = static_cast<std::uint32_t>(rng() % (n + 1));
    population.sets.remove_free_object(ObjectId{victim, false, population.set});
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Update(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Population population(n);
  const auto segments = SegmentSource(n, 5).batch(kBatch);
  std::mt19937 rng(6);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto index = static_cast<std::uint32_t>(rng() % n);
    population.sets.update_free_object(ObjectId{index, false, population.set}, Segment(segments[next++ % kBatch]));
  }
  state.SetItemsProcessed(state.iterations());
}

// A change of the kind a chain's change move makes: one endpoint of a stored
// segment moves by up to range(1) / 100 on each axis, so that the new box
// often lies within the segment's leaf box and the entry keeps its slot.
void BM_SmallMove(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const double step = static_cast<double>(state.range(1)) / 100.0;
  Population population(n);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> shift(-step, step);
  for (auto _ : state) {
    const ObjectId id{static_cast<std::uint32_t>(rng() % n), false, population.set};
    Segment moved = population.sets.get_object(id);
    const std::uint8_t end = static_cast<std::uint8_t>(rng() % 2);
    const Point<2>& p = moved.vertices()[end];
    moved.set_point(end, Point<2>(p.value(0) + shift(rng), p.value(1) + shift(rng)));
    population.sets.update_free_object(id, std::move(moved));
  }
  state.SetItemsProcessed(state.iterations());
}

// Neighbours of a stored object (vector form), at distance range(1) / 10.
void BM_NeighborsOfId(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const double distance = static_cast<double>(state.range(1)) / 10.0;
  Population population(n);
  std::mt19937 rng(7);
  std::size_t found = 0;
  for (auto _ : state) {
    const auto index = static_cast<std::uint32_t>(rng() % n);
    const auto neighbours = population.sets.neighbors(ObjectId{index, false, population.set}, population.filter,
                                                      distance);
    found += neighbours.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["neighbours"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// Neighbours of a new segment through the allocation-free visitor form.
void BM_VisitNeighborsOfSegment(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const double distance = static_cast<double>(state.range(1)) / 10.0;
  Population population(n);
  const auto probes = SegmentSource(n, 8).batch(kBatch);
  std::size_t next = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    population.sets.for_each_neighbor(probes[next++ % kBatch], population.filter, distance,
                                      [&found](const ObjectId&, const Segment&) { ++found; });
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["neighbours"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// Pairs of segments whose boxes meet (the candidates of a neighbour query):
// a third crossing, a third sharing an endpoint (a changed segment against
// the one it replaces), the rest apart.
std::vector<std::pair<Segment, Segment>> candidate_pairs() {
  SegmentSource source(1000, 9);
  std::mt19937 rng(10);
  std::vector<std::pair<Segment, Segment>> pairs;
  while (pairs.size() < kBatch) {
    const Segment a = source.next();
    Segment b = source.next();
    if (pairs.size() % 3 == 1) {
      b.set_point(0, a.vertices()[rng() % 2]);
    } else {
      const auto box_a = segment_envelope(a);
      const auto box_b = segment_envelope(b);
      const bool meet = box_a.min().value(0) <= box_b.max().value(0) && box_b.min().value(0) <= box_a.max().value(0) &&
                        box_a.min().value(1) <= box_b.max().value(1) && box_b.min().value(1) <= box_a.max().value(1);
      if (!meet) continue;
    }
    pairs.emplace_back(a, b);
  }
  return pairs;
}

double boost_distance(const Segment& a, const Segment& b) {
  namespace bg = boost::geometry;
  using P = bg::model::d2::point_xy<double>;
  auto to_boost = [](const Segment& s) {
    const auto& v = s.vertices();
    return bg::model::segment<P>(P(v[0].value(0), v[0].value(1)), P(v[1].value(0), v[1].value(1)));
  };
  return bg::distance(to_boost(a), to_boost(b));
}

// range(0): 0 Boost.Geometry's distance compared with d, 1 segment_distance
// compared with d, 2 segments_within_distance; range(1): d in hundredths.
void BM_DistanceDecision(benchmark::State& state) {
  const auto pairs = candidate_pairs();
  const auto way = state.range(0);
  const double d = static_cast<double>(state.range(1)) / 100.0;
  std::size_t next = 0;
  std::size_t within = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[next++ % kBatch];
    const bool near = way == 0   ? boost_distance(a, b) <= d
                      : way == 1 ? segment_distance(a, b) <= d
                                 : segments_within_distance(a, b, d);
    within += near ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["within"] = static_cast<double>(within) / static_cast<double>(state.iterations());
}

// Heap bytes per object of a population of n segments after as many births
// and deaths as it holds (a chain's churn), counted by the containers'
// capacities: the spatial index (nodes, handle table), the rest of the sets
// (the segments and their handles), and both.
void BM_MemoryPerObject(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Population population(n);
    SegmentSource source(n, 7);
    std::mt19937 rng(8);
    for (std::size_t i = 0; i < n; ++i) {
      population.sets.add_object(source.next(), population.set, false);
      const auto victim = static_cast<std::uint32_t>(rng() % (n + 1));
      population.sets.remove_free_object(ObjectId{victim, false, population.set});
    }
    const auto objects = static_cast<double>(n);
    const auto index = static_cast<double>(population.sets.neighborhood().memory_bytes());
    const auto total = static_cast<double>(population.sets.memory_bytes());
    state.counters["index_bytes"] = index / objects;
    state.counters["sets_bytes"] = (total - index) / objects;
    state.counters["total_bytes"] = total / objects;
  }
}

// The index's share of a hard-core birth-and-death chain (the spatstat
// comparison's model: points as segments of length 1e-4, hard-core distance
// 0.5, beta 2.5 in a square of area n): per iteration a birth or a death, 1/2
// each; a birth asks for the neighbours within 0.5 of a uniform point and, when
// there are none, is kept with the chain's probability min(1, beta |W| /
// (k + 1)); a death picks a uniform object and removes it with probability
// min(1, k / (beta |W|)). The population starts at its equilibrium size, so
// the index sees the chain's churn: queries, inserts and removals.
void hard_core_churn(benchmark::State& state, double cell_size);

void BM_HardCoreChurn(benchmark::State& state) { hard_core_churn(state, 0.0); }
// The same with the index laid out as a grid of cells of side 1 (twice the
// hard-core distance).
void BM_HardCoreChurnGrid(benchmark::State& state) { hard_core_churn(state, state.range(1) / 10.0); }

void hard_core_churn(benchmark::State& state, double cell_size) {
  constexpr double kBeta = 2.5;
  constexpr double kHardCore = 0.5;
  constexpr double kLength = 1e-4;
  const auto area = static_cast<double>(state.range(0));
  const double side = std::sqrt(area);
  ObjectSets<Segment> sets;
  const uuid set = sets.add_set("hard_core");
  sets.use_grid_index(cell_size);
  const std::vector<uuid> filter{set};
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto step = [&]() {
    const std::size_t count = sets.get_set(set).nb_free_objects();
    if (unit(rng) < 0.5) {
      const Point<2> start(side * unit(rng), side * unit(rng));
      Segment candidate(start, Point<2>(start.value(0) + kLength, start.value(1)));
      bool free = true;
      sets.for_each_neighbor(candidate, filter, kHardCore, [&free](const ObjectId&, const Segment&) { free = false; });
      if (free && unit(rng) < kBeta * area / static_cast<double>(count + 1)) {
        sets.add_object(std::move(candidate), set, false);
      }
    } else if (count > 0) {
      const auto victim = static_cast<std::uint32_t>(unit(rng) * static_cast<double>(count));
      if (unit(rng) < static_cast<double>(count) / (kBeta * area)) {
        sets.remove_free_object(ObjectId{victim, false, set});
      }
    }
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(40 * area); ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  state.counters["objects"] = static_cast<double>(sets.get_set(set).nb_free_objects());
}

BENCHMARK(BM_MemoryPerObject)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddThenRemove)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Update)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SmallMove)->ArgsProduct({{1000, 10000, 100000}, {5, 50}});
BENCHMARK(BM_NeighborsOfId)->ArgsProduct({{1000, 10000, 100000}, {0, 10}});
BENCHMARK(BM_VisitNeighborsOfSegment)->ArgsProduct({{1000, 10000, 100000}, {0, 10}});
BENCHMARK(BM_HardCoreChurn)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HardCoreChurnGrid)->ArgsProduct({{1000, 100000}, {5, 10, 20, 30}});
BENCHMARK(BM_DistanceDecision)->ArgsProduct({{0, 1, 2}, {0, 1, 50}});

}  // namespace
}  // namespace kest
