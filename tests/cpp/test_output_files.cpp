#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "basic/kestova_exception.h"
#include "monitoring/output_files.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed afterwards.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            (std::string("kest_output_files_") + info->test_suite_name() + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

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
      open_output_file(target, std::ios::out | std::ios::trunc);
      ADD_FAILURE() << "opened " << target;
    } catch (const fs::filesystem_error& error) {
      // Reaches Python as RuntimeError: the standard error derives from runtime_error.
      const std::runtime_error& as_runtime = error;
      EXPECT_NE(std::string(as_runtime.what()).find("plain_file"), std::string::npos) << as_runtime.what();
    }
  }
  EXPECT_EQ(read_bytes(root_ / "plain_file"), "x");
}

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
  std::string message;
  try {
    open_output_file("", std::ios::out | std::ios::trunc);
  } catch (const KestovaException& error) {
    message = error.what();
  }
  fs::current_path(original);
  EXPECT_EQ(message, "Cannot open file: " + (fs::current_path() / root_ / "").string());
}

}  // namespace
}  // namespace kest
