#pragma once

#include <cstdint>

#include "distributions/distribution.h"

namespace kest {

// Density and distribution function of one of the seven laws, with the
// normalising constants worked out once at construction.
//
// - log_density(x): log of the density at x on the real line, minus infinity
//   outside the support. The von Mises law lives on (mean - pi, mean + pi],
//   where its draws fall.
// - cumulative(x): P(X <= x).
// - log_density_on_circle(angle): log of the density of the law wrapped on the
//   circle, i.e. of the sum over k of density(angle + 2 pi k): the density of
//   a direction when the law's values are angles known only modulo 2 pi.
//
// The constructor never throws: a record that cannot be sampled (sigma <= 0,
// inverted bounds...) gives NaN everywhere, and the sampler reports it at the
// first draw. A law that spreads over more turns of the circle than can be
// summed (kMaxTurns) has a NaN circle density; wraps_on_circle() says so.
class LawDensity {
 public:
  explicit LawDensity(const Distribution& law);

  double log_density(double x) const;
  // The same, given log(x) too (x > 0), which the log-normal and power laws
  // would otherwise compute again.
  double log_density(double x, double log_x) const;
  double cumulative(double x) const;
  double log_density_on_circle(double angle) const;
  // log_density_on_circle of the direction (east, north) = (sin, cos) of the
  // angle clockwise from north, given as a unit vector; spares the von Mises
  // law the arc tangent.
  double log_density_of_direction(double east, double north) const;

  bool wraps_on_circle() const { return wraps_; }
  // False for a record that cannot be sampled.
  bool usable() const { return kind_ != Kind::kInvalid; }
  // The smallest and largest values the law can take.
  double lower() const { return lower_; }
  double upper() const { return upper_; }

  // Most images of an angle that the circle density sums.
  static constexpr std::int64_t kMaxTurns = 100000;

 private:
  enum class Kind { kUniform, kGaussian, kTruncatedGaussian, kVonMises, kLogNormal, kPowerLaw, kInvalid };

  double sum_of_images(double angle) const;

  Kind kind_ = Kind::kInvalid;
  // Location and scale: mean and deviation (Gaussian, log-normal), mean and
  // concentration (von Mises), alpha (power law, in scale_).
  double location_ = 0.0;
  double scale_ = 1.0;
  double lower_ = 0.0;
  double upper_ = 0.0;
  // Log of the normalising constant of the density.
  double log_normaliser_ = 0.0;
  // Standardised bounds of a truncated normal (of the logarithm for the log-normal).
  double standard_lower_ = 0.0;
  double standard_upper_ = 0.0;
  // Range of values whose images the circle density sums, and whether it can.
  double image_lower_ = 0.0;
  double image_upper_ = 0.0;
  bool wraps_ = false;
  bool fourier_ = false;
  // Sine and cosine of the von Mises mean.
  double sin_location_ = 0.0;
  double cos_location_ = 1.0;
  // A uniform law shorter than a turn as the arc of directions it covers:
  // its ends as unit vectors (east, north), and whether it spans half a turn.
  bool arc_ = false;
  bool wide_arc_ = false;
  double arc_start_east_ = 0.0;
  double arc_start_north_ = 0.0;
  double arc_end_east_ = 0.0;
  double arc_end_north_ = 0.0;
};

}  // namespace kest
