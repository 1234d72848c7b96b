#pragma once

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "basic/uuid.h"

namespace kest {

// Names one object of an object set. Fixed (observed) objects and free objects
// have separate index spaces inside their set: the fixed objects are numbered
// 0..m-1 with `fixed` true, the free objects 0..n-1 with `fixed` false, so the
// free object i of a set is always {i, false, set}.
struct ObjectId {
  std::uint32_t index = 0;
  bool fixed = false;
  uuid set_id;

  std::string string() const {
    return absl::StrCat(fixed ? "fixed" : "free", " object ", index, " of set ", set_id.string());
  }
};

inline bool operator==(const ObjectId& a, const ObjectId& b) {
  return a.index == b.index && a.fixed == b.fixed && a.set_id == b.set_id;
}
inline bool operator!=(const ObjectId& a, const ObjectId& b) { return !(a == b); }

// Strict total order on ids: set uuid first, then fixed objects before free
// ones, then the index. Two distinct ids are always ordered, even when a fixed
// and a free object of one set carry the same index.
inline bool operator<(const ObjectId& a, const ObjectId& b) {
  if (a.set_id != b.set_id) return a.set_id < b.set_id;
  if (a.fixed != b.fixed) return a.fixed;
  return a.index < b.index;
}

}  // namespace kest
