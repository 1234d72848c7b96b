#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kest {

// Which output files a run writes, under which names and in which folder.
// A plain value: copied wherever it is stored, never validated here.
struct SimulationPrinterConfigurator {
  SimulationPrinterConfigurator();

  bool print_statistics = true;
  std::string statistics_filename = "statistics.txt";
  bool print_statistics_summary = true;
  std::string statistics_summary_filename = "statistics_summary.txt";
  bool print_realisations = true;
  std::string realisations_prefix = "pattern_";
  std::uint32_t realisations_print_frequency = 100;
  // The working directory of the process when the record was built.
  std::string output_folder;

  // Multi-line description: the folder, then one line per enabled output.
  std::string string() const;
};

// The counts of a run and its optional output configuration (no files at all
// when the printer is empty).
struct SimulationConfigurator {
  std::uint32_t realizations = 1000;
  std::uint32_t metropolis_hasting_steps = 1000;
  std::uint32_t burn_in_steps = 1000;
  std::optional<SimulationPrinterConfigurator> printer;

  // Multi-line description: the three counts, then the printer's description if any.
  std::string string() const;
};

}  // namespace kest
