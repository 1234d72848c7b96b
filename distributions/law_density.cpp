/*
 * Turns a distribution record into constants, then evaluates its log density on the line, its
 * cumulative probability and its log density as a direction on the circle. The constructor checks
 * the record and works out the support, the log normaliser and the way in which images of an angle
 * (the angle plus whole turns) are summed; the const methods build on these values. For the
 * invalid kind, log_density() and cumulative() return not-a-number instead of throwing. Masses are
 * handled as logarithms so that far tails do not vanish.
 */
#include "distributions/law_density.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kest {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLogSqrtTwoPi = 0.5 * std::log(kTwoPi);
// Beyond this many standard deviations a normal density is below 1e-86 of its
// peak: the circle density leaves images further out aside.
constexpr double kNormalReach = 20.0;

// log P(Z > z) for a standard normal Z, accurate far into the tail.
double log_upper_tail(double z) {
  if (z == kInfinity) return -kInfinity;
  // erfc underflows to 0 for z near 38 and beyond, so from 25 on an asymptotic series takes over.
  // At z = 40 it gives about -804.6, where the direct form would give minus infinity.
  if (z < 25.0) return std::log(0.5 * std::erfc(z / std::sqrt(2.0)));
  const double w = 1.0 / (z * z);
  return -0.5 * z * z - std::log(z) - kLogSqrtTwoPi + std::log1p(w * (-1.0 + w * (3.0 - 15.0 * w)));
}

// log P(a < Z < b) for a standard normal Z and a < b, computed on the side of
// the tails so that neither [8, inf) nor (-inf, -40] loses its mass.
double log_normal_mass(double a, double b) {
  // With Q the upper tail, the mass is Q(a) - Q(b) = Q(a) (1 - Q(b) / Q(a)). The ratio comes from
  // a difference of logarithms, so it survives when both tails are too small for a double.
  if (a >= 0.0) return log_upper_tail(a) + std::log1p(-std::exp(log_upper_tail(b) - log_upper_tail(a)));
  // By symmetry the same form applies to the mirrored interval (-b, -a).
  if (b <= 0.0) return log_upper_tail(-b) + std::log1p(-std::exp(log_upper_tail(-a) - log_upper_tail(-b)));
  // The interval holds 0, so both tails are taken from 1: for (-1, 1) that is 1 - 2 * 0.1587 =
  // 0.6827.
  return std::log1p(-(std::exp(log_upper_tail(-a)) + std::exp(log_upper_tail(b))));
}

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// log I0(kappa), the modified Bessel function of the first kind of order 0.
double log_bessel_i0(double kappa) {
  // I0 grows almost like exp(kappa) and would overflow a double a little above 700; the asymptotic
  // form below keeps kappa outside the exponential.
  if (kappa <= 700.0) return std::log(std::cyl_bessel_i(0.0, kappa));
  const double w = 1.0 / kappa;
  return kappa - 0.5 * std::log(kTwoPi * kappa) + std::log1p(w * (0.125 + w * (9.0 / 128.0 + w * 225.0 / 3072.0)));
}

// The angle reduced to [0, 2 pi).
double reduced_angle(double angle) {
  if (angle >= 0.0 && angle < kTwoPi) return angle;
  if (angle < 0.0 && angle >= -kTwoPi) {
    const double shifted = angle + kTwoPi;
    // A tiny negative angle such as -1e-20 rounds to exactly 2 pi when shifted, which lies outside
    // the half-open range, so it becomes 0.
    return shifted < kTwoPi ? shifted : 0.0;
  }
  // fmod keeps the sign of the angle: -7 gives -0.717, and one more turn makes it 5.566.
  double reduced = std::fmod(angle, kTwoPi);
  if (reduced < 0.0) reduced += kTwoPi;
  return reduced >= kTwoPi ? 0.0 : reduced;
}

// Infinite bounds pass; only not-a-number is refused.
bool bound_ok(const std::optional<double>& bound) { return !bound.has_value() || !std::isnan(*bound); }

}  // namespace

