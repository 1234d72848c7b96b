/*
 * Registers the spatial domain class for Python once per dimension, from a single template. Python
 * can build a domain from a bounding box and a buffer size.
 */
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/registration.h"
#include "spatial/spatial_domain.h"

namespace py = pybind11;

namespace kest::bindings {

template <std::size_t dimension>
void define_spatial_domain(py::module_& m) {
  // Each dimension needs its own Python name: 2 gives "SpatialDomain2D".
  const std::string name = "SpatialDomain" + std::to_string(dimension) + "D";
  py::class_<SpatialDomain<dimension>>(m, name.c_str())
      .def(py::init<const BoundingBox<dimension>&, double>(), py::arg("domain"), py::arg("buffer_size"),
           R"(
                Create a spatial domain composed of:

                - a core domain (the VOI)
                - a buffer zone
                - the extended domain (domain + buffer)

                Arguments:
                    domain (BoundingBox): main domain / VOI
                    buffer_size (float): buffer thickness
            )");
}

// The template body is visible only in this source file, so the versions the module body calls
// must be instantiated here, or linking fails.
template void define_spatial_domain<2>(py::module_& m);
template void define_spatial_domain<3>(py::module_& m);

}  // namespace kest::bindings
