/*
 * Exposes the printer settings to Python as a plain record whose attributes read and write the C++
 * fields directly. The module body registers it before the simulation configurator, whose printer
 * property takes and returns this class.
 */
#include <pybind11/pybind11.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "bindings/registration.h"
#include "monitoring/simulation_configurator.h"

namespace py = pybind11;

namespace kest::bindings {

void define_simulation_printer_configurator(py::module_& m) {
  using Printer = SimulationPrinterConfigurator;
  py::class_<Printer>(m, "SimulationPrinterConfigurator")
      .def(py::init<>())
      .def_readwrite("print_statistics", &Printer::print_statistics)
      .def_readwrite("statistics_filename", &Printer::statistics_filename)
      .def_readwrite("print_statistics_summary", &Printer::print_statistics_summary)
      .def_readwrite("statistics_summary_filename", &Printer::statistics_summary_filename)
      .def_readwrite("print_realisations", &Printer::print_realisations)
      .def_readwrite("realisations_prefix", &Printer::realisations_prefix)
      .def_readwrite("realisations_print_frequency", &Printer::realisations_print_frequency)
      .def_readwrite("output_folder", &Printer::output_folder)
      .def("__repr__", [](const Printer& self) {
        // Shows only the output folder: a value of out prints as <SimulationPrinterConfigurator
        // output_folder='out'>.
        return absl::StrCat("<SimulationPrinterConfigurator output_folder='", self.output_folder, "'>");
      });
}

}  // namespace kest::bindings
