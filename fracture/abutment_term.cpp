#include "fracture/abutment_term.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "basic/kestova_exception.h"
#include "fracture/exact_segment_predicates.h"
#include "fracture/internal/abutment_point_search.h"

namespace kest {

namespace {

using Segment = OwnerSegment<2>;

exact::Xy xy(const Point<2>& point) { return exact::Xy{point.value(0), point.value(1)}; }

int bit_count(std::uint8_t bits) { return (bits & 1u) + ((bits >> 1) & 1u); }

bool same(const ObjectId* a, const ObjectId& b) { return a != nullptr && *a == b; }

// The box of a fracture grown by t and a rounding allowance of 2^-30
// (|coordinate| + t + 1): the squared distance of a point outside it to the
// fracture, as AbutmentTerm::end_lies_on computes it in double precision
// (errors of a few units in the last place of the coordinates involved), is
// above t², so the point lies on nothing there. A first test of four
// comparisons that settles most of the fractures a search finds.
class Reach {
 public:
  Reach(const Segment& fracture, double tolerance) {
    const auto& v = fracture.vertices();
    for (std::uint8_t a = 0; a < 2; ++a) {
      const double low = std::min(v[0].value(a), v[1].value(a));
      const double high = std::max(v[0].value(a), v[1].value(a));
      lo_[a] = low - tolerance - (std::abs(low) + tolerance + 1.0) * 0x1p-30;
      hi_[a] = high + tolerance + (std::abs(high) + tolerance + 1.0) * 0x1p-30;
    }
  }
  bool holds(const Point<2>& point) const {
    return point.value(0) >= lo_[0] && point.value(0) <= hi_[0] && point.value(1) >= lo_[1] &&
           point.value(1) <= hi_[1];
  }

