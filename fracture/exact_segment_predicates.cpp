#include "fracture/exact_segment_predicates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "basic/kestova_exception.h"

namespace kest::exact {
namespace {

// Error-free transformations (Dekker, Knuth; in the form Shewchuk gives them):
// x + y equals the exact result, x being its rounded value.
inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double b_virtual = x - a;
  const double a_virtual = x - b_virtual;
  y = (a - a_virtual) + (b - b_virtual);
}
inline void fast_two_sum(double a, double b, double& x, double& y) {  // needs |a| >= |b| or a == 0
  x = a + b;
  y = b - (x - a);
}
inline void two_diff(double a, double b, double& x, double& y) {
  x = a - b;
  const double b_virtual = a - x;
  const double a_virtual = x + b_virtual;
  y = (a - a_virtual) + (b_virtual - b);
}
// Products below this magnitude may lose their rounding error to underflow.
constexpr double kSmallestExactProduct = 0x1p-960;

}  // namespace

void refuse_range() {
  throw KestovaException(
      "[NetworkAnalysis] The coordinates span too wide a range of magnitudes for exact arithmetic in double "
      "precision (a product of coordinate differences leaves the range of doubles): scale or translate the "
      "network so that its coordinates and their differences lie between about 1e-70 and 1e100 in magnitude");
}

namespace {

inline void two_product(double a, double b, double& x, double& y) {
  x = a * b;
  // The error term is exact only when the product neither overflows nor comes
  // near the subnormal range: refuse rather than decide on a rounded value.
  if (!(std::abs(x) >= kSmallestExactProduct && std::abs(x) <= 0x1p1020)) {
    if (x != 0.0 || (a != 0.0 && b != 0.0)) refuse_range();
  }
  y = std::fma(a, b, -x);
}

// e + b for an expansion e and a double b (Shewchuk's GROW-EXPANSION, zeros left out).
std::vector<double> grow(const std::vector<double>& e, double b) {
  std::vector<double> h;
  h.reserve(e.size() + 1);
  double q = b;
  for (const double component : e) {
    double sum = 0.0;
    double error = 0.0;
    two_sum(q, component, sum, error);
    if (error != 0.0) h.push_back(error);
    q = sum;
  }
  if (q != 0.0) h.push_back(q);
  return h;
}

// Filter bound of the orientation determinant (Shewchuk's ccwerrboundA): when
// |det| exceeds it times |left| + |right|, the sign of the double result is exact.
constexpr double kEpsilon = 0x1p-53;
constexpr double kOrientationBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;

}  // namespace

Expansion::Expansion(double value) {
  if (value != 0.0) components_.push_back(value);
}

Expansion Expansion::difference(double a, double b) {
  double x = 0.0;
  double y = 0.0;
  two_diff(a, b, x, y);
  Expansion result;
  if (y != 0.0) result.components_.push_back(y);
  if (x != 0.0) result.components_.push_back(x);
  return result;
}

Expansion Expansion::product(double a, double b) {
  double x = 0.0;
  double y = 0.0;
  two_product(a, b, x, y);
  Expansion result;
  if (y != 0.0) result.components_.push_back(y);
  if (x != 0.0) result.components_.push_back(x);
  return result;
}

Expansion Expansion::operator+(const Expansion& other) const {
  Expansion result = *this;
  for (const double component : other.components_) result.components_ = grow(result.components_, component);
  return result;
}

Expansion Expansion::operator-() const {
  Expansion result = *this;
  for (double& component : result.components_) component = -component;
  return result;
}

Expansion Expansion::operator-(const Expansion& other) const { return *this + (-other); }

// e * b (Shewchuk's SCALE-EXPANSION, zeros left out).
Expansion Expansion::scaled(double factor) const {
  Expansion result;
  if (components_.empty() || factor == 0.0) return result;
  std::vector<double>& h = result.components_;
  h.reserve(2 * components_.size());
  double q = 0.0;
  double low = 0.0;
  two_product(components_[0], factor, q, low);
  if (low != 0.0) h.push_back(low);
  for (std::size_t i = 1; i < components_.size(); ++i) {
    double high_product = 0.0;
    double low_product = 0.0;
    two_product(components_[i], factor, high_product, low_product);
    double sum = 0.0;
    double error = 0.0;
    two_sum(q, low_product, sum, error);
    if (error != 0.0) h.push_back(error);
    fast_two_sum(high_product, sum, q, error);
    if (error != 0.0) h.push_back(error);
  }
  if (q != 0.0) h.push_back(q);
  return result;
}

Expansion Expansion::operator*(const Expansion& other) const {
  Expansion result;
  for (const double component : other.components_) result = result + scaled(component);
  return result;
}

Expansion Expansion::times_power_of_two(int exponent) const {
  Expansion result = *this;
  for (double& component : result.components_) {
    const double scaled = std::ldexp(component, exponent);
    if (!(std::abs(scaled) >= kSmallestExactProduct && std::abs(scaled) <= 0x1p1020)) refuse_range();
    component = scaled;
  }
  return result;
}

int Expansion::exponent() const {
  return components_.empty() ? 0 : std::ilogb(components_.back());
}

int Expansion::sign() const {
  if (components_.empty()) return 0;
  return components_.back() > 0.0 ? 1 : -1;
}

double Expansion::estimate() const {
  double sum = 0.0;
  for (const double component : components_) sum += component;
  return sum;
}

Expansion orientation_exact(const Xy& a, const Xy& b, const Xy& c) {
  const Expansion left = Expansion::difference(b.x, a.x) * Expansion::difference(c.y, a.y);
  const Expansion right = Expansion::difference(b.y, a.y) * Expansion::difference(c.x, a.x);
  return left - right;
}

