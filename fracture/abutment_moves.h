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

// A law of segments drawn around the fractures of another set, as the
// abutment birth-death move below mixes it with a set's uniform birth:
// draw_segment() gives a segment whose length and azimuth come from a set's
// own laws, and segment_density() its density with respect to the reference law (the area of the
// start times the length and azimuth laws), on the configuration of the sets
// with `excluded` (null: none) left out.
class AbutmentSegmentLaw {
 public:
  virtual ~AbutmentSegmentLaw() = default;

  // A segment drawn from the law with `sampler`'s length and azimuth laws;
  // nothing when no fracture can be chosen.
  virtual std::optional<OwnerSegment<2>> draw_segment(RandomEngine& engine,
                                                      const UniformSegmentSetSampler& sampler) const = 0;
  virtual double segment_density(const OwnerSegment<2>& segment, const ObjectId* excluded) const = 0;
};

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
class AbutmentBands : public AbutmentSegmentLaw {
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

  // A segment with one end (start or end, 1/2 each) at a band point and its
  // length and azimuth from `sampler`'s laws, and its density
  // (g(start) + g(end)) / 2 (see the derivation in the source).
  std::optional<OwnerSegment<2>> draw_segment(RandomEngine& engine,
                                              const UniformSegmentSetSampler& sampler) const override;
  double segment_density(const OwnerSegment<2>& segment, const ObjectId* excluded) const override;

  double tolerance() const { return tolerance_; }
  const uuid& abutted_set() const { return abutted_set_; }

 private:
  const ObjectSets<OwnerSegment<2>>* sets_;
  uuid abutted_set_;
  std::vector<uuid> abutted_filter_;  // the set B as a neighbour-search filter
  double tolerance_;
};

// The discs of radius t around the ends of the fractures of set A, as places
// for new fractures of the set B that A abuts: a segment is drawn by choosing
// a fracture of A uniformly among all of them (observed ones included), one of
// its ends (1/2 each), a point p uniformly in the disc of radius t around that
// end, a fraction u uniform in [0, 1], a length l and an azimuth from B's
// laws; the segment runs from p - u l (sin, cos) over the length l, so that
// it passes through p. Its density with respect to the reference law is
//     (1 / (2 n pi t²)) * sum over the ends e of A's fractures of w(e),
// w(e) the fraction of the segment lying in the disc of radius t around e, n
// the number of fractures of A that could be chosen (see the derivation in the
// source). Where B's fractures holding the ends of A die rarely (gamma > 1),
// this law proposes them back and takes them away as often as the target
// holds them, so that B renews as fast as A does with its band moves.
class AbutmentEndDiscs : public AbutmentSegmentLaw {
 public:
  // Keeps the sets by address (they must outlive the discs); refuses a
  // tolerance that is not a finite number > 0.
  AbutmentEndDiscs(const ObjectSets<OwnerSegment<2>>& sets, const uuid& abutting_set, double tolerance);

  std::optional<OwnerSegment<2>> draw_segment(RandomEngine& engine,
                                              const UniformSegmentSetSampler& sampler) const override;
  double segment_density(const OwnerSegment<2>& segment, const ObjectId* excluded) const override;

  double tolerance() const { return tolerance_; }

 private:
  const ObjectSets<OwnerSegment<2>>* sets_;
  uuid abutting_set_;
  std::vector<uuid> abutting_filter_;
  double tolerance_;
};

// The fraction of the segment (start, end) lying in the closed disc of radius
// `radius` around `center`: the length of u in [0, 1] with
// |start + u (end - start) - center| <= radius; for a segment of length 0,
// 1 when its point lies in the disc and 0 otherwise.
double fraction_in_disc(const OwnerSegment<2>& segment, const Point<2>& center, double radius);

// Births and deaths of the fractures of one set whose births come from the
// mixture
//     (1 - s) * uniform birth + s * a law around another set's fractures,
// s the band share: the uniform birth is the set's own (start uniform in the
// extended box). With AbutmentBands (the set is A), the band birth picks an
// end (start or end, 1/2 each), puts it at a band point of B and draws length
// and azimuth from A's laws; with AbutmentEndDiscs (the set is B), it draws a
// fracture of B through the disc around an end of A. A death removes a free
// fracture of the set chosen uniformly. The reverse of a birth is a
// death of this move and the reverse of a death a birth of this move, with the
// mixture density evaluated on the configuration without the fracture
// concerned (see the derivation in the source).
class AbutmentBirthDeathMove : public Move<OwnerSegment<2>> {
 public:
  // `sampler` is set A's uniform sampler; sets, sampler and bands must outlive
  // the move. Birth ratio in ]0, 1[ (checked by set_probability), band share in
  // ]0, 1].
  AbutmentBirthDeathMove(const UniformSegmentSetSampler* sampler, const ObjectSets<OwnerSegment<2>>* sets,
                         const uuid& abutting_set, const AbutmentSegmentLaw* bands, double proportion_weight,
                         double birth_ratio, double band_share,
                         std::string name = "Abutment Birth and Death Move");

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
  const AbutmentSegmentLaw* bands_;
  double birth_ratio_;
  double band_share_;
  // The uniform part's density (the sampler's, the same for every segment
  // it may propose), taken out of its logarithm once.
  double uniform_density_;
  std::string name_;
  double log_p_birth_ = 0.0;
  double log_p_death_ = 0.0;
  mcmc_internal::CountLog log_of_count_;
};

// Changes of the free fractures of set A drawn from the mixture
//     (1 - s) * the set's own change + s * band change,
// where the band change moves one end (1/2 each) to a band point of B (the
// fracture itself left out of the bands). A change is its own reverse: the
// reported log-probabilities are those of the reference density times the
// mixture density, both ways (see the derivation in the source). A band
// change that cannot be reversed (log_p_backward minus infinity, as for most
// of them) reports the reference density ln h(x) alone as log_p_forward,
// without the search its mixture density needs: that is finite exactly when
// the full forward is, which is all a rejection whatever the forward asks of
// it.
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
