/*
 * Turns stored fracture set and abutment descriptions into a ready Metropolis-Hastings chain. The
 * adding methods only record what is asked for; initialize() then creates the object sets,
 * samplers and moves, adds the energy terms and builds the chain last. The ids in energy_term_ids
 * follow the order in which terms are added, and check_statistics() reads a monitor's means by
 * that same position. Two overrides check a changed model parameter and copy it back into the
 * stored descriptions, so that string() stays current. default_grid_cell_size() needs only the
 * descriptions and may run before initialize().
 */
#include "fracture/fracture_simulation_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "basic/range_guard.h"
#include "distributions/law_density.h"
#include "fracture/abutment_term.h"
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

// Keeps an unchecked copy. The order of these calls fixes the order of the sets, their moves and
// their terms, since initialize() walks the list as it stands. A description added after
// initialize() gets none of these.
void FractureSimulationRunner::add_fracture_set_descriptor(const FractureSetDescription& description) {
  descriptions_.push_back(description);
}

namespace {

void check_x_node_beta(double beta) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. Both ends, 0 and 1, are accepted.
  if (!(beta >= 0.0 && beta <= 1.0)) {
    throw KestovaException(
        "[FractureSimulationRunner] x node should be inhibitated, please provise a value in [0., 1.].");
  }
}

void check_abutment_gamma(const AbutmentDescription& description, double gamma) {
  if (!(gamma > 0.0 && std::isfinite(gamma))) {
    throw KestovaException("[FractureSimulationRunner] - the abutment gamma of '", description.abutting, "' on '",
                           description.abutted, "' must be a finite number > 0, not ", gamma, ".");
  }
}

std::string law_text(const Distribution& law) {
  return std::visit([](const auto& record) { return record.string(); }, law);
}

// The smallest x in [low, high] (0 <= low < high) with F(x) >= u, by bisection
// over the bit patterns of the doubles between them (ordered as the numbers
// are, for non-negative doubles): 64 halvings at most, whatever the range.
// `high` when no x reaches u.
double quantile(const LawDensity& law, double low, double high, double u) {
  // Besides answering at once when the lower end already reaches u, this establishes F(low) < u,
  // the starting condition of the bisection below.
  if (law.cumulative(low) >= u) return low;
  const auto bits = [](double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  const auto value = [](std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
  };
  std::uint64_t below = bits(low);
  std::uint64_t above = bits(high);
  // Throughout the loop F(below) < u, while above either reaches u or is still the untouched upper
  // end. A gap above 1 puts middle strictly between the two, so each pass shrinks it: a gap of 9
  // becomes 4 or 5. It stops when the two are neighbouring doubles, and above is then the answer.
  while (above - below > 1) {
    const std::uint64_t middle = below + (above - below) / 2;
    if (law.cumulative(value(middle)) >= u) {
      above = middle;
    } else {
      below = middle;
    }
  }
  return value(above);
}

// The mean fracture length of a length law, as default_grid_cell_size takes it.
double mean_length(const FractureSetDescription& description) {
  const Distribution law = DoubleSampler::create_distribution(description.length);
  const LawDensity density(law);
  if (!density.usable()) {
    throw KestovaException("[FractureSimulationRunner] - the length law of set '", description.name, "' (",
                           law_text(law), ") cannot be drawn from: no grid cell size can be picked from it.");
  }
  // Laws symmetric about their mean, and the uniform laws, have it in closed form.
  if (const auto* uniform = std::get_if<UniformClosed<double>>(&law)) {
    return 0.5 * (uniform->min_value + uniform->max_value);
  }
  if (const auto* uniform = std::get_if<UniformClosedOpen<double>>(&law)) {
    return 0.5 * (uniform->min_value + uniform->max_value);
  }
  if (const auto* gaussian = std::get_if<Gaussian>(&law)) return gaussian->mean;
  if (const auto* von_mises = std::get_if<VonMises>(&law)) return von_mises->mean;
  // Lengths are >= 0 (initialize refuses a law with negative lengths).
  constexpr int kSteps = 512;
  // The clamp keeps quantile()'s precondition: bit patterns of negative doubles do not sort in the
  // order of their values, so the bisection must start at zero or above.
  const double low = density.lower() > 0.0 ? density.lower() : 0.0;
  // A law without an upper bound may report infinity here; the largest finite double takes its
  // place so that each quantile, and so the mean, stays finite.
  const double high = std::min(density.upper(), std::numeric_limits<double>::max());
  double mean = 0.0;
  for (int step = 0; step < kSteps; ++step) {
    // Takes the middle of each probability step: the first is 0.5 / 512, about 0.00098, and the
    // last 511.5 / 512, about 0.99902, so the extreme probabilities 0 and 1 are not asked for.
    // Dividing each quantile before adding it keeps the running sum from overflowing when the
    // quantiles are huge.
    mean += quantile(density, low, high, (step + 0.5) / kSteps) / kSteps;
  }
  return mean;
}

}  // namespace

