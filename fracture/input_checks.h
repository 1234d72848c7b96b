#pragma once

#include <vector>

#include "basic/uuid.h"
#include "fracture/fracture_set_description.h"
#include "geometry/segment.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"

namespace kest {

// Refuses, before the runner builds anything, descriptions that would give a
// silently wrong network: two sets of one name, a negative or NaN minimal
// spacing, a length law that draws negative lengths (probability above 1e-9),
// an azimuth law too wide for the change move to evaluate. Each message names
// the set and the value. Descriptions whose laws cannot even be built are left
// to the runner, which reports them where it builds them.
void check_fracture_set_descriptions(const std::vector<FractureSetDescription>& descriptions);

// Logs a warning for each observed fracture of the set that lies wholly
// outside the extended box, and for pairs of its observed fractures closer
// than its minimal spacing. Field data may break the model: such fractures
// are kept fixed, never refused.
void warn_about_observed_fractures(const FractureSetDescription& description, const uuid& set,
                                   const ObjectSets<OwnerSegment<2>>& object_sets, const SpatialDomain<2>& domain);

// Probability of a negative length above which a length law is refused.
inline constexpr double kNegativeLengthTolerance = 1e-9;

}  // namespace kest
