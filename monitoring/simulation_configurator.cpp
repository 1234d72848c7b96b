/*
 * Turns a run's settings into multi-line text, the run's description ending with the printer's
 * when one is set, and gives a new printer record its default output folder.
 */
#include "monitoring/simulation_configurator.h"

#include <filesystem>

#include "absl/strings/str_cat.h"

namespace kest {

// The folder is read once, here: a later change of working directory does not move the output.
// current_path throws filesystem_error when the directory cannot be obtained.
SimulationPrinterConfigurator::SimulationPrinterConfigurator()
    : output_folder(std::filesystem::current_path().string()) {}

std::string SimulationPrinterConfigurator::string() const {
  std::string text = absl::StrCat("SimulationPrinterConfigurator - print to folder: ", output_folder);
  if (print_statistics) {
    absl::StrAppend(&text, "\n\t --> print statistics for each realisation to file: ", statistics_filename);
  }
  if (print_statistics_summary) {
    absl::StrAppend(&text, "\n\t --> print summary statistics to file: ", statistics_summary_filename);
  }
  if (print_realisations) {
    absl::StrAppend(&text, "\n\t --> print pattern every ", realisations_print_frequency,
                    " realizations behind the prefix: ", realisations_prefix);
  }
  return text;
}

std::string SimulationConfigurator::string() const {
  std::string text = absl::StrCat("SimulationConfigurator: ",                                //
                                  "\n\t --> ", realizations, " metropolis hasting realizations",  //
                                  "\n\t --> ", metropolis_hasting_steps, " metropolis hasting steps",
                                  "\n\t --> ", burn_in_steps, " burnin steps");
  // The label ends with a line feed, so the printer's text starts on its own line.
  if (printer.has_value()) {
    absl::StrAppend(&text, "\n\t --> Simulation Printer: \n", printer->string());
  }
  return text;
}

}  // namespace kest
