#pragma once

#include "geometry/bounding_box.h"
#include "geometry/point.h"

namespace kest {

// Area of the part of the disc of the given centre and radius that lies in
// the box. Exact up to rounding: the width of the disc inside the box is
// integrated piece by piece between the abscissae where a box edge meets the
// circle, each piece in closed form. A radius of 0 (or less) gives 0.
double disc_box_intersection_area(const Point<2>& centre, double radius, const BoundingBox<2>& box);

}  // namespace kest
