#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "bindings/registration.h"
#include "monitoring/simulation_configurator.h"

namespace py = pybind11;

namespace kest::bindings {

namespace {

using Printer = SimulationPrinterConfigurator;

// Reading `printer` gives a Python view that refers to the held
// configuration's storage (and keeps the configurator alive). Before the
// configurator drops that storage (emptying the printer), the view, if there
// is one, is handed its own share of the storage, held by a weak reference to
// the view whose callback drops it when the view dies: the view stays a valid
// object with the last values.
void share_with_view(const std::shared_ptr<Printer>& storage) {
  // The existing view of this storage, or a new one when there is none.
  py::object view = py::cast(storage.get(), py::return_value_policy::reference);
  if (view.ref_count() == 1) return;  // made just now: no view to look after
  // The weak reference lives until the view dies; the callback then frees it,
  // and with it the callback and its share.
  py::cpp_function release([storage](py::handle weak_reference) { weak_reference.dec_ref(); });
  py::weakref(view, release).release();
}

}  // namespace

void define_simulation_configurator(py::module_& m) {
  py::class_<SimulationConfigurator>(m, "SimulationConfigurator")
      .def(py::init<>())
      .def_readwrite("realizations", &SimulationConfigurator::realizations, "Number of realizations to generate")
      .def_readwrite("metropolis_hasting_steps", &SimulationConfigurator::metropolis_hasting_steps,
                     "Number of Metropolis-Hastings steps per realization")
      .def_readwrite("burn_in_steps", &SimulationConfigurator::burn_in_steps,
                     "Number of burn-in steps before recording realizations")
      // Reading gives None or a view of the held configuration that keeps this
      // configurator alive; assigning stores a copy, None empties it.
      .def_property(
          "printer",
          [](SimulationConfigurator& self) -> Printer* { return self.printer.storage().get(); },
          [](SimulationConfigurator& self, std::optional<Printer> printer) {
            if (printer.has_value()) {
              // An engaged printer is assigned in place: views show the new values.
              self.printer = std::move(*printer);
            } else {
              if (self.printer.has_value()) share_with_view(self.printer.storage());
              self.printer = std::nullopt;
            }
          },
          py::return_value_policy::reference_internal, "Optional SimulationPrinter for output")
      .def("string", &SimulationConfigurator::string,
           "Return a detailed description of the object set simulation configurator")
      .def("__repr__", [](const SimulationConfigurator& self) {
        return absl::StrCat("<SimulationConfigurator realizations=", self.realizations, ">");
      });
}

}  // namespace kest::bindings
