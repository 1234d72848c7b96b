/*
 * Exposes the distribution parameter records to Python, together with the class that wraps a
 * distribution type name. Each record is built empty, then filled by assigning its attributes, and
 * ends with the same group of query methods added by one shared template. The two uniform laws are
 * bound for double only, and their Python names drop the template argument.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bindings/registration.h"
#include "distributions/distribution.h"

namespace py = pybind11;

namespace kest::bindings {
namespace {

// The members every record class ends with, in order: is_valid,
// distribution_type_static, distribution_type, string.
template <typename Record>
void define_record_operations(py::class_<Record>& cls) {
  // The static and the instance query need different names because pybind11 refuses to overload
  // one name with both kinds.
  cls.def("is_valid", &Record::is_valid)
      .def_static("distribution_type_static", &Record::distribution_type_static)
      .def("distribution_type", &Record::distribution_type)
      .def("string", &Record::string);
}

}  // namespace

void define_distributions(py::module_& m) {
  // Python may build this one empty or directly from a string, unlike the records below, which
  // take no constructor arguments.
  py::class_<DistributionType>(m, "DistributionType")
      .def(py::init<>())
      .def(py::init<std::string>())
      .def("get", &DistributionType::get)
      .def("matches", &DistributionType::matches);

  using Closed = UniformClosed<double>;
  // The class object gets a name because the helper takes it by non-const reference once the
  // fields are defined.
  py::class_<Closed> closed(m, "UniformClosed");
  // def_readwrite stores straight into the member, with no check on assignment. A record can
  // therefore pass through inconsistent states while being filled, and is_valid is a separate
  // call.
  closed.def(py::init<>())
      .def_readwrite("min_value", &Closed::min_value)
      .def_readwrite("max_value", &Closed::max_value);
  define_record_operations(closed);

  using ClosedOpen = UniformClosedOpen<double>;
  py::class_<ClosedOpen> closed_open(m, "UniformClosedOpen");
  closed_open.def(py::init<>())
      .def_readwrite("min_value", &ClosedOpen::min_value)
      .def_readwrite("max_value", &ClosedOpen::max_value);
  define_record_operations(closed_open);

  py::class_<Gaussian> gaussian(m, "Gaussian");
  gaussian.def(py::init<>())
      .def_readwrite("mean", &Gaussian::mean)
      .def_readwrite("standard_deviation", &Gaussian::standard_deviation);
  define_record_operations(gaussian);

  // The bounds are optional: through pybind11/stl.h an absent bound reads as None in Python, and
  // assigning None removes it.
  py::class_<TruncatedGaussian> truncated_gaussian(m, "TruncatedGaussian");
  truncated_gaussian.def(py::init<>())
      .def_readwrite("mean", &TruncatedGaussian::mean)
      .def_readwrite("standard_deviation", &TruncatedGaussian::standard_deviation)
      .def_readwrite("min_value", &TruncatedGaussian::min_value)
      .def_readwrite("max_value", &TruncatedGaussian::max_value);
  define_record_operations(truncated_gaussian);

  py::class_<VonMises> von_mises(m, "VonMises");
  von_mises.def(py::init<>())
      .def_readwrite("mean", &VonMises::mean)
      .def_readwrite("concentration", &VonMises::concentration);
  define_record_operations(von_mises);

  py::class_<TruncatedLogNormal> lognormal(m, "TruncatedLogNormal");
  lognormal.def(py::init<>())
      .def_readwrite("mean", &TruncatedLogNormal::mean, "Mean value of the underlying normal distribution")
      .def_readwrite("standard_deviation", &TruncatedLogNormal::standard_deviation,
                     "Standard deviation value of the underlying normal distribution")
      .def_readwrite("min_value", &TruncatedLogNormal::min_value)
      .def_readwrite("max_value", &TruncatedLogNormal::max_value);
  define_record_operations(lognormal);

  // Only the upper bound can be absent in the benchmarks' use of this law; None then stands for no
  // maximum.
  py::class_<TruncatedPowerLaw> powerlaw(m, "TruncatedPowerLaw");
  powerlaw.def(py::init<>())
      .def_readwrite("alpha", &TruncatedPowerLaw::alpha, "Alpha value of the power law")
      .def_readwrite("min_value", &TruncatedPowerLaw::min_value)
      .def_readwrite("max_value", &TruncatedPowerLaw::max_value);
  define_record_operations(powerlaw);
}

}  // namespace kest::bindings