double FractureSimulationRunner::default_grid_cell_size() const {
  if (descriptions_.empty()) {
    throw KestovaException("[FractureSimulationRunner] - the default grid cell size is picked from the fracture "
                           "sets: add them first.");
  }
  double side = 0.0;
  for (const FractureSetDescription& description : descriptions_) {
    // Doubling turns a reach on either side into a full width. For example, mean lengths 10 and 4
    // with a minimal spacing of 6 on the second set give max(10, 4, 12) = 12; an abutment
    // tolerance of 1 then asks for only 2 and leaves 12 in place.
    side = std::max({side, mean_length(description), 2.0 * description.minimal_spacing});
  }
  for (const AbutmentDescription& description : abutments_) side = std::max(side, 2.0 * description.tolerance);
  const BoundingBox<2>& box = spatial_domain.extended_domain();
  const double box_side = std::max(box.max().value(0) - box.min().value(0), box.max().value(1) - box.min().value(1));
  // Clipping comes after all the maxima, so a long mean length cannot push the cell past the box:
  // a side of 12 in a box of 8 by 5 becomes 8.
  side = std::min(side, box_side);
  if (!(side > 0.0) || !std::isfinite(side)) {
    throw KestovaException("[FractureSimulationRunner] - no grid cell size can be picked from this model (mean "
                           "lengths, minimal spacings and abutment tolerances give ",
                           side, "): give one.");
  }
  return side;
}

void FractureSimulationRunner::add_x_node_monitoring(double beta) {
  check_x_node_beta(beta);
  x_node_beta_ = beta;
}

void FractureSimulationRunner::add_abutment(const AbutmentDescription& description) {
  const auto positive = [](double value) { return value > 0.0 && std::isfinite(value); };
  const auto ratio = [](double value) { return value >= 0.0 && std::isfinite(value); };
  const std::string pair = absl::StrCat("'", description.abutting, "' on '", description.abutted, "'");
  // The chain exists only once initialize() has completed. An abutment recorded after that would
  // appear in the description but have neither moves nor an energy term.
  if (chain) {
    throw KestovaException("[FractureSimulationRunner] - abutments of ", pair,
                           " must be asked for before initialize.");
  }
  check_abutment_gamma(description, description.gamma);
  if (!positive(description.tolerance)) {
    throw KestovaException("[FractureSimulationRunner] - the abutment tolerance of ", pair,
                           " must be a finite number > 0, not ", description.tolerance, ".");
  }
  // Zero is a valid ratio and means that the move is left out, unlike gamma and the tolerance,
  // which must be strictly positive.
  if (!ratio(description.birth_ratio) || !ratio(description.death_ratio) || !ratio(description.change_ratio) ||
      !ratio(description.abutted_ratio)) {
    throw KestovaException("[FractureSimulationRunner] - the abutment move ratios of ", pair,
                           " must be finite numbers >= 0.");
  }
  // Births and deaths undo each other, so one without the other would give a move that cannot be
  // reversed. Ratios 1 and 3 pass, 0 and 0 pass and add no such move, 1 and 0 are refused.
  if ((description.birth_ratio > 0.0) != (description.death_ratio > 0.0)) {
    throw KestovaException("[FractureSimulationRunner] - the abutment birth and death ratios of ", pair,
                           " must be both positive or both 0.");
  }
  if (!(description.band_share > 0.0 && description.band_share <= 1.0)) {
    throw KestovaException("[FractureSimulationRunner] - the abutment band share of ", pair,
                           " must lie in ]0, 1], not ", description.band_share, ".");
  }
  // The pair is directed: A on B and B on A are two different requests and may coexist. Asking for
  // the same direction twice would create two terms for one pair.
  for (const AbutmentDescription& known : abutments_) {
    if (known.abutting == description.abutting && known.abutted == description.abutted) {
      throw KestovaException("[FractureSimulationRunner] - abutments of ", pair, " are already asked for.");
    }
  }
  abutments_.push_back(description);
}

