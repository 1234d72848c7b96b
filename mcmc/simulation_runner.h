#pragma once

#include <memory>
#include <string>
#include <vector>

#include "basic/uuid.h"
#include "geometry/segment.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/object_set_sampler.h"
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

  // One statistic per energy term, in the order the terms were added.
  std::vector<double> statistics() const;

  // The terms' names (an unnamed term by its uuid text) joined with " ; ",
  // followed by one line feed.
  std::string names_line() const;

 protected:
  SpatialDomain<2> spatial_domain;
  std::vector<std::unique_ptr<ObjectSetSampler<OwnerSegment<2>>>> samplers;
  std::vector<uuid> energy_term_ids;
  EnergyTermCollection<OwnerSegment<2>> energy_terms;
  std::unique_ptr<MetropolisHastingsChain> chain;
  ObjectSets<OwnerSegment<2>> object_sets;
};

}  // namespace kest
