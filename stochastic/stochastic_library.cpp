/*
 * Keeps one process-wide flag, false until initialize() sets it; nothing here clears it.
 */
#include "stochastic/stochastic_library.h"

namespace kest {
namespace {
bool initialized = false;
}

void StochasticLibrary::initialize() { initialized = true; }
bool StochasticLibrary::is_initialized() { return initialized; }

}  // namespace kest