// Runs after the set loop of initialize(), since the at() lookups throw for a name that has no id
// or sampler yet. The moves receive plain pointers to samplers, bands and discs that this runner
// owns, so those objects must live as long as the kernel that holds the moves.
void FractureSimulationRunner::add_abutments(
    ProposalKernel<OwnerSegment<2>>& kernel,
    const std::unordered_map<std::string, const UniformSegmentSetSampler*>& samplers) {
  for (const AbutmentDescription& description : abutments_) {
    const uuid abutting = set_id_by_name_.at(description.abutting);
    const uuid abutted = set_id_by_name_.at(description.abutted);
    // Each band search is allocated separately, so its address stays the same when the vector
    // grows for the next abutment.
    abutment_bands_.push_back(std::make_unique<AbutmentBands>(object_sets, abutted, description.tolerance));
    const AbutmentBands* bands = abutment_bands_.back().get();
    const UniformSegmentSetSampler* sampler = samplers.at(description.abutting);
    const double weight = description.birth_ratio + description.death_ratio;
    // add_abutment() lets both ratios be 0, and this test then avoids dividing by zero. Otherwise
    // their sum is the weight of the move and the birth ratio becomes a share of it: birth 1 and
    // death 3 give weight 4 and birth share 0.25.
    if (weight > 0.0) {
      kernel.add_move(abutting, std::make_unique<AbutmentBirthDeathMove>(sampler, &object_sets, abutting, bands, weight,
                                                                         description.birth_ratio / weight,
                                                                         description.band_share));
    }
    if (description.change_ratio > 0.0) {
      kernel.add_move(abutting, std::make_unique<AbutmentChangeMove>(sampler, &object_sets, abutting, bands,
                                                                     description.change_ratio,
                                                                     description.band_share));
    }
    // Here the roles are swapped: the move acts on the abutted set with that set's own sampler,
    // and its search is built on the ends of the abutting fractures. The single ratio is the whole
    // weight, split evenly between births and deaths by the 0.5.
    if (description.abutted_ratio > 0.0) {
      abutment_end_discs_.push_back(
          std::make_unique<AbutmentEndDiscs>(object_sets, abutting, description.tolerance));
      kernel.add_move(abutted, std::make_unique<AbutmentBirthDeathMove>(
                                   samplers.at(description.abutted), &object_sets, abutted,
                                   abutment_end_discs_.back().get(), description.abutted_ratio, 0.5,
                                   description.band_share, "Abutted Birth and Death Move"));
    }
  }
}

void FractureSimulationRunner::initialize() {
  // A second call would add every set, move and term again beside the first
  // ones (the statistics of the first would then stay at their start): a
  // runner builds one model. A first call that failed part-way leaves
  // pieces built and is refused the same way.
  if (chain || object_sets.nb_sets() != 0 || energy_terms.size() != 0) {
    throw KestovaException(
        "[FractureSimulationRunner] - initialize() has already run on this runner: its sets, moves and terms are "
        "built. A runner builds one model; make a new runner for another.");
  }
  // The description checks and the name checks below come before anything is built, so a model
  // refused by them leaves the runner empty and initialize() can be called again once the
  // descriptions are complete.
  check_fracture_set_descriptions(descriptions_);
  for (const AbutmentDescription& description : abutments_) {
    for (const std::string* name : {&description.abutting, &description.abutted}) {
      const bool known = std::any_of(descriptions_.begin(), descriptions_.end(),
                                     [&](const FractureSetDescription& set) { return set.name == *name; });
      if (!known) {
        throw KestovaException("[FractureSimulationRunner] - abutments of '", description.abutting, "' on '",
                               description.abutted, "' name the unknown fracture set '", *name, "'.");
      }
    }
  }
  auto kernel = std::make_unique<ProposalKernel<OwnerSegment<2>>>();
  std::unordered_map<std::string, const UniformSegmentSetSampler*> uniform_samplers;
  for (const FractureSetDescription& description : descriptions_) {
    const uuid set = object_sets.add_set(description.name);
    for (const auto& [start, end] : description.observed_fractures) {
      object_sets.add_object(OwnerSegment<2>(start, end), set, true);
    }
    warn_about_observed_fractures(description, set, object_sets, spatial_domain);
    set_id_by_name_[description.name] = set;

    const Distribution length = DoubleSampler::create_distribution(description.length);
    const Distribution azimuth = DoubleSampler::create_rad_angle_distribution_from_degree(description.azimuth);
    auto uniform = std::make_unique<UniformSegmentSetSampler>(spatial_domain, length, azimuth);
    // The pointer is taken before ownership moves into samplers, which does not change the
    // object's address. The map keeps the concrete type that the abutment moves need, while
    // samplers hands back only the base type.
    uniform_samplers[description.name] = uniform.get();
    samplers.push_back(std::move(uniform));
    ObjectSetSampler<OwnerSegment<2>>* sampler = samplers.back().get();

    // With the default ratios of 1 each, the birth-death move gets weight 2 and birth share 0.5,
    // and the change move gets weight 1.
    const double weight = description.birth_ratio + description.death_ratio;
    if (!(weight > 0)) throw KestovaException("BIRTH+DEATH ratio must be positive");
    kernel->add_move(set, std::make_unique<BirthDeathMove>(sampler, weight, description.birth_ratio / weight));
    if (description.change_ratio > 0) {
      kernel->add_move(set, std::make_unique<ChangeMove>(sampler, description.change_ratio));
    }
  }
  // A second pass, so that the terms start only after each set has its id; the crossing term in
  // particular collects the ids of all sets. The order here is the order of the statistics:
  // per-set terms, then crossings, then abutments.
  for (const FractureSetDescription& description : descriptions_) {
    FractureTermBuilders::add_density_term(*this, description);
    FractureTermBuilders::add_intensity_term(*this, description);
    FractureTermBuilders::add_spacing_term(*this, description);
  }
  FractureTermBuilders::add_crossing_term(*this);
  add_abutments(*kernel, uniform_samplers);
  // The term is added even when all move ratios of the abutment are 0: the ordinary moves then
  // remain the way to form abutments, and gamma still weighs them.
  for (const AbutmentDescription& description : abutments_) {
    energy_term_ids.push_back(energy_terms.add_energy_term(std::make_shared<AbutmentTerm>(
        description.term_name(), description.gamma, set_id_by_name_.at(description.abutting),
        set_id_by_name_.at(description.abutted), description.tolerance, spatial_domain)));
  }
  // Abutment terms look around a fracture's ends within their tolerance just
  // after the crossing term looked along the fracture: with that search's walk
  // reaching the largest tolerance, theirs come from the index's memory.
  double largest_tolerance = 0.0;
  for (const AbutmentDescription& description : abutments_) {
    largest_tolerance = std::max(largest_tolerance, description.tolerance);
  }
  // The margin is slightly wider than the tolerance, 0.5005 for a largest tolerance of 0.5, and is
  // left alone when no abutments were asked for.
  if (largest_tolerance > 0.0) object_sets.set_query_margin(1.001 * largest_tolerance);
  chain = std::make_unique<MetropolisHastingsChain>(energy_terms, std::move(kernel), 1.0);
  // Changes that cannot be reversed are rejected without their energy change
  // (the same run; the band changes of abutments are mostly such).
  chain->skip_energy_of_impossible_changes(true);
}

