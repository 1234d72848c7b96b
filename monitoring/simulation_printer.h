#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/segment.h"
#include "monitoring/simulation_configurator.h"
#include "monitoring/statistics_monitor.h"
#include "stochastic/object_sets.h"

namespace kest {

// Writes the output files of one run from a copy of the run's printer
// configuration. Every file is opened, written and closed within one call:
// - the statistics file gets its header only when it does not exist yet (or
//   is empty), through a temporary file, and is otherwise only appended to;
// - the summary file and the pattern files are replaced through a temporary
//   file renamed into place, so a killed run never leaves half of one.
class SimulationPrinter {
 public:
  explicit SimulationPrinter(const SimulationPrinterConfigurator& configuration);

  // Forms (and remembers) output_folder / statistics_filename; when statistics
  // are printed and the file is missing, creates it with the header
  // "# Simulation Statistics\n" + names_line + "\n". Returns the path.
  const std::string& ensure_statistics_file(const char* names_line);

  // Refuses, before anything is written, to append to an existing statistics
  // file whose names line is not `names_line`: its columns would be another
  // run's. The message names the file and both lists of names.
  void check_statistics_file(const std::string& names_line) const;

  // Removes from the output folder the temporary files that a killed run
  // left for this configuration's files (statistics, summary, pattern files);
  // those of live processes and every other file stay. Returns how many.
  std::size_t remove_stale_temporary_files() const;

  // Appends one line of statistics (joined by " ; ") to the statistics file,
  // in one write.
  void append_statistics(const std::string& path, const std::vector<double>& values) const;

  // Writes the pattern file of realization `realization_index` when pattern
  // files are enabled and the index is a multiple of the print frequency.
  void write_realization(const ObjectSets<OwnerSegment<2>>& object_sets, std::uint32_t realization_index) const;

  // Writes the summary file (names, count, means, variances) when enabled.
  void write_summary(const StatisticsMonitor& monitor, const char* names_line) const;

  const SimulationPrinterConfigurator& configuration() const { return configuration_; }
  const std::optional<std::string>& statistics_file_path() const { return statistics_file_path_; }

  // Refuses a configuration whose pattern-file frequency is 0 while pattern
  // files are enabled (the frequency divides the realization index).
  static void check_configuration(const SimulationPrinterConfigurator& configuration, const char* subject);

 private:
  SimulationPrinterConfigurator configuration_;
  std::optional<std::string> statistics_file_path_;
};

}  // namespace kest
