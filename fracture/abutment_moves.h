#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/bounding_box.h"
#include "geometry/point.h"
#include "geometry/segment.h"
#include "mcmc/internal/count_log.h"
#include "mcmc/moves.h"
#include "mcmc/object_set_sampler.h"
#include "stochastic/object_id.h"
#include "stochastic/object_sets.h"
#include "stochastic/random_engine.h"

namespace kest {

// The tolerance bands of the fractures of one set B: the band of a fracture is
// the set of points within distance t of it (a stadium of area 2 t L + pi t²;
// a point is in it when its squared distance to the fracture, in double
// precision, is at most t²). A band point is drawn by choosing a fracture of B
// uniformly among all of them (observed ones included), then a point uniformly
// in its band, so its density at p is
//     g(p) = (1 / n) * sum over the fractures b of B whose band holds p of 1 / |band(b)|,
// n the number of fractures of B that could be chosen. A fracture can be left
// out (the one a move is about, when A = B): it is then neither chosen nor
// summed, and n counts one fracture less.
class AbutmentBands {
 public:
  // Keeps the sets by address (they must outlive the bands); refuses a
  // tolerance that is not a finite number > 0.
  AbutmentBands(const ObjectSets<OwnerSegment<2>>& sets, const uuid& abutted_set, double tolerance);

  // A point drawn with density g, leaving `excluded` out (null: none); nothing
  // (after no draw) when no fracture can be chosen.
  std::optional<Point<2>> draw(RandomEngine& engine, const ObjectId* excluded) const;
  // g(point), leaving `excluded` out; 0 when no fracture can be chosen. When
  // the spatial index must be walked and `remembered` is given (a box that
  // holds the point's neighbourhood of radius t, see
  // internal::walk_box_around), the walk covers it, so that the searches that
  // follow within it (the other end's density, the energy terms' queries
  // about the same fracture) are answered without a walk. The value does not
  // depend on it.
  double density(const Point<2>& point, const ObjectId* excluded, const BoundingBox<2>* remembered = nullptr) const;

  double tolerance() const { return tolerance_; }
  const uuid& abutted_set() const { return abutted_set_; }

 private:
  std::uint32_t choosable(const ObjectId* excluded) const;

  const ObjectSets<OwnerSegment<2>>* sets_;
  uuid abutted_set_;
  std::vector<uuid> abutted_filter_;  // the set B as a neighbour-search filter
  double tolerance_;
};

// Births and deaths of the fractures of set A whose births put one end in the
// band of a fracture of B. A birth is drawn from the mixture
//     (1 - s) * uniform birth + s * band birth,
// s the band share: the uniform birth is the set's own (start uniform in the
// extended box); the band birth picks an end (start or end, 1/2 each), puts it
// at a band point of B and draws length and azimuth from A's laws. A death
// removes a free fracture of A chosen uniformly. The reverse of a birth is a
// death of this move and the reverse of a death a birth of this move, with the
// mixture density evaluated on the configuration without the fracture
// concerned (see the derivation in the source).
class AbutmentBirthDeathMove : public Move<OwnerSegment<2>> {
 public:
  // `sampler` is set A's uniform sampler; sets, sampler and bands must outlive
  // the move. Birth ratio in ]0, 1[ (checked by set_probability), band share in
  // ]0, 1].
  AbutmentBirthDeathMove(const UniformSegmentSetSampler* sampler, const ObjectSets<OwnerSegment<2>>* sets,
                         const uuid& abutting_set, const AbutmentBands* bands, double proportion_weight,
                         double birth_ratio, double band_share);

  Proposal<OwnerSegment<2>> propose(const ObjectSet<OwnerSegment<2>>& set, RandomEngine& engine) const override;
  void set_probability(double probability) override;
  std::string string() const override;

  // ln of the mixture density of proposing `segment` in a birth, with respect
  // to the reference law (start area times length and azimuth laws), the
  // fracture `excluded` (the segment itself when it is stored) left out of the
  // bands; minus infinity when its start is outside the extended box.
  double log_birth_density(const OwnerSegment<2>& segment, const ObjectId* excluded) const;

 private:
  const UniformSegmentSetSampler* uniform_;
  const ObjectSets<OwnerSegment<2>>* sets_;
  uuid abutting_set_;
  const AbutmentBands* bands_;
  double birth_ratio_;
  double band_share_;
  double log_p_birth_ = 0.0;
  double log_p_death_ = 0.0;
  mcmc_internal::CountLog log_of_count_;
};

// Changes of the free fractures of set A drawn from the mixture
//     (1 - s) * the set's own change + s * band change,
// where the band change moves one end (1/2 each) to a band point of B (the
// fracture itself left out of the bands). A change is its own reverse: the
// reported log-probabilities are those of the reference density times the
// mixture density, both ways (see the derivation in the source).
class AbutmentChangeMove : public ChangeMove {
 public:
  AbutmentChangeMove(const UniformSegmentSetSampler* sampler, const ObjectSets<OwnerSegment<2>>* sets,
                     const uuid& abutting_set, const AbutmentBands* bands, double proportion_weight,
                     double band_share);

  Proposal<OwnerSegment<2>> propose(const ObjectSet<OwnerSegment<2>>& set, RandomEngine& engine) const override;
  std::string string() const override;

 private:
  // ln of the mixture density of moving end `moved` of `from` to `point`,
  // with respect to the area measure of the moved end; `to` is the fracture
  // this makes (its end `moved` is `point`).
  double log_change_density(const OwnerSegment<2>& from, std::uint8_t moved, const Point<2>& point,
                            const ObjectId& id, const OwnerSegment<2>& to) const;

  const UniformSegmentSetSampler* uniform_;
  const ObjectSets<OwnerSegment<2>>* sets_;
  uuid abutting_set_;
  const AbutmentBands* bands_;
  double band_share_;
};

}  // namespace kest
