/*
 * Registers the random engine with Python, for seeding and for sampling from the distribution
 * classes. Each seeding or sampling call asks BusyObjects whether the engine is in use by a run
 * before touching it, since both would change the sequence the run draws from. A small type caster
 * lets a seed be a Python str while refusing bytes.
 */
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "bindings/registration.h"
#include "bindings/run_support.h"
#include "distributions/distribution.h"
#include "stochastic/random_engine.h"

namespace py = pybind11;

namespace kest::bindings {

// The text of a string seed: its UTF-8 bytes. Only a Python str converts
// (pybind11's own string conversion would also take bytes).
struct SeedWord {
  std::string utf8;
};

}  // namespace kest::bindings

namespace pybind11::detail {

// Must be declared before the set_seed binding below uses SeedWord, so that pybind11 picks this
// conversion when it instantiates the binding.
template <>
struct type_caster<kest::bindings::SeedWord> {
  PYBIND11_TYPE_CASTER(kest::bindings::SeedWord, const_name("str"));

  // Returning false raises nothing by itself: pybind11 goes on to the next overload and reports a
  // TypeError when none fits.
  bool load(handle source, bool /*convert*/) {
    if (!source || !PyUnicode_Check(source.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (data == nullptr) {  // not encodable (lone surrogates)
      // The failed call left a Python error set. It is cleared because false means "no match", and
      // a pending error would disturb whatever Python call comes next.
      PyErr_Clear();
      return false;
    }
    // The size is passed on, so a null character inside the text does not cut the seed short.
    value.utf8.assign(data, static_cast<std::size_t>(size));
    return true;
  }

  // Returns a new reference, as a caster must, or null with a Python error set if the bytes are
  // not valid UTF-8.
  static handle cast(const kest::bindings::SeedWord& word, return_value_policy, handle) {
    return PyUnicode_DecodeUTF8(word.utf8.data(), static_cast<Py_ssize_t>(word.utf8.size()), nullptr);
  }
};

}  // namespace pybind11::detail

namespace kest::bindings {

namespace {

// A member function of the engine that first refuses an engine in use by a run.
template <typename Result, typename... Args>
auto guarded(Result (RandomEngine::*method)(Args...)) {
  // Taking the engine as first parameter makes the lambda bind as a method. Args is deduced from
  // the member's signature, so a law taken by reference is not copied. Only non-const members
  // match.
  return [method](RandomEngine& engine, Args... args) -> Result {
    BusyObjects::check_engine(&engine);
    return (engine.*method)(args...);
  };
}

}  // namespace

// The two set_seed overloads are told apart by the Python type: 12 goes to the integer one, "12"
// to the string one.
void define_random_engine(py::module_& m) {
  py::class_<RandomEngine>(m, "RandomEngine")
      .def(py::init<>())
      .def(
          "set_seed", [](RandomEngine& engine, unsigned long long number) {
            BusyObjects::check_engine(&engine);
            engine.set_seed(number);
          },
          py::arg("number"), "Set RNG seed using integer")
      .def(
          "set_seed", [](RandomEngine& engine, const SeedWord& word) {
            BusyObjects::check_engine(&engine);
            // The view points into word, which lives only for this call.
            engine.set_seed(std::string_view(word.utf8));
          },
          py::arg("word"),
          "Set RNG seed using string")
      .def(
          "sample_uniform_closed",
          [](RandomEngine& engine, const UniformClosed<double>& law) {
            BusyObjects::check_engine(&engine);
            return engine.sample_uniform(law);
          },
          py::arg("law"), "Sample a double from a uniform closed distribution")
      .def(
          "sample_uniform_closed_open",
          [](RandomEngine& engine, const UniformClosedOpen<double>& law) {
            BusyObjects::check_engine(&engine);
            return engine.sample_uniform(law);
          },
          py::arg("law"), "Sample a double from a uniform closed-open distribution")
      .def("sample_gaussian", guarded(&RandomEngine::sample_gaussian), py::arg("law"),
           "Sample a value from a Gaussian distribution")
      .def("sample_truncated_gaussian", guarded(&RandomEngine::sample_truncated_gaussian), py::arg("law"),
           "Sample a value from a truncated Gaussian")
      .def("sample_von_mises", guarded(&RandomEngine::sample_von_mises), py::arg("law"), "Sample a value from a Von Mises-Fisher")
      .def("sample_truncated_lognormal", guarded(&RandomEngine::sample_truncated_lognormal), py::arg("law"),
           "Sample a value from a Truncated Log Normal")
      .def("sample_truncated_powerlaw", guarded(&RandomEngine::sample_truncated_powerlaw), py::arg("law"),
           "Sample a value from a Truncated Power Law")
      .def("sample_log", guarded(&RandomEngine::sample_log), "Return a logarithmically uniform random value")
      .def("sample_bernoulli", guarded(&RandomEngine::sample_bernoulli), py::arg("probability_of_success"),
           "Sample a boolean with given success probability")
      .def("__repr__", [](const RandomEngine&) { return "<RandomEngine>"; });
}

}  // namespace kest::bindings
