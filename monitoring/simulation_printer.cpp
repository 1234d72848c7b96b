/*
 * Turns the results of a run into text and hands it to the helpers of output_files, which do the
 * writing. For the statistics file the order of calls matters: check_statistics_file first
 * compares an existing file with this run's names, ensure_statistics_file then makes a missing
 * file with its header, and the path it returns goes to append_statistics for each line. Pattern
 * and summary files need no such preparation, as each call replaces the whole file. All paths come
 * from the configuration copied at construction.
 */
#include "monitoring/simulation_printer.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"
#include "monitoring/output_files.h"

namespace kest {

SimulationPrinter::SimulationPrinter(const SimulationPrinterConfigurator& configuration)
    : configuration_(configuration) {}

// A frequency of 0 passes while pattern files are off, since nothing then divides by it. `subject`
// opens the message, so each caller can name itself.
void SimulationPrinter::check_configuration(const SimulationPrinterConfigurator& configuration,
                                            const char* subject) {
  if (configuration.print_realisations && configuration.realisations_print_frequency == 0) {
    throw KestovaException(subject,
                           " - realisations_print_frequency must be at least 1 when print_realisations is on.");
  }
}

const std::string& SimulationPrinter::ensure_statistics_file(const char* names_line) {
  // The path is formed even when statistics are off, so the optional is engaged before the return.
  // An absolute statistics_filename takes the place of the folder, as path's operator/ does.
  statistics_file_path_ =
      (std::filesystem::path(configuration_.output_folder) / configuration_.statistics_filename).string();
  // Through a temporary file: a run killed while making the file leaves none
  // (or an empty one from an older writer, which is replaced), never a file
  // without its header that later runs would append to.
  if (configuration_.print_statistics &&
      (!std::filesystem::exists(*statistics_file_path_) ||
       (std::filesystem::is_regular_file(*statistics_file_path_) &&
        std::filesystem::file_size(*statistics_file_path_) == 0))) {
    // Should another process fill the file between the test and this call, create_file keeps that
    // content and drops this header.
    create_file(*statistics_file_path_, absl::StrCat("# Simulation Statistics\n", names_line, "\n"));
  }
  return *statistics_file_path_;
}

void SimulationPrinter::check_statistics_file(const std::string& names_line) const {
  if (!configuration_.print_statistics) return;
  const std::string path =
      (std::filesystem::path(configuration_.output_folder) / configuration_.statistics_filename).string();
  std::ifstream file(path);
  if (!file.is_open()) return;  // no file yet (or none readable: opening it to append will say so)
  std::string header;
  std::string names;
  // Only a file that opens with the exact title line and has a second line is compared; any other
  // content passes without a complaint.
  if (!std::getline(file, header) || header != "# Simulation Statistics" || !std::getline(file, names)) return;
  std::string expected = names_line;
  // getline has taken the line feed off `names`, so one is dropped here too: "a ; b\n" compares as
  // "a ; b".
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  if (!names.empty() && names.back() == '\r') names.pop_back();
  if (names != expected) {
    throw KestovaException("[SimulationPrinter] - the statistics file ", path, " holds the statistics '", names,
                           "' but this run measures '", expected,
                           "': give the run another output folder or statistics file name, or remove the file.");
  }
}

std::size_t SimulationPrinter::remove_stale_temporary_files() const {
  const SimulationPrinterConfigurator& c = configuration_;
  const std::string_view prefix = c.realisations_prefix;
  // Qualified, because the member of the same name hides the free function. The lambda may hold
  // references into configuration_, as it is used only during this call.
  return kest::remove_stale_temporary_files(c.output_folder, [&c, prefix](std::string_view name) {
    constexpr std::string_view kPatternSuffix = ".txt";
    // At least one character must stand between prefix and suffix: with "pattern_",
    // "pattern_7.txt" (13 characters, more than 8 + 4) matches and "pattern_.txt" does not. The
    // length test comes first so that the subtraction below cannot wrap.
    const bool pattern = name.size() > prefix.size() + kPatternSuffix.size() &&
                         name.substr(0, prefix.size()) == prefix &&
                         name.substr(name.size() - kPatternSuffix.size()) == kPatternSuffix;
    return name == c.statistics_filename || name == c.statistics_summary_filename || pattern;
  });
}

// Does not look at print_statistics. Opening to append creates a missing file without a header, so
// ensure_statistics_file has to come first. Values {1.5, 2} give the line "1.5 ; 2".
void SimulationPrinter::append_statistics(const std::string& path, const std::vector<double>& values) const {
  append_line(path, absl::StrCat(join_values(values, " ; "), "\n"));
}

void SimulationPrinter::write_realization(const ObjectSets<OwnerSegment<2>>& object_sets,
                                          std::uint32_t realization_index) const {
  if (!configuration_.print_realisations) return;
  // The constructor accepts any configuration, so the frequency is checked here, before the modulo
  // below would divide by 0.
  check_configuration(configuration_, "[SimulationPrinter]");
  // With a frequency of 100, indices 0, 100 and 200 are written and 150 is skipped.
  if (realization_index % configuration_.realisations_print_frequency != 0) return;

  const std::filesystem::path path =
      std::filesystem::path(configuration_.output_folder) /
      absl::StrCat(configuration_.realisations_prefix, realization_index, ".txt");
  const std::vector<ObjectId> ids = object_sets.get_all_object();
  std::string text = absl::StrCat("#nb_objects\t", ids.size(), "\n");
  for (const ObjectId& id : ids) {
    absl::StrAppend(&text, object_sets.get_object(id).string(), "\t", id.set_id.string(), "\n");
  }
  replace_file(path.string(), text);
}

void SimulationPrinter::write_summary(const StatisticsMonitor& monitor, const char* names_line) const {
  if (!configuration_.print_statistics_summary) return;
  const std::string path =
      (std::filesystem::path(configuration_.output_folder) / configuration_.statistics_summary_filename).string();
  // Before the first realization the count, means and variances are written as 0.
  replace_file(path, absl::StrCat("# Summary statistics\n", names_line, "\n",                    //
                       "# Count:\n", monitor.statiscal_count(), "\n",                  //
                       "# Means:\n", join_values(monitor.means(), " ; "), "\n",        //
                       "# Variances:\n", join_values(monitor.variances(), " ; "), "\n"));
}

}  // namespace kest
