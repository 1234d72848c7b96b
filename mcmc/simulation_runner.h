#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basic/uuid.h"
#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/run_control.h"
#include "mcmc/statistics_tracker.h"
#include "monitoring/simulation_configurator.h"
#include "monitoring/statistics_monitor.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {

template <typename Object>
class SimulationRunner;

// The abstract owner of the whole engine of one simulation: object sets,
// samplers, energy terms (and their order) and the chain. A concrete runner
// fills them in initialize(); run() then drives the chain and measures one
// statistic per energy term per realization.
//
// Terms and samplers keep the address of spatial_domain and the chain that of
// energy_terms, so a runner is neither copied nor moved.
template <>
class SimulationRunner<OwnerSegment<2>> {
 public:
  explicit SimulationRunner(const SpatialDomain<2>& domain);
  virtual ~SimulationRunner();
  SimulationRunner(const SimulationRunner&) = delete;
  SimulationRunner& operator=(const SimulationRunner&) = delete;
  SimulationRunner(SimulationRunner&&) = delete;
  SimulationRunner& operator=(SimulationRunner&&) = delete;

  // Builds the object sets, samplers, energy terms and the chain.
  virtual void initialize() = 0;

  // Burn-in, then `realizations` realizations of `metropolis_hasting_steps`
  // steps each; returns the running means and variances of the statistics.
  // With a printer configuration, writes the statistics, pattern and summary
  // files as it goes. Refuses a runner that was never initialized and a
  // printer whose pattern frequency is 0 while pattern files are on, before
  // anything runs or is written.
  StatisticsMonitor run(RandomEngine& engine, const SimulationConfigurator& config);
  // The same run with the caller's additions (progress, interruption,
  // per-realization callback, statistics trace); the transitions, statistics
  // and files are those of run(engine, config).
  StatisticsMonitor run(RandomEngine& engine, const SimulationConfigurator& config, const RunControl& control);

  // One statistic per energy term, in the order the terms were added.
  std::vector<double> statistics() const;

  // The terms' names (an unnamed term by its uuid text) joined with " ; ",
  // followed by one line feed.
  std::string names_line() const;

  // The terms' names (an unnamed term by its uuid text), in order.
  std::vector<std::string> term_names() const;

  // Each term's statistic as the chain keeps it up to date (equal to
  // statistics() within rounding), without a recount; valid from the start of
  // a run on.
  std::vector<double> tracked_statistics() const { return tracker.values(); }

  // The trace of the last run made with a trace_every (empty otherwise).
  const StatisticsTrace& trace() const { return trace_; }

  // Proposals, impossible proposals and acceptances per object set (creation
  // order) and kind of move, since the chain was built or, with
  // `last_run_only`, during the last run.
  struct SetMoveCounts {
    uuid set;
    std::string name;
    MoveEntryCounts counts;
  };
  std::vector<SetMoveCounts> move_counts(bool last_run_only) const;

  // Replaces the model parameter of the term named `name` (see
  // EnergyTerm::set_model_parameter), leaving the configuration and the chain
  // as they are. Unknown names are refused with the list of known ones, and
  // values outside the term's range with the message the call that asked for
  // the term gives (see check_model_parameter).
  void set_model_parameter(const std::string& name, double value);
  double model_parameter(const std::string& name) const;

  // The objects as plain arrays: every object of every set, sets in creation
  // order, fixed objects first.
  struct Configuration {
    std::vector<double> coordinates;  // x0, y0, x1, y1 per object
    std::vector<std::uint32_t> set_index;
    std::vector<std::uint8_t> observed;
    std::vector<std::uint8_t> start_in_core;
    std::vector<std::string> set_names;
  };
  Configuration configuration() const;

  // Lays the spatial index behind every neighbour query out as a grid of
  // square cells of side `cell_size` (a finite number > 0), or as the R-tree
  // with 0 (the default); see ObjectSets::use_grid_index. Allowed before or
  // after initialize() and between runs: the objects stay (they are placed
  // again), and so do the chain and the statistics; the layout holds until
  // the next call. The grid only changes the order in which neighbour
  // queries visit objects, and with it the seeded results of models whose
  // energy changes or proposals depend on that order (floating sums over
  // neighbours, such as the abutment band moves); a model whose energies are
  // integer counts (density, spacing, crossings) makes the same transitions
  // with both layouts. Many short fractures in a large network are queried
  // faster through the grid (fewer cache misses). Refused while a run is in
  // progress, and for any other value, with nothing changed.
  void use_grid_index(double cell_size);
  // The grid's cell side; 0 for the R-tree.
  double grid_cell_size() const { return object_sets.grid_cell_size(); }

  const SpatialDomain<2>& domain() const { return spatial_domain; }
  bool initialized() const { return chain != nullptr; }
  // True while a run is in progress (on any thread).
  bool running() const { return running_.load(); }

 protected:
  // Hook for a concrete runner that keeps a copy of a term's parameter.
  virtual void model_parameter_changed(const std::string& /*name*/, double /*value*/) {}
  // Hook for a concrete runner whose terms take a narrower range of
  // parameters than any gamma >= 0: throws, before anything changes, for a
  // value that the way the term is asked for would refuse.
  virtual void check_model_parameter(const std::string& /*name*/, double /*value*/) const {}

  SpatialDomain<2> spatial_domain;
  std::vector<std::unique_ptr<ObjectSetSampler<OwnerSegment<2>>>> samplers;
  std::vector<uuid> energy_term_ids;
  EnergyTermCollection<OwnerSegment<2>> energy_terms;
  std::unique_ptr<MetropolisHastingsChain> chain;
  ObjectSets<OwnerSegment<2>> object_sets;

 private:
  const uuid& term_id_of(const std::string& name) const;

  StatisticsTracker tracker;
  StatisticsTrace trace_;
  std::vector<MoveEntryCounts> counts_at_run_start_;
  std::atomic<bool> running_{false};
};

}  // namespace kest
