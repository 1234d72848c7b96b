/*
 * Lets Python describe a distribution by name and numbers, turn the description into a
 * distribution and draw values from it. One flat description carries the parameters of the
 * different laws; the static functions of the sampler convert it, optionally from degrees, and the
 * result is then passed to sample with an engine.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bindings/distribution_caster.h"
#include "bindings/registration.h"
#include "bindings/run_support.h"
#include "stochastic/double_sampler.h"

namespace py = pybind11;

namespace kest::bindings {

void define_double_sampler(py::module_& m) {
  using Description = DoubleSampler::DistributionDescription;
  // The fields are plain attributes set one by one; nothing is interpreted until the description
  // is handed to one of the create functions.
  py::class_<Description>(m, "DoubleDistributionDescription")
      .def(py::init<>())
      .def_readwrite("name", &Description::name)
      .def_readwrite("distribution_type", &Description::distribution_type)
      .def_readwrite("min_value", &Description::min_value)
      .def_readwrite("max_value", &Description::max_value)
      .def_readwrite("mean", &Description::mean)
      .def_readwrite("standard_deviation", &Description::standard_deviation)
      .def_readwrite("kappa", &Description::kappa,
                     "Set up kappa which is the concentration parameter for Von Mises Distribution law")
      .def_readwrite("alpha", &Description::alpha,
                     "Set up alpha which is the exponent parameter for power law Distribution law")
      .def("string", &Description::string, "Return a detailed description of the Distribution law")
      .def("__repr__",
           [](const Description& desc) { return "<DoubleDistributionDescription name=" + desc.name + ">"; });

  // The variant's own class: no constructor, no members. Values of the variant
  // cross the boundary as the record classes (bindings/distribution_caster.h).
  py::class_<Distribution>(m, "Distribution");

  py::class_<DoubleSampler>(m, "DoubleSampler")
      .def_static("create_distribution", &DoubleSampler::create_distribution, py::arg("desc"),
                  "Create a distribution from a description")
      .def_static("create_rad_angle_distribution_from_degree",
                  &DoubleSampler::create_rad_angle_distribution_from_degree, py::arg("desc"),
                  "Create a angle distribution in radian from a description provided in degree")
      .def_static(
          "sample",
          [](RandomEngine& engine, const Distribution& dist) {
            // The check comes before the draw because drawing changes the engine's state, and a
            // simulation run claims its engine in the same BusyObjects records. This function
            // keeps the interpreter lock throughout, and runs make their claims with that lock
            // held, so no claim can slip in between check and draw.
            BusyObjects::check_engine(&engine);
            return DoubleSampler::sample(engine, dist);
          },
          py::arg("engine"), py::arg("dist"),
                  "Sample a value from a distribution using a RandomEngine");
}

}  // namespace kest::bindings
