#pragma once

#include <string>
#include <utility>

namespace kest {

// Tag of the kind-name strong type of distribution records.
struct DistributionTag {};

// A strong type around one value, so that a kind name is never mixed up with
// any other string.
template <typename T, typename Tag>
class NamedType {
 public:
  NamedType() = default;
  explicit NamedType(T value) : value_(std::move(value)) {}

  const T& get() const { return value_; }

  // Exact comparison: same length, same bytes (case-sensitive, no trimming).
  bool matches(const NamedType& other) const { return value_ == other.value_; }

 private:
  T value_{};
};

using DistributionType = NamedType<std::string, DistributionTag>;

}  // namespace kest
