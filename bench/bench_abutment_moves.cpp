// Cost of the abutment moves' proposals against the set's own (uniform)
// proposals, on a two-set fracture network of 10,000 segments (one per unit
// area, lengths 0.5 to 1.5, two crossing families), with abutments of set A on
// set B at tolerance t (the benchmark argument, in thousandths of the mean
// length). Kinds 0-5 are moves of set A; 6 and 7 of set B: its own birth and
// its births across A's ends (AbutmentEndDiscs).
//
// Two families of figures:
//   BM_Propose/<kind>/<t>:            propose() alone, with the two
//                                     log-probabilities it reports (for a band
//                                     proposal these need the band density at
//                                     the new segment's ends);
//   BM_ProposeAndEvaluate/<kind>/<t>: propose() plus the energy change of every
//                                     term of the set (density, crossings and
//                                     the abutment term), i.e. all the chain
//                                     computes before its acceptance test.
// Nothing is ever applied: the configuration stays the same for every run.
// Births are drawn by the moves with a birth ratio of 1 - 1e-9, so that almost
// every call is a birth (the rare death is part of the figure).
//
// Run: build/bench/bench_abutment_moves --benchmark_counters_tabular=true
// Ratios to the uniform birth: bench/abutment_proposal_ratios.py (runs this
// binary and divides the CPU times).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "distributions/distribution.h"
#include "fracture/abutment_moves.h"
#include "fracture/abutment_term.h"
#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/pairwise_term.h"
#include "mcmc/single_object_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_in_set.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"
#include "stochastic/random_engine.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;

constexpr std::size_t kSegments = 10000;
constexpr double kBirthRatio = 1.0 - 1e-9;

UniformClosed<double> law(double low, double high) {
  UniformClosed<double> l;
  l.min_value = low;
  l.max_value = high;
  return l;
}

// Proposal kinds, the benchmark's first argument.
enum Kind : int {
  kUniformBirth = 0,   // the set's own birth-death move
  kBandBirth = 1,      // the abutment birth-death move, band share 1
  kMixedBirth = 2,     // the abutment birth-death move, band share 1/2
  kUniformChange = 3,  // the set's own change move
  kBandChange = 4,     // the abutment change move, band share 1
  kMixedChange = 5,    // the abutment change move, band share 1/2
  kUniformBirthB = 6,  // set B's own birth-death move
  kAbuttedBirth = 7,   // B's birth-death move across A's ends, band share 1
};
constexpr int kKinds = 8;

// The set a kind's move is for: B for the last two.
bool of_set_b(int kind) { return kind >= kUniformBirthB; }

const char* kind_name(int kind) {
  static const char* const names[] = {"uniform_birth", "band_birth",      "mixed_birth",     "uniform_change",
                                      "band_change",   "mixed_change",    "uniform_birth_b", "abutted_birth"};
  return names[kind];
}

// Sets A and B filled with independent uniform segments, the terms a fracture
// runner gives them (density per set, crossings between the sets, abutments of
// A on B) and every move of set A.
struct AbutmentModel {
  explicit AbutmentModel(double tolerance)
      : domain(BoundingBox<2>(Point<2>(0, 0), Point<2>(std::sqrt(kSegments), std::sqrt(kSegments))), 1.0) {
    a = sets.add_set("A");
    b = sets.add_set("B");
    sampler_a = std::make_unique<UniformSegmentSetSampler>(domain, law(0.5, 1.5), law(0.2, 0.8));
    sampler_b = std::make_unique<UniformSegmentSetSampler>(domain, law(0.5, 1.5), law(1.8, 2.4));
    engine.set_seed(20261216ULL);
    for (std::size_t i = 0; i < kSegments / 2; ++i) {
      sets.add_object(sampler_a->sample(engine), a, false);
      sets.add_object(sampler_b->sample(engine), b, false);
    }
    bands = std::make_unique<AbutmentBands>(sets, b, tolerance);
    discs = std::make_unique<AbutmentEndDiscs>(sets, a, tolerance);
    for (const uuid& id : {a, b}) {
      terms.add_energy_term(std::make_shared<DensityTerm<Segment>>("density", 0.5, std::vector<uuid>{id}, domain));
    }
    terms.add_energy_term(std::make_shared<PairwiseTerm<Segment>>(
        "inter_set_x_nodes", 0.5, std::vector<uuid>{a, b}, domain,
        std::make_unique<EuclideanCutoffInteraction<Segment>>(0.0, PairwiseInteraction<Segment>::inter_set)));
    terms.add_energy_term(std::make_shared<AbutmentTerm>("A_on_B_abutments", 3.0, a, b, tolerance, domain));

    moves[kUniformBirth] = std::make_unique<BirthDeathMove>(sampler_a.get(), 1.0, kBirthRatio);
    moves[kBandBirth] =
        std::make_unique<AbutmentBirthDeathMove>(sampler_a.get(), &sets, a, bands.get(), 1.0, kBirthRatio, 1.0);
    moves[kMixedBirth] =
        std::make_unique<AbutmentBirthDeathMove>(sampler_a.get(), &sets, a, bands.get(), 1.0, kBirthRatio, 0.5);
    moves[kUniformChange] = std::make_unique<ChangeMove>(sampler_a.get(), 1.0);
    moves[kBandChange] = std::make_unique<AbutmentChangeMove>(sampler_a.get(), &sets, a, bands.get(), 1.0, 1.0);
    moves[kMixedChange] = std::make_unique<AbutmentChangeMove>(sampler_a.get(), &sets, a, bands.get(), 1.0, 0.5);
    moves[kUniformBirthB] = std::make_unique<BirthDeathMove>(sampler_b.get(), 1.0, kBirthRatio);
    moves[kAbuttedBirth] =
        std::make_unique<AbutmentBirthDeathMove>(sampler_b.get(), &sets, b, discs.get(), 1.0, kBirthRatio, 1.0);
    for (auto& move : moves) move->set_probability(1.0);
  }

