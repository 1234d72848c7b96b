#include "geometry/segment_distance.h"

#include <algorithm>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/segment.hpp>

namespace kest {
namespace {

namespace bg = boost::geometry;
using BoostPoint = bg::model::d2::point_xy<double>;
using BoostSegment = bg::model::segment<BoostPoint>;

BoostSegment to_boost(const GenericSegment<Point<2>, 2>& segment) {
  const auto& v = segment.vertices();
  return BoostSegment(BoostPoint(v[0].value(0), v[0].value(1)), BoostPoint(v[1].value(0), v[1].value(1)));
}

}  // namespace

double segment_distance(const GenericSegment<Point<2>, 2>& a, const GenericSegment<Point<2>, 2>& b) {
  return bg::distance(to_boost(a), to_boost(b));
}

BoundingBox<2> segment_envelope(const GenericSegment<Point<2>, 2>& segment) {
  const auto& v = segment.vertices();
  return BoundingBox<2>(Point<2>(std::min(v[0].value(0), v[1].value(0)), std::min(v[0].value(1), v[1].value(1))),
                        Point<2>(std::max(v[0].value(0), v[1].value(0)), std::max(v[0].value(1), v[1].value(1))));
}

}  // namespace kest
