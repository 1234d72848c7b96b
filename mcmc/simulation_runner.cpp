#include "mcmc/simulation_runner.h"

#include <cstdint>
#include <fstream>
#include <optional>

#include "basic/kestova_exception.h"
#include "basic/range_guard.h"
#include "monitoring/output_files.h"
#include "monitoring/simulation_printer.h"

namespace kest {

SimulationRunner<OwnerSegment<2>>::SimulationRunner(const SpatialDomain<2>& domain) : spatial_domain(domain) {}

SimulationRunner<OwnerSegment<2>>::~SimulationRunner() = default;

std::vector<double> SimulationRunner<OwnerSegment<2>>::statistics() const {
  check_index_range(energy_term_ids.size());
  std::vector<double> values;
  values.reserve(energy_term_ids.size());
  for (const uuid& id : energy_term_ids) values.push_back(energy_terms.energy_term(id).statistic(object_sets));
  return values;
}

std::string SimulationRunner<OwnerSegment<2>>::names_line() const {
  check_index_range(energy_term_ids.size());
  std::string line;
  bool first = true;
  for (const uuid& id : energy_term_ids) {
    if (!first) line += " ; ";
    first = false;
    const auto& name = energy_terms.energy_term(id).name();
    line += name.has_value() ? *name : id.string();
  }
  line += "\n";
  return line;
}

StatisticsMonitor SimulationRunner<OwnerSegment<2>>::run(RandomEngine& engine, const SimulationConfigurator& config) {
  // Both refusals come before the first step and the first file.
  if (!chain) {
    throw KestovaException("[SimulationRunner] - the runner is not initialized: call initialize() before run().");
  }
  if (config.printer.has_value()) {
    SimulationPrinter::check_configuration(*config.printer, "[SimulationRunner]");
    SimulationPrinter(*config.printer).check_statistics_file(names_line());
  }

  for (std::uint32_t step = 0; step < config.burn_in_steps; ++step) chain->step(object_sets, engine);

  check_index_range(energy_terms.size());
  StatisticsMonitor monitor(static_cast<std::uint32_t>(energy_terms.size()));

  std::optional<SimulationPrinter> printer;
  if (config.printer.has_value()) printer.emplace(*config.printer);

  for (std::uint32_t realization = 0; realization < config.realizations; ++realization) {
    for (std::uint32_t step = 0; step < config.metropolis_hasting_steps; ++step) chain->step(object_sets, engine);
    const std::vector<double> values = statistics();
    monitor.add_realization(values);
    if (printer) {
      const std::string line = names_line();
      if (printer->configuration().print_statistics) {
        printer->append_statistics(printer->ensure_statistics_file(line.c_str()), values);
      }
      printer->write_realization(object_sets, realization);
    }
  }

  if (printer) {
    const std::string line = names_line();
    printer->write_summary(monitor, line.c_str());
  }
  return monitor;
}

}  // namespace kest
