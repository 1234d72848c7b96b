/*
 * Tests small value types and helpers in isolation: unique identifiers and their byte order,
 * optional names, exception text and stack frames, number formatting, log routing, an index limit
 * and version matching. The tests share no fixture. What could leak from one to the next is the
 * logger's sink, which belongs to the Logger class rather than to an object, so the tests that
 * install one set it back to null.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <vector>

#include "basic/identifier.h"
#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "basic/number_format.h"
#include "basic/range_guard.h"
#include "basic/uuid.h"
#include "basic/version_match.h"

namespace kest {
namespace {

TEST(Uuid, TextIsVersion4LowerCaseHex) {
  // The fixed 4 is the version digit and [89ab] the variant digit of a random UUID; regex_match
  // must consume the whole text, so extra characters fail too.
  const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = uuid().string();
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 1000 means no text occurred twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, CopiesCompareEqualAndOrderIsTotal) {
  const uuid a, b;
  const uuid copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  // For two different values exactly one direction may hold; both or neither would break ordered
  // containers.
  EXPECT_TRUE((a < b) != (b < a));
  EXPECT_FALSE(a < copy);
  EXPECT_EQ(std::hash<uuid>{}(a), std::hash<uuid>{}(copy));
}

// Order and equality are those of the 16 bytes read in order as unsigned
// numbers, whichever byte differs (in either 8-byte half, at either end of it,
// with the high bit set or not).
TEST(Uuid, OrderAndEqualityAreThoseOfTheBytesInOrder) {
  std::vector<std::array<std::uint8_t, 16>> patterns;
  std::array<std::uint8_t, 16> base{};
  // Both halves hold 0x00, 0x11, ... 0x77, so a difference comes only from the byte replaced
  // below.
  for (std::size_t i = 0; i < 16; ++i) base[i] = static_cast<std::uint8_t>(0x11 * (i % 8));
  patterns.push_back(base);
  for (const std::size_t position : {0, 1, 7, 8, 9, 15}) {
    // 0x7f and 0x80 catch a comparison of signed bytes, which would put 0x80 first. 0x00 at
    // position 0 or 8 reproduces the base, so equal values from separate arrays are compared too.
    for (const std::uint8_t value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::array<std::uint8_t, 16> bytes = base;
      bytes[position] = value;
      patterns.push_back(bytes);
    }
  }
  for (const auto& x : patterns) {
    for (const auto& y : patterns) {
      const uuid a = uuid::from_bytes(x);
      const uuid b = uuid::from_bytes(y);
      EXPECT_EQ(a == b, x == y);
      EXPECT_EQ(a != b, x != y);
      EXPECT_EQ(a < b, std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end()));
    }
  }
}

struct Named : Identifier {};

TEST(Identifier, FreshIdsAndOptionalName) {
  Named a, b;
  EXPECT_NE(a.id(), b.id());
  EXPECT_FALSE(a.name().has_value());
  IdentifierBuilder(a).set_name("set1_density");
  EXPECT_EQ(a.name().value(), "set1_density");
}

TEST(KestovaException, JoinsPiecesAndCapturesStack) {
  try {
    throw KestovaException("[SpatialDomain] - value ", 34.56789, " count ", 12u, " ", 1.2345678e6);
  } catch (const std::runtime_error& error) {
    // Pieces are joined with no separator, and doubles keep six significant digits: 1.2345678e6
    // becomes 1.23457e+06.
    EXPECT_STREQ(error.what(), "[SpatialDomain] - value 34.5679 count 12 1.23457e+06");
    const auto& kest_error = dynamic_cast<const KestovaException&>(error);
    // How many frames the unwinder finds depends on the build; the rest stay null.
    ASSERT_LE(kest_error.frame_count(), 10);
    for (int i = kest_error.frame_count(); i < 10; ++i) EXPECT_EQ(kest_error.frames()[i], nullptr);
  }
}

TEST(NumberFormat, ShortAndFixedForms) {
  const std::vector<std::pair<double, std::string>> short_cases = {
      {12.0, "12"}, {34.56789, "34.5679"}, {1.2345678e6, "1.23457e+06"}, {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"}, {-1.5, "-1.5"}, {0.0, "0"}};
  for (const auto& [value, text] : short_cases) EXPECT_EQ(short_form(value), text) << value;
  EXPECT_EQ(fixed_form(1.5), "1.500000");
  EXPECT_EQ(fixed_form(1.0), "1.000000");
}

TEST(NumberFormat, RoundTripFormReadsBackExactly) {
  // Exact equality is intended: 0.1 and 1/3 have no finite binary form, so a text with too few
  // digits would read back as a neighbouring double.
  for (double value : {0.1, 1.0 / 3.0, 123456.789e-300, -2.5, 1e21}) {
    EXPECT_EQ(std::stod(round_trip_form(value)), value);
  }
}

TEST(Logger, SinkReceivesEveryLevel) {
  std::vector<std::pair<LogLevel, std::string>> records;
  Logger::set_sink([&](LogLevel level, const std::string& text) { records.emplace_back(level, text); });
  Logger::log_info("a");
  Logger::log_warn("b");
  Logger::log_error("c");
  // Reset before the assertions: the sink refers to the local records, and a failing ASSERT_EQ
  // returns from the test at once.
  Logger::set_sink(nullptr);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], std::make_pair(LogLevel::info, std::string("a")));
  EXPECT_EQ(records[1], std::make_pair(LogLevel::warning, std::string("b")));
  EXPECT_EQ(records[2], std::make_pair(LogLevel::error, std::string("c")));
}

TEST(Logger, ThrowingSinkNeverReachesCaller) {
  Logger::set_sink([](LogLevel, const std::string&) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(Logger::log_error("x"));
  Logger::set_sink(nullptr);
}

TEST(RangeGuard, RefusesMoreThan32BitIndices) {
  // 4294967295 is 2^32 - 1, the largest value accepted; one more must throw.
  EXPECT_NO_THROW(check_index_range(4294967295ULL));
  try {
    check_index_range(4294967296ULL);
    FAIL();
  } catch (const KestovaException& error) {
    EXPECT_STREQ(error.what(), "[Range] Invalid range: 4294967296 > 4294967295");
  }
}

TEST(VersionMatch, InterpreterSeries) {
  // A plain prefix test would not do: "3.100.1" starts with "3.10" but is another series, while
  // "3.10" may be followed by a dot or by nothing.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"3.10.0", true}, {"3.10.12+ (main, Jun 2023) [GCC]", true}, {"3.10", true},
      {"3.100.1", false}, {"3.11.4", false}, {"3.9.18", false}, {"", false}};
  for (const auto& [version, expected] : cases) EXPECT_EQ(version_prefix_matches("3.10", version), expected) << version;
}

}  // namespace
}  // namespace kest
