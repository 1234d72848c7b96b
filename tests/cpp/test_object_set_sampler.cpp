// Segment set sampler: log-density, validity, births and changes of segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "distributions/distribution.h"
#include "geometry/bounding_box.h"
#include "geometry/disc_box_area.h"
#include "geometry/segment.h"
#include "geometry/sphere.h"
#include "mcmc/object_set_sampler.h"
#include "spatial/spatial_domain.h"
#include "stochastic/point_uniform_sampler.h"
#include "stochastic/random_engine.h"
#include "stochastic/region.h"
#include "stochastic/segment_uniform_sampler.h"
#include "tests/cpp/laws.h"

namespace kest {
namespace {

// Collects every log record while alive, then restores the default sink.
class CapturedLog {
 public:
  CapturedLog() {
    Logger::set_sink([this](LogLevel level, const std::string& text) { records_.push_back({level, text}); });
  }
  ~CapturedLog() { Logger::set_sink(nullptr); }
  std::size_t count(LogLevel level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : records_) n += (r.level == level && r.text == text) ? 1 : 0;
    return n;
  }
  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    LogLevel level;
    std::string text;
  };
  std::vector<Record> records_;
};

const std::string kInvalidWarning = "[ObjectSetSampler] - invalid object proposed.";

BoundingBox<2> box(double x0, double y0, double x1, double y1) {
  return BoundingBox<2>(Point<2>(x0, y0), Point<2>(x1, y1));
}
OwnerSegment<2> segment(double x0, double y0, double x1, double y1) {
  return OwnerSegment<2>(Point<2>(x0, y0), Point<2>(x1, y1));
}

using kest::testing::uniform_law;

// Lengths in [1, 2], azimuths in [0, pi/2] (radians).
Distribution default_length() { return uniform_law(1.0, 2.0); }
Distribution default_azimuth() { return uniform_law(0.0, 1.5707963267948966); }

double distance(const Point<2>& a, const Point<2>& b) {
  return std::hypot(a.value(0) - b.value(0), a.value(1) - b.value(1));
}

// Two engines given the same seed produce the same stream; after the code under
// test consumed draws from one, and the test replayed the expected draws on the
// other, the next draw of both must agree (otherwise the draw count differs).
void expect_in_step(RandomEngine& a, RandomEngine& b) {
  EXPECT_EQ(a.next_bits(), b.next_bits()) << "the code under test consumed a different number of draws";
}

// ---------------------------------------------------------------------------
// Construction: the log-density is -ln(area of the extended box).

struct DensityCase {
  BoundingBox<2> core;
  double buffer;
  double extended_area;
};

std::ostream& operator<<(std::ostream& out, const DensityCase& c) {
  return out << "core " << c.core.string() << ", buffer " << c.buffer;
}

class SamplerLogDensity : public ::testing::TestWithParam<DensityCase> {};

TEST_P(SamplerLogDensity, IsMinusLogOfExtendedArea) {
  const DensityCase& c = GetParam();
  const SpatialDomain<2> domain(c.core, c.buffer);
  const UniformSegmentSetSampler sampler(domain, default_length(), default_azimuth());
  EXPECT_NEAR(sampler.log_density_value(), -std::log(c.extended_area), 1e-12);
  // A segment in the middle of the core box is valid and gets that density.
  const Point<2> centre((c.core.min().value(0) + c.core.max().value(0)) / 2,
                        (c.core.min().value(1) + c.core.max().value(1)) / 2);
  EXPECT_EQ(sampler.log_density(OwnerSegment<2>(centre, centre)), sampler.log_density_value());
}

INSTANTIATE_TEST_SUITE_P(Domains, SamplerLogDensity,
                         ::testing::Values(DensityCase{box(0, 0, 2, 2), 0.0, 4.0},          // -ln 4 = -1.38629
                                           DensityCase{box(0, 0, 10, 10), 0.0, 100.0},
                                           DensityCase{box(0, 0, 1, 3), 1.0, 3.0 * 5.0},  // buffer counts
                                           DensityCase{box(-5, 2, -4, 2.5), 0.25, 1.5 * 1.0}));

