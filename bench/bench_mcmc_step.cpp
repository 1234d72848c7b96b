// Cost of one Metropolis-Hastings step on a two-set fracture model (density,
// intensity and minimal-spacing terms per set, crossing inhibition between the
// sets) at a constant density of segments, for growing numbers of segments.
//
// Run: build-<x>/bench/bench_mcmc_step --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "distributions/distribution.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/pairwise_term.h"
#include "mcmc/proposal_kernel.h"
#include "mcmc/single_object_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

// Segments per unit area, both sets together; lengths average 1.
constexpr double kDensity = 1.0;
constexpr double kBuffer = 1.0;
constexpr double kMinimalSpacing = 0.01;
constexpr double kCrossingBeta = 0.5;
constexpr double kIntensityParameter = 1.2;
// Share of the segments that the spacing and crossing terms let through at this
// density (measured: it sets p20 so the count stays near the target).
constexpr double kInhibition = 0.75;

UniformClosed<double> law(double low, double high) {
  UniformClosed<double> l;
  l.min_value = low;
  l.max_value = high;
  return l;
}

// The whole engine of one simulation, wired the way a fracture runner wires it.
struct TwoSetModel {
  explicit TwoSetModel(std::size_t target, double grid_cell = 0.0)
      : domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(std::sqrt(target / kDensity), std::sqrt(target / kDensity))),
               kBuffer) {
    // Per set: p20 such that the count stays near half the target. The chain's
    // reference process has unit intensity on the extended box; the density
    // term multiplies it by p20 in the core box, and the crossing inhibition
    // and the spacing keep about kInhibition of the segments.
    const double core_area = domain.domain().n_volume();
    const double buffer_area = domain.extended_domain().n_volume() - core_area;
    const double p20 = (0.5 * target / kInhibition - buffer_area) / core_area;
    const std::vector<std::pair<double, double>> azimuths{{-0.3, 0.3}, {1.27, 1.87}};  // two crossing families
    auto kernel = std::make_unique<ProposalKernel<Segment>>();
    for (std::size_t s = 0; s < 2; ++s) {
      const uuid id = sets.add_set(s == 0 ? "north" : "east");
      set_ids.push_back(id);
      samplers.push_back(std::make_unique<UniformSegmentSetSampler>(
          domain, law(0.5, 1.5), law(azimuths[s].first, azimuths[s].second)));
      kernel->add_move(id, std::make_unique<BirthDeathMove>(samplers.back().get(), 2.0, 0.5));
      kernel->add_move(id, std::make_unique<ChangeMove>(samplers.back().get(), 1.0));
    }
    for (const uuid& id : set_ids) {
      terms.add_energy_term(std::make_shared<DensityTerm<Segment>>("density", p20, std::vector<uuid>{id}, domain));
      terms.add_energy_term(
          std::make_shared<IntensityTerm>("intensity", kIntensityParameter, std::vector<uuid>{id}, domain));
      terms.add_energy_term(std::make_shared<PairwiseTerm<Segment>>(
          "min_spacing", 0.0, std::vector<uuid>{id}, domain,
          std::make_unique<EuclideanCutoffInteraction<Segment>>(kMinimalSpacing,
                                                                PairwiseInteraction<Segment>::intra_set)));
    }
    terms.add_energy_term(std::make_shared<PairwiseTerm<Segment>>(
        "inter_set_x_nodes", kCrossingBeta, set_ids, domain,
        std::make_unique<EuclideanCutoffInteraction<Segment>>(0.0, PairwiseInteraction<Segment>::inter_set)));
    chain = std::make_unique<MetropolisHastingsChain>(terms, std::move(kernel), 1.0);

    sets.use_grid_index(grid_cell);
    // Pre-fill each set with half the target of freshly sampled segments, then
    // let the chain settle (about ten births and deaths per segment).
    engine.set_seed(12345ULL);
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t i = 0; i < target / 2; ++i) sets.add_object(samplers[s]->sample(engine), set_ids[s], false);
    }
    for (std::size_t i = 0; i < 30 * target; ++i) chain->step(sets, engine);
  }

  std::size_t count() const {
    std::size_t n = 0;
    for (const uuid& id : set_ids) n += sets.get_set(id).nb_objects();
    return n;
  }

  SpatialDomain<2> domain;
  ObjectSets<Segment> sets;
  std::vector<uuid> set_ids;
  std::vector<std::unique_ptr<ObjectSetSampler<Segment>>> samplers;
  EnergyTermCollection<Segment> terms;
  std::unique_ptr<MetropolisHastingsChain> chain;
  RandomEngine engine;
};

// Google Benchmark calls the function several times while it sizes the run;
// build (and equilibrate) each model once and let later calls continue its chain.
TwoSetModel& model_of_size(std::size_t target, double grid_cell = 0.0) {
  static std::map<std::pair<std::size_t, double>, std::unique_ptr<TwoSetModel>> models;
  auto& model = models[{target, grid_cell}];
  if (!model) model = std::make_unique<TwoSetModel>(target, grid_cell);
  return *model;
}

void step_benchmark(benchmark::State& state, double grid_cell) {
  TwoSetModel& model = model_of_size(static_cast<std::size_t>(state.range(0)), grid_cell);
  std::int64_t accepted = 0;
  for (auto _ : state) {
    const StepResult result = model.chain->step(model.sets, model.engine);
    accepted += result.status == StepStatus::ACCEPTED ? 1 : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["objects"] = static_cast<double>(model.count());
  state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}

void BM_MetropolisHastingsStep(benchmark::State& state) { step_benchmark(state, 0.0); }
// The same model with the spatial index laid out as a grid of cells of side
// 1.5, the longest fracture (the draws are the same: every energy is a count).
void BM_MetropolisHastingsStepGrid(benchmark::State& state) { step_benchmark(state, 1.5); }

BENCHMARK(BM_MetropolisHastingsStep)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MetropolisHastingsStepGrid)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);

// The change move's proposal alone (index, moved endpoint, both
// log-probabilities), on the 10,000-segment model; nothing is applied.
void BM_ChangeProposal(benchmark::State& state) {
  TwoSetModel& model = model_of_size(10000);
  const ChangeMove move(model.samplers[0].get(), 1.0);
  const ObjectSet<Segment>& set = model.sets.get_set(model.set_ids[0]);
  for (auto _ : state) benchmark::DoNotOptimize(move.propose(set, model.engine));
}

BENCHMARK(BM_ChangeProposal)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace kest
