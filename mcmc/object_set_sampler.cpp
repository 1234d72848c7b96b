#include "mcmc/object_set_sampler.h"

#include <cmath>
#include <cstdint>

#include "basic/kestova_exception.h"
#include "geometry/disc_box_area.h"
#include "geometry/sphere.h"
#include "stochastic/point_uniform_sampler.h"
#include "stochastic/region.h"
#include "stochastic/segment_uniform_sampler.h"

namespace kest {

UniformSegmentSetSampler::UniformSegmentSetSampler(const SpatialDomain<2>& domain,
                                                   const Distribution& length_distribution,
                                                   const Distribution& azimuth_distribution)
    : domain_(domain),
      length_distribution_(length_distribution),
      azimuth_distribution_(azimuth_distribution),
      length_density_(length_distribution),
      azimuth_density_(azimuth_distribution) {
  const double volume = domain_.extended_domain().n_volume();
  if (volume == 0.0) {
    throw KestovaException("[SegmentSetSampler] - Undefined Extended Bounding Box (volume ==0).");
  }
  // Density of a start point drawn uniformly in the extended box: the birth
  // proposes from the reference law itself, so its length and azimuth
  // densities cancel against the target's and only this factor remains.
  log_density_ = -std::log(volume);
}

OwnerSegment<2> UniformSegmentSetSampler::sample(RandomEngine& engine) const {
  const Region2D region{domain_.extended_domain()};
  return SegmentUniformSampler::sample(engine, region, length_distribution_, azimuth_distribution_);
}

OwnerSegment<2> UniformSegmentSetSampler::sample_change(const OwnerSegment<2>& object,
                                                        RandomEngine& engine) const {
  const auto& vertices = object.vertices();
  const std::uint8_t moved = engine.sample_bernoulli(0.5) ? 1 : 0;
  const std::uint8_t kept = 1 - moved;
  const double radius = 0.1 * object.length();
  const Region2D disc{Sphere<2>(vertices[moved], radius)};

  const BoundingBox<2>& box = domain_.extended_domain();
  Point<2> point = PointUniformSampler::sample<2>(engine, disc);
  // When the kept endpoint is in the box the result is valid wherever the moved
  // one lands; otherwise the moved endpoint has to land in the box.
  const bool kept_inside = box.contains(vertices[kept]);
  int redraws = 0;
  while (!box.contains(point) && !kept_inside) {
    point = PointUniformSampler::sample<2>(engine, disc);
    ++redraws;
    if (redraws >= kMaxChangeRedraws) {
      throw KestovaException("[SegmentSetSampler] - Cannot find a point in the box");
    }
  }

  OwnerSegment<2> changed(object);
  changed.set_point(moved, point);
  return changed;
}

// The change move, derived.
//
// Target: exp(-U(x)) with respect to a Poisson process whose segments have a
// start s uniform in the extended box B (area A), a length l ~ f_L and an
// azimuth t ~ f_T (wrapped on the circle): what births propose. A change moves
// one endpoint, so write a segment by its endpoints (s, e), e = s + l (sin t,
// cos t). The polar map (l, t) -> e has Jacobian l, so the reference density
// of a segment in endpoint coordinates is
//     h(s, e) = 1[s in B] / A * f_L(l) * f_T(t) / l.
// The move picks endpoint m with probability 1/2 and draws it uniformly in the
// disc D of radius r = l / 10 around its old place: q = 1 / (2 |D|). When the
// kept endpoint lies outside B the draws are repeated until the point lands in
// B, so q = 1 / (2 |D n B|) on D n B. The reverse move picks the same endpoint
// and a disc of radius l' / 10 around the new place, which must hold the old
// point. Metropolis-Hastings accepts with
//     exp(-dU) * h(x') q(x' -> x) / (h(x) q(x -> x')),
// so the move reports log_p_forward = ln h(x) + ln q(x -> x') and
// log_p_backward = ln h(x') + ln q(x' -> x); either is minus infinity when the
// transition is impossible (start outside B, length or azimuth outside its
// law, old point out of reach of the reverse disc), which the step rejects.
// With the kept endpoint in B and a uniform length law this is
// 3 ln(l / l') + ln f_T(t') - ln f_T(t): the disc areas and the Jacobian do
// not cancel when the length changes.
// What the densities need of a segment, each computed once.
struct UniformSegmentSetSampler::Shape {
  double east;
  double north;
  double length;
  double log_length;
};

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

UniformSegmentSetSampler::Shape shape_of(const OwnerSegment<2>& segment) {
  const auto& v = segment.vertices();
  UniformSegmentSetSampler::Shape shape;
  shape.east = v[1].value(0) - v[0].value(0);
  shape.north = v[1].value(1) - v[0].value(1);
  shape.length = std::sqrt(shape.east * shape.east + shape.north * shape.north);
  shape.log_length = std::log(shape.length);
  return shape;
}

// ln(2 pi (r / l)^2) for the disc radius r = l / 10 of a change.
const double kLogTwiceUnitDisc = std::log(2.0 * 3.14159265358979323846 * 0.01);

}  // namespace

