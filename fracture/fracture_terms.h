#pragma once

#include <memory>

#include "fracture/fracture_set_description.h"
#include "mcmc/energy_term.h"

namespace kest {

class FractureSimulationRunner;

// Builders of the fracture network's Gibbs energy terms; each adds its term to
// the runner (collection and term order) or leaves it out when it would be neutral.
struct FractureTermBuilders {
  // "<name>_density": number of the set's fractures starting in the core box, parameter p20.
  // When the runner's buffer follows the model, this term and the intensity
  // term count their energy in the extended box (their statistics stay the core box's).
  static void add_density_term(FractureSimulationRunner& runner, const FractureSetDescription& description);
  // "<name>_intensity": weighted fracture length inside the core box, parameter p21;
  // left out when p21 is within 1e-6 of 1.
  static void add_intensity_term(FractureSimulationRunner& runner, const FractureSetDescription& description);
  // "<name>_min_spacing": hard-core minimal spacing within the set; left out below 1e-6.
  static void add_spacing_term(FractureSimulationRunner& runner, const FractureSetDescription& description);
  // "inter_set_x_nodes": crossings between fractures of different sets, parameter
  // x_node_beta; built only when it differs from 1 by more than 1e-6.
  static void add_crossing_term(FractureSimulationRunner& runner);

 private:
  // Adds the term to the collection and records its place in the term order.
  static void add_term(FractureSimulationRunner& runner, std::shared_ptr<EnergyTerm<OwnerSegment<2>>> term);
};

}  // namespace kest
