/*
 * Drives one chain over the runner's object sets and turns the states it passes through into
 * statistics, files and an optional trace. The order of energy_term_ids ties the parts together:
 * statistics(), the printed names, the tracker slots and the trace columns follow it, so they
 * match by position. run() claims the runner, recounts the statistics, makes the burn-in steps and
 * then measures after each block of realization steps. The chain must exist before run(), while
 * move_counts() also works without one.
 */
#include "mcmc/simulation_runner.h"

#include <cstdint>
#include <fstream>
#include <optional>

#include "absl/strings/str_cat.h"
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

std::vector<std::string> SimulationRunner<OwnerSegment<2>>::term_names() const {
  std::vector<std::string> names;
  names.reserve(energy_term_ids.size());
  for (const uuid& id : energy_term_ids) {
    const auto& name = energy_terms.energy_term(id).name();
    names.push_back(name.has_value() ? *name : id.string());
  }
  return names;
}

// Searches in term order, so of two terms sharing a name the first is found, and an unnamed term
// is found by its uuid text. The returned reference points into energy_term_ids.
const uuid& SimulationRunner<OwnerSegment<2>>::term_id_of(const std::string& name) const {
  const std::vector<std::string> names = term_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return energy_term_ids[i];
  }
  std::string known;
  for (const std::string& n : names) absl::StrAppend(&known, known.empty() ? "" : ", ", n);
  throw KestovaException("[SimulationRunner] - no energy term is named '", name, "'; the terms are: ",
                         known.empty() ? "none" : known, ".");
}

// An unknown name throws in the lookup and a refused value in the check_model_parameter() hook,
// both before the term is touched. The model_parameter_changed() hook comes last, so an override
// finds the new value already set.
void SimulationRunner<OwnerSegment<2>>::set_model_parameter(const std::string& name, double value) {
  EnergyTerm<OwnerSegment<2>>& term = energy_terms.mutable_energy_term(term_id_of(name));
  check_model_parameter(name, value);
  term.set_model_parameter(value);
  model_parameter_changed(name, value);
}

double SimulationRunner<OwnerSegment<2>>::model_parameter(const std::string& name) const {
  return energy_terms.energy_term(term_id_of(name)).model_parameter();
}

void SimulationRunner<OwnerSegment<2>>::use_grid_index(double cell_size) {
  // The chain of a run walks the index at every step.
  if (running()) {
    throw KestovaException("[SimulationRunner] - the runner is running: wait for its run to end before changing "
                           "its spatial index.");
  }
  object_sets.use_grid_index(cell_size);
}

std::vector<SimulationRunner<OwnerSegment<2>>::SetMoveCounts> SimulationRunner<OwnerSegment<2>>::move_counts(
    bool last_run_only) const {
  std::vector<SetMoveCounts> result;
  for (const uuid& set : object_sets.set_ids()) result.push_back({set, object_sets.get_set(set).name(), {}});
  if (!chain) return result;
  const auto& entries = chain->kernel().moves();
  const auto& counts = chain->move_counts();
  const auto add = [](MoveCounts& total, const MoveCounts& part, const MoveCounts* before) {
    total.proposed += part.proposed - (before ? before->proposed : 0);
    total.impossible += part.impossible - (before ? before->impossible : 0);
    total.accepted += part.accepted - (before ? before->accepted : 0);
  };
  for (std::size_t i = 0; i < counts.size() && i < entries.size(); ++i) {
    // The snapshot is empty until a first run, in which case the counts since the chain was built
    // are given. Otherwise 500 proposals now against 320 at the start of the run give 180.
    const MoveEntryCounts* before =
        (last_run_only && i < counts_at_run_start_.size()) ? &counts_at_run_start_[i] : nullptr;
    for (SetMoveCounts& entry : result) {
      if (entry.set != entries[i].set_id) continue;
      add(entry.counts.birth, counts[i].birth, before ? &before->birth : nullptr);
      add(entry.counts.death, counts[i].death, before ? &before->death : nullptr);
      add(entry.counts.change, counts[i].change, before ? &before->change : nullptr);
    }
  }
  return result;
}

SimulationRunner<OwnerSegment<2>>::Configuration SimulationRunner<OwnerSegment<2>>::configuration() const {
  Configuration result;
  const BoundingBox<2>& core = spatial_domain.domain();
  const std::vector<uuid> sets = object_sets.set_ids();
  // A first set with 1 fixed and 2 free objects and a second with 1 free object give set_index 0,
  // 0, 0, 1, observed 1, 0, 0, 0 and 16 coordinates. An empty set still adds its name, which keeps
  // set_index valid as an index into set_names.
  for (std::size_t position = 0; position < sets.size(); ++position) {
    const ObjectSet<OwnerSegment<2>>& set = object_sets.get_set(sets[position]);
    result.set_names.push_back(set.name());
    const auto append = [&](const OwnerSegment<2>& segment, bool fixed) {
      const auto& v = segment.vertices();
      result.coordinates.insert(result.coordinates.end(),
                                {v[0].value(0), v[0].value(1), v[1].value(0), v[1].value(1)});
      result.set_index.push_back(static_cast<std::uint32_t>(position));
      result.observed.push_back(fixed ? 1 : 0);
      result.start_in_core.push_back(core.contains(v[0]) ? 1 : 0);
    };
    for (std::uint32_t i = 0; i < set.nb_fixed_objects(); ++i) append(set.get_fixed_object(i), true);
    for (std::uint32_t i = 0; i < set.nb_free_objects(); ++i) append(set.get_free_object(i), false);
  }
  return result;
}

