// Object sets with their R-tree: cost of additions, updates, removals and
// neighbour queries at 1k, 10k and 100k segments. The box grows with the
// number of segments so that the density (one segment per 4 square units,
// lengths 1 to 5) and hence the number of neighbours per query stay constant.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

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

BENCHMARK(BM_Build)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddThenRemove)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Update)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NeighborsOfId)->ArgsProduct({{1000, 10000, 100000}, {0, 10}});
BENCHMARK(BM_VisitNeighborsOfSegment)->ArgsProduct({{1000, 10000, 100000}, {0, 10}});

}  // namespace
}  // namespace kest