// A name that matches neither the crossing term nor an abutment term passes through without a
// check here.
void FractureSimulationRunner::check_model_parameter(const std::string& name, double value) const {
  if (name == "inter_set_x_nodes") check_x_node_beta(value);
  for (const AbutmentDescription& description : abutments_) {
    if (name == description.term_name()) check_abutment_gamma(description, value);
  }
}

// Finds the description to update by rebuilding the term names, so the suffixes must stay equal to
// those used in FractureTermBuilders; otherwise the term would change while the description kept
// its old value.
void FractureSimulationRunner::model_parameter_changed(const std::string& name, double value) {
  if (name == "inter_set_x_nodes") {
    x_node_beta_ = value;
    return;
  }
  for (AbutmentDescription& description : abutments_) {
    if (name == description.term_name()) description.gamma = value;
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
    // Position i is used for both the id and the mean, which holds because each added term also
    // appends its id. A term without a name is logged under its id.
    const auto& term = energy_terms.energy_term(energy_term_ids[i]);
    const std::string label = term.name().has_value() ? *term.name() : term.id().string();
    Logger::log_info(absl::StrCat("[MH test] Statistic value ", monitor.means()[i], " for energy term: ", label));
  }
}

std::string FractureSimulationRunner::string() const {
  std::string text = "Fracture Simulation Runner description";
  for (const FractureSetDescription& description : descriptions_) absl::StrAppend(&text, "\n\t ", description.string());
  // Uses the same 1e-6 threshold as the builder of the crossing term, so the text says "no
  // inhibition" exactly when that term is left out: a beta of 0.9999995 counts as 1.
  if (std::abs(x_node_beta_ - 1.0) > 1e-6) {
    absl::StrAppend(&text, "\n\t --> x node monitioring (beta inhibition value): ", x_node_beta_);
  } else {
    absl::StrAppend(&text, "\n\t --> x node monitioring : no inhibition.");
  }
  if (buffer_follows_model_) {
    absl::StrAppend(&text, "\n\t --> buffer follows the model: density and intensity energies count in the "
                           "extended box, statistics in the core box.");
  }
  for (const AbutmentDescription& a : abutments_) {
    absl::StrAppend(&text, "\n\t --> abutments of ", a.abutting, " on ", a.abutted, " (gamma: ", a.gamma,
                    ", tolerance: ", a.tolerance, ", birth/death/change ratios: ", a.birth_ratio, "/",
                    a.death_ratio, "/", a.change_ratio, ", band share: ", a.band_share);
    if (a.abutted_ratio > 0.0) absl::StrAppend(&text, ", abutted-set birth/death ratio: ", a.abutted_ratio);
    absl::StrAppend(&text, ")");
  }
  return text;
}

}  // namespace kest