 private:
  double lo_[2];
  double hi_[2];
};

// Bits of the ends of `fracture` in the core box `box` that lie on `other`,
// whose Reach is `reach`.
std::uint8_t ends_on(const Segment& fracture, const Segment& other, const Reach& reach, const BoundingBox<2>& box,
                     double tolerance) {
  std::uint8_t bits = 0;
  for (int which = 0; which < 2; ++which) {
    if (!reach.holds(fracture.vertices()[which]) || !box.contains(fracture.vertices()[which])) continue;
    if (AbutmentTerm::end_lies_on(fracture, which, other, tolerance)) bits |= static_cast<std::uint8_t>(1u << which);
  }
  return bits;
}

}  // namespace

AbutmentTerm::AbutmentTerm(std::string_view name, double gamma, const uuid& abutting_set, const uuid& abutted_set,
                           double tolerance, const SpatialDomain<2>& spatial_domain)
    : EnergyTerm<Segment>(name, gamma,
                          abutting_set == abutted_set ? std::vector<uuid>{abutting_set}
                                                      : std::vector<uuid>{abutting_set, abutted_set},
                          spatial_domain),
      abutting_set_(abutting_set),
      abutted_set_(abutted_set),
      abutting_filter_{abutting_set},
      abutted_filter_{abutted_set},
      tolerance_(tolerance) {
  if (!(gamma > 0.0) || !std::isfinite(gamma)) {
    throw KestovaException("[Abutment term] - The model parameter must be a finite number > 0, not ", gamma, ".");
  }
  if (!(tolerance > 0.0) || !std::isfinite(tolerance)) {
    throw KestovaException("[Abutment term] - The tolerance must be a finite number > 0, not ", tolerance, ".");
  }
}

bool AbutmentTerm::end_lies_on(const Segment& fracture, int which, const Segment& other, double tolerance) {
  const auto& f = fracture.vertices();
  const auto& o = other.vertices();
  // An end farther than t lies on nothing, whether the pair meets or not: the
  // exact meeting test is needed only for ends within t.
  if (exact::squared_point_segment_distance(xy(f[which]), xy(o[0]), xy(o[1])) > tolerance * tolerance) return false;
  // Within t: on `other` unless the pair meets with this end off it.
  if (!exact::meet(xy(f[0]), xy(f[1]), xy(o[0]), xy(o[1]))) return true;
  return exact::on_segment(xy(f[which]), xy(o[0]), xy(o[1]));
}

// A little wider than the tolerance: the index's distance test rounds in its
// own way, and the exact rule above decides.
double AbutmentTerm::search_distance() const { return tolerance_ * (1.0 + 1e-9); }

BoundingBox<2> AbutmentTerm::search_box_around(const ObjectSets<Segment>& sets, const BoundingBox<2>& envelope) const {
  return grown_search_box(envelope, std::max(sets.query_margin(), search_distance()));
}

std::uint8_t AbutmentTerm::abutting_ends(const ObjectSets<Segment>& sets, const Segment& fracture,
                                         const ObjectId* self, const ObjectId* skip, const Segment* extra,
                                         std::uint8_t asked) const {
  const BoundingBox<2>& box = spatial_domain().domain();
  const auto& ends = fracture.vertices();
  const std::uint8_t wanted = static_cast<std::uint8_t>(
      asked & ((box.contains(ends[0]) ? 1u : 0u) | (box.contains(ends[1]) ? 2u : 0u)));
  if (wanted == 0) return 0;
  std::uint8_t bits = 0;
  if (extra != nullptr) {
    bits = static_cast<std::uint8_t>(ends_on(fracture, *extra, Reach(*extra, tolerance_), box, tolerance_) & wanted);
  }
  if (wanted == 3 && bits == 0 && has_finite_coordinates(fracture)) {
    // Both ends: one search of the fracture's box grown by t, which holds both
    // ends' neighbourhoods, each fracture found tried on both ends. The
    // neighbour queries along the fracture that other terms made just before
    // had the index remember that box (see search_box_around): the fractures
    // come from its memory, unfiltered.
    const BoundingBox<2> around = search_box_around(sets, index_box(fracture));
    sets.for_each_object_around(around, &around, abutted_filter_, [&](const ObjectId& n, const Segment& other) {
      if (bits == 3 || same(self, n) || same(skip, n)) return;
      const Reach reach(other, tolerance_);
      for (int which = 0; which < 2; ++which) {
        const auto bit = static_cast<std::uint8_t>(1u << which);
        if ((bits & bit) == 0 && reach.holds(ends[which]) && end_lies_on(fracture, which, other, tolerance_)) {
          bits |= bit;
        }
      }
    });
    return bits;
  }
  // One end: searched around itself, not along the whole fracture, whose box
  // is mostly far from that end.
  for (int which = 0; which < 2; ++which) {
    const auto bit = static_cast<std::uint8_t>(1u << which);
    if ((wanted & bit) == 0 || (bits & bit) != 0) continue;
    internal::for_each_fracture_around_point(
        sets, ends[which], abutted_filter_, tolerance_, [&](const ObjectId& n, const Segment& other) {
          if ((bits & bit) != 0 || same(self, n) || same(skip, n)) return;
          if (end_lies_on(fracture, which, other, tolerance_)) bits |= bit;
        });
  }
  return bits;
}

int AbutmentTerm::alone_on(const ObjectSets<Segment>& sets, const Segment& fracture, const ObjectId* self,
                           const ObjectId* skip) const {
  // The ends of A on the fracture are collected first: the searches for other
  // fractures of B below must not run inside the index's visit.
  struct Candidate {
    ObjectId id;
    const Segment* object;
    std::uint8_t bits;
  };
  absl::InlinedVector<Candidate, 8> candidates;
  if (!has_finite_coordinates(fracture)) return 0;
  // Every fracture of A whose box comes within the search distance of this
  // one's box: ends_on decides exactly (an end farther than t lies on
  // nothing), which costs less than a distance between the fractures.
  const BoundingBox<2> around = search_box_around(sets, index_box(fracture));
  const BoundingBox<2>& box = spatial_domain().domain();
  const Reach reach(fracture, tolerance_);
  sets.for_each_object_around(around, &around, abutting_filter_, [&](const ObjectId& n, const Segment& object) {
    if (same(self, n) || same(skip, n)) return;
    const std::uint8_t bits = ends_on(object, fracture, reach, box, tolerance_);
    if (bits != 0) candidates.push_back(Candidate{n, &object, bits});
  });
  int total = 0;
  for (const Candidate& candidate : candidates) {
    // Other fractures of B: neither the abutting fracture itself, nor this one
    // when it is stored, nor the skipped one.
    // (`self` and `skip` are never both given.)
    const ObjectId* excluded = self != nullptr ? self : skip;
    // Only the ends found on `fracture` matter: the others are not searched.
    const std::uint8_t others =
        abutting_ends(sets, *candidate.object, &candidate.id, excluded, nullptr, candidate.bits);
    total += bit_count(static_cast<std::uint8_t>(candidate.bits & ~others));
  }
  return total;
}

TermEffect AbutmentTerm::birth_effect(const ObjectSets<Segment>& sets, const ObjectInSet& candidate) const {
  int change = 0;
  if (candidate.set_id == abutting_set_) change += bit_count(abutting_ends(sets, *candidate.object, nullptr, nullptr, nullptr));
  if (candidate.set_id == abutted_set_) change += alone_on(sets, *candidate.object, nullptr, nullptr);
  const double statistic = change;
  return {energy_of(statistic), statistic};
}

TermEffect AbutmentTerm::death_effect(const ObjectSets<Segment>& sets, const ObjectId& id) const {
  const Segment& removed = sets.get_object(id);
  int change = 0;
  if (id.set_id == abutting_set_) change -= bit_count(abutting_ends(sets, removed, &id, nullptr, nullptr));
  if (id.set_id == abutted_set_) change -= alone_on(sets, removed, &id, nullptr);
  const double statistic = change;
  return {energy_of(statistic), statistic};
}

// The replaced fracture leaves (a death on the whole configuration), then the
// candidate comes into the configuration without it (a birth that ignores the
// replaced fracture in every search).
TermEffect AbutmentTerm::change_effect(const ObjectSets<Segment>& sets, const ObjectId& id,
                                       const ObjectInSet& candidate) const {
  const TermEffect leaving = death_effect(sets, id);
  int change = 0;
  if (candidate.set_id == abutting_set_) change += bit_count(abutting_ends(sets, *candidate.object, &id, nullptr, nullptr));
  if (candidate.set_id == abutted_set_) change += alone_on(sets, *candidate.object, nullptr, &id);
  const double statistic = leaving.statistic + change;
  return {energy_of(statistic), statistic};
}

double AbutmentTerm::birth_delta(const ObjectSets<Segment>& sets, const ObjectInSet& candidate) const {
  return birth_effect(sets, candidate).energy;
}
double AbutmentTerm::death_delta(const ObjectSets<Segment>& sets, const ObjectId& id) const {
  return death_effect(sets, id).energy;
}
double AbutmentTerm::change_delta(const ObjectSets<Segment>& sets, const ObjectId& id,
                                  const ObjectInSet& candidate) const {
  return change_effect(sets, id, candidate).energy;
}

double AbutmentTerm::energy(const ObjectSets<Segment>& sets) const { return energy_of(statistic(sets)); }

double AbutmentTerm::statistic(const ObjectSets<Segment>& sets) const {
  double total = 0.0;
  for (const ObjectId& id : sets.get_objects_in_set(abutting_set_)) {
    total += bit_count(abutting_ends(sets, sets.get_object(id), &id, nullptr, nullptr));
  }
  return total;
}

}  // namespace kest
