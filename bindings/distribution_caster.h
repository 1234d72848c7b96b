#pragma once

// Conversion of the Distribution variant between C++ and Python.
//
// A Distribution crosses into Python as an object of the record class it holds
// (UniformClosed, Gaussian, ...: a new object owning a copy), and out of Python
// from an object of any of the seven record classes. Every translation unit
// that converts a Distribution must include this header, so that the
// conversion is the same everywhere.

#include <pybind11/pybind11.h>

#include <utility>
#include <variant>

#include "distributions/distribution.h"

namespace pybind11::detail {

template <>
struct type_caster<kest::Distribution> {
  PYBIND11_TYPE_CASTER(kest::Distribution, const_name("kestova_stochastic_py_stochastic.Distribution"));

  bool load(handle source, bool /*convert*/) {
    return load_as<kest::UniformClosed<double>>(source) || load_as<kest::UniformClosedOpen<double>>(source) ||
           load_as<kest::Gaussian>(source) || load_as<kest::TruncatedGaussian>(source) ||
           load_as<kest::VonMises>(source) || load_as<kest::TruncatedLogNormal>(source) ||
           load_as<kest::TruncatedPowerLaw>(source);
  }

  static handle cast(const kest::Distribution& source, return_value_policy /*policy*/, handle parent) {
    return std::visit(
        [&](const auto& record) {
          using Record = std::decay_t<decltype(record)>;
          return make_caster<Record>::cast(record, return_value_policy::copy, parent);
        },
        source);
  }

 private:
  // Exact class match only: a record never converts into another kind.
  template <typename Record>
  bool load_as(handle source) {
    make_caster<Record> caster;
    if (!caster.load(source, false)) return false;
    value = cast_op<const Record&>(caster);
    return true;
  }
};

}  // namespace pybind11::detail
