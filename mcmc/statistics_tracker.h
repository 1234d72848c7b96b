#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kest {

// The running value of every energy term's raw statistic, one slot per term
// in the owner's order of terms, kept up to date by the chain from the
// statistic changes of the accepted transitions. Sums are compensated
// (Neumaier), so that lengths stay within rounding of a recount however long
// the chain runs; counts are added exactly as integers are.
class StatisticsTracker {
 public:
  // Restarts from recounted values.
  void reset(const std::vector<double>& values) {
    sums_ = values;
    compensations_.assign(values.size(), 0.0);
  }

  void add(std::uint32_t slot, double delta) {
    if (slot >= sums_.size()) return;
    double& sum = sums_[slot];
    const double total = sum + delta;
    // The low-order bits lost by the addition, whichever operand is larger.
    compensations_[slot] += (std::abs(sum) >= std::abs(delta)) ? (sum - total) + delta : (delta - total) + sum;
    sum = total;
  }

  std::size_t size() const { return sums_.size(); }
  double value(std::size_t slot) const { return sums_[slot] + compensations_[slot]; }
  std::vector<double> values() const {
    std::vector<double> result(sums_.size());
    for (std::size_t i = 0; i < sums_.size(); ++i) result[i] = value(i);
    return result;
  }

 private:
  std::vector<double> sums_;
  std::vector<double> compensations_;
};

}  // namespace kest
