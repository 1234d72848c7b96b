/*
 * Builds the window from a core box and a buffer, checking both before growing a copy of the box.
 */
#include "spatial/spatial_domain.h"

#include "basic/kestova_exception.h"

namespace kest {

template <std::size_t dimension>
SpatialDomain<dimension>::SpatialDomain(const BoundingBox<dimension>& domain, double buffer_size)
    : domain_(domain), buffer_size_(buffer_size), extended_domain_(domain) {
  const double volume = domain_.n_volume();
  // Negated, so that a NaN volume is refused too; the buffer test does the same.
  if (!(volume > 0)) throw KestovaException("[SpatialDomain] - Undefined Spatial Domain (volume == ", volume, ").");
  if (!(buffer_size_ >= 0))
    throw KestovaException("[SpatialDomain] buffer size must be non-negative ( buffer == ", buffer_size_, ")");
  if (buffer_size_ != 0) extended_domain_.extends(buffer_size_);
}

// The constructor's body is visible only here, so another dimension needs its own line.
template class SpatialDomain<2>;
template class SpatialDomain<3>;

}  // namespace kest
