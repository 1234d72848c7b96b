/*
 * Draws uniform points from the region held in a variant, with the shared engine as the only state
 * that changes. The dispatcher picks the box or ball path, and each path validates the whole
 * region before its first draw, so a rejected region throws with the engine's sequence untouched.
 */
#include "stochastic/point_uniform_sampler.h"

#include <cmath>
#include <cstdint>

#include "basic/kestova_exception.h"

namespace kest {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

template <std::size_t N>
Point<N> sample_in_box(RandomEngine& engine, const BoundingBox<N>& box) {
  for (std::size_t axis = 0; axis < N; ++axis) {
    const auto a = static_cast<std::uint8_t>(axis);
    const double low = box.min().value(a);
    const double high = box.max().value(a);
    if (!std::isfinite(low) || !std::isfinite(high) || !(low <= high)) {
      throw KestovaException("[PointUniformSampler] - invalid box ", box.string(), " on axis ",
                             static_cast<int>(axis));
    }
  }
  Point<N> point;
  for (std::size_t axis = 0; axis < N; ++axis) {
    const auto a = static_cast<std::uint8_t>(axis);
    // A side of zero width returns its bound but still consumes one draw.
    point.set_value(a, engine.sample_uniform(UniformClosed<double>{box.min().value(a), box.max().value(a)}));
  }
  return point;
}

template <std::size_t N>
void check_ball(const Sphere<N>& ball) {
  bool finite_center = true;
  for (std::size_t axis = 0; axis < N; ++axis) {
    finite_center = finite_center && std::isfinite(ball.center().value(static_cast<std::uint8_t>(axis)));
  }
  // The negated comparison also rejects a NaN radius; a radius of 0 passes and yields the centre.
  if (!finite_center || !(ball.radius() >= 0.0) || !std::isfinite(ball.radius())) {
    throw KestovaException("[PointUniformSampler] - invalid disc: center ", ball.center().string(), ", radius ",
                           ball.radius());
  }
}

Point<2> sample_in_ball(RandomEngine& engine, const Sphere<2>& disc) {
  check_ball(disc);
  // Area grows with the radius squared, so a draw of 0.25 must give half the radius, which
  // encloses a quarter of the disc.
  const double radius = disc.radius() * std::sqrt(engine.uniform_closed01());
  const double angle = kTwoPi * engine.uniform_closed_open01();
  return Point<2>(disc.center().value(0) + radius * std::cos(angle),
                  disc.center().value(1) + radius * std::sin(angle));
}

Point<3> sample_in_ball(RandomEngine& engine, const Sphere<3>& ball) {
  check_ball(ball);
  // Separate statements fix the draw order; as arguments of one call it would be unspecified, and
  // a seed could give different points.
  const double radius = ball.radius() * std::cbrt(engine.uniform_closed01());
  const double z = 1.0 - 2.0 * engine.uniform_closed01();
  const double angle = kTwoPi * engine.uniform_closed_open01();
  // Distance from the z axis on the unit sphere: z = 0.6 gives 0.8, and the poles give 0.
  const double planar = std::sqrt(std::max(0.0, 1.0 - z * z));
  return Point<3>(ball.center().value(0) + radius * planar * std::cos(angle),
                  ball.center().value(1) + radius * planar * std::sin(angle), ball.center().value(2) + radius * z);
}

}  // namespace

template <std::size_t N>
Point<N> PointUniformSampler::sample(RandomEngine& engine, const std::variant<BoundingBox<N>, Sphere<N>>& region) {
  if (const auto* box = std::get_if<BoundingBox<N>>(&region)) return sample_in_box(engine, *box);
  return sample_in_ball(engine, std::get<Sphere<N>>(region));
}

// The template body is visible only here, so other dimensions would not link without an
// instantiation and a matching sample_in_ball overload.
template Point<2> PointUniformSampler::sample<2>(RandomEngine&, const std::variant<BoundingBox<2>, Sphere<2>>&);
template Point<3> PointUniformSampler::sample<3>(RandomEngine&, const std::variant<BoundingBox<3>, Sphere<3>>&);

}  // namespace kest