LawDensity::LawDensity(const Distribution& law) {
  std::visit(
      [this](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, UniformClosed<double>> ||
                      std::is_same_v<Record, UniformClosedOpen<double>>) {
          // Written as a negation so that not-a-number ends fail too. Equal ends pass and make the
          // normaliser minus infinity, which log_density() handles apart.
          if (!(record.min_value <= record.max_value) || !std::isfinite(record.min_value) ||
              !std::isfinite(record.max_value)) {
            return;
          }
          kind_ = Kind::kUniform;
          lower_ = record.min_value;
          upper_ = record.max_value;
          log_normaliser_ = std::log(upper_ - lower_);
        } else if constexpr (std::is_same_v<Record, Gaussian> || std::is_same_v<Record, TruncatedGaussian>) {
          if (!std::isfinite(record.mean) || !(record.standard_deviation > 0.0) ||
              !std::isfinite(record.standard_deviation)) {
            return;
          }
          location_ = record.mean;
          scale_ = record.standard_deviation;
          lower_ = -kInfinity;
          upper_ = kInfinity;
          if constexpr (std::is_same_v<Record, TruncatedGaussian>) {
            if (!bound_ok(record.min_value) || !bound_ok(record.max_value)) return;
            lower_ = record.min_value.value_or(-kInfinity);
            upper_ = record.max_value.value_or(kInfinity);
            if (!(lower_ < upper_)) return;
          }
          standard_lower_ = (lower_ - location_) / scale_;
          standard_upper_ = (upper_ - location_) / scale_;
          const double log_mass = log_normal_mass(standard_lower_, standard_upper_);
          // Bounds so close that their tail values coincide in a double leave a mass of 0. Its
          // logarithm is minus infinity and cannot normalise anything.
          if (!std::isfinite(log_mass)) return;
          // A truncated record without finite bounds is treated as a plain Gaussian, so it can use
          // the Fourier series below.
          kind_ = (lower_ == -kInfinity && upper_ == kInfinity) ? Kind::kGaussian : Kind::kTruncatedGaussian;
          // Logarithm of deviation * sqrt(2 pi) * mass. Dividing by the mass inside the bounds
          // makes the truncated density integrate to 1.
          log_normaliser_ = std::log(scale_) + kLogSqrtTwoPi + log_mass;
        } else if constexpr (std::is_same_v<Record, VonMises>) {
          if (!std::isfinite(record.mean) || !(record.concentration >= 0.0) ||
              !std::isfinite(record.concentration)) {
            return;
          }
          kind_ = Kind::kVonMises;
          location_ = record.mean;
          scale_ = record.concentration;
          sin_location_ = std::sin(location_);
          cos_location_ = std::cos(location_);
          // The support is one turn centred on the mean, so each direction has a single image in
          // it.
          lower_ = location_ - kPi;
          upper_ = location_ + kPi;
          log_normaliser_ = std::log(kTwoPi) + log_bessel_i0(scale_);
        } else if constexpr (std::is_same_v<Record, TruncatedLogNormal>) {
          if (!std::isfinite(record.mean) || !(record.standard_deviation > 0.0) ||
              !std::isfinite(record.standard_deviation) || !bound_ok(record.min_value) ||
              !bound_ok(record.max_value)) {
            return;
          }
          location_ = record.mean;
          scale_ = record.standard_deviation;
          // A negative lower bound is raised to 0, as the law has no mass there.
          lower_ = std::max(record.min_value.value_or(0.0), 0.0);
          upper_ = record.max_value.value_or(kInfinity);
          if (!(lower_ < upper_)) return;
          standard_lower_ = lower_ > 0.0 ? (std::log(lower_) - location_) / scale_ : -kInfinity;
          standard_upper_ = (std::log(upper_) - location_) / scale_;
          const double log_mass = log_normal_mass(standard_lower_, standard_upper_);
          if (!std::isfinite(log_mass)) return;
          kind_ = Kind::kLogNormal;
          log_normaliser_ = std::log(scale_) + kLogSqrtTwoPi + log_mass;
        } else if constexpr (std::is_same_v<Record, TruncatedPowerLaw>) {
          const double alpha = record.alpha;
          if (!(alpha > 0.0) || !std::isfinite(alpha) || !bound_ok(record.min_value) ||
              !bound_ok(record.max_value)) {
            return;
          }
          lower_ = record.min_value.value_or(TruncatedPowerLaw::default_lower_end);
          upper_ = record.max_value.value_or(kInfinity);
          if (!(lower_ > 0.0) || !std::isfinite(lower_) || !(lower_ < upper_)) return;
          // Without an upper end the integral of x^-alpha is infinite for alpha <= 1, so no
          // normaliser exists.
          if (alpha <= 1.0 && upper_ == kInfinity) return;
          kind_ = Kind::kPowerLaw;
          // scale_ holds the exponent here, where the normal kinds keep the deviation and the von
          // Mises kind the concentration.
          scale_ = alpha;
          // C = integral of x^-alpha over [lower, upper], written around the bound
          // that keeps every power finite.
          const double beta = 1.0 - alpha;
          const double log_ratio = std::log(upper_) - std::log(lower_);
          if (beta == 0.0) {
            // For alpha = 1 the integral is log(upper / lower); the general form would divide by
            // 0.
            log_normaliser_ = std::log(log_ratio);
          } else if (beta < 0.0) {
            // Factors out lower^beta, so an infinite upper end works: alpha = 2 on [1, inf) has
            // expm1(-inf) = -1, which gives C = 1 and a log normaliser of 0.
            log_normaliser_ = beta * std::log(lower_) + std::log(-std::expm1(beta * log_ratio)) - std::log(-beta);
          } else {
            // Factors out upper^beta, and upper is finite here by the check above. For alpha = 0.5
            // on [1, 4], C = 2 * 0.5 / 0.5 = 2.
            log_normaliser_ = beta * std::log(upper_) + std::log(-std::expm1(-beta * log_ratio)) - std::log(beta);
          }
        }
      },
      law);

  // Which images of an angle the circle density sums: the values of the
  // support where the density is not negligibly small.
  image_lower_ = lower_;
  image_upper_ = upper_;
  switch (kind_) {
    case Kind::kInvalid:
      return;
    case Kind::kVonMises:
      wraps_ = true;  // already a law on the circle
      return;
    case Kind::kGaussian:
      if (scale_ >= 1.5) {
        // Wide enough for the Fourier series of the wrapped normal law to
        // converge in a handful of terms.
        fourier_ = true;
        wraps_ = true;
        return;
      }
      [[fallthrough]];
    case Kind::kTruncatedGaussian:
      image_lower_ = std::max(lower_, location_ - kNormalReach * scale_);
      image_upper_ = std::min(upper_, location_ + kNormalReach * scale_);
      break;
    case Kind::kLogNormal:
      // The reach is counted in deviations of log(x), so the limits are exponentials around
      // exp(mean).
      image_lower_ = std::max(lower_, std::exp(location_ - kNormalReach * scale_));
      image_upper_ = std::min(upper_, std::exp(location_ + kNormalReach * scale_));
      break;
    case Kind::kPowerLaw:
      // A finite upper end is kept. Otherwise the cut depends on the exponent: for alpha = 101 it
      // is lower * exp(6.908), about 1000 times the lower end.
      if (upper_ == kInfinity) {
        // Tail mass (x / lower)^(1 - alpha) below 1e-300.
        image_upper_ = lower_ * std::exp(690.8 / (scale_ - 1.0));
      }
      break;
    case Kind::kUniform:
      wraps_ = upper_ > lower_;  // the count of images has a closed form
      // Narrower than a full turn, the support is an arc. Storing its ends as unit vectors lets
      // log_density_of_direction() test membership without computing an angle.
      if (wraps_ && upper_ - lower_ < kTwoPi) {
        arc_ = true;
        wide_arc_ = upper_ - lower_ > kPi;
        arc_start_east_ = std::sin(lower_);
        arc_start_north_ = std::cos(lower_);
        arc_end_east_ = std::sin(upper_);
        arc_end_north_ = std::cos(upper_);
      }
      return;
  }
  // The two extra turns leave room for partial turns at the ends. If the range is infinite or
  // needs too many images, wraps_ is false and log_density_on_circle() returns not-a-number.
  const double turns = (image_upper_ - image_lower_) / kTwoPi;
  wraps_ = std::isfinite(turns) && turns + 2.0 <= static_cast<double>(kMaxTurns);
}

