/*
 * Lets Python feed realizations to a statistics monitor and read back the count, means and
 * variances. The number of energy terms is fixed when the monitor is created. The pybind11/stl.h
 * header is what converts between Python lists and the vectors used here.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bindings/registration.h"
#include "monitoring/statistics_monitor.h"

namespace py = pybind11;

namespace kest::bindings {

void define_statistics_monitor(py::module_& m) {
  // The Python name statiscal_count follows the spelling of the C++ member; scripts call it by
  // that name, so changing it would break them.
  py::class_<StatisticsMonitor>(m, "StatisticsMonitor")
      .def(py::init<std::uint32_t>(), py::arg("nb_energy_terms"),
           "Create a StatisticsMonitor for a given number of energy terms")
      .def("add_realization", &StatisticsMonitor::add_realization, py::arg("values"),
           "Add a realization (vector of doubles) to update statistics")
      .def("statiscal_count", &StatisticsMonitor::statiscal_count, "Return the number of realizations added")
      // Properties hand out copies: a list changed in Python never reaches the monitor.
      .def_property_readonly(
          "means", [](const StatisticsMonitor& self) { return std::vector<double>(self.means()); },
          "Return the computed mean values for each energy term")
      .def_property_readonly(
          "variances", [](const StatisticsMonitor& self) { return std::vector<double>(self.variances()); },
          "Return the computed variances for each energy term")
      .def("__repr__", [](const StatisticsMonitor& self) {
        // Uses the same counter that Python reads through statiscal_count, so the two agree.
        return absl::StrCat("<StatisticsMonitor count=", self.statiscal_count(), ">");
      });
}

}  // namespace kest::bindings
