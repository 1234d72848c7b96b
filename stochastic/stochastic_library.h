#pragma once

namespace kest {

// Library-wide set-up. The engine needs none today; the call exists so scripts
// written for the library keep working, and calling it again is harmless.
struct StochasticLibrary {
  static void initialize();
  static bool is_initialized();
};

}  // namespace kest