double LawDensity::log_density(double x) const {
  if (std::isnan(x)) return kNaN;
  switch (kind_) {
    case Kind::kInvalid:
      return kNaN;
    case Kind::kUniform:
      if (!(upper_ > lower_)) return -kInfinity;  // a single point has no density
      return (x >= lower_ && x <= upper_) ? -log_normaliser_ : -kInfinity;
    case Kind::kGaussian:
    case Kind::kTruncatedGaussian: {
      if (x < lower_ || x > upper_) return -kInfinity;
      const double z = (x - location_) / scale_;
      return -0.5 * z * z - log_normaliser_;
    }
    case Kind::kVonMises:
      // mean - pi and mean + pi are the same direction, so only the upper end belongs to the
      // support.
      if (x <= lower_ || x > upper_) return -kInfinity;
      return scale_ * std::cos(x - location_) - log_normaliser_;
    case Kind::kLogNormal: {
      if (x < lower_ || x > upper_ || x <= 0.0) return -kInfinity;
      const double log_x = std::log(x);
      const double z = (log_x - location_) / scale_;
      // The term -log_x comes from the change of variable from log(x) to x.
      return -0.5 * z * z - log_x - log_normaliser_;
    }
    case Kind::kPowerLaw:
      if (x < lower_ || x > upper_) return -kInfinity;
      return -scale_ * std::log(x) - log_normaliser_;
  }
  return kNaN;
}

