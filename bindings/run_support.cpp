/*
 * Tracks which random engines and runners are in use, and connects a running chain to Python's
 * signals, progress display and callbacks. The tracking lives in two process-wide tables without a
 * lock, so they must be touched with the interpreter lock held. A reporter is built first and then
 * hands out a control whose hooks point back at it; the chain's polls pass through a time filter,
 * and those that are due become a record for the bar or the callable. The last polled state is
 * kept so that the closing report can show it even when the filter held it back.
 */
#include "bindings/run_support.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "basic/logger.h"

namespace py = pybind11;

namespace kest::bindings {

namespace {

std::unordered_set<const RandomEngine*>& busy_engines() {
  // Allocated once and never deleted, so no destructor runs at process exit and a late release
  // still finds a live table.
  static auto* engines = new std::unordered_set<const RandomEngine*>();
  return *engines;
}

std::unordered_map<const void*, std::thread::id>& run_threads() {
  static auto* threads = new std::unordered_map<const void*, std::thread::id>();
  return *threads;
}

// Signals are looked at this often, progress reported at most this often.
constexpr std::chrono::milliseconds kSignalInterval{20};
constexpr std::chrono::milliseconds kReportInterval{100};

const char* phase_name(RunPhase phase) { return phase == RunPhase::kBurnIn ? "burn-in" : "realizations"; }

// Ctrl-C pressed while a run starts is handled by whatever Python code runs
// first, a standard error object's isatty say, which then raises
// KeyboardInterrupt (or, in general, an exception that is not an Exception).
// That is no failure of the call that happened to run: it goes to the caller
// instead of being taken for an unusable standard error or a missing tqdm.
bool is_interruption(const py::error_already_set& error) { return !error.matches(PyExc_Exception); }

}  // namespace

// A refused claim leaves the set as it was. The caller must not release after a refusal, since the
// release would drop the entry of the run that holds the engine.
void BusyObjects::claim_engine(const RandomEngine* engine) {
  if (!busy_engines().insert(engine).second) {
    throw std::runtime_error(
        "[RandomEngine] - this engine is in use by a run: a run draws from its engine alone; give each run (and "
        "each thread) an engine of its own.");
  }
}

// Erases whoever made the entry, unlike the runner's release, which compares threads; erasing an
// absent engine does nothing.
void BusyObjects::release_engine(const RandomEngine* engine) { busy_engines().erase(engine); }

void BusyObjects::check_engine(const RandomEngine* engine) {
  if (busy_engines().count(engine) != 0) {
    throw std::runtime_error(
        "[RandomEngine] - this engine is in use by a run: drawing from it now would change the run's draws; use "
        "another engine.");
  }
}

void BusyObjects::claim_run_thread(const void* runner) {
  // emplace never overwrites an existing entry, so the holder's thread id survives a refused
  // claim.
  if (!run_threads().emplace(runner, std::this_thread::get_id()).second) {
    throw std::runtime_error(
        "[FractureSimulationRunner] - the runner is running: wait for its run to end before changing it.");
  }
}

void BusyObjects::release_run_thread(const void* runner) {
  const auto found = run_threads().find(runner);
  if (found != run_threads().end() && found->second == std::this_thread::get_id()) run_threads().erase(found);
}

bool BusyObjects::runs_on_this_thread(const void* runner) {
  const auto found = run_threads().find(runner);
  return found != run_threads().end() && found->second == std::this_thread::get_id();
}

// Needs the interpreter lock, as it imports modules and inspects Python objects. At most one of
// the bar and the callable is chosen, and a bar left switched on implies that tqdm_ is set.
RunReporter::RunReporter(py::object progress, py::object on_realization, std::function<MoveCounts()> totals)
    : on_realization_(std::move(on_realization)), totals_(std::move(totals)) {
  if (progress.is_none()) {
    try {
      show_bar_ = py::module_::import("sys").attr("stderr").attr("isatty")().cast<bool>();
    } catch (const py::error_already_set& error) {
      if (is_interruption(error)) throw;
      show_bar_ = false;  // no usable standard error: no bar
    }
  } else if (py::isinstance<py::bool_>(progress)) {
    show_bar_ = progress.cast<bool>();
  } else if (PyCallable_Check(progress.ptr())) {
    callback_ = std::move(progress);
  } else {
    throw py::type_error("progress must be None, True, False or a callable taking a RunProgress record");
  }
  if (!on_realization_.is_none() && !PyCallable_Check(on_realization_.ptr())) {
    throw py::type_error("on_realization must be None or a callable taking the realization index");
  }
  if (show_bar_) {
    try {
      tqdm_ = py::module_::import("tqdm").attr("tqdm");
    } catch (const py::error_already_set& error) {
      if (is_interruption(error)) throw;
      Logger::log_warn("[FractureSimulationRunner] - no progress bar: the tqdm package is not installed.");
      show_bar_ = false;
    }
  }
  // The clock starts after the tqdm import, so elapsed time leaves that import out.
  start_ = std::chrono::steady_clock::now();
  last_signal_check_ = start_;
  last_report_ = start_;
}

RunReporter::~RunReporter() {
  // The bar must not outlive the run, whatever ended it.
  if (!bar_) return;
  try {
    bar_.attr("close")();
  } catch (py::error_already_set& error) {
    // A destructor cannot raise: an interruption is handed on as a new
    // Ctrl-C, which the interpreter raises as soon as it runs Python code
    // again, rather than lost.
    const bool interrupted = error.matches(PyExc_KeyboardInterrupt);
    error.discard_as_unraisable("kestova_stochastic_py_stochastic progress bar");
    if (interrupted) PyErr_SetInterrupt();
  }
}

RunControl RunReporter::control(std::uint32_t trace_every, std::function<std::vector<double>()> statistics) {
  statistics_ = std::move(statistics);
  RunControl control;
  control.trace_every = trace_every;
  control.poll = [this](const RunProgress& progress) { poll(progress); };
  if (!on_realization_.is_none()) {
    control.on_realization = [this](std::uint32_t index, const std::vector<double>&) {
      py::gil_scoped_acquire gil;
      on_realization_(index);
    };
  }
  // With None for on_realization the hook stays empty. The hooks capture this reporter by address,
  // and the realization's values are not passed on to Python.
  return control;
}

void RunReporter::poll(const RunProgress& progress) {
  // Stored before the filter can return, because finish() reports from it.
  latest_ = progress;
  const auto now = std::chrono::steady_clock::now();
  // The first report counts as a phase change, since last_phase_ starts as burn-in and could not
  // reveal it. Example with a bar, same phase, signals last checked at 1010 ms and last report at
  // 1000 ms: a poll at 1050 ms checks signals (40 >= 20) but does not report (50 < 100).
  const bool phase_changed = progress.phase != last_phase_ || !reported_;
  const bool check_signals = now - last_signal_check_ >= kSignalInterval || phase_changed;
  const bool report_now = (show_bar_ || callback_) && (now - last_report_ >= kReportInterval || phase_changed);
  if (!check_signals && !report_now) return;
  // Taken only once something is due; the tests above read plain C++ state and whether callback_
  // is set, which needs no lock.
  py::gil_scoped_acquire gil;
  if (check_signals) {
    last_signal_check_ = now;
    // Ctrl-C (or any signal with a Python handler that raises) ends the run.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  if (report_now) {
    // The time was read before reporting, so a slow callback's own duration counts towards the
    // next interval.
    last_report_ = now;
    last_phase_ = progress.phase;
    reported_ = true;
    report(progress);
  }
}

// Skips the time filter and takes no lock itself, so the caller must hold the interpreter lock. An
// exception from the callback or the bar reaches the caller.
void RunReporter::finish() {
  if (show_bar_ || callback_) report(latest_);
}

ProgressRecord RunReporter::record(const RunProgress& progress) const {
  ProgressRecord result;
  result.phase = phase_name(progress.phase);
  result.step = progress.step;
  result.total_steps = progress.total_steps;
  result.realization = progress.realization;
  result.realizations = progress.realizations;
  result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Called without a test, so the constructor must be given a non-empty function; the statistics
  // function may be empty, which leaves that list empty.
  const MoveCounts totals = totals_();
  result.proposed = totals.proposed;
  result.impossible = totals.impossible;
  result.accepted = totals.accepted;
  if (statistics_) result.statistics = statistics_();
  return result;
}

void RunReporter::report(const RunProgress& progress) {
  const ProgressRecord current = record(progress);
  if (callback_) callback_(current);
  if (!show_bar_) return;
  const py::object stderr_stream = py::module_::import("sys").attr("stderr");
  // Created at the first report, so a run that ends before one never shows a bar; the total comes
  // from that first record.
  if (!bar_) {
    bar_ = tqdm_(py::arg("total") = current.total_steps, py::arg("unit") = "step", py::arg("unit_scale") = true,
                 py::arg("file") = stderr_stream, py::arg("dynamic_ncols") = true, py::arg("desc") = current.phase,
                 py::arg("leave") = true);
  }
  if (current.phase != bar_phase_) {
    bar_phase_ = current.phase;
    // Drawing is put off here and for the postfix, leaving it to the update or refresh at the end.
    bar_.attr("set_description_str")(current.phase, py::arg("refresh") = false);
  }
  // Before any proposal the share is 0.0 instead of a division by zero; 50 accepted of 200
  // proposed gives 25.0.
  const double accepted =
      current.proposed > 0 ? 100.0 * static_cast<double>(current.accepted) / static_cast<double>(current.proposed)
                           : 0.0;
  bar_.attr("set_postfix_str")(py::str("realization {}/{}, {:.1f}% accepted")
                                   .format(current.realization, current.realizations, accepted),
                               py::arg("refresh") = false);
  // tqdm's update takes an increment, not a position: from 300 to step 450 it is given 150. The
  // test also keeps the unsigned difference from wrapping. With no new steps, as when finish()
  // repeats the last report, a refresh still draws the new text.
  if (current.step > bar_position_) {
    bar_.attr("update")(current.step - bar_position_);
    bar_position_ = current.step;
  } else {
    bar_.attr("refresh")();
  }
}

}  // namespace kest::bindings
