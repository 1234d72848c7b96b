#pragma once

#include <cstdint>
#include <string_view>

#include "distributions/distribution.h"
#include "stochastic/internal/mersenne_twister_64.h"

namespace kest {

// The one source of randomness of the library.
//
// Bits come from the 64-bit Mersenne twister, word for word the sequence of
// std::mt19937_64 (see stochastic/internal/mersenne_twister_64.h); every
// conversion to a law is done here (never by std:: distribution classes, whose
// output differs between standard libraries), so a seed gives the same
// sequence on every platform.
//
// Seeding: a new engine is seeded with 5489 (std::mt19937_64's default), so an
// unseeded run is reproducible. set_seed(number) seeds the generator with the
// number itself; set_seed(word) seeds it with the FNV-1a 64-bit hash of the
// word's bytes passed through the splitmix64 finaliser (string_seed()).
//
// Every draw from a record first checks the record (silently, no logging) and
// throws KestovaException naming the law and the problem when nothing sound can
// be drawn from it. All draws consume a deterministic number of generator words
// for a given outcome, and none ever loops forever.
class RandomEngine {
 public:
  static constexpr std::uint64_t default_seed = 5489u;

  RandomEngine();

  void set_seed(unsigned long long seed);
  void set_seed(std::string_view word);

  // The 64-bit seed that set_seed(word) uses.
  static std::uint64_t string_seed(std::string_view word);

  // double: a value in [min, max] (closed) or [min, max) (closed-open), with 53
  // random bits. unsigned int: an index in [min, max], without modulo bias.
  template <typename T>
  T sample_uniform(const UniformClosed<T>& law);
  template <typename T>
  T sample_uniform(const UniformClosedOpen<T>& law);

  double sample_gaussian(const Gaussian& law);
  double sample_truncated_gaussian(const TruncatedGaussian& law);
  // mean + an angle in (-pi, pi].
  double sample_von_mises(const VonMises& law);
  double sample_truncated_lognormal(const TruncatedLogNormal& law);
  double sample_truncated_powerlaw(const TruncatedPowerLaw& law);

  // log(u) with u uniform in (0, 1]: always finite and <= 0.
  double sample_log();
  // true with probability p; exactly one generator word is used whatever p is.
  bool sample_bernoulli(double p);

  // Building blocks, public for the samplers built on this engine.
  std::uint64_t next_bits() { return generator_(); }
  double uniform_closed_open01();  // [0, 1), multiples of 2^-53
  double uniform_open_closed01();  // (0, 1], multiples of 2^-53
  double uniform_closed01();       // [0, 1], multiples of 1/(2^53 - 1)
  double standard_normal();
  // Standard normal law conditioned on [a, b] (a < b, either may be infinite).
  double standard_truncated_normal(double a, double b);

 private:
  random_internal::MersenneTwister64 generator_;
};

template <>
double RandomEngine::sample_uniform<double>(const UniformClosed<double>& law);
template <>
double RandomEngine::sample_uniform<double>(const UniformClosedOpen<double>& law);
template <>
unsigned int RandomEngine::sample_uniform<unsigned int>(const UniformClosed<unsigned int>& law);
template <>
unsigned int RandomEngine::sample_uniform<unsigned int>(const UniformClosedOpen<unsigned int>& law);

}  // namespace kest
