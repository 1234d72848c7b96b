#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "basic/range_guard.h"
#include "basic/uuid.h"
#include "distributions/distribution.h"
#include "geometry/segment.h"
#include "mcmc/moves.h"
#include "stochastic/random_engine.h"

namespace kest {

// A registered move and the uuid of the object set it works on.
template <typename Object>
struct MoveEntry {
  uuid set_id;
  std::unique_ptr<Move<Object>> move;
};

// Holds every move of a simulation and picks one per step with probability
// proportional to its weight; the choice is global over all sets.
template <typename Object>
class ProposalKernel {
 public:
  ProposalKernel() {
    selection_distribution_.min_value = 0.0;
    selection_distribution_.max_value = 1.0;
  }
  virtual ~ProposalKernel() = default;
  ProposalKernel(const ProposalKernel&) = delete;
  ProposalKernel& operator=(const ProposalKernel&) = delete;

  // Takes ownership of the move, renormalizes the weights and tells every move
  // its current selection probability.
  void add_move(const uuid& set, std::unique_ptr<Move<Object>> move) {
    if (!move) throw KestovaException("[MCMC Proposal Kernel] - a move cannot be empty.");
    moves_.push_back(MoveEntry<Object>{set, std::move(move)});
    const std::vector<double> probabilities = normalized_probabilities();

    cumulative_probabilities_.resize(moves_.size());
    double running = 0.0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
      running += probabilities[i];
      cumulative_probabilities_[i] = running;
    }
    // No rounding gap at the top: a selection value of 1.0 always finds a move.
    cumulative_probabilities_.back() = 1.0;
    sums_never_decrease_ =
        std::is_sorted(cumulative_probabilities_.begin(), cumulative_probabilities_.end());

    check_index_range(moves_.size());
    const auto count = static_cast<std::uint32_t>(moves_.size());
    for (std::uint32_t i = 0; i < count; ++i) moves_[i].move->set_probability(probabilities[i]);
  }

  // The weights divided by their sum, in registration order.
  std::vector<double> normalized_probabilities() const {
    std::vector<double> weights;
    weights.reserve(moves_.size());
    for (const auto& entry : moves_) weights.push_back(entry.move->proportion_weight());
    double total = 0.0;
    for (const double w : weights) total += w;
    if (!(total > 1e-6)) {
      throw KestovaException("[MCMC Proposal Kernel] - Total probability is zero in Kernel.");
    }
    for (double& w : weights) w /= total;
    return weights;
  }

  // One uniform draw in [0, 1], then the move whose cumulative interval holds it.
  const MoveEntry<Object>& select_move(RandomEngine& engine) const {
    if (moves_.empty()) {
      throw KestovaException("[MCMC Proposal Kernel] - no move are defined in the Kernel.");
    }
    const double u = engine.sample_uniform(selection_distribution_);
    return moves_[move_index(u)];
  }

  // Index of the first move whose cumulative probability is at least u: a value
  // equal to a running sum selects the move at which that sum ends.
  std::uint32_t move_index(double u) const {
    check_index_range(moves_.size());
    const auto count = static_cast<std::uint32_t>(cumulative_probabilities_.size());
    // When the sums never decrease, the first one at least u comes after all
    // those below it: counting them takes no branch on u, which a branch
    // predictor cannot guess.
    if (sums_never_decrease_) {
      std::uint32_t below = 0;
      for (std::uint32_t i = 0; i < count; ++i) below += (u <= cumulative_probabilities_[i]) ? 0u : 1u;
      if (below < count) return below;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (u <= cumulative_probabilities_[i]) return i;
    }
    throw KestovaException("[MCMC Proposal Kernel]: Should not be reached move pdf is correctly set.");
  }

  const std::vector<MoveEntry<Object>>& moves() const { return moves_; }
  const std::vector<double>& cumulative_probabilities() const { return cumulative_probabilities_; }
  const UniformClosed<double>& selection_distribution() const { return selection_distribution_; }

 private:
  std::vector<MoveEntry<Object>> moves_;
  std::vector<double> cumulative_probabilities_;
  bool sums_never_decrease_ = true;  // see move_index
  UniformClosed<double> selection_distribution_;
};

extern template class ProposalKernel<OwnerSegment<2>>;

}  // namespace kest
