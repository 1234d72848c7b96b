// kestova_geometry_py_geometry: Python types of the geometry library's points and
// boxes. Built against the same pybind11 internals as the stochastic module, so
// objects of these types convert to the native values there too.
#include <pybind11/pybind11.h>

#include <string>

#include "geometry/bounding_box.h"
#include "geometry/point.h"

namespace py = pybind11;

namespace {

// Prefixes the point's own text form with its dimension, so a 2-D point shows as Point2D(x, y),
// matching the Python class name registered below.
template <std::size_t N>
std::string point_repr(const kest::Point<N>& point) {
  return "Point" + std::to_string(N) + "D" + point.string();
}

template <std::size_t N>
std::string box_repr(const kest::BoundingBox<N>& box) {
  return "<BoundingBox" + std::to_string(N) + "D min=" + box.min().string() + " max=" + box.max().string() + ">";
}

// Adds the members both dimensions share. N appears in no parameter type that could deduce it, so
// callers must spell it out; constructors stay with the caller because their argument count
// differs.
template <std::size_t N, typename Class>
void define_point_members(Class& cls) {
  cls.def("value", [](const kest::Point<N>& p, unsigned axis) {
        // Point::value indexes its array unchecked, so the range test has to come first, on the
        // full unsigned value: narrowed before the test, axis 256 would become 0 and pass as x.
        if (axis >= N) throw py::index_error("axis " + std::to_string(axis) + " is out of range for a " +
                                             std::to_string(N) + "-D point");
        return p.value(static_cast<std::uint8_t>(axis));
      }, py::arg("axis"), "Coordinate along an axis (0 = x, 1 = y, 2 = z)")
      .def("string", &kest::Point<N>::string)
      .def("__repr__", &point_repr<N>)
      .def("__eq__", [](const kest::Point<N>& a, const kest::Point<N>& b) { return a == b; });
}

template <std::size_t N>
py::class_<kest::BoundingBox<N>> define_box(py::module_& m, const char* name) {
  py::class_<kest::BoundingBox<N>> cls(m, name);
  // The C++ min and max accessors return references into the box; the copy policy gives Python a
  // separate point that stays valid after the box is gone.
  cls.def(py::init<const kest::Point<N>&, const kest::Point<N>&>(), py::arg("min"), py::arg("max"),
          "Box from its min and max corners, stored as given")
      .def("min", &kest::BoundingBox<N>::min, py::return_value_policy::copy)
      .def("max", &kest::BoundingBox<N>::max, py::return_value_policy::copy)
      .def("n_volume", &kest::BoundingBox<N>::n_volume, "Area (2-D) or volume (3-D); not positive for a degenerate or inverted box")
      .def("__repr__", &box_repr<N>);
  return cls;
}

}  // namespace

// The name here must equal the extension's import name, since Python looks up an init function
// built from it.
PYBIND11_MODULE(kestova_geometry_py_geometry, m) {
  m.doc() = "Kestova geometry Python binding";

  py::class_<kest::Point<2>> point2(m, "Point2D");
  point2.def(py::init<double, double>(), py::arg("x"), py::arg("y"));
  define_point_members<2>(point2);

  py::class_<kest::Point<3>> point3(m, "Point3D");
  point3.def(py::init<double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"));
  define_point_members<3>(point3);

  // Boxes come after the points so that the generated signatures can show the Python point names.
  // The returned class handle lets contains be chained on for 2-D only.
  define_box<2>(m, "BoundingBox2D")
      .def("contains", &kest::BoundingBox<2>::contains, py::arg("point"), "Whether the point lies in the closed box");
  define_box<3>(m, "BoundingBox3D");
}
