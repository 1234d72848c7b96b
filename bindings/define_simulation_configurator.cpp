#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bindings/registration.h"
#include "monitoring/simulation_configurator.h"

namespace py = pybind11;

namespace kest::bindings {

namespace {

using Printer = SimulationPrinterConfigurator;

// Reading `printer` from Python gives a view that points into the optional's
// storage. Emptying the optional destroys that object, which would leave such
// a view dangling (reads of freed strings, double frees on writes). Before the
// optional is emptied, every live view is handed its own heap copy of the
// configuration: it stays a valid, independent object owned by Python.
void detach_python_views(Printer& held) {
  const py::detail::type_info* type = py::detail::get_type_info(typeid(Printer));
  if (type == nullptr) return;
  std::vector<py::detail::instance*> views;
  auto range = py::detail::get_internals().registered_instances.equal_range(&held);
  for (auto it = range.first; it != range.second; ++it) {
    for (const py::detail::type_info* candidate : py::detail::all_type_info(Py_TYPE(it->second))) {
      if (candidate == type) views.push_back(it->second);
    }
  }
  for (py::detail::instance* view : views) {
    py::detail::value_and_holder value = view->get_value_and_holder(type);
    if (!value || value.value_ptr() != &held || view->owned || value.holder_constructed()) continue;
    auto copy = std::make_unique<Printer>(held);
    py::detail::deregister_instance(view, &held, type);
    value.value_ptr() = copy.get();
    new (std::addressof(value.holder<std::unique_ptr<Printer>>())) std::unique_ptr<Printer>(std::move(copy));
    value.set_holder_constructed();
    view->owned = true;
    py::detail::register_instance(view, value.value_ptr(), type);
  }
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
      // Reading gives None or a reference into the held configuration that keeps
      // this configurator alive; assigning stores a copy, None empties it.
      .def_property(
          "printer",
          [](SimulationConfigurator& self) -> Printer* {
            return self.printer.has_value() ? &*self.printer : nullptr;
          },
          [](SimulationConfigurator& self, std::optional<Printer> printer) {
            if (!printer.has_value() && self.printer.has_value()) detach_python_views(*self.printer);
            // An engaged optional is assigned in place, so views stay valid and
            // show the new values.
            self.printer = std::move(printer);
          },
          py::return_value_policy::reference_internal, "Optional SimulationPrinter for output")
      .def("string", &SimulationConfigurator::string,
           "Return a detailed description of the object set simulation configurator")
      .def("__repr__", [](const SimulationConfigurator& self) {
        return absl::StrCat("<SimulationConfigurator realizations=", self.realizations, ">");
      });
}

}  // namespace kest::bindings
