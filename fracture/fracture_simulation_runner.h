#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fracture/abutment_description.h"
#include "fracture/abutment_moves.h"
#include "fracture/fracture_set_description.h"
#include "mcmc/simulation_runner.h"
#include "monitoring/statistics_monitor.h"

namespace kest {

// Assembles and owns the Markov chain engine of a two-dimensional fracture
// network: one object set per fracture set (with its observed fractures fixed),
// a segment sampler and birth/death (+ change) moves per set, the Gibbs energy
// terms (density, intensity, minimal spacing per set; crossings between sets)
// and the Metropolis-Hastings chain. Built on the heap and never copied or moved,
// since terms, samplers and the chain keep addresses into it.
class FractureSimulationRunner : public SimulationRunner<OwnerSegment<2>> {
 public:
  explicit FractureSimulationRunner(const SpatialDomain<2>& domain);
  // With buffer_follows_model, the density and intensity terms count their
  // energy (starts, length) in the whole extended box with the same p20 and
  // p21, so that the buffer follows the set's density and intensity instead
  // of the reference law; their statistics, and so every file, trace and
  // monitor, still count in the core box only. Pair terms are not affected:
  // they count the pairs of which one member starts in the core box.
  FractureSimulationRunner(const SpatialDomain<2>& domain, bool buffer_follows_model);
  FractureSimulationRunner(const FractureSimulationRunner&) = delete;
  FractureSimulationRunner& operator=(const FractureSimulationRunner&) = delete;

  void add_fracture_set_descriptor(const FractureSetDescription& description);
  // Model parameter of the crossing term between sets, in [0, 1]; 1 means none.
  void add_x_node_monitoring(double beta);
  // Asks for abutments of one set's fractures on another's (or the same
  // set's): after every specified term, one AbutmentTerm named
  // description.term_name(), and, with positive ratios, the abutment
  // birth-death and change moves of the abutting set (after every specified
  // move). Refuses a gamma or tolerance that is not a finite number > 0, a
  // negative or non-finite ratio, only one of the birth and death ratios
  // positive, a band share outside ]0, 1] and a pair of sets asked twice; the
  // set names are checked by initialize, which must come after. Without
  // abutments nothing changes.
  void add_abutment(const AbutmentDescription& description);
  void initialize() override;

  // A cell side for use_grid_index picked from the model, for when the user
  // gives none: the largest of
  //  - the largest mean fracture length over the sets, from each set's length
  //    law: the mean of a uniform, Gaussian or von Mises law; for the
  //    truncated laws, the mean of the law's quantiles at the middles of 512
  //    equal steps of probability (the mean up to the far tail: within a
  //    fraction of a percent for light tails, finite for a heavy tail without
  //    an upper bound, whose mean may be infinite);
  //  - twice the largest minimal spacing, the reach of a spacing search
  //    across a fracture;
  //  - twice the largest abutment tolerance, the side of a search around an
  //    end;
  // clipped to the larger side of the extended box (a cell as large as the
  // whole box already holds every fracture). Fractures longer than the cell
  // go to the grid's coarser cells, so a typical fracture fits one cell.
  // Needs the sets added (not initialize); refuses a runner without sets, a
  // length law that cannot be built or drawn from, and a model that gives no
  // positive side, naming the cause.
  double default_grid_cell_size() const;

  // Logs the mean statistic of every energy term, in term order.
  void check_statistics(const StatisticsMonitor& monitor) const;
  std::string string() const;

  const std::vector<FractureSetDescription>& descriptions() const { return descriptions_; }
  const std::vector<AbutmentDescription>& abutments() const { return abutments_; }
  const std::unordered_map<std::string, uuid>& set_id_by_name() const { return set_id_by_name_; }
  double x_node_beta() const { return x_node_beta_; }
  bool buffer_follows_model() const { return buffer_follows_model_; }

 protected:
  // Keeps the descriptions (and their text) in step with a parameter changed
  // in place: p20 of "<set>_density", p21 of "<set>_intensity", x_node_beta
  // of "inter_set_x_nodes", gamma of "<a>_on_<b>_abutments".
  void model_parameter_changed(const std::string& name, double value) override;
  // x_node_beta of "inter_set_x_nodes" stays in [0, 1] (crossings are only
  // ever inhibited) and the gamma of an abutment term a finite number > 0, as
  // add_x_node_monitoring and add_abutment ask, with their messages.
  void check_model_parameter(const std::string& name, double value) const override;

 private:
  friend struct FractureTermBuilders;

  // Adds the abutment moves and terms (initialize).
  void add_abutments(ProposalKernel<OwnerSegment<2>>& kernel,
                     const std::unordered_map<std::string, const UniformSegmentSetSampler*>& samplers);

  std::vector<FractureSetDescription> descriptions_;
  std::vector<AbutmentDescription> abutments_;
  // The band searches of the abutment moves (addresses kept by the moves).
  std::vector<std::unique_ptr<AbutmentBands>> abutment_bands_;
  // The end discs of the abutted sets' moves (addresses kept by the moves).
  std::vector<std::unique_ptr<AbutmentEndDiscs>> abutment_end_discs_;
  std::unordered_map<std::string, uuid> set_id_by_name_;
  double x_node_beta_ = 1.0;
  bool buffer_follows_model_ = false;
};

}  // namespace kest
