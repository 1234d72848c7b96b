/*
 * Checks, mostly byte for byte, what join_values, open_output_file and SimulationPrinter put in
 * strings and on disk. The file tests run in a scratch folder made before the test body and
 * deleted after it; a test builds a configuration pointing there, calls the printer, then reads
 * the files back. Some tests change the working directory, which the whole process shares, so they
 * put it back before asserting and before the folder is deleted. Two kinds of failure are told
 * apart: filesystem_error when the parent folder cannot be made, KestovaException when the file
 * itself cannot be opened.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "basic/number_format.h"
#include "geometry/point.h"
#include "geometry/segment.h"
#include "monitoring/output_files.h"
#include "monitoring/simulation_configurator.h"
#include "monitoring/simulation_printer.h"
#include "monitoring/statistics_monitor.h"
#include "stochastic/object_sets.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed afterwards.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test names are part of the folder name, so different tests running at the same
    // time do not share a folder. Two tests must not be given the same pair of names.
    root_ = fs::temp_directory_path() /
            (std::string("kest_output_files_") + info->test_suite_name() + "_" + info->name());
    // Clears what a run that died before TearDown may have left; otherwise tests that expect a
    // missing file or folder would start from old content.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
  // empty string, so a missing file and an empty one look the same here; use fs::exists to tell
  // them apart.
  static std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  fs::path root_;
};

struct JoinCase {
  std::vector<double> values;
  const char* separator;
  const char* expected;
};

// The expected texts follow the default stream format: six significant digits, trailing zeros
// dropped, scientific notation once the exponent reaches 6 or falls below -4. So 34.56789 gives
// 34.5679, while 1.2345678e6 gives 1.23457e+06 and not 1234568.
TEST(JoinValues, SixSignificantDigitsBetweenSeparators) {
  const double inf = std::numeric_limits<double>::infinity();
  const JoinCase cases[] = {
      {{}, " ; ", ""},
      {{12.0}, " ; ", "12"},
      {{12.0, 34.56789}, " ; ", "12 ; 34.5679"},
      {{1.2345678e6, 1e-7, -0.5, 0.0}, " ; ", "1.23457e+06 ; 1e-07 ; -0.5 ; 0"},
      {{inf, -inf, std::numeric_limits<double>::quiet_NaN()}, " ; ", "inf ; -inf ; nan"},
      {{1.0, 2.0, 3.0}, ",", "1,2,3"},
      {{1.0, 2.0}, "", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_values(c.values, c.separator), c.expected);
  }
}

using OpenOutputFile = ScratchFolder;

TEST_F(OpenOutputFile, CreatesMissingFoldersAndTruncates) {
  const fs::path path = root_ / "a" / "b" / "c" / "out.txt";
  {
    // The inner braces matter: the stream's destructor flushes and closes the file, so read_bytes
    // after the block sees the full content. None of a, b or c exists yet, so this first call has
    // to create three levels.
    std::ofstream file = open_output_file(path.string(), std::ios::out | std::ios::trunc);
    file << "first\n";
  }
  EXPECT_EQ(read_bytes(path), "first\n");
  {
    std::ofstream file = open_output_file(path.string(), std::ios::out | std::ios::trunc);
    file << "second\n";
  }
  EXPECT_EQ(read_bytes(path), "second\n");
}

TEST_F(OpenOutputFile, AppendKeepsExistingContent) {
  const fs::path path = root_ / "log.txt";
  write_bytes(path, "kept\n");
  {
    std::ofstream file = open_output_file(path.string(), std::ios::app);
    file << "added\n";
  }
  EXPECT_EQ(read_bytes(path), "kept\nadded\n");
}

TEST_F(OpenOutputFile, BareNameLandsInWorkingDirectory) {
  const fs::path original = fs::current_path();
  // The relative name below resolves against this directory. It is restored before the scratch
  // folder is removed, since later tests would otherwise run in a deleted directory.
  fs::current_path(root_);
  {
    std::ofstream file = open_output_file("bare_name.txt", std::ios::out | std::ios::trunc);
    file << "here\n";
  }
  fs::current_path(original);
  EXPECT_EQ(read_bytes(root_ / "bare_name.txt"), "here\n");
}

TEST_F(OpenOutputFile, FolderUnderARegularFileRaisesFileSystemError) {
  write_bytes(root_ / "plain_file", "x");
  const std::string targets[] = {
      (root_ / "plain_file" / "out.txt").string(),           // parent is the file itself
      (root_ / "plain_file" / "deeper" / "out.txt").string(),  // a folder to create under it
  };
  for (const auto& target : targets) {
    try {
      // Both targets must fail while the folders are being prepared, before a file is opened. An
      // exception of another type is not caught below and fails the test as well.
      open_output_file(target, std::ios::out | std::ios::trunc);
      ADD_FAILURE() << "opened " << target;
    } catch (const fs::filesystem_error& error) {
      // Reaches Python as RuntimeError: the standard error derives from runtime_error.
      const std::runtime_error& as_runtime = error;
      // The message has to name the offending path, so that a user can tell which part of the
      // configured folder is at fault.
      EXPECT_NE(std::string(as_runtime.what()).find("plain_file"), std::string::npos) << as_runtime.what();
    }
  }
  EXPECT_EQ(read_bytes(root_ / "plain_file"), "x");
}

// The parent folder exists here, so folder creation succeeds and the failure comes from opening
// the file. That is why KestovaException is expected and not filesystem_error.
TEST_F(OpenOutputFile, UnopenableFileIsReportedWithResolvedPath) {
  fs::create_directories(root_ / "is_a_folder");
  const std::string path = (root_ / "is_a_folder").string();
  try {
    open_output_file(path, std::ios::out | std::ios::trunc);
    ADD_FAILURE() << "opened a folder for writing";
  } catch (const KestovaException& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file: " + path);
  }
}

TEST_F(OpenOutputFile, EmptyPathIsRefusedWithTheWorkingDirectory) {
  const fs::path original = fs::current_path();
  fs::current_path(root_);
  // Filled in by the handler and compared only after the working directory is restored. If nothing
  // is thrown it stays empty and the comparison at the end fails.
  std::string message;
  try {
    open_output_file("", std::ios::out | std::ios::trunc);
  } catch (const KestovaException& error) {
    message = error.what();
  }
  fs::current_path(original);
  // When root_ is absolute, joining it to the current path discards the left side, so the expected
  // text is root_ itself. The last join with an empty name adds the trailing separator.
  EXPECT_EQ(message, "Cannot open file: " + (fs::current_path() / root_ / "").string());
}

// --- SimulationPrinter -------------------------------------------------------

class SimulationPrinterTest : public ScratchFolder {
 protected:
  // Sets the folder alone. The tests rely on the remaining defaults, among them the names
  // statistics.txt and statistics_summary.txt, the prefix pattern_ and the print switches being
  // on, so changing a default breaks them.
  SimulationPrinterConfigurator configuration_in(const fs::path& folder) const {
    SimulationPrinterConfigurator configuration;
    configuration.output_folder = folder.string();
    return configuration;
  }
  static OwnerSegment<2> segment(double x0, double y0, double x1, double y1) {
    return OwnerSegment<2>(Point<2>(x0, y0), Point<2>(x1, y1));
  }
  // Directory iteration has no defined order, so names are sorted as text. A missing folder gives
  // an empty list instead of an exception, which lets callers treat "folder not created" as
  // "nothing written". Subfolders and leftover temporary files are listed too.
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The term line carries its own newline. The printer puts a title line before it and one blank
// line after it, so a line passed without a newline would lose that blank line.
constexpr const char* kTwoTerms = "set1_density ; set1_intensity\n";

TEST_F(SimulationPrinterTest, StatisticsHeaderOnlyWhenFileIsMissing) {
  SimulationPrinter printer(configuration_in(root_));
  // The path is unset until the first ensure_statistics_file call, which works it out and stores
  // it.
  EXPECT_FALSE(printer.statistics_file_path().has_value());
  const std::string path = printer.ensure_statistics_file(kTwoTerms);
  EXPECT_EQ(path, (root_ / "statistics.txt").string());
  EXPECT_EQ(printer.statistics_file_path(), path);
  EXPECT_EQ(read_bytes(path), "# Simulation Statistics\nset1_density ; set1_intensity\n\n");

  // An existing file is left alone, whatever it holds.
  write_bytes(path, "hand made\n");
  EXPECT_EQ(printer.ensure_statistics_file("other\n"), path);
  EXPECT_EQ(read_bytes(path), "hand made\n");

  // A second printer on the same folder does not write a second header either.
  SimulationPrinter again(configuration_in(root_));
  again.ensure_statistics_file(kTwoTerms);
  EXPECT_EQ(read_bytes(path), "hand made\n");
}

// Zero length counts as missing, in contrast to the "hand made" file of the previous test, where
// any content at all keeps the header out.
TEST_F(SimulationPrinterTest, EmptyStatisticsFileGetsTheHeaderAndNoTemporaryStays) {
  // What a writer killed between creating the file and writing to it leaves.
  write_bytes(root_ / "statistics.txt", "");
  SimulationPrinter printer(configuration_in(root_));
  const std::string path = printer.ensure_statistics_file(kTwoTerms);
  EXPECT_EQ(read_bytes(path), "# Simulation Statistics\nset1_density ; set1_intensity\n\n");
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename(), "statistics.txt");
  }
}

// The name holds the word DEAD or ALIVE where a process id belongs; the test swaps in a real
// number before creating the file.
struct StaleCase {
  const char* name;
  bool removed;
};

TEST_F(SimulationPrinterTest, StaleTemporaryFilesOfTheRunsOwnFilesAreRemoved) {
  // An id above any Linux pid_max belongs to no process.
  const long long dead = 2147483646;
  // The test's own id is certain to belong to a running process for as long as the check lasts.
  const long long alive = static_cast<long long>(::getpid());
  const std::string d = std::to_string(dead);
  const std::string a = std::to_string(alive);
  const StaleCase cases[] = {
      {".statistics.txt.DEAD.0.tmp", true},
      {".statistics_summary.txt.DEAD.12.tmp", true},
      {".pattern_3.txt.DEAD.1.tmp", true},
      {".statistics.txt.ALIVE.0.tmp", false},   // this process: a write in progress
      {".other.txt.DEAD.0.tmp", false},          // not a file of this configuration
      {".pattern_.txt.DEAD.0.tmp", false},       // the prefix alone is no pattern file
      {".statistics.txt.DEAD.tmp", false},       // not the temporary-file pattern
      {".statistics.txt.DEADx.0.tmp", false},
      {"statistics.txt.DEAD.0.tmp", false},
  };
  // Puts the ids into a name: ".statistics.txt.DEAD.0.tmp" becomes
  // ".statistics.txt.2147483646.0.tmp". "DEADx" becomes "2147483646x", which is no longer a plain
  // number and so must not match.
  const auto named = [&](std::string name) {
    for (const auto& [word, id] : {std::pair<std::string, std::string>{"DEAD", d}, {"ALIVE", a}}) {
      const auto at = name.find(word);
      if (at != std::string::npos) name.replace(at, word.size(), id);
    }
    return name;
  };
  for (const StaleCase& c : cases) write_bytes(root_ / named(c.name), "part");
  // A file with a removable name one level down must survive: the cleanup looks at the output
  // folder itself and does not descend.
  fs::create_directories(root_ / "inner");
  write_bytes(root_ / "inner" / named(cases[0].name), "part");
  SimulationPrinter printer(configuration_in(root_));
  // Three is the number of cases marked true above; adding such a case means raising this count.
  EXPECT_EQ(printer.remove_stale_temporary_files(), 3u);
  for (const StaleCase& c : cases) EXPECT_EQ(fs::exists(root_ / named(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(root_ / "inner" / named(cases[0].name)));
  // A missing folder is nothing to clean.
  EXPECT_EQ(SimulationPrinter(configuration_in(root_ / "missing")).remove_stale_temporary_files(), 0u);
}

// With statistics off the caller still gets the path the file would have, but neither the file nor
// its folder is created.
TEST_F(SimulationPrinterTest, StatisticsPathFormedEvenWhenStatisticsAreOff) {
  auto configuration = configuration_in(root_ / "sub");
  configuration.print_statistics = false;
  configuration.statistics_filename = "stats.dat";
  SimulationPrinter printer(configuration);
  EXPECT_EQ(printer.ensure_statistics_file(kTwoTerms), (root_ / "sub" / "stats.dat").string());
  EXPECT_FALSE(fs::exists(root_ / "sub"));
}

TEST_F(SimulationPrinterTest, StatisticsFolderIsCreatedWithItsParents) {
  const fs::path folder = root_ / "x" / "y" / "z";
  SimulationPrinter printer(configuration_in(folder));
  // A bare newline as term line gives three newlines in the file: the end of the title, the empty
  // term line and the blank line after it.
  printer.ensure_statistics_file("\n");
  EXPECT_EQ(read_bytes(folder / "statistics.txt"), "# Simulation Statistics\n\n\n");
}

// Joining paths drops the left side when the right side is absolute. The folder to create must
// therefore come from the joined path, not from output_folder, or "unused" would appear.
TEST_F(SimulationPrinterTest, AbsoluteFileNameReplacesFolder) {
  auto configuration = configuration_in(root_ / "unused");
  configuration.statistics_filename = (root_ / "absolute.txt").string();
  SimulationPrinter printer(configuration);
  EXPECT_EQ(printer.ensure_statistics_file("a\n"), (root_ / "absolute.txt").string());
  EXPECT_EQ(read_bytes(root_ / "absolute.txt"), "# Simulation Statistics\na\n\n");
  EXPECT_FALSE(fs::exists(root_ / "unused"));
}

TEST_F(SimulationPrinterTest, EmptyFolderWritesBareNamesInWorkingDirectory) {
  SimulationPrinterConfigurator configuration;
  configuration.output_folder = "";
  // Built before the directory change on purpose: the bare names have to resolve when the files
  // are written, not when the printer is constructed.
  SimulationPrinter printer(configuration);
  const fs::path original = fs::current_path();
  fs::current_path(root_);
  const std::string path = printer.ensure_statistics_file("t\n");
  StatisticsMonitor monitor(0);
  printer.write_summary(monitor, "\n");
  fs::current_path(original);
  EXPECT_EQ(path, "statistics.txt");
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"statistics.txt", "statistics_summary.txt"}));
}

TEST_F(SimulationPrinterTest, SummaryLayoutAndOverwrite) {
  SimulationPrinter printer(configuration_in(root_));
  StatisticsMonitor monitor(2);
  monitor.add_realization({12.0, 30.0});
  monitor.add_realization({14.0, 1.2345678e6});
  printer.write_summary(monitor, kTwoTerms);
  const double mean = (30.0 + 1.2345678e6) / 2.0;
  // Sample variance divides by n - 1, which is 1 for two values. Both lie equally far from the
  // mean, so the sum is twice one squared deviation. For the first term, 12 and 14 give mean 13
  // and variance 1 + 1 = 2.
  const double variance = (30.0 - mean) * (30.0 - mean) * 2.0;
  EXPECT_EQ(read_bytes(root_ / "statistics_summary.txt"),
            "# Summary statistics\nset1_density ; set1_intensity\n\n"
            "# Count:\n2\n"
            "# Means:\n13 ; " + short_form(mean) + "\n"
            "# Variances:\n2 ; " + short_form(variance) + "\n");
  // Pins the helper used to build the expected text above: the mean is 617298.9, and its exponent
  // of 5 keeps it in plain notation.
  EXPECT_EQ(short_form(mean), "617299");  // six significant digits, rounded

  // A monitor without terms still produces the full layout, with empty value lines, and the
  // shorter text replaces the earlier summary completely.
  StatisticsMonitor empty(0);
  printer.write_summary(empty, "\n");
  EXPECT_EQ(read_bytes(root_ / "statistics_summary.txt"),
            "# Summary statistics\n\n\n# Count:\n0\n# Means:\n\n# Variances:\n\n");
}

// Without realizations the means and variances print as 0, not as nan from a division by a zero
// count.
TEST_F(SimulationPrinterTest, SummaryOfAnUnfedMonitorIsAllZero) {
  SimulationPrinter printer(configuration_in(root_));
  printer.write_summary(StatisticsMonitor(3), "a ; b ; c\n");
  EXPECT_EQ(read_bytes(root_ / "statistics_summary.txt"),
            "# Summary statistics\na ; b ; c\n\n# Count:\n0\n# Means:\n0 ; 0 ; 0\n# Variances:\n0 ; 0 ; 0\n");
}

TEST_F(SimulationPrinterTest, SummaryDisabledWritesNothing) {
  auto configuration = configuration_in(root_ / "out");
  configuration.print_statistics_summary = false;
  SimulationPrinter printer(configuration);
  printer.write_summary(StatisticsMonitor(1), "a\n");
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(SimulationPrinterTest, PatternFileListsEveryObjectWithItsSet) {
  ObjectSets<OwnerSegment<2>> sets;
  const uuid first = sets.add_set("first");
  const uuid second = sets.add_set("second");
  // Objects are added in an order unlike the expected one: the second set first, and the fixed
  // object last. Output in plain insertion order would fail.
  sets.add_object(segment(0, 1, 2, 3), second, false);
  sets.add_object(segment(0.5, -1.25, 4, 8), first, false);
  sets.add_object(segment(-3, -3, 3, 3), first, true);

  auto configuration = configuration_in(root_);
  configuration.realisations_prefix = "real_";
  SimulationPrinter printer(configuration);
  // No frequency is set here, so 300 must be a multiple of the default one; otherwise no file
  // would be written.
  printer.write_realization(sets, 300);
  // Sets in creation order, fixed objects before free ones.
  EXPECT_EQ(read_bytes(root_ / "real_300.txt"),
            "#nb_objects\t3\n"
            "LINESTRING (-3 -3, 3 3)\t" + first.string() + "\n" +
            "LINESTRING (0.5 -1.25, 4 8)\t" + first.string() + "\n" +
            "LINESTRING (0 1, 2 3)\t" + second.string() + "\n");

  // Overwritten on the next write of the same index.
  sets.remove_free_object(ObjectId{0, false, second});
  sets.remove_free_object(ObjectId{0, false, first});
  printer.write_realization(sets, 300);
  EXPECT_EQ(read_bytes(root_ / "real_300.txt"),
            "#nb_objects\t1\nLINESTRING (-3 -3, 3 3)\t" + first.string() + "\n");
}

TEST_F(SimulationPrinterTest, PatternFileOfEmptySets) {
  ObjectSets<OwnerSegment<2>> sets;
  SimulationPrinter printer(configuration_in(root_));
  printer.write_realization(sets, 0);
  EXPECT_EQ(read_bytes(root_ / "pattern_0.txt"), "#nb_objects\t0\n");
}

struct FrequencyCase {
  bool enabled;
  std::uint32_t frequency;
  std::uint32_t realizations;
  std::vector<std::uint32_t> expected_indices;
};

// Index i is written when it divides evenly by the frequency: with 3 and ten realizations that is
// 0, 3, 6 and 9. Index 0 qualifies for any non-zero frequency, so even the largest 32-bit value
// yields one file.
TEST_F(SimulationPrinterTest, PatternFilesOnlyAtMultiplesOfTheFrequency) {
  const FrequencyCase cases[] = {
      {true, 100, 1000, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}},
      {true, 1, 5, {0, 1, 2, 3, 4}},
      {true, 3, 10, {0, 3, 6, 9}},
      {true, 4294967295u, 3, {0}},
      {false, 1, 5, {}},
      {false, 0, 5, {}},  // a zero frequency is harmless while patterns are off
  };
  ObjectSets<OwnerSegment<2>> sets;
  sets.add_object(segment(0, 0, 1, 1), sets.add_set("s"), false);
  int case_number = 0;
  for (const auto& c : cases) {
    // A folder per case keeps the files of one case out of the listing of the next.
    const fs::path folder = root_ / std::to_string(case_number++);
    auto configuration = configuration_in(folder);
    configuration.print_realisations = c.enabled;
    configuration.realisations_print_frequency = c.frequency;
    SimulationPrinter printer(configuration);
    for (std::uint32_t i = 0; i < c.realizations; ++i) printer.write_realization(sets, i);
    std::vector<std::string> expected;
    for (std::uint32_t index : c.expected_indices) expected.push_back("pattern_" + std::to_string(index) + ".txt");
    // files_in sorts as text, where pattern_10.txt comes before pattern_2.txt, so the expected
    // names need the same order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(folder), expected) << "frequency " << c.frequency;
  }
}

TEST_F(SimulationPrinterTest, ZeroFrequencyWithPatternsOnIsRefused) {
  auto configuration = configuration_in(root_);
  configuration.realisations_print_frequency = 0;
  // Construction sits outside the try block because it has to succeed; the zero frequency is
  // refused at the first write, before anything reaches the folder.
  SimulationPrinter printer(configuration);
  ObjectSets<OwnerSegment<2>> sets;
  try {
    printer.write_realization(sets, 0);
    ADD_FAILURE() << "a zero frequency was accepted";
  } catch (const KestovaException& error) {
    EXPECT_STREQ(error.what(),
                 "[SimulationPrinter] - realisations_print_frequency must be at least 1 when print_realisations is on.");
  }
  EXPECT_TRUE(files_in(root_).empty());
}

TEST_F(SimulationPrinterTest, FolderUnderARegularFileFailsEveryWrite) {
  write_bytes(root_ / "plain_file", "x");
  // Constructing the printer must not touch the disk, as the folder cannot be created. The error
  // surfaces in the three write calls instead, and index 0 makes sure the pattern write is not
  // skipped by the frequency.
  SimulationPrinter printer(configuration_in(root_ / "plain_file" / "out"));
  ObjectSets<OwnerSegment<2>> sets;
  EXPECT_THROW(printer.ensure_statistics_file("a\n"), fs::filesystem_error);
  EXPECT_THROW(printer.write_realization(sets, 0), fs::filesystem_error);
  EXPECT_THROW(printer.write_summary(StatisticsMonitor(0), "\n"), fs::filesystem_error);
  EXPECT_EQ(read_bytes(root_ / "plain_file"), "x");
}

// The output folder is fine here and only the summary's own name is taken by a folder, so the
// opening step fails and reports the full path.
TEST_F(SimulationPrinterTest, FileNameNamingAFolderCannotBeOpened) {
  fs::create_directories(root_ / "statistics_summary.txt");
  SimulationPrinter printer(configuration_in(root_));
  try {
    printer.write_summary(StatisticsMonitor(0), "\n");
    ADD_FAILURE() << "a folder was opened as the summary file";
  } catch (const KestovaException& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file: " + (root_ / "statistics_summary.txt").string());
  }
}

}  // namespace
}  // namespace kest
