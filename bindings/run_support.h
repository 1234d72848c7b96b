#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mcmc/metropolis_hastings.h"
#include "mcmc/run_control.h"
#include "stochastic/random_engine.h"

namespace kest::bindings {

// What a progress callback receives, at most ten times a second and once at
// the end of each phase.
struct ProgressRecord {
  std::string phase;  // "burn-in" or "realizations"
  std::uint64_t step = 0;
  std::uint64_t total_steps = 0;
  std::uint32_t realization = 0;
  std::uint32_t realizations = 0;
  double elapsed = 0.0;  // seconds since the run started
  // Proposals of this run so far, all sets and moves together.
  std::uint64_t proposed = 0;
  std::uint64_t impossible = 0;
  std::uint64_t accepted = 0;
  // Every term's statistic as the chain keeps it, in term order.
  std::vector<double> statistics;
};

// Objects a run uses: an engine (and a runner, by its own flag) belongs to one
// run at a time, and while it runs nothing else may use it. Entries are made
// and read with the interpreter lock held, so no lock of its own is needed.
class BusyObjects {
 public:
  // Marks the engine as used by the current thread's run; refuses one in use.
  static void claim_engine(const RandomEngine* engine);
  static void release_engine(const RandomEngine* engine);
  // Refuses an engine that a run is using.
  static void check_engine(const RandomEngine* engine);
  // Records the current thread as the one `runner` runs on, to let its own
  // callbacks read it; refuses a runner that a run (on any thread) holds, so a
  // refused call never touches the record of the run that holds it.
  static void claim_run_thread(const void* runner);
  // Removes the record of `runner` when the current thread's run made it;
  // leaves another run's record alone.
  static void release_run_thread(const void* runner);
  static bool runs_on_this_thread(const void* runner);
};

// Everything a run does with Python while the chain runs: signals, progress
// (a tqdm bar on standard error or the caller's callable), the per-realization
// callback. Calls back into Python with the interpreter lock, acquired when
// the run released it. Destroy it with the interpreter lock held.
class RunReporter {
 public:
  // `progress`: None (a bar only when standard error is a terminal), True, False
  // or a callable of a ProgressRecord; `on_realization`: None or a callable of
  // the realization index; `totals`: the run's proposal counts so far.
  RunReporter(pybind11::object progress, pybind11::object on_realization, std::function<MoveCounts()> totals);
  ~RunReporter();
  RunReporter(const RunReporter&) = delete;
  RunReporter& operator=(const RunReporter&) = delete;

  // The control for SimulationRunner::run; `statistics` gives the tracked
  // statistics for the progress records. The reporter must outlive the run.
  RunControl control(std::uint32_t trace_every, std::function<std::vector<double>()> statistics);

  // Reports the state the run ended in (the bar's last update).
  void finish();

 private:
  void poll(const RunProgress& progress);
  void report(const RunProgress& progress);
  ProgressRecord record(const RunProgress& progress) const;

  pybind11::object callback_;
  pybind11::object on_realization_;
  pybind11::object tqdm_;
  pybind11::object bar_;
  bool show_bar_ = false;
  std::string bar_phase_;
  std::uint64_t bar_position_ = 0;
  std::function<MoveCounts()> totals_;
  std::function<std::vector<double>()> statistics_;
  RunProgress latest_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_signal_check_;
  std::chrono::steady_clock::time_point last_report_;
  RunPhase last_phase_ = RunPhase::kBurnIn;
  bool reported_ = false;
};

}  // namespace kest::bindings
