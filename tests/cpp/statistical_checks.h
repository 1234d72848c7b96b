#pragma once

// Goodness-of-fit helpers for the tests of random draws.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace kest::testing {

// 0.1% critical value of sqrt(n) * D_n for the one-sample Kolmogorov-Smirnov
// test (asymptotic Kolmogorov law; accurate for the sample sizes used here).
constexpr double kKolmogorovCritical = 1.95;
constexpr std::size_t kSampleSize = 20000;

// sqrt(n) * sup |F_n - F| of the sample against the exact CDF.
inline double kolmogorov_statistic(std::vector<double> sample, const std::function<double(double)>& cdf) {
  std::sort(sample.begin(), sample.end());
  const double n = static_cast<double>(sample.size());
  double d = 0.0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const double f = cdf(sample[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return std::sqrt(n) * d;
}

// Same, for CDFs evaluated incrementally over the sorted sample (the callback
// receives the sorted sample and returns the CDF value of each element).
inline double kolmogorov_statistic_sorted(std::vector<double> sample,
                                          const std::function<std::vector<double>(const std::vector<double>&)>& cdf) {
  std::sort(sample.begin(), sample.end());
  const std::vector<double> f = cdf(sample);
  const double n = static_cast<double>(sample.size());
  double d = 0.0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    d = std::max({d, f[i] - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f[i]});
  }
  return std::sqrt(n) * d;
}

// Standard normal CDF and survival function, accurate far in both tails.
inline double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double normal_survival(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

// CDF of the standard normal law conditioned on [a, b], computed on the side of
// the interval where the tail probabilities keep their precision.
inline double truncated_normal_cdf(double x, double a, double b) {
  if (x <= a) return 0.0;
  if (x >= b) return 1.0;
  if (a >= 0.0) {
    const double sa = normal_survival(a);
    return (sa - normal_survival(x)) / (sa - normal_survival(b));
  }
  const double pa = normal_cdf(a);
  return (normal_cdf(x) - pa) / (normal_cdf(b) - pa);
}

// 0.1% upper critical value of a chi-square law with k degrees of freedom
// (Wilson-Hilferty approximation, good to a few percent for k >= 3).
inline double chi_square_critical(double k) {
  const double z = 3.090232;  // standard normal 0.999 quantile
  const double c = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - c + z * std::sqrt(c), 3.0);
}

// Pearson statistic of observed counts against equal expected counts.
inline double chi_square_uniform(const std::vector<std::size_t>& counts) {
  std::size_t total = 0;
  for (const auto c : counts) total += c;
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double statistic = 0.0;
  for (const auto c : counts) {
    const double diff = static_cast<double>(c) - expected;
    statistic += diff * diff / expected;
  }
  return statistic;
}

// |successes - n p| allowed at the 0.1% two-sided level (normal approximation
// of the binomial law).
inline double binomial_tolerance(double n, double p) { return 3.29 * std::sqrt(n * p * (1.0 - p)) + 1.0; }

}  // namespace kest::testing