// The empty control has no callbacks and no trace interval, so this also clears the trace of an
// earlier run.
StatisticsMonitor SimulationRunner<OwnerSegment<2>>::run(RandomEngine& engine, const SimulationConfigurator& config) {
  return run(engine, config, RunControl{});
}

StatisticsMonitor SimulationRunner<OwnerSegment<2>>::run(RandomEngine& engine, const SimulationConfigurator& config,
                                                          const RunControl& control) {
  // Both refusals come before the first step and the first file.
  if (!chain) {
    throw KestovaException("[SimulationRunner] - the runner is not initialized: call initialize() before run().");
  }
  // The exchange tests and sets the flag in one atomic step, so of two threads starting together
  // only one gets past. The refused call throws before Release exists and so leaves the other
  // run's flag set.
  if (running_.exchange(true)) {
    throw KestovaException("[SimulationRunner] - the runner is already running: one runner runs one chain at a "
                           "time; use a runner per thread.");
  }
  // Clears the flag on every way out, exceptions included; without it a failed run would block the
  // runner for good.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{running_};

  if (config.printer.has_value()) {
    SimulationPrinter::check_configuration(*config.printer, "[SimulationRunner]");
    const SimulationPrinter printer(*config.printer);
    printer.check_statistics_file(names_line());
    // Temporary files of a run killed in this folder would stay forever.
    printer.remove_stale_temporary_files();
  }

  // The chain keeps every statistic up to date from a recount at the start.
  check_index_range(energy_term_ids.size());
  // A term's slot is its position in energy_term_ids, which makes tracker.value(slot) the
  // counterpart of statistics()[slot].
  for (std::uint32_t slot = 0; slot < energy_term_ids.size(); ++slot) {
    energy_terms.mutable_energy_term(energy_term_ids[slot]).set_statistic_slot(slot);
  }
  tracker.reset(statistics());
  chain->track_statistics(&tracker);
  counts_at_run_start_ = chain->move_counts();

  RunProgress progress;
  progress.realizations = config.realizations;
  // Widened before the multiplication: 100000 realizations of 100000 steps make 10000000000, more
  // than 32 bits hold.
  progress.total_steps = std::uint64_t{config.burn_in_steps} +
                         std::uint64_t{config.realizations} * std::uint64_t{config.metropolis_hasting_steps};
  const std::uint32_t trace_every = control.trace_every;
  StatisticsTrace trace;
  if (trace_every > 0) {
    trace.every = trace_every;
    trace.burn_in_steps = config.burn_in_steps;
    trace.terms = energy_term_ids.size();
  }
  const auto record = [&] {
    trace.steps.push_back(progress.step);
    for (std::size_t slot = 0; slot < tracker.size(); ++slot) trace.values.push_back(tracker.value(slot));
  };
  if (trace_every > 0) record();
  // Countdowns rather than divisions on the hot path.
  std::uint64_t to_trace = trace_every > 0 ? trace_every : ~std::uint64_t{0};
  std::uint32_t to_poll = RunControl::kPollInterval;
  // Both countdowns live outside the lambda and run on across phases. With trace_every 3, 4
  // burn-in steps and 2 realizations of 4 steps, rows are recorded at steps 0, 3, 6, 9 and 12. The
  // step is counted before either is served, so rows and polls give completed steps.
  const auto advance = [&](std::uint32_t steps) {
    for (std::uint32_t i = 0; i < steps; ++i) {
      chain->step(object_sets, engine);
      ++progress.step;
      if (--to_trace == 0) {
        record();
        to_trace = trace_every;
      }
      if (--to_poll == 0) {
        to_poll = RunControl::kPollInterval;
        if (control.poll) control.poll(progress);
      }
    }
  };
  // Whatever ends the run, the trace so far stays readable.
  struct KeepTrace {
    // Being declared after Release, this is destroyed first, so trace_ is filled before the
    // running flag is cleared.
    StatisticsTrace& from;
    StatisticsTrace& to;
    bool enabled;
    ~KeepTrace() {
      if (enabled) to = std::move(from);
    }
  } keep_trace{trace, trace_, trace_every > 0};
  // A run without a trace drops the earlier one here; a run with one leaves it in trace_ until
  // KeepTrace replaces it at the end.
  if (trace_every == 0) trace_ = StatisticsTrace{};

  progress.phase = RunPhase::kBurnIn;
  if (control.poll) control.poll(progress);
  advance(config.burn_in_steps);

  check_index_range(energy_terms.size());
  StatisticsMonitor monitor(static_cast<std::uint32_t>(energy_terms.size()));

  std::optional<SimulationPrinter> printer;
  if (config.printer.has_value()) printer.emplace(*config.printer);

  progress.phase = RunPhase::kRealizations;
  if (control.poll) control.poll(progress);
  for (std::uint32_t realization = 0; realization < config.realizations; ++realization) {
    advance(config.metropolis_hasting_steps);
    // Measured by a recount, not from the tracker, so rounding gathered over the steps stays out
    // of the monitor and the files.
    const std::vector<double> values = statistics();
    monitor.add_realization(values);
    if (printer) {
      const std::string line = names_line();
      if (printer->configuration().print_statistics) {
        printer->append_statistics(printer->ensure_statistics_file(line.c_str()), values);
      }
      printer->write_realization(object_sets, realization);
    }
    // Counts completed realizations, while the callback gets the zero-based index: after the first
    // one, poll sees 1 and on_realization 0.
    progress.realization = realization + 1;
    if (control.on_realization) control.on_realization(realization, values);
    if (control.poll) control.poll(progress);
  }

  if (printer) {
    const std::string line = names_line();
    printer->write_summary(monitor, line.c_str());
  }
  return monitor;
}

}  // namespace kest