TEST(SamplerLogDensity, AreaFourGivesTheDocumentedValue) {
  const SpatialDomain<2> domain(box(0, 0, 2, 2), 0.0);
  const UniformSegmentSetSampler sampler(domain, default_length(), default_azimuth());
  EXPECT_NEAR(sampler.log_density(segment(0.5, 0.5, 1, 1)), -1.38629, 5e-6);
}

// ---------------------------------------------------------------------------
// Validity: at least one endpoint in the (closed) extended box.

struct ValidityCase {
  const char* label;
  OwnerSegment<2> object;
  bool valid;
};

std::ostream& operator<<(std::ostream& out, const ValidityCase& c) { return out << c.label; }

class SamplerValidity : public ::testing::TestWithParam<ValidityCase> {
 protected:
  // Core box [0, 10]^2 with a buffer of 1: extended box [-1, 11]^2, area 144.
  SpatialDomain<2> domain_{box(0, 0, 10, 10), 1.0};
  UniformSegmentSetSampler sampler_{domain_, default_length(), default_azimuth()};
};

TEST_P(SamplerValidity, DecidesFromTheEndpoints) {
  const ValidityCase& c = GetParam();
  CapturedLog log;
  EXPECT_EQ(sampler_.is_valid(c.object), c.valid) << c.label;
  EXPECT_EQ(log.size(), 0u) << "is_valid must not log";

  const double first = sampler_.log_density(c.object);
  const double second = sampler_.log_density(c.object);
  if (c.valid) {
    EXPECT_NEAR(first, -std::log(144.0), 1e-12) << c.label;
    EXPECT_EQ(log.size(), 0u) << c.label;
  } else {
    EXPECT_TRUE(std::isinf(first) && first < 0) << c.label;
    EXPECT_TRUE(std::isinf(second) && second < 0) << c.label;
    // One warning per call, not once per object.
    EXPECT_EQ(log.count(LogLevel::warning, kInvalidWarning), 2u) << c.label;
    EXPECT_EQ(log.size(), 2u) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, SamplerValidity,
    ::testing::Values(ValidityCase{"both endpoints in the core box", segment(2, 2, 3, 3), true},
                      ValidityCase{"only the start inside", segment(5, 5, 50, 5), true},
                      ValidityCase{"only the end inside", segment(-30, 5, 5, 5), true},
                      ValidityCase{"in the buffer zone, outside the core box", segment(-0.5, -0.5, 10.5, -0.9), true},
                      ValidityCase{"start on the extended box corner", segment(-1, -1, -3, -3), true},
                      ValidityCase{"end on the extended box edge", segment(20, 11, 5, 11), true},
                      ValidityCase{"both endpoints outside, crossing the box", segment(-5, 5, 15, 5), false},
                      ValidityCase{"both endpoints far away", segment(100, 100, 101, 100), false},
                      ValidityCase{"just outside the edge", segment(11.000001, 5, 12, 5), false}));

// ---------------------------------------------------------------------------
// Births: whatever the core library's segment sampler gives on the extended box.

TEST(SamplerSample, DrawsTheCoreSegmentSamplerOnTheExtendedBox) {
  const SpatialDomain<2> domain(box(0, 0, 4, 2), 3.0);
  const Distribution length = uniform_law(0.5, 3.0);
  const Distribution azimuth = uniform_law(-1.0, 2.0);
  const UniformSegmentSetSampler sampler(domain, length, azimuth);

  bool some_start_in_buffer = false;
  for (unsigned long long seed = 1; seed <= 200; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const OwnerSegment<2> drawn = sampler.sample(engine);
    const OwnerSegment<2> expected =
        SegmentUniformSampler::sample(replica, Region2D{domain.extended_domain()}, length, azimuth);
    ASSERT_EQ(drawn, expected) << "seed " << seed;
    expect_in_step(engine, replica);
    EXPECT_TRUE(domain.extended_domain().contains(drawn.vertices()[0]));
    if (!domain.domain().contains(drawn.vertices()[0])) some_start_in_buffer = true;
    const double l = drawn.length();
    EXPECT_GE(l, 0.5 - 1e-12);
    EXPECT_LE(l, 3.0 + 1e-12);
  }
  // Starts cover the buffer too (area 8 of 80 is core): the box used is the extended one.
  EXPECT_TRUE(some_start_in_buffer);
}

// ---------------------------------------------------------------------------
// Changes.

class SamplerChange : public ::testing::Test {
 protected:
  // Extended box [0, 10]^2.
  SpatialDomain<2> domain_{box(0, 0, 10, 10), 0.0};
  UniformSegmentSetSampler sampler_{domain_, default_length(), default_azimuth()};
};

TEST_F(SamplerChange, MovesOneEndpointWithinATenthOfTheLength) {
  const OwnerSegment<2> original = segment(2, 3, 8, 11);  // length 10: disc radius 1
  ASSERT_DOUBLE_EQ(original.length(), 10.0);
  const int trials = 4000;
  int moved_end = 0;
  int within_half_radius = 0;
  double largest = 0.0;
  for (int t = 0; t < trials; ++t) {
    RandomEngine engine;
    engine.set_seed(static_cast<unsigned long long>(1000 + t));
    const OwnerSegment<2> changed = sampler_.sample_change(original, engine);
    const bool start_kept = changed.vertices()[0] == original.vertices()[0];
    const bool end_kept = changed.vertices()[1] == original.vertices()[1];
    ASSERT_TRUE(start_kept || end_kept) << "one endpoint must stay bit for bit";
    const int moved = start_kept ? 1 : 0;
    moved_end += moved;
    const double d = distance(changed.vertices()[moved], original.vertices()[moved]);
    ASSERT_LE(d, 1.0 + 1e-12);
    largest = std::max(largest, d);
    within_half_radius += d <= 0.5 ? 1 : 0;
  }
  // Which endpoint moves: Bernoulli(1/2). Distance of a uniform point of a disc
  // of radius 1 from its centre: P(d <= 1/2) = 1/4. Five binomial standard errors.
  const double n = trials;
  EXPECT_NEAR(moved_end / n, 0.5, 5 * std::sqrt(0.25 / n));
  EXPECT_NEAR(within_half_radius / n, 0.25, 5 * std::sqrt(0.25 * 0.75 / n));
  // The radius is used in full: P(all 4000 points within 0.99) = 0.98^4000.
  EXPECT_GT(largest, 0.99);
}

TEST_F(SamplerChange, DrawsBernoulliThenOnePointWhenBothEndsInside) {
  const OwnerSegment<2> original = segment(4, 4, 6, 5);
  for (unsigned long long seed = 1; seed <= 100; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const OwnerSegment<2> changed = sampler_.sample_change(original, engine);

    const std::uint8_t e = replica.sample_bernoulli(0.5) ? 1 : 0;
    const Point<2> p = PointUniformSampler::sample<2>(
        replica, Region2D{Sphere<2>(original.vertices()[e], 0.1 * original.length())});
    EXPECT_EQ(changed.vertices()[e], p) << "seed " << seed;
    EXPECT_EQ(changed.vertices()[1 - e], original.vertices()[1 - e]) << "seed " << seed;
    expect_in_step(engine, replica);
  }
}

TEST_F(SamplerChange, KeptEndpointInsideAcceptsTheFirstPointEvenOutside) {
  // Start on the box corner (inside, closed box), end far below: moving the end
  // lands outside the box for sure, and is accepted after a single draw.
  const OwnerSegment<2> original = segment(0, 0, 0, -20);
  int end_moves = 0;
  for (unsigned long long seed = 1; seed <= 60; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    const std::uint8_t e = replica.sample_bernoulli(0.5) ? 1 : 0;
    const Region2D disc{Sphere<2>(original.vertices()[e], 2.0)};
    Point<2> p = PointUniformSampler::sample<2>(replica, disc);
    if (e == 0) {
      // The kept end (0, -20) is outside: redraw until the moved start is inside.
      while (!domain_.extended_domain().contains(p)) p = PointUniformSampler::sample<2>(replica, disc);
    } else {
      ++end_moves;
      EXPECT_FALSE(domain_.extended_domain().contains(p));
    }
    const OwnerSegment<2> changed = sampler_.sample_change(original, engine);
    EXPECT_EQ(changed.vertices()[e], p) << "seed " << seed;
    EXPECT_EQ(changed.vertices()[1 - e], original.vertices()[1 - e]);
    EXPECT_TRUE(sampler_.is_valid(changed));
    expect_in_step(engine, replica);
  }
  EXPECT_GT(end_moves, 0);
  EXPECT_LT(end_moves, 60);
}

TEST_F(SamplerChange, GivesUpAfterOneHundredRedraws) {
  const OwnerSegment<2> far_away = segment(100, 100, 110, 100);
  for (unsigned long long seed = 1; seed <= 5; ++seed) {
    RandomEngine engine;
    RandomEngine replica;
    engine.set_seed(seed);
    replica.set_seed(seed);
    try {
      sampler_.sample_change(far_away, engine);
      FAIL() << "a segment far outside the box cannot be changed";
    } catch (const KestovaException& error) {
      EXPECT_STREQ(error.what(), "[SegmentSetSampler] - Cannot find a point in the box");
    }
    // One Bernoulli draw and 101 point draws.
    const std::uint8_t e = replica.sample_bernoulli(0.5) ? 1 : 0;
    const Region2D disc{Sphere<2>(far_away.vertices()[e], 1.0)};
    for (int i = 0; i < 101; ++i) PointUniformSampler::sample<2>(replica, disc);
    expect_in_step(engine, replica);
  }
}

TEST_F(SamplerChange, LeavesTheInputUntouched) {
  const OwnerSegment<2> original = segment(1, 1, 3, 2);
  const OwnerSegment<2> copy = original;
  RandomEngine engine;
  engine.set_seed(7ULL);
  const OwnerSegment<2> changed = sampler_.sample_change(original, engine);
  EXPECT_EQ(original, copy);
  EXPECT_FALSE(changed == original);
}

// ---------------------------------------------------------------------------
// Log-probabilities of a change (box [0, 10]^2, lengths in [1, 2], azimuths in
// [0, pi/2]): log h(old) + log q(old -> new) and log h(new) + log q(new -> old),
// h the reference density in endpoint coordinates, q the change proposal.

namespace change_probabilities {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// log h for these uniform laws: 1/100 for the start, 1 for the length, 2/pi
// for the azimuth, 1/length for the polar Jacobian.
double log_reference(const OwnerSegment<2>& s) {
  return std::log(0.01 * (2.0 / kPi) / s.length());
}

struct ChangeCase {
  std::string name;
  OwnerSegment<2> from;
  OwnerSegment<2> to;
  // The areas the moves draw in (forward, reverse), or 0 for an impossible move.
  double forward_area;
  double reverse_area;
  bool to_possible;
};
std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class ChangeLogProbabilitiesCase : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeLogProbabilitiesCase, AreTheTwoTransitionDensities) {
  const SpatialDomain<2> domain(box(0, 0, 10, 10), 0.0);
  const UniformSegmentSetSampler sampler(domain, default_length(), default_azimuth());
  const ChangeCase& c = GetParam();
  const ChangeLogProbabilities p = sampler.change_log_probabilities(c.from, c.to);
  EXPECT_NEAR(p.forward, log_reference(c.from) - std::log(2.0 * c.forward_area), 1e-12);
  if (c.to_possible && c.reverse_area > 0.0) {
    EXPECT_NEAR(p.backward, log_reference(c.to) - std::log(2.0 * c.reverse_area), 1e-12);
  } else {
    EXPECT_EQ(p.backward, kMinusInf);
  }
}

double disc(double length) { return kPi * 0.01 * length * length; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeLogProbabilitiesCase,
    ::testing::Values(
        // The end moves; lengths 1.5 and hypot(1.05, 1.1) in the law, both ends inside.
        ChangeCase{"EndMoves", segment(5, 5, 6, 6), segment(5, 5, 6.05, 6.1), disc(std::sqrt(2.0)),
                   disc(std::hypot(1.05, 1.1)), true},
        ChangeCase{"StartMoves", segment(5, 5, 6, 6), segment(4.95, 4.9, 6, 6), disc(std::sqrt(2.0)),
                   disc(std::hypot(1.05, 1.1)), true},
        // The moved start leaves the box: impossible under the reference law.
        ChangeCase{"StartLeavesTheBox", segment(0.05, 5, 1.05, 6), segment(-0.05, 5, 1.05, 6), disc(std::sqrt(2.0)), 0,
                   false},
        // A length past 2 or an azimuth past pi/2 is outside the laws.
        ChangeCase{"LengthLeavesItsLaw", segment(5, 5, 5.9, 6.7), segment(5, 5, 5.95, 6.8),
                   disc(std::hypot(0.9, 1.7)), 0, false},
        ChangeCase{"AzimuthLeavesItsLaw", segment(5, 5, 6.5, 5.01), segment(5, 5, 6.5, 4.99),
                   disc(std::hypot(1.5, 0.01)), 0, false},
        // Shrinking by 0.095 of 1: the reverse disc (radius 0.0905) misses the old end.
        ChangeCase{"ReverseCannotReachBack", segment(5, 5, 5, 6), segment(5, 5, 5.0001, 5.905), disc(1.0), 0,
                   true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(ChangeLogProbabilities, KeptEndOutsideTheBoxDrawsInTheDiscCutByTheBox) {
  // The end lies outside the box, so the start is redrawn until it lands
  // inside: the proposal is uniform on the part of the disc inside the box.
  const SpatialDomain<2> domain(box(0, 0, 10, 10), 0.0);
  const UniformSegmentSetSampler sampler(domain, default_length(), uniform_law(0.0, 2.0 * kPi));
  const OwnerSegment<2> from = segment(0.05, 5, -1.45, 5.2);
  const OwnerSegment<2> to = segment(0.1, 5.05, -1.45, 5.2);
  const auto log_h = [](const OwnerSegment<2>& s) { return std::log(0.01 / (2.0 * kPi) / s.length()); };
  const ChangeLogProbabilities p = sampler.change_log_probabilities(from, to);
  const double forward_area = disc_box_intersection_area(from.vertices()[0], 0.1 * from.length(), domain.extended_domain());
  const double reverse_area = disc_box_intersection_area(to.vertices()[0], 0.1 * to.length(), domain.extended_domain());
  EXPECT_LT(forward_area, 0.75 * disc(from.length()));  // the box really cuts it
  EXPECT_NEAR(p.forward, log_h(from) - std::log(2.0 * forward_area), 1e-12);
  EXPECT_NEAR(p.backward, log_h(to) - std::log(2.0 * reverse_area), 1e-12);
}

TEST(ChangeLogProbabilities, DrawsFollowTheProposalDensity) {
  // With the end outside the box, the fraction of moved starts falling in a
  // probe region equals its share of the disc part inside the box.
  const SpatialDomain<2> domain(box(0, 0, 10, 10), 0.0);
  const UniformSegmentSetSampler sampler(domain, default_length(), uniform_law(0.0, 2.0 * kPi));
  const OwnerSegment<2> from = segment(0.05, 5, -1.45, 5);  // radius 0.15
  const double inside = disc_box_intersection_area(Point<2>(0.05, 5), 0.15, domain.extended_domain());
  const double probe = disc_box_intersection_area(Point<2>(0.05, 5), 0.15, box(0.1, 0, 10, 5));
  RandomEngine engine;
  engine.set_seed(5);
  int moved_start = 0;
  int in_probe = 0;
  for (int i = 0; i < 40000; ++i) {
    const OwnerSegment<2> to = sampler.sample_change(from, engine);
    if (to.vertices()[0] == from.vertices()[0]) continue;
    ++moved_start;
    const Point<2>& p = to.vertices()[0];
    ASSERT_TRUE(domain.extended_domain().contains(p));
    in_probe += (p.value(0) >= 0.1 && p.value(1) <= 5) ? 1 : 0;
  }
  const double share = probe / inside;
  const double expected = share * moved_start;
  EXPECT_NEAR(in_probe, expected, 4.0 * std::sqrt(moved_start * share * (1 - share)));
}

}  // namespace change_probabilities

}  // namespace
}  // namespace kest
