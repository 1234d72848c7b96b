// Cost of one draw of every law of the random engine.
#include <benchmark/benchmark.h>

#include <optional>

#include "stochastic/double_sampler.h"
#include "stochastic/point_uniform_sampler.h"
#include "stochastic/random_engine.h"
#include "stochastic/segment_uniform_sampler.h"

namespace kest {
namespace {

// Shared loop of the benchmarks here: draw is a callable taking the engine and returning one
// value, and its type is a template parameter so the call can be inlined and the timing is not
// blurred by an indirect call.
template <typename Draw>
void run(benchmark::State& state, Draw draw) {
  RandomEngine engine;
  // The same seed on each call makes every law start from the same engine state, so repeated runs
  // time the same sequence of draws.
  engine.set_seed(12345ULL);
  // DoNotOptimize makes the result count as used; without it the compiler could drop a draw whose
  // value nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(draw(engine));
  // One iteration is one draw, so the reported items per second are draws per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_RawBits(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.next_bits(); });
}
void BM_UniformClosed(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_uniform(UniformClosed<double>{-1.0, 4.0}); });
}
void BM_UniformClosedOpen(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_uniform(UniformClosedOpen<double>{-1.0, 4.0}); });
}
void BM_UniformIndex(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_uniform(UniformClosed<unsigned int>{0, 999}); });
}
// The span holds 3000000001 values, about 70% of the 2^32 values of a 32-bit word, and is too wide
// for a signed int. Compare with the 1000 values of BM_UniformIndex.
void BM_UniformIndexLargeSpan(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_uniform(UniformClosed<unsigned int>{0, 3000000000u}); });
}
void BM_Gaussian(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_gaussian(Gaussian{1.0, 2.0}); });
}
void BM_TruncatedGaussianNoBounds(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{}); });
}
void BM_TruncatedGaussianTwoSided(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, -1.0, 2.0}); });
}
// A standard normal exceeds 8 with probability near 6e-16, so drawing untruncated values until one
// fits would practically never end.
void BM_TruncatedGaussianTail8Sigma(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, 8.0, std::nullopt}); });
}
// Lower tail, with only the upper bound set: the counterpart of the 8 sigma case on the other
// side.
void BM_TruncatedGaussianTailMinus12Sigma(benchmark::State& s) {
  run(s,
      [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, std::nullopt, -12.0}); });
}
// In double precision the normal cumulative function rounds to 1 at both 30 and 30.1, so their
// difference is 0. The density still falls about twentyfold between them, since exp(-(30.1^2 -
// 30^2) / 2) is about 0.05.
void BM_TruncatedGaussianNarrowFarTail(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_gaussian(TruncatedGaussian{0.0, 1.0, 30.0, 30.1}); });
}
// With zero concentration the density is constant around the circle.
void BM_VonMisesUniform(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_von_mises(VonMises{0.0, 0.0}); });
}
void BM_VonMisesSmallKappa(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_von_mises(VonMises{0.0, 0.5}); });
}
void BM_VonMisesLargeKappa(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_von_mises(VonMises{0.0, 50.0}); });
}
void BM_TruncatedLogNormal(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_lognormal(TruncatedLogNormal{0.0, 1.0, 0.5, 20.0}); });
}
void BM_PowerLawNoMax(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{2.5, 1.0, std::nullopt}); });
}
void BM_PowerLawWithMax(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{2.5, 1.0, 100.0}); });
}
// At alpha 1 the integral of the density is a logarithm, while the general power formula would
// divide by 1 - alpha = 0. The law also needs its maximum here, as its total mass would otherwise
// be infinite.
void BM_PowerLawAlphaOne(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_truncated_powerlaw(TruncatedPowerLaw{1.0, 1.0, 100.0}); });
}
void BM_SampleLog(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_log(); });
}
void BM_Bernoulli(benchmark::State& s) {
  run(s, [](RandomEngine& e) { return e.sample_bernoulli(0.3); });
}
// Same parameters as BM_PowerLawWithMax, so the gap between the two is the cost of going through
// the variant.
void BM_DoubleSamplerVariant(benchmark::State& s) {
  const Distribution law = TruncatedPowerLaw{2.5, 1.0, 100.0};
  run(s, [&law](RandomEngine& e) { return DoubleSampler::sample(e, law); });
}
// The region is built once and captured by reference, which keeps its construction out of the
// timed loop.
void BM_PointInDisc(benchmark::State& s) {
  const Region2D disc = Sphere<2>(Point<2>(0.0, 0.0), 3.0);
  run(s, [&disc](RandomEngine& e) { return PointUniformSampler::sample<2>(e, disc); });
}
void BM_Segment(benchmark::State& s) {
  const Region2D box = BoundingBox<2>(Point<2>(0.0, 0.0), Point<2>(100.0, 100.0));
  const Distribution length = TruncatedPowerLaw{2.5, 1.0, 100.0};
  const Distribution azimuth = VonMises{0.5, 10.0};
  run(s, [&](RandomEngine& e) { return SegmentUniformSampler::sample(e, box, length, azimuth); });
}

// Only functions registered here are run; a new benchmark needs its own line.
BENCHMARK(BM_RawBits);
BENCHMARK(BM_UniformClosed);
BENCHMARK(BM_UniformClosedOpen);
BENCHMARK(BM_UniformIndex);
BENCHMARK(BM_UniformIndexLargeSpan);
BENCHMARK(BM_Gaussian);
BENCHMARK(BM_TruncatedGaussianNoBounds);
BENCHMARK(BM_TruncatedGaussianTwoSided);
BENCHMARK(BM_TruncatedGaussianTail8Sigma);
BENCHMARK(BM_TruncatedGaussianTailMinus12Sigma);
BENCHMARK(BM_TruncatedGaussianNarrowFarTail);
BENCHMARK(BM_VonMisesUniform);
BENCHMARK(BM_VonMisesSmallKappa);
BENCHMARK(BM_VonMisesLargeKappa);
BENCHMARK(BM_TruncatedLogNormal);
BENCHMARK(BM_PowerLawNoMax);
BENCHMARK(BM_PowerLawWithMax);
BENCHMARK(BM_PowerLawAlphaOne);
BENCHMARK(BM_SampleLog);
BENCHMARK(BM_Bernoulli);
BENCHMARK(BM_DoubleSamplerVariant);
BENCHMARK(BM_PointInDisc);
BENCHMARK(BM_Segment);

}  // namespace
}  // namespace kest
