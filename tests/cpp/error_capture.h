#pragma once

// The message of the KestovaException a call throws, for tests that check
// messages exactly.

#include <string>

#include "basic/kestova_exception.h"

namespace kest::testing {

template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const KestovaException& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace kest::testing
