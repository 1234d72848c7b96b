/*
 * Builds the energy terms of a runner from its set descriptions and its crossing parameter. Each
 * builder looks up set ids that initialize() has already registered, makes one term and passes it
 * to add_term(). Density is added unconditionally, while the intensity, spacing and crossing
 * builders return without a term when their parameter has no effect, so the number of terms
 * depends on the model.
 */
#include "fracture/fracture_terms.h"

#include <cmath>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "fracture/fracture_simulation_runner.h"
#include "mcmc/pairwise_term.h"
#include "mcmc/single_object_term.h"
#include "stochastic/pairwise_interaction.h"

namespace kest {
namespace {
using Segment = OwnerSegment<2>;

// Where the density and intensity energies count: the core box, or the whole
// extended box when the runner's buffer follows the model.
CountingBox counting_box(const FractureSimulationRunner& runner) {
  return runner.buffer_follows_model() ? CountingBox::kExtended : CountingBox::kCore;
}
}  // namespace

// Registers the term and records its id in one step. Adding a term without recording the id would
// shift the positions by which check_statistics() matches means to terms.
void FractureTermBuilders::add_term(FractureSimulationRunner& runner, std::shared_ptr<EnergyTerm<Segment>> term) {
  runner.energy_term_ids.push_back(runner.energy_terms.add_energy_term(std::move(term)));
}

void FractureTermBuilders::add_density_term(FractureSimulationRunner& runner,
                                            const FractureSetDescription& description) {
  const uuid set = runner.set_id_by_name_.at(description.name);
  add_term(runner, std::make_shared<DensityTerm<Segment>>(absl::StrCat(description.name, "_density"), description.p20,
                                                          std::vector<uuid>{set}, runner.spatial_domain,
                                                          counting_box(runner)));
}

void FractureTermBuilders::add_intensity_term(FractureSimulationRunner& runner,
                                              const FractureSetDescription& description) {
  // A parameter within 1e-6 of the default 1 is taken as neutral: 1.0000005 adds no term, 1.01
  // does. Without the term there is no "_intensity" statistic either.
  if (std::abs(description.p21 - 1.0) < 1e-6) return;
  const uuid set = runner.set_id_by_name_.at(description.name);
  add_term(runner, std::make_shared<IntensityTerm>(absl::StrCat(description.name, "_intensity"), description.p21,
                                                   std::vector<uuid>{set}, runner.spatial_domain,
                                                   counting_box(runner)));
}

void FractureTermBuilders::add_spacing_term(FractureSimulationRunner& runner,
                                            const FractureSetDescription& description) {
  // The default spacing of 0 ends here, as does a value too small to matter.
  if (description.minimal_spacing < 1e-6) return;
  const uuid set = runner.set_id_by_name_.at(description.name);
  // Only pairs within the same set and closer than the minimal spacing interact. The term's
  // parameter of 0 is the strongest inhibition, on the scale where 1 means none.
  auto interaction = std::make_unique<EuclideanCutoffInteraction<Segment>>(
      description.minimal_spacing, PairwiseInteraction<Segment>::intra_set);
  add_term(runner, std::make_shared<PairwiseTerm<Segment>>(absl::StrCat(description.name, "_min_spacing"), 0.0,
                                                           std::vector<uuid>{set}, runner.spatial_domain,
                                                           std::move(interaction)));
}

void FractureTermBuilders::add_crossing_term(FractureSimulationRunner& runner) {
  // Must run after all sets are registered, since the ids are copied from the map now and a later
  // set would be left out.
  if (!(std::abs(runner.x_node_beta_ - 1.0) > 1e-6)) return;
  std::vector<uuid> sets;
  sets.reserve(runner.set_id_by_name_.size());
  for (const auto& entry : runner.set_id_by_name_) sets.push_back(entry.second);
  // A cutoff distance of 0 leaves only fractures of different sets that actually meet.
  auto interaction = std::make_unique<EuclideanCutoffInteraction<Segment>>(0.0, PairwiseInteraction<Segment>::inter_set);
  add_term(runner, std::make_shared<PairwiseTerm<Segment>>("inter_set_x_nodes", runner.x_node_beta_, std::move(sets),
                                                           runner.spatial_domain, std::move(interaction)));
}

}  // namespace kest
