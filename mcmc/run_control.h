#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kest {

// Where a run stands, as handed to RunControl::poll.
enum class RunPhase : std::uint32_t { kBurnIn = 0, kRealizations = 1 };

struct RunProgress {
  RunPhase phase = RunPhase::kBurnIn;
  // Steps done in this run (burn-in included) and in all.
  std::uint64_t step = 0;
  std::uint64_t total_steps = 0;
  // Realizations completed and in all.
  std::uint32_t realization = 0;
  std::uint32_t realizations = 0;
};

// What a caller may add to a run; none of it draws from the engine, so a run
// with or without it makes the same transitions.
struct RunControl {
  // Called at the start of each phase, every kPollInterval steps and after
  // each realization, e.g. to show
  // progress or to look for an interruption; an exception it throws ends the
  // run like any error of the run loop (the chain keeps its transitions).
  std::function<void(const RunProgress&)> poll;
  // Called after each realization with its index and its statistics.
  std::function<void(std::uint32_t, const std::vector<double>&)> on_realization;
  // Record every term's statistic every trace_every steps (0: no trace).
  std::uint32_t trace_every = 0;

  static constexpr std::uint32_t kPollInterval = 1024;
};

// Every term's statistic at every trace_every-th step of a run, burn-in
// included: row r holds the statistics after `steps[r]` steps of the run
// (row 0: the state the run started from).
struct StatisticsTrace {
  std::uint32_t every = 0;
  std::uint64_t burn_in_steps = 0;
  std::vector<std::uint64_t> steps;
  // Row-major, one row per entry of steps, one column per term.
  std::vector<double> values;
  std::size_t terms = 0;
};

}  // namespace kest
