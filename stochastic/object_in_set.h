#pragma once

#include "basic/uuid.h"
#include "geometry/segment.h"

namespace kest {

// A segment together with the set it belongs, or would belong, to. The segment
// is not owned: it lives in the object sets or in a pending proposal.
struct ObjectInSet {
  const OwnerSegment<2>* object = nullptr;
  uuid set_id;
};

}  // namespace kest
