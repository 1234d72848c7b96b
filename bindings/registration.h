#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

// One registration function per group of bound classes; the module body calls
// them in this order, so a class is registered before any function naming it.
namespace kest::bindings {

template <std::size_t dimension>
void define_spatial_domain(pybind11::module_& m);
void define_distributions(pybind11::module_& m);
void define_random_engine(pybind11::module_& m);
void define_double_sampler(pybind11::module_& m);
void define_statistics_monitor(pybind11::module_& m);
void define_simulation_printer_configurator(pybind11::module_& m);
void define_simulation_configurator(pybind11::module_& m);
void define_fracture_simulation(pybind11::module_& m);
void define_network_analysis(pybind11::module_& m);

// Routes the library's log records to Python's logging, logger
// "kestova_stochastic_py_stochastic".
void install_python_log_sink();

}  // namespace kest::bindings
