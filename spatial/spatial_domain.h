#pragma once

#include <cstddef>

#include "geometry/bounding_box.h"

namespace kest {

// The simulation window: a core box (the volume of interest), a buffer
// thickness, and the extended box (the core box grown by the buffer on every side).
template <std::size_t dimension>
class SpatialDomain {
 public:
  SpatialDomain(const BoundingBox<dimension>& domain, double buffer_size);

  const BoundingBox<dimension>& domain() const { return domain_; }
  double buffer_size() const { return buffer_size_; }
  const BoundingBox<dimension>& extended_domain() const { return extended_domain_; }

 private:
  BoundingBox<dimension> domain_;
  double buffer_size_;
  BoundingBox<dimension> extended_domain_;
};

extern template class SpatialDomain<2>;
extern template class SpatialDomain<3>;

}  // namespace kest
