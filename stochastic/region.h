#pragma once

#include <variant>

#include "geometry/bounding_box.h"
#include "geometry/sphere.h"

namespace kest {

// A region of the plane in which points are drawn: a box or a disc.
using Region2D = std::variant<BoundingBox<2>, Sphere<2>>;

}  // namespace kest
