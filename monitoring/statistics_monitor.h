#pragma once

#include <cstdint>
#include <vector>

namespace kest {

// Running mean and unbiased sample variance of each energy-term statistic over
// the realizations of a run (Welford's recurrence). The two vectors keep the
// length given at construction; variances stay 0 while fewer than two
// realizations have been added.
class StatisticsMonitor {
 public:
  explicit StatisticsMonitor(std::uint32_t nb_energy_terms);

  // Adds one realization: one value per statistic, in the order of the terms.
  // A vector of another length is refused and leaves the monitor unchanged.
  void add_realization(const std::vector<double>& values);

  std::uint32_t statiscal_count() const { return count_; }
  const std::vector<double>& means() const { return means_; }
  const std::vector<double>& variances() const { return variances_; }

 private:
  std::vector<double> means_;
  std::vector<double> variances_;
  std::uint32_t count_ = 0;
};

}  // namespace kest