// Spares the logarithm when the caller already has it. log_x must be the logarithm of x; kinds
// other than log-normal and power law ignore it.
double LawDensity::log_density(double x, double log_x) const {
  switch (kind_) {
    case Kind::kLogNormal: {
      if (x < lower_ || x > upper_ || !(x > 0.0)) return -kInfinity;
      const double z = (log_x - location_) / scale_;
      return -0.5 * z * z - log_x - log_normaliser_;
    }
    case Kind::kPowerLaw:
      if (x < lower_ || x > upper_) return -kInfinity;
      return -scale_ * log_x - log_normaliser_;
    default:
      return log_density(x);
  }
}

double LawDensity::cumulative(double x) const {
  if (std::isnan(x) || kind_ == Kind::kInvalid) return kNaN;
  if (x == -kInfinity || x < lower_) return 0.0;
  if (x >= upper_) return 1.0;
  switch (kind_) {
    case Kind::kUniform:
      return (x - lower_) / (upper_ - lower_);
    case Kind::kGaussian:
    case Kind::kTruncatedGaussian: {
      const double z = (x - location_) / scale_;
      // Mass from the lower end to x divided by the whole mass, as a difference of logarithms. The
      // clamp removes rounding beyond [0, 1].
      return std::clamp(std::exp(log_normal_mass(standard_lower_, z) - log_normal_mass(standard_lower_,
                                                                                          standard_upper_)),
                        0.0, 1.0);
    }
    case Kind::kLogNormal: {
      if (x <= 0.0) return 0.0;
      const double z = (std::log(x) - location_) / scale_;
      // An x just above the lower end can round to the same standard value, and log_normal_mass()
      // expects a < b.
      if (!(z > standard_lower_)) return 0.0;
      return std::clamp(std::exp(log_normal_mass(standard_lower_, z) - log_normal_mass(standard_lower_,
                                                                                          standard_upper_)),
                        0.0, 1.0);
    }
    case Kind::kPowerLaw: {
      const double beta = 1.0 - scale_;
      const double log_x = std::log(x) - std::log(lower_);
      const double log_upper = std::log(upper_) - std::log(lower_);
      if (beta == 0.0) return log_x / log_upper;
      // For alpha = 2 on [1, inf) and x = 4 this is -0.75 / -1 = 0.75.
      return std::clamp(std::expm1(beta * log_x) / std::expm1(beta * log_upper), 0.0, 1.0);
    }
    case Kind::kVonMises: {
      // A sharply peaked law is close to a normal one with deviation 1 / sqrt(kappa), for example
      // 0.05 at kappa = 400. This is an approximation.
      if (scale_ > 100.0) return normal_cdf((x - location_) * std::sqrt(scale_));
      // Simpson's rule over (mean - pi, x]; only used to check inputs.
      constexpr int kIntervals = 4096;
      const double h = (x - lower_) / kIntervals;
      double sum = 0.0;
      for (int i = 0; i <= kIntervals; ++i) {
        // Simpson weights run 1, 4, 2, ..., 4, 1, which needs an even number of intervals.
        const double weight = (i == 0 || i == kIntervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        sum += weight * std::exp(scale_ * std::cos(lower_ + i * h - location_) - log_normaliser_);
      }
      return std::clamp(sum * h / 3.0, 0.0, 1.0);
    }
    case Kind::kInvalid:
      break;
  }
  return kNaN;
}

double LawDensity::log_density_on_circle(double angle) const {
  if (std::isnan(angle) || !wraps_) return kNaN;
  switch (kind_) {
    case Kind::kVonMises:
      return scale_ * std::cos(angle - location_) - log_normaliser_;
    case Kind::kUniform: {
      // Images of the angle in [lower, upper]: a count, times the density.
      const double reduced = reduced_angle(angle);
      // Counts the whole turns k that bring the angle into the support. On [0, 3 pi], angle 1 has
      // k = 0 and 1, so the density doubles; angle 4 has only k = 0.
      const double first = std::ceil((lower_ - reduced) / kTwoPi);
      const double last = std::floor((upper_ - reduced) / kTwoPi);
      const double count = last - first + 1.0;
      if (count == 1.0) return -log_normaliser_;  // the usual case: one image
      return count > 0.0 ? std::log(count) - log_normaliser_ : -kInfinity;
    }
    case Kind::kGaussian:
      if (fourier_) {
        // Wrapped normal: (1 + 2 sum_n exp(-n^2 s^2 / 2) cos(n (angle - mean))) / 2 pi.
        double sum = 1.0;
        for (int n = 1;; ++n) {
          const double factor = std::exp(-0.5 * n * n * scale_ * scale_);
          // The terms shrink fast because the series is used only for deviations of at least 1.5:
          // there n = 6 still counts and n = 7 ends the loop.
          if (factor < 1e-18) break;
          sum += 2.0 * factor * std::cos(n * (angle - location_));
        }
        // Rounding can push a sum near 0 slightly below it; the clamp gives minus infinity rather
        // than not-a-number.
        return std::log(std::max(sum, 0.0)) - std::log(kTwoPi);
      }
      return std::log(sum_of_images(angle));
    default:
      return std::log(sum_of_images(angle));
  }
}

// Takes a unit vector with east = sin(angle) and north = cos(angle), so angles run clockwise from
// north. The length matters: the von Mises branch uses the components directly as sine and cosine.
double LawDensity::log_density_of_direction(double east, double north) const {
  if (kind_ == Kind::kVonMises) {
    // cos(angle - mean) = cos(angle) cos(mean) + sin(angle) sin(mean)
    return scale_ * (north * cos_location_ + east * sin_location_) - log_normaliser_;
  }
  if (arc_) {
    // sin(b - a) of directions a, b is the clockwise turn from a to b. An arc
    // of at most half a turn holds the directions reached clockwise from its
    // start and from which its end is reached clockwise; a wider one, those
    // that are not strictly inside the complementary arc.
    const auto clockwise = [](double from_east, double from_north, double to_east, double to_north) {
      return to_east * from_north - to_north * from_east;
    };
    const double after_start = clockwise(arc_start_east_, arc_start_north_, east, north);
    const double before_end = clockwise(east, north, arc_end_east_, arc_end_north_);
    // On the arc [0, 3 pi / 2], direction 7 pi / 4 makes both turns negative and is outside, while
    // 5 pi / 4 makes only the first negative and is inside.
    const bool inside = wide_arc_ ? !(after_start < 0.0 && before_end < 0.0) : (after_start >= 0.0 && before_end >= 0.0);
    return inside ? -log_normaliser_ : -kInfinity;
  }
  // East comes first because the angle is measured from north; a negative result is brought into
  // range where images are counted.
  return log_density_on_circle(std::atan2(east, north));
}

double LawDensity::sum_of_images(double angle) const {
  const double reduced = reduced_angle(angle);
  // Only whole turns k that put the angle between the image limits are visited. If there are none,
  // the loop does not run and the sum 0 becomes a log density of minus infinity.
  const auto first = static_cast<std::int64_t>(std::ceil((image_lower_ - reduced) / kTwoPi));
  const auto last = static_cast<std::int64_t>(std::floor((image_upper_ - reduced) / kTwoPi));
  double sum = 0.0;
  for (std::int64_t k = first; k <= last; ++k) {
    sum += std::exp(log_density(reduced + kTwoPi * static_cast<double>(k)));
  }
  return sum;
}

}  // namespace kest
