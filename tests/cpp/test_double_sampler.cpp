/*
 * Checks how DoubleSampler turns a textual description into a distribution record, how it refuses
 * a bad one, and how it draws from the result. Most tests start from full_description(), build a
 * record through one or both create functions, and compare it with a hand-written record using
 * expect_same_record(). The table from mapping_cases() serves the conversion tests and the
 * sampling test alike, and the latter pairs it by position with a list of direct engine calls.
 * Sampling is verified by running two engines from the same state side by side, not by statistics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "basic/kestova_exception.h"
#include "stochastic/double_sampler.h"

namespace kest {
namespace {

// Radians per degree: 40 degrees times this is about 0.698.
constexpr double kDegree = 3.14159265358979323846 / 180.0;

using Description = DoubleSampler::DistributionDescription;

// A description of the given kind with every number present, so that each
// kind has to pick its own fields and ignore the others.
Description full_description(const std::string& kind) {
  // The six numbers all differ, so a record that took the wrong field cannot compare equal by
  // accident. The name "length" reappears in the expected error messages below.
  Description desc;
  desc.name = "length";
  // The kind is not checked here, which lets tests pass unknown or empty names through to the
  // sampler.
  desc.distribution_type = DistributionType(kind);
  desc.min_value = 2.0;
  desc.max_value = 40.0;
  desc.mean = 10.0;
  desc.standard_deviation = 3.0;
  desc.kappa = 7.0;
  desc.alpha = 2.5;
  return desc;
}

// Field-by-field equality of two records held by distributions (the records
// define no comparison of their own).
void expect_same_record(const Distribution& actual, const Distribution& expected, double tolerance = 0.0) {
  // Stops before the std::get below, which would throw if the two variants held different record
  // types.
  ASSERT_EQ(actual.index(), expected.index());
  const auto near = [tolerance](double a, double b) {
    if (tolerance == 0.0) {
      EXPECT_EQ(a, b);
    } else {
      // The tolerance is absolute up to a magnitude of 1 and relative above it. With 1e-15, an
      // angle of 0.698 may be off by 1e-15 and a value of 5.95 by about 5.95e-15.
      EXPECT_NEAR(a, b, tolerance * std::max(1.0, std::abs(b)));
    }
  };
  const auto near_optional = [&](const std::optional<double>& a, const std::optional<double>& b) {
    // Both present or both absent is required; a fatal failure leaves only this lambda, before an
    // absent value could be dereferenced.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) near(*a, *b);
  };
  std::visit(
      [&](const auto& e) {
        using Record = std::decay_t<decltype(e)>;
        const Record& a = std::get<Record>(actual);
        // The branches must be resolved at compile time, since each record type lacks some of the
        // fields that the other branches read.
        if constexpr (std::is_same_v<Record, UniformClosed<double>> ||
                      std::is_same_v<Record, UniformClosedOpen<double>>) {
          near(a.min_value, e.min_value);
          near(a.max_value, e.max_value);
        } else if constexpr (std::is_same_v<Record, Gaussian>) {
          near(a.mean, e.mean);
          near(a.standard_deviation, e.standard_deviation);
        } else if constexpr (std::is_same_v<Record, VonMises>) {
          near(a.mean, e.mean);
          near(a.concentration, e.concentration);
        } else if constexpr (std::is_same_v<Record, TruncatedPowerLaw>) {
          near(a.alpha, e.alpha);
          near_optional(a.min_value, e.min_value);
          near_optional(a.max_value, e.max_value);
        } else {
          // Reached by the truncated Gaussian and the truncated log-normal, which have the same
          // four fields.
          near(a.mean, e.mean);
          near(a.standard_deviation, e.standard_deviation);
          near_optional(a.min_value, e.min_value);
          near_optional(a.max_value, e.max_value);
        }
      },
      expected);
}

struct MappingCase {
  std::string kind;
  Distribution plain;    // from create_distribution
  Distribution radians;  // from create_rad_angle_distribution_from_degree
};

std::ostream& operator<<(std::ostream& out, const MappingCase& c) { return out << c.kind; }

// Converting to radians multiplies the variable by d, and each kind follows from that. Locations,
// bounds and a Gaussian's spread scale with d. A log-normal has its mean in log space, where a
// factor becomes a shift: 10 + log(d) is about 5.95, with the spread unchanged. The von Mises
// concentration and the power-law exponent are left as they are. The order of the rows matters to
// the sampling test.
std::vector<MappingCase> mapping_cases() {
  const double d = kDegree;
  return {
      {"UniformClosed", UniformClosed<double>{2.0, 40.0}, UniformClosed<double>{2.0 * d, 40.0 * d}},
      {"UniformClosedOpen", UniformClosedOpen<double>{2.0, 40.0}, UniformClosedOpen<double>{2.0 * d, 40.0 * d}},
      {"Gaussian", Gaussian{10.0, 3.0}, Gaussian{10.0 * d, 3.0 * d}},
      {"TruncatedGaussian", TruncatedGaussian{10.0, 3.0, 2.0, 40.0},
       TruncatedGaussian{10.0 * d, 3.0 * d, 2.0 * d, 40.0 * d}},
      {"VonMises", VonMises{10.0, 7.0}, VonMises{10.0 * d, 7.0}},
      {"TruncatedLogNormal", TruncatedLogNormal{10.0, 3.0, 2.0, 40.0},
       TruncatedLogNormal{10.0 + std::log(d), 3.0, 2.0 * d, 40.0 * d}},
      {"TruncatedPowerLaw", TruncatedPowerLaw{2.5, 2.0, 40.0}, TruncatedPowerLaw{2.5, 2.0 * d, 40.0 * d}},
  };
}

class Mapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(Mapping, KindPicksRecordAndFields) {
  const auto& c = GetParam();
  const Description desc = full_description(c.kind);
  // Compared exactly, because the plain version only copies numbers; the radian version below
  // allows for rounding.
  expect_same_record(DoubleSampler::create_distribution(desc), c.plain);
  expect_same_record(DoubleSampler::create_rad_angle_distribution_from_degree(desc), c.radians, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Mapping, ::testing::ValuesIn(mapping_cases()),
                         [](const auto& info) { return info.param.kind; });

// An absent bound must not be replaced by a number, in particular not by a converted one.
TEST(Mapping, OptionalBoundsStayAbsent) {
  for (const std::string kind : {"TruncatedGaussian", "TruncatedLogNormal", "TruncatedPowerLaw"}) {
    Description desc = full_description(kind);
    desc.min_value.reset();
    desc.max_value.reset();
    for (const auto& dist : {DoubleSampler::create_distribution(desc),
                             DoubleSampler::create_rad_angle_distribution_from_degree(desc)}) {
      std::visit(
          [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, TruncatedGaussian> || std::is_same_v<Record, TruncatedLogNormal> ||
                          std::is_same_v<Record, TruncatedPowerLaw>) {
              EXPECT_FALSE(record.min_value.has_value()) << kind;
              EXPECT_FALSE(record.max_value.has_value()) << kind;
            } else {
              // Without this branch a record of the wrong kind would skip both checks and the test
              // would pass.
              ADD_FAILURE() << "wrong record for " << kind;
            }
          },
          dist);
    }
  }
}

// ---------------------------------------------------------------------------
// Refused descriptions.

struct MissingCase {
  std::string kind;
  // Used to pick the field to clear, in the expected message and in the test name. A misspelt
  // field would clear nothing, so the sampler would not throw and the test would report it.
  std::string field;
};

std::ostream& operator<<(std::ostream& out, const MissingCase& c) { return out << c.kind << "_" << c.field; }

class MissingField : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingField, NamesKindAndField) {
  const auto& c = GetParam();
  Description desc = full_description(c.kind);
  if (c.field == "min_value") desc.min_value.reset();
  if (c.field == "max_value") desc.max_value.reset();
  if (c.field == "mean") desc.mean.reset();
  if (c.field == "standard_deviation") desc.standard_deviation.reset();
  if (c.field == "kappa") desc.kappa.reset();
  if (c.field == "alpha") desc.alpha.reset();
  const std::string expected = "[DoubleSampler] - distribution 'length' of type " + c.kind + " needs " + c.field;
  // Both create functions have to refuse with the same text, so the radian path must notice the
  // missing field before converting it.
  for (const auto create :
       {&DoubleSampler::create_distribution, &DoubleSampler::create_rad_angle_distribution_from_degree}) {
    // Written as try and catch because the exact message is compared, not just the exception type.
    try {
      create(desc);
      ADD_FAILURE() << "no exception";
    } catch (const KestovaException& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
}

// Lists the required fields of each kind. The bounds of the truncated kinds are left out because
// they are optional.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MissingField,
    ::testing::Values(MissingCase{"UniformClosed", "min_value"}, MissingCase{"UniformClosed", "max_value"},
                      MissingCase{"UniformClosedOpen", "min_value"}, MissingCase{"UniformClosedOpen", "max_value"},
                      MissingCase{"Gaussian", "mean"}, MissingCase{"Gaussian", "standard_deviation"},
                      MissingCase{"TruncatedGaussian", "mean"},
                      MissingCase{"TruncatedGaussian", "standard_deviation"}, MissingCase{"VonMises", "mean"},
                      MissingCase{"VonMises", "kappa"}, MissingCase{"TruncatedLogNormal", "mean"},
                      MissingCase{"TruncatedLogNormal", "standard_deviation"},
                      MissingCase{"TruncatedPowerLaw", "alpha"}),
    [](const auto& info) { return info.param.kind + "_" + info.param.field; });

TEST(UnknownKind, NamedWithTheAcceptedKinds) {
  const std::string accepted =
      "accepted types: UniformClosed, UniformClosedOpen, Gaussian, TruncatedGaussian, VonMises, "
      "TruncatedLogNormal, TruncatedPowerLaw";
  struct Case {
    std::string kind;
    std::string expected;
  };
  // An empty kind has a message of its own, distinct from an unknown one, and "gaussian" shows
  // that case matters.
  for (const Case& c :
       {Case{"", "[DoubleSampler] - distribution 'length' has no distribution type; " + accepted},
        Case{"Weibull", "[DoubleSampler] - distribution 'length' has unknown distribution type 'Weibull'; " + accepted},
        Case{"gaussian", "[DoubleSampler] - distribution 'length' has unknown distribution type 'gaussian'; " +
                             accepted}}) {
    try {
      DoubleSampler::create_distribution(full_description(c.kind));
      ADD_FAILURE() << "no exception for '" << c.kind << "'";
    } catch (const KestovaException& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Sampling.

TEST(Sample, DrawsFromTheHeldRecordLikeTheEngine) {
  // One direct engine call per kind, in the same order and with the same parameters as the rows of
  // mapping_cases(); the two are matched by index.
  const std::vector<std::function<double(RandomEngine&)>> direct = {
      [](RandomEngine& e) { return e.sample_uniform(UniformClosed<double>{2.0, 40.0}); },
      [](RandomEngine& e) { return e.sample_uniform(UniformClosedOpen<double>{2.0, 40.0}); },
      [](RandomEngine& e) { return e.sample_gaussian(Gaussian{10.0, 3.0}); },
      [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{10.0, 3.0, 2.0, 40.0}); },
      [](RandomEngine& e) { return e.sample_von_mises(VonMises{10.0, 7.0}); },
      [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{10.0, 3.0, 2.0, 40.0}); },
      [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{2.5, 2.0, 40.0}); },
  };
  const auto cases = mapping_cases();
  // Catches a kind added to only one of the lists before direct[i] could run past the end.
  ASSERT_EQ(cases.size(), direct.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Both engines get the same seed, so equal results show that the sampler calls the matching
    // engine method. Fifty exact comparisons also reveal a path that consumes a different amount
    // of randomness, since the engines would drift apart.
    RandomEngine through_sampler, through_engine;
    through_sampler.set_seed(std::string_view(cases[i].kind));
    through_engine.set_seed(std::string_view(cases[i].kind));
    for (int k = 0; k < 50; ++k) {
      EXPECT_EQ(DoubleSampler::sample(through_sampler, cases[i].plain), direct[i](through_engine))
          << cases[i].kind;
    }
  }
}

TEST(Sample, DegreeDescriptionsGiveTheSameAnglesInRadians) {
  // The radian record is the law of (pi/180) X for X drawn from the degree
  // record: with one seed both draws follow the same path and differ by that
  // factor (up to rounding), for every law whose angles scale.
  for (const std::string kind : {"UniformClosed", "UniformClosedOpen", "Gaussian", "TruncatedGaussian",
                                 "TruncatedLogNormal", "TruncatedPowerLaw"}) {
    const Description desc = full_description(kind);
    const Distribution degrees = DoubleSampler::create_distribution(desc);
    const Distribution radians = DoubleSampler::create_rad_angle_distribution_from_degree(desc);
    // Neither engine is seeded here, so the comparison relies on two default-constructed engines
    // starting in the same state.
    RandomEngine a, b;
    for (int k = 0; k < 200; ++k) {
      const double x = DoubleSampler::sample(a, degrees);
      const double y = DoubleSampler::sample(b, radians);
      // The tolerance is relative to the angle: for x = 10 degrees, about 0.1745, the difference
      // may be 1.7e-10.
      EXPECT_NEAR(y, kDegree * x, 1e-9 * std::abs(kDegree * x)) << kind;
    }
  }
}

// The three records fail for different reasons: a negative spread, an empty range [1,1), and an
// exponent of 0.5 without a maximum, where the density's integral from 1 to infinity diverges and
// no distribution exists.
TEST(Sample, InvalidRecordThrows) {
  RandomEngine engine;
  EXPECT_THROW(DoubleSampler::sample(engine, Gaussian{0.0, -1.0}), KestovaException);
  EXPECT_THROW(DoubleSampler::sample(engine, UniformClosedOpen<double>{1.0, 1.0}), KestovaException);
  EXPECT_THROW(DoubleSampler::sample(engine, TruncatedPowerLaw{0.5, 1.0, std::nullopt}), KestovaException);
}

}  // namespace
}  // namespace kest
