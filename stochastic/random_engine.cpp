#include "stochastic/random_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "basic/kestova_exception.h"

namespace kest {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;  // 2^-53
constexpr double kTwoToThe53MinusOne = 9007199254740991.0;   // 2^53 - 1
const double kSqrtTwoPi = std::sqrt(2.0 * kPi);
// Below this concentration exp(kappa * cos(theta)) is 1 for every angle in
// double precision: the von Mises law is the uniform law on the circle.
constexpr double kUniformConcentration = 1e-300;

std::uint64_t splitmix64_finalise(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double clamp_to(double value, double low, double high) { return std::min(std::max(value, low), high); }

// The checks shared by the laws built on a normal law: the message names the
// law the caller drew from.
void check_location_scale(const char* law, double mean, double standard_deviation) {
  if (!std::isfinite(mean)) throw KestovaException("[RandomEngine] ", law, ": mean must be finite (mean=", mean, ")");
  if (!(standard_deviation > 0.0) || !std::isfinite(standard_deviation)) {
    throw KestovaException("[RandomEngine] ", law,
                           ": standard_deviation must be positive and finite (standard_deviation=",
                           standard_deviation, ")");
  }
}

void check_not_nan(const char* law, const char* field, const std::optional<double>& bound) {
  if (bound.has_value() && std::isnan(*bound)) {
    throw KestovaException("[RandomEngine] ", law, ": ", field, " must not be NaN");
  }
}

}  // namespace

RandomEngine::RandomEngine() : generator_(default_seed) {}

void RandomEngine::set_seed(unsigned long long seed) { generator_.seed(static_cast<std::uint64_t>(seed)); }

void RandomEngine::set_seed(std::string_view word) { generator_.seed(string_seed(word)); }

std::uint64_t RandomEngine::string_seed(std::string_view word) {
  // FNV-1a over the bytes, then a bit mixer so that close words give unrelated seeds.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : word) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return splitmix64_finalise(hash);
}

double RandomEngine::uniform_closed_open01() { return static_cast<double>(next_bits() >> 11) * kTwoToMinus53; }

double RandomEngine::uniform_open_closed01() {
  return static_cast<double>((next_bits() >> 11) + 1) * kTwoToMinus53;
}

double RandomEngine::uniform_closed01() {
  // The division is exactly rounded, so the largest word gives exactly 1.
  return static_cast<double>(next_bits() >> 11) / kTwoToThe53MinusOne;
}

template <>
double RandomEngine::sample_uniform<double>(const UniformClosed<double>& law) {
  const double low = law.min_value;
  const double high = law.max_value;
  if (!std::isfinite(low) || !std::isfinite(high)) {
    throw KestovaException("[RandomEngine] UniformClosed: bounds must be finite ([", low, ",", high, "])");
  }
  if (!(high >= low)) {
    throw KestovaException("[RandomEngine] UniformClosed: min_value > max_value ([", low, ",", high, "])");
  }
  const double u = uniform_closed01();
  const double width = high - low;
  // The second form avoids the overflow of the width of a huge interval.
  const double value = std::isfinite(width) ? low + u * width : (1.0 - u) * low + u * high;
  return clamp_to(value, low, high);
}

template <>
double RandomEngine::sample_uniform<double>(const UniformClosedOpen<double>& law) {
  const double low = law.min_value;
  const double high = law.max_value;
  if (!std::isfinite(low) || !std::isfinite(high)) {
    throw KestovaException("[RandomEngine] UniformClosedOpen: bounds must be finite ([", low, ",", high, "])");
  }
  if (!(high > low)) {
    throw KestovaException("[RandomEngine] UniformClosedOpen: min_value >= max_value ([", low, ",", high, "])");
  }
  const double u = uniform_closed_open01();
  const double width = high - low;
  double value = std::isfinite(width) ? low + u * width : (1.0 - u) * low + u * high;
  // Rounding may carry low + u * width up to high: the largest double below
  // high is then the value (it is >= low since low < high).
  if (value >= high) value = std::nextafter(high, -kInfinity);
  return std::max(value, low);
}

template <>
unsigned int RandomEngine::sample_uniform<unsigned int>(const UniformClosed<unsigned int>& law) {
  if (law.max_value < law.min_value) {
    throw KestovaException("[RandomEngine] UniformClosed: min_value > max_value ([", law.min_value, ",",
                           law.max_value, "])");
  }
  // Lemire's multiply-and-reject on the high 32 bits of a word: exact, no modulo bias.
  const std::uint64_t span = static_cast<std::uint64_t>(law.max_value) - law.min_value + 1;  // in [1, 2^32]
  std::uint64_t x = next_bits() >> 32;
  if (span == (std::uint64_t{1} << 32)) return static_cast<unsigned int>(x);
  std::uint64_t product = x * span;
  std::uint32_t low_part = static_cast<std::uint32_t>(product);
  if (low_part < span) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(-static_cast<std::uint32_t>(span)) %
                                    static_cast<std::uint32_t>(span);
    while (low_part < threshold) {
      x = next_bits() >> 32;
      product = x * span;
      low_part = static_cast<std::uint32_t>(product);
    }
  }
  return law.min_value + static_cast<unsigned int>(product >> 32);
}

