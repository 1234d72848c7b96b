/*
 * Pins down the distribution records: their default values, kind names, printed forms and
 * validation results, together with the text of a DistributionDescription. The larger checks are
 * tables whose rows hold callables, so records of different types share one table and are built
 * only when a row runs. For validation, a LogCapture is put in place first, then the row's
 * callable runs, and the captured records are compared with the expected level and message. The
 * logger sink is shared by the whole process, so a capture has to end with its test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "basic/logger.h"
#include "distributions/distribution.h"
#include "distributions/distribution_description.h"

namespace kest {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Ordered comparisons with NaN are false, so a range check written as "reject if min >= max" lets
// NaN through, while "accept if min < max" refuses it. The validity table pins the outcome for
// each kind that is given a NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Captures the log records written while it lives, then restores the default sink.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the capture must stay where it was built. A copy
  // would not receive anything: records would still go to the original.
  LogCapture() {
    Logger::set_sink([this](LogLevel level, const std::string& text) { records.emplace_back(level, text); });
  }
  // Without this reset the logger would keep a callable that points at a destroyed object, and the
  // next log call in a later test would write through it.
  ~LogCapture() { Logger::set_sink({}); }
  // Kept in the order of the log calls, so tests can check how many were made as well as what they
  // said.
  std::vector<std::pair<LogLevel, std::string>> records;
};

// A name matches only when all its characters agree: a different case, a trailing blank or a
// missing last letter is enough to refuse it. The embedded zero needs the string constructor with
// an explicit length of 4, because a plain literal would end at the zero and compare equal to
// "ab".
TEST(DistributionType, DefaultIsEmptyAndMatchingIsExact) {
  EXPECT_EQ(DistributionType().get(), "");
  const DistributionType name("UniformClosed");
  EXPECT_EQ(name.get(), "UniformClosed");
  EXPECT_TRUE(name.matches(UniformClosed<double>::distribution_type_static()));
  EXPECT_FALSE(DistributionType("uniformclosed").matches(name));
  EXPECT_FALSE(DistributionType("UniformClosed ").matches(name));
  EXPECT_FALSE(DistributionType("UniformClose").matches(name));
  EXPECT_TRUE(DistributionType().matches(DistributionType("")));
  // Same length, same bytes: an embedded zero byte counts.
  EXPECT_FALSE(DistributionType(std::string("ab\0c", 4)).matches(DistributionType("ab")));
}

// The truncated records start with absent bounds, not with infinite ones, which is why they are
// tested with has_value(). The second half ties each record type to its position in the variant
// and to its kind name.
TEST(Records, DefaultsAndKindNames) {
  const UniformClosed<double> closed;
  EXPECT_EQ(closed.min_value, 0.0);
  EXPECT_EQ(closed.max_value, 1.0);
  const UniformClosedOpen<double> closed_open;
  EXPECT_EQ(closed_open.min_value, 0.0);
  EXPECT_EQ(closed_open.max_value, 1.0);
  const Gaussian gaussian;
  EXPECT_EQ(gaussian.mean, 0.0);
  EXPECT_EQ(gaussian.standard_deviation, 1.0);
  const TruncatedGaussian truncated;
  EXPECT_EQ(truncated.mean, 0.0);
  EXPECT_EQ(truncated.standard_deviation, 1.0);
  EXPECT_FALSE(truncated.min_value.has_value());
  EXPECT_FALSE(truncated.max_value.has_value());
  const VonMises von_mises;
  EXPECT_EQ(von_mises.mean, 0.0);
  EXPECT_EQ(von_mises.concentration, 1.0);
  const TruncatedLogNormal lognormal;
  EXPECT_EQ(lognormal.mean, 0.0);
  EXPECT_EQ(lognormal.standard_deviation, 1.0);
  EXPECT_FALSE(lognormal.min_value.has_value());
  EXPECT_FALSE(lognormal.max_value.has_value());
  const TruncatedPowerLaw powerlaw;
  EXPECT_EQ(powerlaw.alpha, 2.0);
  EXPECT_FALSE(powerlaw.min_value.has_value());
  EXPECT_FALSE(powerlaw.max_value.has_value());

  // Every record's kind name, static and on an object, in variant order.
  const std::vector<std::string> expected = {"UniformClosed",     "UniformClosedOpen", "Gaussian",
                                             "TruncatedGaussian", "VonMises",          "TruncatedLogNormal",
                                             "TruncatedPowerLaw"};
  // The index i plays three parts: it selects the record to store, the alternative the variant
  // must then report, and the name expected of it. Adding or reordering variant alternatives means
  // changing the list and the switch together.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A fresh variant already holds its first alternative, so case 0 assigns the same type again
    // and the other cases switch to a different one.
    Distribution d;
    switch (i) {
      case 0: d = closed; break;
      case 1: d = closed_open; break;
      case 2: d = gaussian; break;
      case 3: d = truncated; break;
      case 4: d = von_mises; break;
      case 5: d = lognormal; break;
      default: d = powerlaw; break;
    }
    EXPECT_EQ(d.index(), i);
    // The visitor is generic because the static name needs the concrete record type, which is
    // known only inside the visit.
    std::visit(
        [&](const auto& record) {
          using Record = std::decay_t<decltype(record)>;
          EXPECT_EQ(Record::distribution_type_static().get(), expected[i]);
          EXPECT_EQ(record.distribution_type().get(), expected[i]);
        },
        d);
  }
}

// Brace initialisation fills the members in declaration order, so {0, 9} gives minimum 0 and
// maximum 9. The integer version shares the text form and the validity check with the double one.
TEST(Records, UnsignedUniformIsAnAggregate) {
  const UniformClosed<unsigned int> index{0, 9};
  EXPECT_EQ(index.min_value, 0u);
  EXPECT_EQ(index.max_value, 9u);
  EXPECT_EQ(index.string(), "UniformClosed[0,9]");
  EXPECT_TRUE(index.is_valid());
}

TEST(Distribution, DefaultHoldsUnitClosedUniform) {
  const Distribution d;
  // This has to be a fatal check: std::get throws if the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<UniformClosed<double>>(d));
  EXPECT_EQ(std::get<UniformClosed<double>>(d).min_value, 0.0);
  EXPECT_EQ(std::get<UniformClosed<double>>(d).max_value, 1.0);
}

// ---------------------------------------------------------------------------
// Text forms.

struct TextCase {
  std::string expected;
  // Builds the record and prints it when called, which hides the record's type from the table.
  std::function<std::string()> text;
};

// Two number formats meet here. The main parameters, and the uniform ranges, print with six
// significant digits, so 1234567 becomes 1.23457e+06 and 34.56789 becomes 34.5679. The optional
// bounds print with six decimals, so 1.5 becomes 1.500000. An absent bound prints a fixed text
// that depends on the kind: the lower one is -inf for the Gaussian, "0." for the log-normal and a
// two-byte symbol for the power law.
TEST(Records, TextForms) {
  const std::vector<TextCase> cases = {
      {"UniformClosed[0,1]", [] { return UniformClosed<double>{}.string(); }},
      {"UniformClosed[-1.5,1.23457e+06]", [] { return UniformClosed<double>{-1.5, 1234567.0}.string(); }},
      {"UniformClosedOpen[0,1]", [] { return UniformClosedOpen<double>{}.string(); }},
      {"UniformClosedOpen[1e-07,inf]", [] { return UniformClosedOpen<double>{1e-7, kInf}.string(); }},
      {"Gaussian(0,1)", [] { return Gaussian{}.string(); }},
      {"Gaussian(34.5679,0.25)", [] { return Gaussian{34.56789, 0.25}.string(); }},
      {"TruncatedGaussian(0,1) in [-inf,+inf]", [] { return TruncatedGaussian{}.string(); }},
      {"TruncatedGaussian(2,0.5) in [1.500000,+inf]", [] { return TruncatedGaussian{2, 0.5, 1.5, {}}.string(); }},
      {"TruncatedGaussian(2,0.5) in [-inf,-3.000000]",
       [] { return TruncatedGaussian{2, 0.5, {}, -3.0}.string(); }},
      {"VonMises(mean=0,kappa=1)", [] { return VonMises{}.string(); }},
      {"VonMises(mean=1.5708,kappa=50)", [] { return VonMises{1.5707963, 50}.string(); }},
      {"TruncatedLogNormal(0,1) in [0.,+inf]", [] { return TruncatedLogNormal{}.string(); }},
      {"TruncatedLogNormal(1,0.5) in [2.000000,4.250000]",
       [] { return TruncatedLogNormal{1, 0.5, 2.0, 4.25}.string(); }},
      {"TruncatedPowerLaw(alpha=2) in [\xCE\xB5,+inf]", [] { return TruncatedPowerLaw{}.string(); }},
      {"TruncatedPowerLaw(alpha=2) in [1.500000,+inf]", [] { return TruncatedPowerLaw{2.0, 1.5, {}}.string(); }},
      {"TruncatedPowerLaw(alpha=1.25) in [\xCE\xB5,100.000000]",
       [] { return TruncatedPowerLaw{1.25, {}, 100.0}.string(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected);
}

// ---------------------------------------------------------------------------
// Validation: result and the one log record of a failure (or warning).

struct ValidityCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;
  // Deferred so that validation, and the logging it causes, happens while the test's capture is
  // active.
  std::function<bool()> is_valid;
  bool expected;
  std::optional<LogLevel> level;  // absent: nothing is logged
  // Compared in full, and ignored when no level is expected.
  std::string message;
};

// Lets the test framework print a row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ValidityCase& c) { return out << c.name; }

std::vector<ValidityCase> validity_cases() {
  using TLN = TruncatedLogNormal;
  using TPL = TruncatedPowerLaw;
  using TG = TruncatedGaussian;
  // A single point shows the difference between the two uniforms: [3,3] still contains 3 and
  // passes with a warning, while a range open at the top is empty there and fails. Messages print
  // a value for an absent bound too: inf for the Gaussian's upper one, 0 for the log-normal's
  // lower one and 2.22507e-308 for the power law's. That is how a lone maximum of -1 fails as an
  // inverted range. NaN bounds fail for the closed uniform and the truncated Gaussian but pass for
  // the log-normal and the power law.
  return {
      {"closed_default", [] { return UniformClosed<double>{}.is_valid(); }, true, std::nullopt, ""},
      {"closed_single_point", [] { return UniformClosed<double>{3, 3}.is_valid(); }, true, LogLevel::warning,
       "[Uniform Closed] - check range boundaries definintion [3,3]."},
      {"closed_inverted", [] { return UniformClosed<double>{1, 0}.is_valid(); }, false, LogLevel::error,
       "[Uniform Closed] - check range boundaries definintion [1,0]."},
      {"closed_nan", [] { return UniformClosed<double>{kNaN, 1}.is_valid(); }, false, LogLevel::error,
       "[Uniform Closed] - check range boundaries definintion [nan,1]."},
      {"closed_open_default", [] { return UniformClosedOpen<double>{}.is_valid(); }, true, std::nullopt, ""},
      {"closed_open_single_point", [] { return UniformClosedOpen<double>{3, 3}.is_valid(); }, false,
       LogLevel::error, "[Uniform ClosedOpen] - check range boundaries definintion [3,3]."},
      {"closed_open_inverted", [] { return UniformClosedOpen<double>{2.5, -1}.is_valid(); }, false, LogLevel::error,
       "[Uniform ClosedOpen] - check range boundaries definintion [2.5,-1]."},
      {"gaussian_default", [] { return Gaussian{}.is_valid(); }, true, std::nullopt, ""},
      {"gaussian_zero_sd", [] { return Gaussian{1, 0}.is_valid(); }, false, LogLevel::error,
       "[Gaussian] - check mean and standard deviation N(1,0)."},
      {"gaussian_infinite_mean", [] { return Gaussian{kInf, 1}.is_valid(); }, false, LogLevel::error,
       "[Gaussian] - check mean and standard deviation N(inf,1)."},
      {"truncated_gaussian_default", [] { return TG{}.is_valid(); }, true, std::nullopt, ""},
      {"truncated_gaussian_one_bound", [] { return TG{0, 1, 8.0, {}}.is_valid(); }, true, std::nullopt, ""},
      {"truncated_gaussian_negative_sd", [] { return TG{0, -2, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[TruncatedGaussian] - check mean and standard deviation N(0,-2)."},
      {"truncated_gaussian_inverted", [] { return TG{0, 1, 2.0, 1.0}.is_valid(); }, false, LogLevel::error,
       "[TruncatedGaussian] - check range boundaries definition [2,1]."},
      {"truncated_gaussian_nan_bound", [] { return TG{0, 1, kNaN, {}}.is_valid(); }, false, LogLevel::error,
       "[TruncatedGaussian] - check range boundaries definition [nan,inf]."},
      {"von_mises_default", [] { return VonMises{}.is_valid(); }, true, std::nullopt, ""},
      {"von_mises_zero_kappa", [] { return VonMises{3, 0}.is_valid(); }, true, std::nullopt, ""},
      {"von_mises_negative_kappa", [] { return VonMises{0, -1}.is_valid(); }, false, LogLevel::error,
       "[VonMises] - check mean and concentration VM(0,-1)."},
      {"von_mises_nan_mean", [] { return VonMises{kNaN, 1}.is_valid(); }, false, LogLevel::error,
       "[VonMises] - check mean and concentration VM(nan,1)."},
      {"lognormal_default", [] { return TLN{}.is_valid(); }, true, std::nullopt, ""},
      {"lognormal_zero_sd", [] { return TLN{0, 0, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[Truncated TruncatedLogNormal] - check mean and standard deviation N(0,0)."},
      {"lognormal_nan_mean", [] { return TLN{kNaN, 1, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[Truncated TruncatedLogNormal] - check mean and standard deviation N(nan,1)."},
      {"lognormal_infinite_sd", [] { return TLN{0, kInf, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[Truncated TruncatedLogNormal] - check mean and standard deviation N(0,inf)."},
      {"lognormal_min_only", [] { return TLN{0, 1, 5.0, {}}.is_valid(); }, true, std::nullopt, ""},
      {"lognormal_negative_max", [] { return TLN{0, 1, {}, -1.0}.is_valid(); }, false, LogLevel::error,
       "[Truncated TruncatedLogNormal] - check range boundaries definintion [0,-1]."},
      {"lognormal_equal_bounds", [] { return TLN{0, 1, 2.0, 2.0}.is_valid(); }, false, LogLevel::error,
       "[Truncated TruncatedLogNormal] - check range boundaries definintion [2,2]."},
      {"lognormal_nan_bound_passes", [] { return TLN{0, 1, kNaN, 2.0}.is_valid(); }, true, std::nullopt, ""},
      {"powerlaw_default", [] { return TPL{}.is_valid(); }, true, std::nullopt, ""},
      {"powerlaw_alpha_zero", [] { return TPL{0, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[TruncatedPowerLaw] - exponent alpha must be > 0: alpha=0"},
      {"powerlaw_alpha_infinite", [] { return TPL{kInf, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[TruncatedPowerLaw] - exponent alpha must be > 0: alpha=inf"},
      {"powerlaw_alpha_nan", [] { return TPL{kNaN, {}, {}}.is_valid(); }, false, LogLevel::error,
       "[TruncatedPowerLaw] - exponent alpha must be > 0: alpha=nan"},
      {"powerlaw_min_zero", [] { return TPL{2, 0.0, {}}.is_valid(); }, false, LogLevel::error,
       "[TruncatedPowerLaw] - min_value must be positive: 0"},
      {"powerlaw_equal_bounds", [] { return TPL{2, 3.0, 3.0}.is_valid(); }, false, LogLevel::error,
       "[TruncatedPowerLaw] - min_value >= max_value: [3,3]"},
      {"powerlaw_max_below_default_min", [] { return TPL{2, {}, -1.0}.is_valid(); }, false, LogLevel::error,
       "[TruncatedPowerLaw] - min_value >= max_value: [2.22507e-308,-1]"},
      {"powerlaw_nan_bounds_pass", [] { return TPL{2, kNaN, kNaN}.is_valid(); }, true, std::nullopt, ""},
  };
}

class Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Validity, ResultAndLogRecord) {
  const ValidityCase& c = GetParam();
  // Must exist before is_valid() is called, or the record would go to the default sink and the
  // list would stay empty.
  LogCapture capture;
  EXPECT_EQ(c.is_valid(), c.expected);
  // A valid record without a warning has to be silent, so a stray log line fails the test even
  // when the result is right.
  if (!c.level) {
    EXPECT_TRUE(capture.records.empty());
    return;
  }
  // Fatal on a mismatch because the next lines read element 0. The exact count also catches a
  // failure that is reported twice.
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].first, *c.level);
  EXPECT_EQ(capture.records[0].second, c.message);
}

INSTANTIATE_TEST_SUITE_P(Records, Validity, ::testing::ValuesIn(validity_cases()),
                         [](const auto& info) { return info.param.name; });

// The parameterised tests run under the prefixed suite name Records/Validity, so this plain suite
// does not clash with them. Both alpha and the minimum are unacceptable here, and neither may be
// corrected in place.
TEST(Validity, NeverChangesTheRecord) {
  // Not inspected; it only keeps the expected error out of the normal log output.
  LogCapture capture;
  const TruncatedPowerLaw record{-1.0, 0.0, 5.0};
  const TruncatedPowerLaw copy = record;
  EXPECT_FALSE(record.is_valid());
  EXPECT_EQ(record.alpha, copy.alpha);
  EXPECT_EQ(record.min_value, copy.min_value);
  EXPECT_EQ(record.max_value, copy.max_value);
}

// ---------------------------------------------------------------------------
// Description text.

TEST(DistributionDescription, DefaultText) {
  const DistributionDescription desc;
  EXPECT_EQ(desc.name, "default_distribution");
  EXPECT_EQ(desc.distribution_type.get(), "");
  // With an empty type the line still appears and ends after the colon and blank, and absent
  // numbers add no lines.
  EXPECT_EQ(desc.string(), "Distribution - default_distribution\n\t - distribution type: ");
}

// The numbers come out as min, max, mean, std, kappa, alpha, whatever order they were assigned in.
// The type does not filter them: a VonMises description with an alpha or a minimum set prints
// those too.
TEST(DistributionDescription, PresentNumbersInFixedOrder) {
  DistributionDescription desc;
  desc.name = "azimuth";
  desc.distribution_type = VonMises::distribution_type_static();
  desc.kappa = 2.0;  // set before the mean: the text order does not depend on it
  desc.mean = 0.5;
  EXPECT_EQ(desc.string(),
            "Distribution - azimuth\n\t - distribution type: VonMises\n\t - mean value: 0.5"
            "\n\t - kappa (von mises concentration) value: 2");
  // Assigned in nearly the reverse of the printed order, so text that followed the assignments
  // would fail.
  desc.alpha = 1234567.0;
  desc.standard_deviation = 1e-7;
  desc.max_value = -3.0;
  desc.min_value = 34.56789;
  EXPECT_EQ(desc.string(),
            "Distribution - azimuth\n\t - distribution type: VonMises\n\t - min value: 34.5679"
            "\n\t - max value: -3\n\t - mean value: 0.5\n\t - std value: 1e-07"
            "\n\t - kappa (von mises concentration) value: 2\n\t - alpha (power law exponent) value: 1.23457e+06");
  // Clearing a number removes its whole line and leaves the order of the others alone.
  desc.min_value.reset();
  desc.kappa.reset();
  EXPECT_EQ(desc.string(),
            "Distribution - azimuth\n\t - distribution type: VonMises\n\t - max value: -3\n\t - mean value: 0.5"
            "\n\t - std value: 1e-07\n\t - alpha (power law exponent) value: 1.23457e+06");
}

}  // namespace
}  // namespace kest
