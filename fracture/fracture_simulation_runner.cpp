#include "fracture/fracture_simulation_runner.h"

#include <cmath>
#include <memory>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "basic/range_guard.h"
#include "fracture/fracture_terms.h"
#include "fracture/input_checks.h"
#include "mcmc/metropolis_hastings.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "mcmc/proposal_kernel.h"

namespace kest {

FractureSimulationRunner::FractureSimulationRunner(const SpatialDomain<2>& domain)
    : SimulationRunner<OwnerSegment<2>>(domain) {}

FractureSimulationRunner::FractureSimulationRunner(const SpatialDomain<2>& domain, bool buffer_follows_model)
    : SimulationRunner<OwnerSegment<2>>(domain), buffer_follows_model_(buffer_follows_model) {}

void FractureSimulationRunner::add_fracture_set_descriptor(const FractureSetDescription& description) {
  descriptions_.push_back(description);
}

void FractureSimulationRunner::add_x_node_monitoring(double beta) {
  if (!(beta >= 0.0 && beta <= 1.0)) {
    throw KestovaException(
        "[FractureSimulationRunner] x node should be inhibitated, please provise a value in [0., 1.].");
  }
  x_node_beta_ = beta;
}

void FractureSimulationRunner::initialize() {
  check_fracture_set_descriptions(descriptions_);
  auto kernel = std::make_unique<ProposalKernel<OwnerSegment<2>>>();
  for (const FractureSetDescription& description : descriptions_) {
    const uuid set = object_sets.add_set(description.name);
    for (const auto& [start, end] : description.observed_fractures) {
      object_sets.add_object(OwnerSegment<2>(start, end), set, true);
    }
    warn_about_observed_fractures(description, set, object_sets, spatial_domain);
    set_id_by_name_[description.name] = set;

    const Distribution length = DoubleSampler::create_distribution(description.length);
    const Distribution azimuth = DoubleSampler::create_rad_angle_distribution_from_degree(description.azimuth);
    samplers.push_back(std::make_unique<UniformSegmentSetSampler>(spatial_domain, length, azimuth));
    ObjectSetSampler<OwnerSegment<2>>* sampler = samplers.back().get();

    const double weight = description.birth_ratio + description.death_ratio;
    if (!(weight > 0)) throw KestovaException("BIRTH+DEATH ratio must be positive");
    kernel->add_move(set, std::make_unique<BirthDeathMove>(sampler, weight, description.birth_ratio / weight));
    if (description.change_ratio > 0) {
      kernel->add_move(set, std::make_unique<ChangeMove>(sampler, description.change_ratio));
    }
  }
  for (const FractureSetDescription& description : descriptions_) {
    FractureTermBuilders::add_density_term(*this, description);
    FractureTermBuilders::add_intensity_term(*this, description);
    FractureTermBuilders::add_spacing_term(*this, description);
  }
  FractureTermBuilders::add_crossing_term(*this);
  chain = std::make_unique<MetropolisHastingsChain>(energy_terms, std::move(kernel), 1.0);
}

void FractureSimulationRunner::model_parameter_changed(const std::string& name, double value) {
  if (name == "inter_set_x_nodes") {
    x_node_beta_ = value;
    return;
  }
  for (FractureSetDescription& description : descriptions_) {
    if (name == absl::StrCat(description.name, "_density")) description.p20 = value;
    if (name == absl::StrCat(description.name, "_intensity")) description.p21 = value;
  }
}

void FractureSimulationRunner::check_statistics(const StatisticsMonitor& monitor) const {
  const std::size_t nb_terms = energy_terms.size();
  check_index_range(nb_terms);
  // A monitor from another runner (or built by hand) may not match this one's
  // terms; reading past its means would be undefined, so refuse it.
  if (monitor.means().size() != nb_terms) {
    throw KestovaException("[FractureSimulationRunner] - the statistics monitor holds ", monitor.means().size(),
                           " statistics but the runner has ", nb_terms, " energy terms.");
  }
  for (std::uint32_t i = 0; i < nb_terms; ++i) {
    const auto& term = energy_terms.energy_term(energy_term_ids[i]);
    const std::string label = term.name().has_value() ? *term.name() : term.id().string();
    Logger::log_info(absl::StrCat("[MH test] Statistic value ", monitor.means()[i], " for energy term: ", label));
  }
}

std::string FractureSimulationRunner::string() const {
  std::string text = "Fracture Simulation Runner description";
  for (const FractureSetDescription& description : descriptions_) absl::StrAppend(&text, "\n\t ", description.string());
  if (std::abs(x_node_beta_ - 1.0) > 1e-6) {
    absl::StrAppend(&text, "\n\t --> x node monitioring (beta inhibition value): ", x_node_beta_);
  } else {
    absl::StrAppend(&text, "\n\t --> x node monitioring : no inhibition.");
  }
  if (buffer_follows_model_) {
    absl::StrAppend(&text, "\n\t --> buffer follows the model: density and intensity energies count in the "
                           "extended box, statistics in the core box.");
  }
  return text;
}

}  // namespace kest
