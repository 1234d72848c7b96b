/*
 * Lets Python set up a fracture simulation, run it with progress callbacks, and read its
 * configuration, move counts and trace as numpy arrays, dicts and lists. Callers add fracture sets
 * and abutments, call initialize, then run, possibly several times. A run may release the
 * interpreter lock, so the runner and the engine are recorded as busy meanwhile. Methods that
 * change the runner demand that it be idle, while most readers also accept calls from the run's
 * own callbacks. Results are copied out, so they do not follow later changes of the runner.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bindings/registration.h"
#include "bindings/run_support.h"
#include "fracture/fracture_simulation_runner.h"

namespace py = pybind11;

namespace kest::bindings {

namespace {

// A runner that runs belongs to its run: other threads may not touch it, and
// its own callbacks may only read it.
void check_idle(const FractureSimulationRunner& runner) {
  if (runner.running()) {
    throw std::runtime_error(
        "[FractureSimulationRunner] - the runner is running: wait for its run to end before changing it.");
  }
}
void check_readable(const FractureSimulationRunner& runner) {
  // Both conditions are needed: running alone would also refuse the run's own callbacks, which
  // execute on the thread that holds the record, at a moment when the chain is waiting for them.
  if (runner.running() && !BusyObjects::runs_on_this_thread(&runner)) {
    throw std::runtime_error(
        "[FractureSimulationRunner] - the runner is running on another thread: read it from that run's callbacks "
        "or after the run.");
  }
}

// Adds up proposals over all sets and move kinds to give the reporter one total. With two sets,
// six records are summed.
MoveCounts run_totals(const FractureSimulationRunner& runner) {
  MoveCounts total;
  // The argument true asks for the counts of the current or last run alone, not those since
  // initialize; acceptance_of passes the negation of its cumulative flag for the same reason.
  for (const auto& set : runner.move_counts(true)) {
    for (const MoveCounts* kind : {&set.counts.birth, &set.counts.death, &set.counts.change}) {
      total.proposed += kind->proposed;
      total.impossible += kind->impossible;
      total.accepted += kind->accepted;
    }
  }
  return total;
}

// Checks the arguments, builds the reporter, claims runner and engine, runs the chain with or
// without the interpreter lock, and hands back the statistics. Any exception after a claim still
// undoes it, through the two local guards.
StatisticsMonitor run(FractureSimulationRunner& runner, RandomEngine& engine, const SimulationConfigurator& config,
                      py::object progress, py::object on_realization, bool release_gil,
                      std::optional<std::uint32_t> trace_every) {
  check_idle(runner);
  // Below, 0 means that no trace is kept, and None is turned into it. An explicit 0 is refused so
  // that a caller asking for a trace does not silently get none.
  if (trace_every.has_value() && *trace_every == 0) throw py::value_error("trace_every must be at least 1");
  // A copy: Python may change its configurator while a run without the lock goes on.
  const SimulationConfigurator configuration = config;
  // The callbacks capture the runner by reference; this is enough because the reporter is a local
  // that ends before this call returns.
  RunReporter reporter(std::move(progress), std::move(on_realization), [&runner] { return run_totals(runner); });
  const RunControl control =
      reporter.control(trace_every.value_or(0), [&runner] { return runner.tracked_statistics(); });
  // The runner's record first: a runner that another run holds (on another
  // thread, between its own claim and its chain starting, or after its chain
  // ended and before this cleanup) is refused before anything of that run is
  // touched. Both records are made and removed with the interpreter lock held.
  BusyObjects::claim_run_thread(&runner);
  // The guard follows its claim directly, so if claiming the engine throws, the runner is released
  // again. A guard placed before the claim would, on a refused claim, erase the record of the
  // other run.
  struct ReleaseRunner {
    const FractureSimulationRunner* runner;
    ~ReleaseRunner() { BusyObjects::release_run_thread(runner); }
  } release_runner{&runner};
  BusyObjects::claim_engine(&engine);
  // Guards are destroyed in reverse order: the engine is released first, then the runner, so the
  // runner's record covers the whole time the engine is held.
  struct ReleaseEngine {
    const RandomEngine* engine;
    ~ReleaseEngine() { BusyObjects::release_engine(engine); }
  } release_engine{&engine};
  // Declared outside the branches so that the result outlives the block that releases the lock;
  // the optional leaves it empty until the run returns.
  std::optional<StatisticsMonitor> monitor;
  if (release_gil) {
    // The lock is taken back when this block ends, by return or by exception, hence before the
    // reporter finishes and before the guards edit the records. While it is released, Python
    // objects must not be touched without taking it again.
    py::gil_scoped_release unlocked;
    monitor.emplace(runner.run(engine, configuration, control));
  } else {
    monitor.emplace(runner.run(engine, configuration, control));
  }
  // Reached only when the run returned normally, and with the interpreter lock held in both
  // branches.
  reporter.finish();
  // Moves the monitor out of the optional, which is about to be destroyed, instead of copying it.
  return std::move(*monitor);
}

py::dict configuration_of(const FractureSimulationRunner& runner) {
  check_readable(runner);
  // Segments, set indices and flags all come from this one snapshot, so entry i of each array
  // describes the same fracture.
  const auto data = runner.configuration();
  const auto count = static_cast<py::ssize_t>(data.set_index.size());
  // The flat coordinates are copied in numpy's row order, four numbers per fracture: value [i,
  // end, axis] comes from position 4i + 2 end + axis, so the y of the second end of fracture 2 is
  // number 11. The source must hold exactly four values per entry of set_index, or the copy would
  // overrun or leave cells unset. With no fractures the shape is (0, 2, 2).
  py::array_t<double> segments({count, py::ssize_t{2}, py::ssize_t{2}});
  std::copy(data.coordinates.begin(), data.coordinates.end(), segments.mutable_data());
  py::array_t<py::ssize_t> set_index(count);
  std::copy(data.set_index.begin(), data.set_index.end(), set_index.mutable_data());
  py::array_t<bool> observed(count);
  py::array_t<bool> start_in_core(count);
  // The flags are stored as numbers; comparing with 0 turns each nonzero one into True.
  for (py::ssize_t i = 0; i < count; ++i) {
    observed.mutable_data()[i] = data.observed[static_cast<std::size_t>(i)] != 0;
    start_in_core.mutable_data()[i] = data.start_in_core[static_cast<std::size_t>(i)] != 0;
  }
  const BoundingBox<2>& core = runner.domain().domain();
  py::dict result;
  result["segments"] = segments;
  result["set_index"] = set_index;
  result["observed"] = observed;
  result["start_in_core"] = start_in_core;
  result["set_names"] = py::cast(data.set_names);
  // Given as ((min x, min y), (max x, max y)). This is the core box without the buffer, whose size
  // is returned beside it, so segments may reach outside these corners.
  result["core_box"] = py::make_tuple(py::make_tuple(core.min().value(0), core.min().value(1)),
                                      py::make_tuple(core.max().value(0), core.max().value(1)));
  result["buffer_size"] = runner.domain().buffer_size();
  return result;
}

// Builds one dict per set and move kind, in set order and then birth, death, change: two sets give
// six rows. A set without any proposal still gets its rows, with zero counts, so callers should
// guard a ratio against division by zero.
py::list acceptance_of(const FractureSimulationRunner& runner, bool cumulative) {
  check_readable(runner);
  py::list rows;
  for (const auto& set : runner.move_counts(!cumulative)) {
    // The pointers refer into the set of the current iteration and must not be kept beyond it.
    const std::pair<const char*, const MoveCounts*> kinds[] = {
        {"birth", &set.counts.birth}, {"death", &set.counts.death}, {"change", &set.counts.change}};
    for (const auto& [kind, counts] : kinds) {
      py::dict row;
      row["set"] = set.name;
      row["move"] = kind;
      row["proposed"] = counts->proposed;
      row["impossible"] = counts->impossible;
      row["accepted"] = counts->accepted;
      rows.append(row);
    }
  }
  return rows;
}

// Copies the recorded steps and statistics into a vector and a matrix whose rows match: row r of
// values belongs to steps[r].
py::dict trace_of(const FractureSimulationRunner& runner) {
  check_readable(runner);
  const StatisticsTrace& trace = runner.trace();
  const auto rows = static_cast<py::ssize_t>(trace.steps.size());
  // A runner that never recorded a trace has no rows, but still one column per term.
  const auto columns = static_cast<py::ssize_t>(rows > 0 ? trace.terms : runner.term_names().size());
  py::array_t<std::uint64_t> steps(rows);
  std::copy(trace.steps.begin(), trace.steps.end(), steps.mutable_data());
  // The values are stored row after row, so with 4 terms, term 2 of row 3 comes from position 3 *
  // 4 + 2 = 14. The copy needs exactly rows times terms values; taking the width from the trace
  // itself keeps the two in step.
  py::array_t<double> values({rows, columns});
  std::copy(trace.values.begin(), trace.values.end(), values.mutable_data());
  py::dict result;
  result["steps"] = steps;
  result["values"] = values;
  result["every"] = trace.every;
  result["burn_in_steps"] = trace.burn_in_steps;
  result["names"] = py::tuple(py::cast(runner.term_names()));
  return result;
}

}  // namespace

// Registers the set description, the runner and the progress record. Most runner methods are bound
// through small lambdas rather than member pointers, to put the idle or readable check before the
// call; a new method that touches the runner's state needs one too.
void define_fracture_simulation(py::module_& m) {
  py::class_<FractureSetDescription>(m, "FractureSetDescription")
      .def(py::init<>())
      .def_readwrite("name", &FractureSetDescription::name)
      .def_readwrite("length", &FractureSetDescription::length)
      .def_readwrite("azimuth", &FractureSetDescription::azimuth)
      .def_readwrite("p20", &FractureSetDescription::p20)
      .def_readwrite("p21", &FractureSetDescription::p21)
      .def("add_observed_fracture", &FractureSetDescription::add_observed_fracture)
      .def_readwrite("minimal_spacing", &FractureSetDescription::minimal_spacing)
      .def_readwrite("birth_ratio", &FractureSetDescription::birth_ratio)
      .def_readwrite("death_ratio", &FractureSetDescription::death_ratio)
      .def_readwrite("change_ratio", &FractureSetDescription::change_ratio)
      .def("string", &FractureSetDescription::string, "Return a detailed description of the fracture set")
      .def("__repr__", &FractureSetDescription::repr);

  // The shared_ptr holder lets C++ code share ownership of a runner with Python. The flag is
  // keyword-only, so a bare True cannot appear unexplained in a call.
  py::class_<FractureSimulationRunner, std::shared_ptr<FractureSimulationRunner>>(m, "FractureSimulationRunner")
      .def(py::init<const SpatialDomain<2>&, bool>(), py::arg("box"), py::kw_only(),
           py::arg("buffer_follows_model") = false)
      .def(
          "add_x_node_monitoring",
          [](FractureSimulationRunner& self, double beta) {
            // Refused during a run even from a callback, since a new energy term would change the
            // model under the chain.
            check_idle(self);
            self.add_x_node_monitoring(beta);
          },
          py::arg("double"), "Add a monitoring value for x node, value should be in[0.,1.].")
      .def(
          "add_abutment",
          [](FractureSimulationRunner& self, const std::string& abutting, const std::string& abutted, double gamma,
             double tolerance, double birth_ratio, double death_ratio, double change_ratio, double band_share,
             double abutted_ratio) {
            check_idle(self);
            // The arguments are copied by field name because there are seven doubles in a row,
            // where a swapped pair would compile unnoticed. Their defaults live in the binding
            // below, so they hold for Python callers whatever the struct's own are.
            AbutmentDescription description;
            description.abutting = abutting;
            description.abutted = abutted;
            description.gamma = gamma;
            description.tolerance = tolerance;
            description.birth_ratio = birth_ratio;
            description.death_ratio = death_ratio;
            description.change_ratio = change_ratio;
            description.band_share = band_share;
            description.abutted_ratio = abutted_ratio;
            self.add_abutment(description);
          },
          py::arg("abutting"), py::arg("abutted"), py::arg("gamma"), py::arg("tolerance"), py::kw_only(),
          py::arg("birth_ratio") = 1.0, py::arg("death_ratio") = 1.0, py::arg("change_ratio") = 1.0,
          py::arg("band_share") = 0.5, py::arg("abutted_ratio") = 0.0,
          "Ask (before initialize) for abutments of the set `abutting` on the set `abutted` (the same set allowed): "
          "the energy term '<abutting>_on_<abutted>_abutments' (ends of abutting fractures in the core box lying "
          "within `tolerance` of an abutted fracture, gamma per end) and moves that put ends in the tolerance "
          "bands, weighted like a set's moves; band_share is their share of band proposals. abutted_ratio > 0 adds "
          "a birth-death move of the abutted set, of that weight, whose births put fractures across the abutting "
          "set's ends (the same band share).")
      .def_property_readonly(
          "abutments",
          [](const FractureSimulationRunner& self) {
            check_readable(self);
            // The dicts are fresh on each access: editing a row does not change the runner's
            // abutment.
            py::list rows;
            for (const AbutmentDescription& a : self.abutments()) {
              py::dict row;
              row["abutting"] = a.abutting;
              row["abutted"] = a.abutted;
              row["gamma"] = a.gamma;
              row["tolerance"] = a.tolerance;
              row["birth_ratio"] = a.birth_ratio;
              row["death_ratio"] = a.death_ratio;
              row["change_ratio"] = a.change_ratio;
              row["band_share"] = a.band_share;
              row["abutted_ratio"] = a.abutted_ratio;
              row["term"] = a.term_name();
              rows.append(row);
            }
            return rows;
          },
          "The abutments asked for, in order, as dicts (abutting, abutted, gamma, tolerance, ratios, band_share, "
          "abutted_ratio, term).")
      .def(
          "add_fracture_set_descriptor",
          [](FractureSimulationRunner& self, const FractureSetDescription& descriptor) {
            check_idle(self);
            self.add_fracture_set_descriptor(descriptor);
          },
          py::arg("descriptor"), "Add a fracture set configuration to the simulation.")
      .def(
          "initialize",
          [](FractureSimulationRunner& self) {
            // Rebuilding samplers, terms and kernels would pull them from under a running chain,
            // so the runner must be idle here as well.
            check_idle(self);
            self.initialize();
          },
          "Initialize internal samplers, energy terms, and proposal kernels.")
      .def(
          "check_statistics",
          [](const FractureSimulationRunner& self, const StatisticsMonitor& monitor) {
            check_readable(self);
            self.check_statistics(monitor);
          },
          py::arg("statistic_monitoring"), "Check computed statistics after simulation.")
      .def(
          "string",
          [](const FractureSimulationRunner& self) {
            check_readable(self);
            return self.string();
          },
          "Return a detailed description of the simulation configurator.")
      .def("run", &run, py::arg("engine"), py::arg("config"), py::kw_only(), py::arg("progress") = py::none(),
           py::arg("on_realization") = py::none(), py::arg("release_gil") = false,
           py::arg("trace_every") = py::none(),
           "Run the simulation and return statistics monitoring results.")
      .def_property_readonly(
          "term_names",
          [](const FractureSimulationRunner& self) {
            check_readable(self);
            // The names become a tuple, which callers cannot reorder by accident; position k names
            // entry k of the statistics and column k of the trace values.
            return py::tuple(py::cast(self.term_names()));
          },
          "Names of the energy terms, in the order of the statistics (empty before initialize).")
      .def(
          "statistics",
          [](const FractureSimulationRunner& self) {
            // Readable from a callback during the run, where it describes the configuration at
            // that moment.
            check_readable(self);
            return self.statistics();
          },
          "Every energy term's statistic of the current configuration, recounted, in term order.")
      .def("configuration", &configuration_of,
           "The current configuration as numpy arrays: segments (n, 2, 2), set_index, observed, start_in_core, "
           "with set_names (creation order, empty sets included), core_box and buffer_size.")
      .def("acceptance", &acceptance_of, py::kw_only(), py::arg("cumulative") = false,
           "Proposals, impossible proposals and acceptances per set and move (birth, death, change), for the last "
           "run or, with cumulative=True, since initialize.")
      .def("trace", &trace_of,
           "The statistics trace of the last run made with trace_every: steps, values (one column per term), "
           "every, burn_in_steps and names.")
      .def(
          "set_model_parameter",
          [](FractureSimulationRunner& self, const std::string& term, double value) {
            // Idle is required because a parameter changed in mid-run would have one run sample
            // two different models.
            check_idle(self);
            self.set_model_parameter(term, value);
          },
          py::arg("term"), py::arg("value"),
          "Replace the model parameter (gamma) of the named energy term, keeping the configuration and the chain. "
          "A value outside the range the term was asked for with (inter_set_x_nodes in [0, 1], an abutment gamma "
          "finite and > 0) is refused with that call's message, and nothing changes.")
      .def(
          "model_parameter",
          [](const FractureSimulationRunner& self, const std::string& term) {
            check_readable(self);
            return self.model_parameter(term);
          },
          py::arg("term"), "The model parameter (gamma) of the named energy term.")
      .def(
          "use_grid_index",
          [](FractureSimulationRunner& self, std::optional<double> cell_size) {
            check_idle(self);
            // None and 0 differ: None asks for the computed default, while 0 is passed on and
            // selects the R-tree. The default is evaluated only when needed, which value_or would
            // not do, so an explicit size works without the fracture sets that the default
            // requires. It is computed at this call, so sets added later do not alter the chosen
            // size.
            self.use_grid_index(cell_size.has_value() ? *cell_size : self.default_grid_cell_size());
          },
          py::kw_only(), py::arg("cell_size") = py::none(),
          "Lay the spatial index behind the neighbour queries out as a grid of square cells of side cell_size "
          "(None: default_grid_cell_size(); 0: back to the R-tree, the default layout), before or after initialize "
          "and between runs; the configuration and the chain stay. The grid speeds up networks of many short "
          "fractures; it changes the order in which neighbour queries visit fractures, hence the seeded results of "
          "models that depend on it (the abutment band moves), not those of density, intensity, spacing and "
          "crossing terms. A cell size that is not a finite number >= 0 is refused.")
      .def(
          "default_grid_cell_size",
          [](const FractureSimulationRunner& self) {
            // This only computes the size and leaves the index layout alone, so a callback may
            // call it too. The properties bound after it go without a check: they answer from
            // other threads during a run, which running must do to be of use.
            check_readable(self);
            return self.default_grid_cell_size();
          },
          "The cell side use_grid_index takes when given none: the largest of the largest mean fracture length "
          "over the sets, twice the largest minimal spacing and twice the largest abutment tolerance, at most the "
          "larger side of the extended box. Needs the fracture sets added.")
      .def_property_readonly("grid_cell_size", &FractureSimulationRunner::grid_cell_size,
                             "The cell side of the grid the spatial index uses; 0 for the R-tree.")
      .def_property_readonly("running", &FractureSimulationRunner::running,
                             "True while a run of this runner is in progress.")
      .def_property_readonly("buffer_follows_model", &FractureSimulationRunner::buffer_follows_model,
                             "True when the density and intensity energies count in the whole extended box (the "
                             "buffer follows the model); statistics count in the core box either way.");

  // What Python sees of a run's progress. The fields are read-only and there is no constructor, so
  // the records come from C++ alone.
  py::class_<ProgressRecord>(m, "RunProgress")
      .def_readonly("phase", &ProgressRecord::phase)
      .def_readonly("step", &ProgressRecord::step)
      .def_readonly("total_steps", &ProgressRecord::total_steps)
      .def_readonly("realization", &ProgressRecord::realization)
      .def_readonly("realizations", &ProgressRecord::realizations)
      .def_readonly("elapsed", &ProgressRecord::elapsed)
      .def_readonly("proposed", &ProgressRecord::proposed)
      .def_readonly("impossible", &ProgressRecord::impossible)
      .def_readonly("accepted", &ProgressRecord::accepted)
      .def_readonly("statistics", &ProgressRecord::statistics)
      .def("__repr__", [](const ProgressRecord& r) {
        // Python's own str.format does the formatting, so each field prints as Python would show
        // it, for example "step 200/1000 realization 0/10" in the middle of the text.
        return py::str("<RunProgress {} step {}/{} realization {}/{}>")
            .format(r.phase, r.step, r.total_steps, r.realization, r.realizations);
      });
}

}  // namespace kest::bindings
