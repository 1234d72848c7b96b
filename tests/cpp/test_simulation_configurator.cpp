/*
 * Checks the default field values of two settings types, the exact text their string() methods
 * give, and who owns the optional printer inside the simulation settings. The text tests compare
 * whole strings, so a changed tab, line break or word order fails them; the printer's text
 * reappears at the end of the text of the settings that hold it. The ownership tests go through
 * copies, assignments and storage(), the shared pointer to the printer that the settings hold.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "monitoring/simulation_configurator.h"

namespace kest {
namespace {

// The folder has no fixed default, so it is compared with the working directory of the moment.
// This holds because nothing changes that directory between the construction and the check.
TEST(SimulationPrinterConfigurator, Defaults) {
  const SimulationPrinterConfigurator printer;
  EXPECT_TRUE(printer.print_statistics);
  EXPECT_EQ(printer.statistics_filename, "statistics.txt");
  EXPECT_TRUE(printer.print_statistics_summary);
  EXPECT_EQ(printer.statistics_summary_filename, "statistics_summary.txt");
  EXPECT_TRUE(printer.print_realisations);
  EXPECT_EQ(printer.realisations_prefix, "pattern_");
  EXPECT_EQ(printer.realisations_print_frequency, 100u);
  EXPECT_EQ(printer.output_folder, std::filesystem::current_path().string());
}

// The folder is the working directory at construction, not at use.
TEST(SimulationPrinterConfigurator, FolderIsTakenAtConstruction) {
  // The working directory belongs to the whole process, so it is saved here and put back below;
  // otherwise later tests would run in a folder that has been deleted.
  const std::filesystem::path original = std::filesystem::current_path();
  const std::filesystem::path elsewhere =
      std::filesystem::temp_directory_path() / "kest_configurator_working_directory";
  std::filesystem::create_directories(elsewhere);
  // With equal paths the two printers could not be told apart. The assertion leaves the test
  // before the working directory is touched.
  ASSERT_NE(original, elsewhere);
  const SimulationPrinterConfigurator before;
  std::filesystem::current_path(elsewhere);
  const SimulationPrinterConfigurator after;
  // Restored before the folder is removed, since some platforms refuse to delete the current
  // directory, and before the expectations, so that their outcome cannot affect it.
  std::filesystem::current_path(original);
  std::filesystem::remove_all(elsewhere);
  EXPECT_EQ(before.output_folder, original.string());
  EXPECT_EQ(after.output_folder, elsewhere.string());
}

// One combination of the three switches with the whole text it must give; the label only serves to
// name the case when it fails.
struct PrinterTextCase {
  const char* label;
  bool statistics;
  bool summary;
  bool patterns;
  std::string expected;
};

// Each optional fragment starts with its own line break, so a disabled output leaves no blank
// line, and the enabled ones keep the order statistics, summary, patterns.
TEST(SimulationPrinterConfigurator, TextListsOnlyEnabledOutputs) {
  const std::string head = "SimulationPrinterConfigurator - print to folder: /tmp/run";
  const std::string statistics = "\n\t --> print statistics for each realisation to file: stats.dat";
  const std::string summary = "\n\t --> print summary statistics to file: summary.dat";
  const std::string patterns = "\n\t --> print pattern every 25 realizations behind the prefix: real_";
  const PrinterTextCase cases[] = {
      {"all", true, true, true, head + statistics + summary + patterns},
      {"none", false, false, false, head},
      {"patterns only", false, false, true, head + patterns},
      {"statistics only", true, false, false, head + statistics},
      {"summary only", false, true, false, head + summary},
      {"no patterns", true, true, false, head + statistics + summary},
  };
  for (const auto& c : cases) {
    // A fresh printer for each case, with values that differ from the defaults: a default name
    // written into the text by mistake would show.
    SimulationPrinterConfigurator printer;
    printer.output_folder = "/tmp/run";
    printer.statistics_filename = "stats.dat";
    printer.statistics_summary_filename = "summary.dat";
    printer.realisations_prefix = "real_";
    printer.realisations_print_frequency = 25;
    printer.print_statistics = c.statistics;
    printer.print_statistics_summary = c.summary;
    printer.print_realisations = c.patterns;
    EXPECT_EQ(printer.string(), c.expected) << c.label;
  }
}

TEST(SimulationConfigurator, Defaults) {
  const SimulationConfigurator config;
  EXPECT_EQ(config.realizations, 1000u);
  EXPECT_EQ(config.metropolis_hasting_steps, 1000u);
  EXPECT_EQ(config.burn_in_steps, 1000u);
  EXPECT_FALSE(config.printer.has_value());
}

TEST(SimulationConfigurator, TextWithoutPrinter) {
  SimulationConfigurator config;
  EXPECT_EQ(config.string(),
            "SimulationConfigurator: \n\t --> 1000 metropolis hasting realizations"
            "\n\t --> 1000 metropolis hasting steps\n\t --> 1000 burnin steps");
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value; formatted as a signed 32-bit number
  // it would read -1. The zero below shows that a count of 0 is still listed.
  config.realizations = 4294967295u;
  config.metropolis_hasting_steps = 0;
  config.burn_in_steps = 7;
  EXPECT_EQ(config.string(),
            "SimulationConfigurator: \n\t --> 4294967295 metropolis hasting realizations"
            "\n\t --> 0 metropolis hasting steps\n\t --> 7 burnin steps");
}

TEST(SimulationConfigurator, TextWithDefaultPrinter) {
  SimulationConfigurator config;
  SimulationPrinterConfigurator printer;
  // Only the folder is set, because its default depends on where the test runs; the other values
  // in the expected text are the defaults.
  printer.output_folder = "/tmp/run";
  config.printer = printer;
  EXPECT_EQ(config.string(),
            "SimulationConfigurator: \n\t --> 1000 metropolis hasting realizations"
            "\n\t --> 1000 metropolis hasting steps\n\t --> 1000 burnin steps"
            "\n\t --> Simulation Printer: \n"
            "SimulationPrinterConfigurator - print to folder: /tmp/run"
            "\n\t --> print statistics for each realisation to file: statistics.txt"
            "\n\t --> print summary statistics to file: statistics_summary.txt"
            "\n\t --> print pattern every 100 realizations behind the prefix: pattern_");
}

TEST(SimulationConfigurator, CopiesHoldTheirOwnPrinter) {
  SimulationConfigurator config;
  config.printer = SimulationPrinterConfigurator();
  SimulationConfigurator copy = config;
  // Written through the copy's printer: if both configurators shared one printer object, the
  // original's folder would change too.
  copy.printer->output_folder = "elsewhere";
  copy.realizations = 3;
  EXPECT_NE(config.printer->output_folder, "elsewhere");
  EXPECT_EQ(config.realizations, 1000u);
}

// The printer's storage is what a Python view of it holds on to.
TEST(SimulationConfigurator, PrinterStorageOutlivesEmptyingAndTakesAssignmentsInPlace) {
  SimulationConfigurator config;
  SimulationPrinterConfigurator first;
  first.output_folder = "first";
  config.printer = first;
  // A second owner of the same printer object: it keeps that object alive after the configurator
  // lets go of it.
  const std::shared_ptr<SimulationPrinterConfigurator> view = config.printer.storage();
  SimulationPrinterConfigurator second;
  second.output_folder = "second";
  config.printer = second;  // in place: the view sees the new value
  // Compares addresses, not contents: assigning a printer over an existing one must reuse the
  // object.
  EXPECT_EQ(config.printer.storage(), view);
  EXPECT_EQ(view->output_folder, "second");
  config.printer = std::nullopt;  // only the configurator's share goes
  EXPECT_FALSE(config.printer.has_value());
  EXPECT_EQ(view->output_folder, "second");
  config.printer = first;  // a new storage, apart from the old view
  EXPECT_NE(config.printer.storage(), view);
  EXPECT_EQ(view->output_folder, "second");
  // Copies never share: a copy's changes stay its own.
  SimulationConfigurator copy = config;
  EXPECT_NE(copy.printer.storage(), config.printer.storage());
  // Starts without a printer, so the copy assignment has to create a storage of its own, and the
  // change made through it must leave the source at "first".
  SimulationConfigurator assigned;
  assigned = config;
  assigned.printer->output_folder = "assigned";
  EXPECT_EQ(config.printer->output_folder, "first");
  // Assigning settings that have no printer also removes the one held before.
  assigned = SimulationConfigurator();
  EXPECT_FALSE(assigned.printer.has_value());
}

}  // namespace
}  // namespace kest
