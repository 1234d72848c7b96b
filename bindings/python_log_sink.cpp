#include <pybind11/pybind11.h>

#include <cstdio>

#include "basic/logger.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace kest::bindings {

void install_python_log_sink() {
  Logger::set_sink([](LogLevel level, const std::string& text) {
    if (!Py_IsInitialized()) {
      std::fprintf(stderr, "%s\n", text.c_str());
      return;
    }
    py::gil_scoped_acquire gil;
    try {
      const char* method = level == LogLevel::info ? "info" : level == LogLevel::warning ? "warning" : "error";
      py::module_::import("logging").attr("getLogger")("kestova_stochastic_py_stochastic").attr(method)(text);
    } catch (py::error_already_set& error) {
      // Logging must not fail the caller; show the record the plain way instead.
      // A Ctrl-C that the logging code happened to be the first to see is
      // handed on as a new one, which the caller's next check (a run's poll)
      // or the interpreter's next Python code raises, rather than lost.
      // (The interruption itself is dropped with `error`.)
      const bool interrupted = error.matches(PyExc_KeyboardInterrupt);
      if (!interrupted) error.discard_as_unraisable("kestova_stochastic_py_stochastic log sink");
      std::fprintf(stderr, "%s\n", text.c_str());
      if (interrupted) PyErr_SetInterrupt();
    }
  });
}

}  // namespace kest::bindings