double UniformSegmentSetSampler::log_reference_density(const OwnerSegment<2>& segment) const {
  return log_reference_density(shape_of(segment), domain_.extended_domain().contains(segment.vertices()[0]));
}

double UniformSegmentSetSampler::log_change_density(const OwnerSegment<2>& from, std::uint8_t moved,
                                                    const Point<2>& point) const {
  return log_change_density(from, shape_of(from), moved, point,
                            domain_.extended_domain().contains(from.vertices()[1 - moved]));
}

double UniformSegmentSetSampler::log_reference_density(const Shape& shape, bool start_inside) const {
  if (!start_inside || !(shape.length > 0.0)) return kMinusInfinity;
  return log_density_ + length_density_.log_density(shape.length, shape.log_length) +
         azimuth_density_.log_density_of_direction(shape.east / shape.length, shape.north / shape.length) -
         shape.log_length;
}

double UniformSegmentSetSampler::log_change_density(const OwnerSegment<2>& from, const Shape& shape,
                                                    std::uint8_t moved, const Point<2>& point,
                                                    bool kept_inside) const {
  const Point<2>& centre = from.vertices()[moved];
  const double radius = 0.1 * shape.length;
  if (!(radius > 0.0)) return kMinusInfinity;
  const double dx = point.value(0) - centre.value(0);
  const double dy = point.value(1) - centre.value(1);
  if (dx * dx + dy * dy > radius * radius) return kMinusInfinity;
  if (kept_inside) return -(kLogTwiceUnitDisc + 2.0 * shape.log_length);
  const BoundingBox<2>& box = domain_.extended_domain();
  if (!box.contains(point)) return kMinusInfinity;
  const double area = disc_box_intersection_area(centre, radius, box);
  return area > 0.0 ? -std::log(2.0 * area) : kMinusInfinity;
}

ChangeLogProbabilities UniformSegmentSetSampler::change_log_probabilities(const OwnerSegment<2>& from,
                                                                          const OwnerSegment<2>& to) const {
  const BoundingBox<2>& box = domain_.extended_domain();
  const auto& old_vertices = from.vertices();
  const auto& new_vertices = to.vertices();
  const bool old_inside[2] = {box.contains(old_vertices[0]), box.contains(old_vertices[1])};
  const bool new_inside[2] = {box.contains(new_vertices[0]), box.contains(new_vertices[1])};
  // Objects outside the box keep the warning and the refusal of any sampler.
  if (!(old_inside[0] || old_inside[1]) || !(new_inside[0] || new_inside[1])) {
    return ObjectSetSampler::change_log_probabilities(from, to);
  }
  // sample_change keeps one endpoint bit for bit; the other is the moved one.
  const std::uint8_t moved = old_vertices[0] == new_vertices[0] ? 1 : 0;
  const std::uint8_t kept = 1 - moved;
  const Shape old_shape = shape_of(from);
  const Shape new_shape = shape_of(to);
  ChangeLogProbabilities result;
  result.forward = log_reference_density(old_shape, old_inside[0]) +
                   log_change_density(from, old_shape, moved, new_vertices[moved], old_inside[kept]);
  result.backward = old_vertices[kept] == new_vertices[kept]
                        ? log_reference_density(new_shape, new_inside[0]) +
                              log_change_density(to, new_shape, moved, old_vertices[moved], new_inside[kept])
                        : kMinusInfinity;  // both ends moved: not a change it makes
  return result;
}

bool UniformSegmentSetSampler::is_valid(const OwnerSegment<2>& object) const {
  const BoundingBox<2>& box = domain_.extended_domain();
  return box.contains(object.vertices()[0]) || box.contains(object.vertices()[1]);
}

}  // namespace kest
