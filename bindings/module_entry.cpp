// Entry of the extension module kestova_stochastic_py_stochastic.
//
// The entry is written by hand instead of with PYBIND11_MODULE, which builds
// the module in one step (single-phase initialisation) and rebuilds it on every
// import that finds it missing from sys.modules. Here:
// - PyInit_ first checks that the interpreter is the Python series the module
//   was compiled for and refuses any other with its own ImportError message,
//   before anything else runs (nothing is registered with pybind11 yet);
// - the module uses multi-phase initialisation (PEP 489) with a create and an
//   exec slot. The create slot hands back the module already built in this
//   interpreter, if any, and the exec slot then has nothing to do: a
//   re-import after `del sys.modules[...]` returns the same module and class
//   objects and registers nothing twice (pybind11 refuses to register a type
//   twice). The built modules are kept per interpreter, in the interpreter's
//   state dictionary;
// - a failure of the module body is raised, as PYBIND11_MODULE raises it, as
//   ImportError "initialization failed" with the original error as its cause.
#include <pybind11/pybind11.h>

#include <exception>

#include "basic/version_match.h"
#include "bindings/registration.h"
#include "stochastic/stochastic_library.h"

#ifndef KEST_COMPILED_PYTHON_VERSION
#error "KEST_COMPILED_PYTHON_VERSION must name the Python series the module is built for"
#endif

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = "Kestova-Stochastic Python binding";
constexpr const char* kCacheKey = "kestova_stochastic_py_stochastic.module_cache";

// The per-interpreter cache of built modules, kept in the interpreter's own
// state dictionary: name -> module. Returns a borrowed reference or null with an
// error set.
PyObject* module_cache() {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) {
    PyErr_SetString(PyExc_ImportError, "no interpreter state dictionary for the module cache");
    return nullptr;
  }
  PyObject* cache = PyDict_GetItemString(state, kCacheKey);
  if (cache != nullptr) return cache;
  PyObject* fresh = PyDict_New();
  if (fresh == nullptr) return nullptr;
  const int failed = PyDict_SetItemString(state, kCacheKey, fresh);
  Py_DECREF(fresh);
  return failed ? nullptr : fresh;
}

void module_body(py::module_& m) {
  m.attr("__doc__") = kModuleDoc;
  // The geometry types (points, boxes) that several functions take come from
  // the geometry module; import it so they are always registered.
  py::module_::import("kestova_geometry_py_geometry");

  py::class_<kest::StochasticLibrary> library(m, "StochasticLibrary");
  library.attr("initialize") = py::cpp_function(&kest::StochasticLibrary::initialize, py::name("initialize"));

  using namespace kest::bindings;
  define_spatial_domain<2>(m);
  define_spatial_domain<3>(m);
  define_distributions(m);
  define_random_engine(m);
  define_double_sampler(m);
  define_statistics_monitor(m);
  define_simulation_printer_configurator(m);
  define_simulation_configurator(m);
  define_fracture_simulation(m);
  define_network_analysis(m);

  install_python_log_sink();
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
    return nullptr;
  }
  PyObject* cache = module_cache();
  if (cache == nullptr) {
    Py_DECREF(name);
    return nullptr;
  }
  if (PyObject* cached = PyDict_GetItemWithError(cache, name)) {
    Py_DECREF(name);
    Py_INCREF(cached);
    return cached;
  }
  if (PyErr_Occurred()) {
    Py_DECREF(name);
    return nullptr;
  }
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int exec_module(PyObject* module) {
  PyObject* cache = module_cache();
  if (cache == nullptr) return -1;
  try {
    py::object name = py::reinterpret_borrow<py::object>(module).attr("__spec__").attr("name");
    if (PyDict_Contains(cache, name.ptr()) == 1) return 0;
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    module_body(m);
    if (PyDict_SetItem(cache, name.ptr(), module) != 0) return -1;
    return 0;
  } catch (py::error_already_set& error) {
    py::raise_from(error, PyExc_ImportError, "initialization failed");
    return -1;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kestova_stochastic_py_stochastic",
    nullptr,  // the docstring is set by the module body
    0,        // no per-module state
    nullptr,  // no method table
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_kestova_stochastic_py_stochastic() {
  const char* interpreter = Py_GetVersion();
  if (!kest::version_prefix_matches(KEST_COMPILED_PYTHON_VERSION, interpreter)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 KEST_COMPILED_PYTHON_VERSION, interpreter);
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY  // as PYBIND11_MODULE: pybind11's shared state exists before the body runs
  return PyModuleDef_Init(&module_definition);
}