// The sign of the orientation determinant from its four exact differences,
// all scaled by one power of two (which keeps the sign) so that the largest is
// near 1: tiny coordinates whose products would underflow are decided exactly.
int scaled_orientation_sign(const Xy& a, const Xy& b, const Xy& c) {
  Expansion d[4] = {Expansion::difference(b.x, a.x), Expansion::difference(c.y, a.y),
                    Expansion::difference(b.y, a.y), Expansion::difference(c.x, a.x)};
  int largest = std::numeric_limits<int>::min();
  for (const Expansion& e : d) {
    if (!e.components().empty()) largest = std::max(largest, e.exponent());
  }
  if (largest == std::numeric_limits<int>::min()) return 0;
  for (Expansion& e : d) e = e.times_power_of_two(-largest);
  return (d[0] * d[1] - d[2] * d[3]).sign();
}

int orientation(const Xy& a, const Xy& b, const Xy& c) {
  const double left = (b.x - a.x) * (c.y - a.y);
  const double right = (b.y - a.y) * (c.x - a.x);
  const double determinant = left - right;
  const double bound = kOrientationBound * (std::abs(left) + std::abs(right));
  // Products near the subnormal range make the filter's bound meaningless.
  const bool tiny = std::abs(left) + std::abs(right) < kSmallestExactProduct;
  if (!tiny && determinant > bound) return 1;
  if (!tiny && -determinant > bound) return -1;
  // Both products exactly 0 and no factor 0 means they underflowed: the exact
  // computation decides (or refuses). A difference of doubles is 0 only when
  // they are equal, so a zero factor makes its product exactly 0.
  const bool left_zero = b.x == a.x || c.y == a.y;
  const bool right_zero = b.y == a.y || c.x == a.x;
  if (left_zero && right_zero) return 0;
  return scaled_orientation_sign(a, b, c);
}

bool on_segment(const Xy& p, const Xy& s0, const Xy& s1) {
  if (p.x < std::min(s0.x, s1.x) || p.x > std::max(s0.x, s1.x)) return false;
  if (p.y < std::min(s0.y, s1.y) || p.y > std::max(s0.y, s1.y)) return false;
  return orientation(s0, s1, p) == 0;
}

Meeting meeting(const Xy& a0, const Xy& a1, const Xy& b0, const Xy& b1) {
  Meeting result;
  // Disjoint boxes: the segments cannot meet (exact comparisons).
  if (std::max(a0.x, a1.x) < std::min(b0.x, b1.x) || std::max(b0.x, b1.x) < std::min(a0.x, a1.x) ||
      std::max(a0.y, a1.y) < std::min(b0.y, b1.y) || std::max(b0.y, b1.y) < std::min(a0.y, a1.y)) {
    return result;
  }
  const int side_a0 = orientation(b0, b1, a0);
  const int side_a1 = orientation(b0, b1, a1);
  const int side_b0 = orientation(a0, a1, b0);
  const int side_b1 = orientation(a0, a1, b1);
  if (side_a0 * side_a1 < 0 && side_b0 * side_b1 < 0) {
    result.crossing = true;
    return result;
  }
  auto within_box = [](const Xy& p, const Xy& s0, const Xy& s1) {
    return p.x >= std::min(s0.x, s1.x) && p.x <= std::max(s0.x, s1.x) && p.y >= std::min(s0.y, s1.y) &&
           p.y <= std::max(s0.y, s1.y);
  };
  result.ends_on_other[0] = side_a0 == 0 && within_box(a0, b0, b1);
  result.ends_on_other[1] = side_a1 == 0 && within_box(a1, b0, b1);
  result.ends_on_other[2] = side_b0 == 0 && within_box(b0, a0, a1);
  result.ends_on_other[3] = side_b1 == 0 && within_box(b1, a0, a1);
  return result;
}

bool meet(const Xy& a0, const Xy& a1, const Xy& b0, const Xy& b1) {
  if (std::max(a0.x, a1.x) < std::min(b0.x, b1.x) || std::max(b0.x, b1.x) < std::min(a0.x, a1.x) ||
      std::max(a0.y, a1.y) < std::min(b0.y, b1.y) || std::max(b0.y, b1.y) < std::min(a0.y, a1.y)) {
    return false;
  }
  const int side_a0 = orientation(b0, b1, a0);
  const int side_a1 = orientation(b0, b1, a1);
  // Both ends strictly on one side (b0 != b1 then, or both signs would be 0).
  if (side_a0 == side_a1 && side_a0 != 0) return false;
  const int side_b0 = orientation(a0, a1, b0);
  const int side_b1 = orientation(a0, a1, b1);
  if (side_a0 * side_a1 < 0 && side_b0 * side_b1 < 0) return true;
  // Otherwise they meet exactly when an endpoint lies on the other segment,
  // as meeting() decides it.
  auto within_box = [](const Xy& p, const Xy& s0, const Xy& s1) {
    return p.x >= std::min(s0.x, s1.x) && p.x <= std::max(s0.x, s1.x) && p.y >= std::min(s0.y, s1.y) &&
           p.y <= std::max(s0.y, s1.y);
  };
  return (side_a0 == 0 && within_box(a0, b0, b1)) || (side_a1 == 0 && within_box(a1, b0, b1)) ||
         (side_b0 == 0 && within_box(b0, a0, a1)) || (side_b1 == 0 && within_box(b1, a0, a1));
}

}  // namespace kest::exact
