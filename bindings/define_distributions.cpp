#include "bindings/registration.h"

namespace py = pybind11;

namespace kest::bindings {

void define_distributions(py::module_& m) {
  (void)m;  // Registered by the issue that builds this group.
}

}  // namespace kest::bindings
