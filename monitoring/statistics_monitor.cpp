#include "monitoring/statistics_monitor.h"

#include "basic/kestova_exception.h"
#include "basic/range_guard.h"

namespace kest {

StatisticsMonitor::StatisticsMonitor(std::uint32_t nb_energy_terms)
    : means_(nb_energy_terms, 0.0), variances_(nb_energy_terms, 0.0) {}

void StatisticsMonitor::add_realization(const std::vector<double>& values) {
  if (values.size() != means_.size()) {
    throw KestovaException(
        "[StatisticsMonitor] - Mismatch between realization size and expected number of statistics.");
  }
  check_index_range(values.size());
  count_ = count_ + 1;
  const double n = static_cast<double>(count_);
  const auto size = static_cast<std::uint32_t>(values.size());
  for (std::uint32_t i = 0; i < size; ++i) {
    const double d = values[i] - means_[i];
    means_[i] = means_[i] + d / n;
    if (count_ > 1) {
      // Unbiased variance from the new mean and the old one; the counts are
      // formed as unsigned integers and only then converted.
      const std::uint32_t before_previous = count_ - 2;
      const std::uint32_t previous = count_ - 1;
      variances_[i] = ((values[i] - means_[i]) * d + static_cast<double>(before_previous) * variances_[i]) /
                      static_cast<double>(previous);
    }
  }
}

}  // namespace kest
