#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest {

// Selections and clamps of doubles without a branch: compilers turn the plain
// conditional expressions back into branches, which in a neighbour search
// test data that a branch predictor guesses wrong about once in a few pairs.

namespace point_segment_internal {

// The forms without SSE2, through the doubles' bits (also tested where SSE2
// is used).
inline double pick_if_at_most_portable(double x, double y, double a, double b) {
  std::uint64_t bits_a;
  std::uint64_t bits_b;
  std::memcpy(&bits_a, &a, sizeof a);
  std::memcpy(&bits_b, &b, sizeof b);
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(x <= y);
  const std::uint64_t bits = (bits_a & mask) | (bits_b & ~mask);
  double picked;
  std::memcpy(&picked, &bits, sizeof picked);
  return picked;
}

inline double clamp_to_unit_portable(double x) {
  // x <= 0 or NaN: 0 (NaN <= 0 fails, hence the second pick on x == x).
  const double not_nan = pick_if_at_most_portable(x, x, x, 0.0);
  const double above_zero = pick_if_at_most_portable(not_nan, 0.0, 0.0, not_nan);
  return pick_if_at_most_portable(1.0, above_zero, 1.0, above_zero);
}

}  // namespace point_segment_internal

// x <= y ? a : b (b when x or y is NaN).
inline double pick_if_at_most(double x, double y, double a, double b) {
#if defined(__SSE2__)
  const __m128d mask = _mm_cmple_sd(_mm_set_sd(x), _mm_set_sd(y));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(a)), _mm_andnot_pd(mask, _mm_set_sd(b))));
#else
  return point_segment_internal::pick_if_at_most_portable(x, y, a, b);
#endif
}

// x clamped to [0, 1]: 0 < x ? x : 0 (0 for a NaN), then below 1 ? that : 1.
// Masks of comparisons rather than maxsd and minsd, whose NaN rule (the
// second operand) compilers do not keep when they fold constants.
inline double clamp_to_unit(double x) {
#if defined(__SSE2__)
  const __m128d value = _mm_set_sd(x);
  const __m128d one = _mm_set_sd(1.0);
  const __m128d above_zero = _mm_and_pd(_mm_cmplt_sd(_mm_setzero_pd(), value), value);
  const __m128d below_one = _mm_cmplt_sd(above_zero, one);
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(below_one, above_zero), _mm_andnot_pd(below_one, one)));
#else
  return point_segment_internal::clamp_to_unit_portable(x);
#endif
}

// Squared distance from the point (px, py) to the closed segment from
// (s0x, s0y) to (s1x, s1y), in double precision: to the start when the point
// projects before it (or the segment is a point), to the end when it projects
// beyond it, else to its projection on the segment.
//
// The three candidates are all computed and the answer picked without a
// branch (the division done for nothing costs less than a wrong guess). The
// value is the one the branching form gives, bit for bit: each candidate is
// the same expression, and the picks test the same comparisons in the same
// order; a NaN fails both and gives the projection's NaN, as it would.
inline double squared_point_segment_distance(double px, double py, double s0x, double s0y, double s1x,
                                             double s1y) {
  const double vx = s1x - s0x;
  const double vy = s1y - s0y;
  const double wx = px - s0x;
  const double wy = py - s0y;
  const double along = wx * vx + wy * vy;
  const double squared_length = vx * vx + vy * vy;
  const double to_start = wx * wx + wy * wy;
  const double ex = px - s1x;
  const double ey = py - s1y;
  const double to_end = ex * ex + ey * ey;
  // For a point segment, along is 0 and the start is picked: the 0 / 0 here
  // is never used.
  const double t = along / squared_length;
  const double fx = wx - t * vx;
  const double fy = wy - t * vy;
  const double to_projection = fx * fx + fy * fy;
  return pick_if_at_most(along, 0.0, to_start, pick_if_at_most(squared_length, along, to_end, to_projection));
}

}  // namespace kest
