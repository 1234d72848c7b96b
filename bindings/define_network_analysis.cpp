#include <pybind11/pybind11.h>

#include "bindings/registration.h"

namespace py = pybind11;

namespace kest::bindings {

// Functions over whole networks (intersections, topology) that the Python
// analysis package calls; registered after every class they may name.
void define_network_analysis(py::module_& /*m*/) {}

}  // namespace kest::bindings