template <>
unsigned int RandomEngine::sample_uniform<unsigned int>(const UniformClosedOpen<unsigned int>& law) {
  if (law.max_value <= law.min_value) {
    throw KestovaException("[RandomEngine] UniformClosedOpen: min_value >= max_value ([", law.min_value, ",",
                           law.max_value, "])");
  }
  return sample_uniform(UniformClosed<unsigned int>{law.min_value, law.max_value - 1});
}

double RandomEngine::standard_normal() {
  // Marsaglia's polar method; the second value of each pair is not kept, so the
  // engine's whole state is the bit generator.
  for (;;) {
    const double u = 2.0 * uniform_closed_open01() - 1.0;
    const double v = 2.0 * uniform_closed_open01() - 1.0;
    const double s = u * u + v * v;
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

namespace {

// Standard normal law on [a, b] with 0 <= a < b <= +inf (a finite): Robert's
// (1995) translated-exponential rejection, or uniform rejection when the
// interval is so narrow that it accepts more often. Both acceptance rates share
// the factor (mass of [a, b]), so they are compared without it, in logs:
//   exponential: log(lambda) + lambda*a - lambda^2/2,   uniform: a^2/2 - log(b - a),
// whose difference is written with d = lambda - a to stay finite for huge a.
template <typename Engine>
double right_tail_normal(Engine& engine, double a, double b) {
  const double half = 0.5 * a;
  const double hyp = std::hypot(half, 1.0);
  const double d = 1.0 / (hyp + half);  // lambda - a, > 0
  const double lambda = half + hyp;     // optimal rate (a + sqrt(a^2 + 4)) / 2
  const bool uniform = std::isfinite(b) && 0.5 * d * d > std::log(b - a) + std::log(lambda);
  if (uniform) {
    const double width = b - a;
    for (;;) {
      const double z = std::min(a + width * engine.uniform_closed_open01(), b);
      // density ratio exp((a^2 - z^2) / 2), written without overflow
      const double log_ratio = -(z - a) * (0.5 * z + 0.5 * a);
      if (std::log(engine.uniform_open_closed01()) <= log_ratio) return z;
    }
  }
  for (;;) {
    const double z = a - std::log(engine.uniform_open_closed01()) / lambda;
    const double u = engine.uniform_open_closed01();
    if (z > b) continue;
    const double gap = (z - a) - d;  // z - lambda
    if (std::log(u) <= -0.5 * gap * gap) return z;
  }
}

}  // namespace

double RandomEngine::standard_truncated_normal(double a, double b) {
  if (a == -kInfinity && b == kInfinity) return standard_normal();
  if (a >= 0.0) return right_tail_normal(*this, a, b);
  if (b <= 0.0) return -right_tail_normal(*this, -b, -a);
  // a < 0 < b: uniform rejection under the peak when [a, b] is shorter than
  // sqrt(2 pi), otherwise draw normals until one falls inside (acceptance >= 1/2).
  if (b - a < kSqrtTwoPi) {
    for (;;) {
      const double z = std::min(a + (b - a) * uniform_closed_open01(), b);
      if (std::log(uniform_open_closed01()) <= -0.5 * z * z) return z;
    }
  }
  for (;;) {
    const double z = standard_normal();
    if (z >= a && z <= b) return z;
  }
}

double RandomEngine::sample_gaussian(const Gaussian& law) {
  check_location_scale("Gaussian", law.mean, law.standard_deviation);
  return law.mean + law.standard_deviation * standard_normal();
}

double RandomEngine::sample_truncated_gaussian(const TruncatedGaussian& law) {
  static constexpr const char* kLaw = "TruncatedGaussian";
  check_location_scale(kLaw, law.mean, law.standard_deviation);
  check_not_nan(kLaw, "min_value", law.min_value);
  check_not_nan(kLaw, "max_value", law.max_value);
  const double low = law.min_value.value_or(-kInfinity);
  const double high = law.max_value.value_or(kInfinity);
  if (!(low < high)) {
    throw KestovaException("[RandomEngine] TruncatedGaussian: min_value >= max_value ([", low, ",", high, "])");
  }
  const double a = (low - law.mean) / law.standard_deviation;
  const double b = (high - law.mean) / law.standard_deviation;
  if (!(a < b) || a == kInfinity || b == -kInfinity) {
    throw KestovaException("[RandomEngine] TruncatedGaussian: the truncation [", low, ",", high,
                           "] has numerically zero probability mass for N(", law.mean, ",", law.standard_deviation,
                           ")");
  }
  const double value = law.mean + law.standard_deviation * standard_truncated_normal(a, b);
  return clamp_to(value, low, high);
}

double RandomEngine::sample_von_mises(const VonMises& law) {
  const double kappa = law.concentration;
  if (!std::isfinite(law.mean)) {
    throw KestovaException("[RandomEngine] VonMises: mean must be finite (mean=", law.mean, ")");
  }
  if (!(kappa >= 0.0) || !std::isfinite(kappa)) {
    throw KestovaException("[RandomEngine] VonMises: concentration must be finite and >= 0 (concentration=", kappa,
                           ")");
  }
  if (kappa < kUniformConcentration) {
    // pi * (1 - 2u) with u in [0, 1): an angle in (-pi, pi]
    return law.mean + kPi * (1.0 - 2.0 * uniform_closed_open01());
  }
  // Best & Fisher (1979), written with e = r - 1 and g = 1 - f so that neither a
  // tiny nor a huge concentration loses the angle to cancellation:
  //   tau = 1 + sqrt(1 + 4 kappa^2), rho = (tau - sqrt(2 tau)) / (2 kappa) = 2 kappa / (tau + sqrt(2 tau)),
  //   r = (1 + rho^2) / (2 rho), e = r - 1 = (1 - rho)^2 / (2 rho).
  const double h = std::hypot(1.0, 2.0 * kappa);
  const double tau = 1.0 + h;
  const double root = std::sqrt(2.0 * tau);
  const double rho = 2.0 * kappa / (tau + root);
  const double one_minus_rho = (1.0 + 1.0 / (h + 2.0 * kappa) + root) / (tau + root);
  const double e = one_minus_rho * one_minus_rho / (2.0 * rho);
  double g = 0.0;
  for (;;) {
    // z = cos(pi u1); 1 - z and 1 + z from half-angle sines and cosines.
    const double half_angle = 0.5 * kPi * uniform_closed_open01();
    const double sine = std::sin(half_angle);
    const double cosine = std::cos(half_angle);
    const double one_minus_z = 2.0 * sine * sine;
    const double one_plus_z = 2.0 * cosine * cosine;
    g = e * one_minus_z / (e + one_plus_z);  // 1 - f, f = (1 + r z) / (r + z)
    const double c = kappa * (e + g);        // kappa (r - f)
    const double u2 = uniform_open_closed01();
    if (c * (2.0 - c) - u2 > 0.0) break;
    if (std::log(c / u2) + 1.0 - c >= 0.0) break;
  }
  const double theta = 2.0 * std::asin(std::min(1.0, std::sqrt(0.5 * g)));  // arccos(f), in [0, pi]
  const bool negative = uniform_closed_open01() < 0.5;
  // -pi is the same direction as +pi: keep the angle in (-pi, pi].
  return law.mean + ((negative && theta < kPi) ? -theta : theta);
}

double RandomEngine::sample_truncated_lognormal(const TruncatedLogNormal& law) {
  static constexpr const char* kLaw = "TruncatedLogNormal";
  check_location_scale(kLaw, law.mean, law.standard_deviation);
  check_not_nan(kLaw, "min_value", law.min_value);
  check_not_nan(kLaw, "max_value", law.max_value);
  const double low = law.min_value.value_or(0.0);
  const double high = law.max_value.value_or(kInfinity);
  if (!(low < high)) {
    throw KestovaException("[RandomEngine] TruncatedLogNormal: min_value >= max_value ([", low, ",", high, "])");
  }
  if (!(high > 0.0)) {
    throw KestovaException("[RandomEngine] TruncatedLogNormal: max_value must be positive (max_value=", high, ")");
  }
  // Values <= 0 carry no mass: a lower end <= 0 is -infinity in log space.
  const double log_low = low > 0.0 ? std::log(low) : -kInfinity;
  const double a = (log_low - law.mean) / law.standard_deviation;
  const double b = (std::log(high) - law.mean) / law.standard_deviation;
  if (!(a < b) || a == kInfinity || b == -kInfinity) {
    throw KestovaException("[RandomEngine] TruncatedLogNormal: the truncation [", low, ",", high,
                           "] has numerically zero probability mass for log-N(", law.mean, ",",
                           law.standard_deviation, ")");
  }
  const double value = std::exp(law.mean + law.standard_deviation * standard_truncated_normal(a, b));
  // exp may round just past a bound or overflow: saturate at the bounds and at
  // the largest finite double.
  return clamp_to(value, std::max(low, 0.0), std::min(high, kLargest));
}

double RandomEngine::sample_truncated_powerlaw(const TruncatedPowerLaw& law) {
  const double alpha = law.alpha;
  if (!(alpha > 0.0) || !std::isfinite(alpha)) {
    throw KestovaException("[RandomEngine] TruncatedPowerLaw: alpha must be finite and > 0 (alpha=", alpha, ")");
  }
  check_not_nan("TruncatedPowerLaw", "min_value", law.min_value);
  check_not_nan("TruncatedPowerLaw", "max_value", law.max_value);
  const double low = law.min_value.value_or(TruncatedPowerLaw::default_lower_end);
  const double high = law.max_value.value_or(kInfinity);
  if (!(low > 0.0) || !std::isfinite(low)) {
    throw KestovaException("[RandomEngine] TruncatedPowerLaw: min_value must be positive and finite (min_value=",
                           low, ")");
  }
  if (!(low < high)) {
    throw KestovaException("[RandomEngine] TruncatedPowerLaw: min_value >= max_value ([", low, ",", high, "])");
  }
  if (alpha <= 1.0 && high == kInfinity) {
    throw KestovaException("[RandomEngine] TruncatedPowerLaw: alpha <= 1 needs an upper bound (alpha=", alpha, ")");
  }
  // Inverse of the CDF F(x) = (x^beta - low^beta) / (high^beta - low^beta),
  // beta = 1 - alpha, written around the bound that keeps every power in
  // [0, 1] (low for beta < 0, high for beta > 0), with expm1/log1p for accuracy.
  const double u = uniform_closed_open01();
  const double log_ratio = std::log(high) - std::log(low);  // log(high / low) > 0, may be +inf
  const double beta = 1.0 - alpha;
  double value;
  if (beta == 0.0) {
    value = low * std::exp(u * log_ratio);
  } else if (beta < 0.0) {
    const double c = -std::expm1(beta * log_ratio);  // 1 - (high/low)^beta, in (0, 1]
    value = low * std::exp(std::log1p(-u * c) / beta);
  } else {
    const double c = -std::expm1(-beta * log_ratio);  // 1 - (low/high)^beta, in (0, 1]
    value = high * std::exp(std::log1p(-(1.0 - u) * c) / beta);
  }
  // Rounding may leave the interval by an ulp, and a heavy tail without upper
  // bound may pass the largest double: saturate.
  return clamp_to(value, low, std::min(high, kLargest));
}

double RandomEngine::sample_log() { return std::log(uniform_open_closed01()); }

bool RandomEngine::sample_bernoulli(double p) { return uniform_closed_open01() < p; }

}  // namespace kest
