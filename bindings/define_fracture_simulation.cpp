#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/registration.h"
#include "fracture/fracture_simulation_runner.h"

namespace py = pybind11;

namespace kest::bindings {

void define_fracture_simulation(py::module_& m) {
  py::class_<FractureSetDescription>(m, "FractureSetDescription")
      .def(py::init<>())
      .def_readwrite("name", &FractureSetDescription::name)
      .def_readwrite("length", &FractureSetDescription::length)
      .def_readwrite("azimuth", &FractureSetDescription::azimuth)
      .def_readwrite("p20", &FractureSetDescription::p20)
      .def_readwrite("p21", &FractureSetDescription::p21)
      .def("add_observed_fracture", &FractureSetDescription::add_observed_fracture)
      .def_readwrite("minimal_spacing", &FractureSetDescription::minimal_spacing)
      .def_readwrite("birth_ratio", &FractureSetDescription::birth_ratio)
      .def_readwrite("death_ratio", &FractureSetDescription::death_ratio)
      .def_readwrite("change_ratio", &FractureSetDescription::change_ratio)
      .def("string", &FractureSetDescription::string, "Return a detailed description of the fracture set")
      .def("__repr__", &FractureSetDescription::repr);

  py::class_<FractureSimulationRunner, std::shared_ptr<FractureSimulationRunner>>(m, "FractureSimulationRunner")
      .def(py::init<const SpatialDomain<2>&>(), py::arg("box"))
      .def("add_x_node_monitoring", &FractureSimulationRunner::add_x_node_monitoring, py::arg("double"),
           "Add a monitoring value for x node, value should be in[0.,1.].")
      .def("add_fracture_set_descriptor", &FractureSimulationRunner::add_fracture_set_descriptor,
           py::arg("descriptor"), "Add a fracture set configuration to the simulation.")
      .def("initialize", &FractureSimulationRunner::initialize,
           "Initialize internal samplers, energy terms, and proposal kernels.")
      .def("check_statistics", &FractureSimulationRunner::check_statistics, py::arg("statistic_monitoring"),
           "Check computed statistics after simulation.")
      .def("string", &FractureSimulationRunner::string, "Return a detailed description of the simulation configurator.")
      .def("run", &FractureSimulationRunner::run, py::arg("engine"), py::arg("config"),
           "Run the simulation and return statistics monitoring results.");
}

}  // namespace kest::bindings
