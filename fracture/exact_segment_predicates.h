#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "geometry/point_segment_distance.h"

namespace kest::exact {

// A 2-D point as two doubles, the form the network analysis works on.
struct Xy {
  double x = 0.0;
  double y = 0.0;
};
inline bool operator==(const Xy& a, const Xy& b) { return a.x == b.x && a.y == b.y; }

// A real number held exactly as a sum of doubles (a floating-point expansion:
// components of increasing magnitude that do not overlap, zeros left out), so
// sums, differences and products of doubles are computed without rounding.
// Exact as long as no intermediate product overflows or underflows; a product
// that would (coordinates or differences of coordinates beyond about 1e-70 ..
// 1e100 in magnitude, or both in one computation) makes the computation throw
// KestovaException rather than decide on a rounded value.
class Expansion {
 public:
  Expansion() = default;
  explicit Expansion(double value);
  static Expansion difference(double a, double b);  // a - b, exactly
  static Expansion product(double a, double b);     // a * b, exactly

  Expansion operator+(const Expansion& other) const;
  Expansion operator-(const Expansion& other) const;
  Expansion operator*(const Expansion& other) const;
  Expansion operator-() const;

  // The value times 2^exponent, exactly; refuses (KestovaException) a
  // component that would leave the range where products stay exact.
  Expansion times_power_of_two(int exponent) const;
  // The binary exponent of the largest component (0 for zero).
  int exponent() const;

  // -1, 0 or +1: the sign of the exact value.
  int sign() const;
  // The value rounded to a double (close, not necessarily correctly rounded).
  double estimate() const;
  const std::vector<double>& components() const { return components_; }

 private:
  Expansion scaled(double factor) const;
  std::vector<double> components_;  // increasing magnitude, no zeros
};

// Refuses (KestovaException) a computation whose exact products would leave
// the range of doubles, naming the reason.
[[noreturn]] void refuse_range();

// Sign of the orientation determinant (b - a) x (c - a): +1 when a, b, c turn
// counter-clockwise, -1 clockwise, 0 when they are exactly collinear. A
// floating-point filter settles most calls; the rest are computed exactly.
int orientation(const Xy& a, const Xy& b, const Xy& c);
// The orientation determinant itself, exactly.
Expansion orientation_exact(const Xy& a, const Xy& b, const Xy& c);

// Whether p lies on the closed segment [s0, s1], exactly.
bool on_segment(const Xy& p, const Xy& s0, const Xy& s1);

// How two segments meet, decided exactly: a proper crossing (each segment has
// the other's endpoints strictly on opposite sides of its line), and which
// endpoints lie on the other segment. Segments that meet but do not cross
// properly have at least one endpoint on the other (collinear overlaps and
// shared endpoints included).
struct Meeting {
  bool crossing = false;
  // ends_on_other[0..1]: start / end of the first segment lies on the second;
  // ends_on_other[2..3]: start / end of the second lies on the first.
  std::array<bool, 4> ends_on_other{};
  bool meets() const { return crossing || ends_on_other[0] || ends_on_other[1] || ends_on_other[2] || ends_on_other[3]; }
};
Meeting meeting(const Xy& a0, const Xy& a1, const Xy& b0, const Xy& b1);

// Whether the closed segments [a0, a1] and [b0, b1] have a point in common,
// exactly: meeting(a0, a1, b0, b1).meets(). When a0 and a1 lie strictly on
// one side of the line through b0 and b1, no point of [a0, a1] is on that
// line, so nothing meets and two orientation tests settle it instead of four.
bool meet(const Xy& a0, const Xy& a1, const Xy& b0, const Xy& b1);

// Squared distance from p to the segment [s0, s1], in double precision (see
// kest::squared_point_segment_distance). Inline: the abutment term and moves
// call it for every fracture a search finds.
inline double squared_point_segment_distance(const Xy& p, const Xy& s0, const Xy& s1) {
  return kest::squared_point_segment_distance(p.x, p.y, s0.x, s0.y, s1.x, s1.y);
}

}  // namespace kest::exact