  // The energy change of every term of `set` (A or B) for `proposal` that
  // the runner's chain computes (0 for no proposal and for a change it
  // rejects unseen).
  double energy_change(const Proposal<Segment>& proposal, const uuid& set) const {
    double delta = 0.0;
    const auto& set_terms = terms.energy_terms_of_set(set);
    switch (proposal.type) {
      case ProposalType::BIRTH: {
        const ObjectInSet candidate{&proposal.get_new_object(), set};
        for (const auto& term : set_terms) delta += term->birth_effect(sets, candidate).energy;
        break;
      }
      case ProposalType::DEATH: {
        const ObjectId id{proposal.get_old_object_id(), false, set};
        for (const auto& term : set_terms) delta += term->death_effect(sets, id).energy;
        break;
      }
      case ProposalType::CHANGE: {
        // A change that cannot be reversed is rejected by the runner's chain
        // without its energy change (MetropolisHastingsChain::
        // skip_energy_of_impossible_changes): none is computed here either.
        if (proposal.log_p_backward == -std::numeric_limits<double>::infinity() &&
            std::isfinite(proposal.log_p_forward)) {
          break;
        }
        const ObjectInSet candidate{&proposal.get_new_object(), set};
        const ObjectId id{proposal.get_old_object_id(), false, set};
        for (const auto& term : set_terms) delta += term->change_effect(sets, id, candidate).energy;
        break;
      }
      default:
        break;
    }
    return delta;
  }

  SpatialDomain<2> domain;
  ObjectSets<Segment> sets;
  uuid a;
  uuid b;
  std::unique_ptr<UniformSegmentSetSampler> sampler_a;
  std::unique_ptr<UniformSegmentSetSampler> sampler_b;
  std::unique_ptr<AbutmentBands> bands;
  std::unique_ptr<AbutmentEndDiscs> discs;
  EnergyTermCollection<Segment> terms;
  std::unique_ptr<Move<Segment>> moves[kKinds];
  RandomEngine engine;
};

// One model per tolerance, built once (Google Benchmark calls a function
// several times while it sizes the run).
AbutmentModel& model_of(std::int64_t tolerance_thousandths) {
  static std::map<std::int64_t, std::unique_ptr<AbutmentModel>> models;
  auto& model = models[tolerance_thousandths];
  if (!model) model = std::make_unique<AbutmentModel>(1e-3 * static_cast<double>(tolerance_thousandths));
  return *model;
}

// Proposals of the move named by argument 0 at the tolerance of argument 1;
// with `evaluate`, each followed by the energy change the chain computes.
void propose_loop(benchmark::State& state, bool evaluate) {
  AbutmentModel& model = model_of(state.range(1));
  const Move<Segment>& move = *model.moves[state.range(0)];
  const uuid& set_id = of_set_b(static_cast<int>(state.range(0))) ? model.b : model.a;
  const ObjectSet<Segment>& set = model.sets.get_set(set_id);
  std::int64_t proposed = 0;
  for (auto _ : state) {
    const Proposal<Segment> proposal = move.propose(set, model.engine);
    proposed += proposal.type != ProposalType::NONE ? 1 : 0;
    if (evaluate) {
      benchmark::DoNotOptimize(model.energy_change(proposal, set_id));
    } else {
      benchmark::DoNotOptimize(proposal);
    }
  }
  state.SetLabel(kind_name(static_cast<int>(state.range(0))));
  state.counters["made"] = static_cast<double>(proposed) / static_cast<double>(state.iterations());
}

void BM_Propose(benchmark::State& state) { propose_loop(state, false); }
void BM_ProposeAndEvaluate(benchmark::State& state) { propose_loop(state, true); }

// One energy term's change alone for uniform births of set A or of set B
// (argument 1: 0 for A, 1 for B): the abutment term against the crossing term
// (the one pair term of this model) on the same births.
void BM_TermBirthEffect(benchmark::State& state) {
  AbutmentModel& model = model_of(state.range(2));
  const bool abutment = state.range(0) == 1;
  const bool of_b = state.range(1) == 1;
  const uuid& set = of_b ? model.b : model.a;
  const UniformSegmentSetSampler& sampler = of_b ? *model.sampler_b : *model.sampler_a;
  std::shared_ptr<EnergyTerm<Segment>> term;
  for (const auto& candidate : model.terms.energy_terms_of_set(set)) {
    const std::string name = candidate->name().value_or("");
    if ((name == "A_on_B_abutments") == abutment && name != "density") term = candidate;
  }
  for (auto _ : state) {
    const Segment segment = sampler.sample(model.engine);
    benchmark::DoNotOptimize(term->birth_effect(model.sets, ObjectInSet{&segment, set}));
  }
  state.SetLabel(std::string(abutment ? "abutment" : "crossing") + (of_b ? " term, birth in B" : " term, birth in A"));
}

BENCHMARK(BM_TermBirthEffect)
    ->ArgsProduct({{0, 1}, {0, 1}, {100, 10}})
    ->Unit(benchmark::kNanosecond);

void kinds_and_tolerances(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t tolerance : {100, 10}) {
    for (int kind = kUniformBirth; kind < kKinds; ++kind) benchmark->Args({kind, tolerance});
  }
}

BENCHMARK(BM_Propose)->Apply(kinds_and_tolerances)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ProposeAndEvaluate)->Apply(kinds_and_tolerances)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace kest
