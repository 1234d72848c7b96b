#include "fracture/abutment_term.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/container/inlined_vector.h"
#include "basic/kestova_exception.h"
#include "fracture/exact_segment_predicates.h"
#include "fracture/internal/abutment_point_search.h"

namespace kest {

namespace {

using Segment = OwnerSegment<2>;

exact::Xy xy(const Point<2>& point) { return exact::Xy{point.value(0), point.value(1)}; }

int bit_count(std::uint8_t bits) { return (bits & 1u) + ((bits >> 1) & 1u); }

// The ends (of two) that lie on at least one fracture: what they add to the statistic.
int abutting_count(const std::array<std::uint32_t, 2>& counts) {
  return (counts[0] > 0 ? 1 : 0) + (counts[1] > 0 ? 1 : 0);
}

bool same(const ObjectId* a, const ObjectId& b) { return a != nullptr && *a == b; }

// Where a point may lie within t of a fracture, as AbutmentTerm::end_lies_on
// computes it in double precision (errors of a few units in the last place of
// the coordinates involved): in the fracture's box grown by t and an allowance
// of 2^-30 (|coordinate| + t + 1), and within t of the fracture's line, with
// (p - v0) x (v1 - v0) squared at most t² |v1 - v0|² plus an allowance of
// 2^-40 m² |v1 - v0|² (m: the largest coordinate's magnitude plus |dx| + |dy|,
// which bounds the length, t and 1), some thousands of times the rounding of
// either computation. A point outside lies on nothing. A first test that
// settles most of the fractures a search finds without a branch: the box
// alone lets through most points near an oblique fracture's box but far from
// the fracture itself.
class Reach {
 public:
  Reach(const Segment& fracture, double tolerance) {
    const auto& v = fracture.vertices();
    double magnitude = 0.0;
    for (std::uint8_t a = 0; a < 2; ++a) {
      const double low = std::min(v[0].value(a), v[1].value(a));
      const double high = std::max(v[0].value(a), v[1].value(a));
      lo_[a] = low - tolerance - (std::abs(low) + tolerance + 1.0) * 0x1p-30;
      hi_[a] = high + tolerance + (std::abs(high) + tolerance + 1.0) * 0x1p-30;
      magnitude = std::max({magnitude, std::abs(low), std::abs(high)});
    }
    x0_ = v[0].value(0);
    y0_ = v[0].value(1);
    dx_ = v[1].value(0) - x0_;
    dy_ = v[1].value(1) - y0_;
    const double squared_length = dx_ * dx_ + dy_ * dy_;
    const double m = magnitude + std::abs(dx_) + std::abs(dy_) + tolerance + 1.0;
    // Far beyond any map's coordinates the squares could overflow, and for a
    // fracture shorter than 2^-450 they could lose their precision below the
    // smallest normal number: the box alone decides there (a NaN coordinate
    // fails the box test).
    line_limit_ = m < 0x1p200 && squared_length > 0x1p-900
                      ? squared_length * (tolerance * tolerance + m * m * 0x1p-40)
                      : std::numeric_limits<double>::infinity();
  }
  // Five comparisons joined without a branch: most points fall outside, and
  // which of them says so is data.
  bool holds(const Point<2>& point) const {
    const double x = point.value(0);
    const double y = point.value(1);
    const double cross = dx_ * (y - y0_) - dy_ * (x - x0_);
    return (x >= lo_[0]) & (x <= hi_[0]) & (y >= lo_[1]) & (y <= hi_[1]) & (cross * cross <= line_limit_);
  }
  // Bit 0 for the first end of `fracture`, bit 1 for the second: the ends it holds.
  unsigned ends_held(const Segment& fracture) const {
    return (holds(fracture.vertices()[0]) ? 1u : 0u) | (holds(fracture.vertices()[1]) ? 2u : 0u);
  }

 private:
  double lo_[2];
  double hi_[2];
  double x0_;
  double y0_;
  double dx_;
  double dy_;
  double line_limit_;
};

// Bits of the ends of `fracture` in the core box `box` that lie on `other`,
// whose Reach is `reach`.
std::uint8_t ends_on(const Segment& fracture, const Segment& other, const Reach& reach, const BoundingBox<2>& box,
                     double tolerance) {
  // Most fractures a search finds have no end near `other`: one test for both ends.
  const unsigned near = reach.ends_held(fracture);
  if (near == 0) return 0;
  std::uint8_t bits = 0;
  for (int which = 0; which < 2; ++which) {
    if ((near & (1u << which)) == 0 || !box.contains(fracture.vertices()[which])) continue;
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
  listen_to_acceptances();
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

double AbutmentTerm::search_reach(const ObjectSets<Segment>& sets) const {
  return std::max(sets.query_margin(), search_distance());
}

// for_each_end_near for a fracture with one end in the core box (or with
// an end not finite): a search around each end in the box. Rarer than both
// ends in the box, and kept apart from that hot path's code.
template <typename Visit>
ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void for_each_end_near_one_by_one(
    const ObjectSets<Segment>& sets, const std::array<Point<2>, 2>& ends, std::uint8_t wanted,
    const std::vector<uuid>& filter, double tolerance, const ObjectId* self, const ObjectId* skip, Visit& visit) {
  for (int which = 0; which < 2; ++which) {
    if ((wanted & (1u << which)) == 0) continue;
    bool done = false;
    internal::for_each_fracture_around_point(sets, ends[which], filter, tolerance,
                                             [&](const ObjectId& n, const Segment& other) {
                                               if (done || same(self, n) || same(skip, n)) return;
                                               done = visit(which, other);
                                             });
  }
}

// The search for the fractures of B near a fracture's ends: both ends in the
// core box, one search of the fracture's box grown by t, which holds both
// ends' neighbourhoods, each fracture found tried on both ends (the neighbour
// queries along the fracture that other terms made just before had the index
// remember that box, see search_reach: the fractures come from its
// memory, unfiltered); one end, a search around itself, not along the whole
// fracture, whose box is mostly far from that end. `reach_of_search` is the
// growth of the box (see AbutmentTerm::search_reach). visit(which, other) for
// every end `which` in the core box and every fracture `other` of B other
// than `self` and `skip` it may lie on; visit returns true to stop looking.
template <typename Visit>
void for_each_end_near(const ObjectSets<Segment>& sets, const Segment& fracture, const BoundingBox<2>& core,
                       double reach_of_search, const std::vector<uuid>& filter, double tolerance,
                       const ObjectId* self, const ObjectId* skip, Visit&& visit) {
  const auto& ends = fracture.vertices();
  const std::uint8_t wanted =
      static_cast<std::uint8_t>((core.contains(ends[0]) ? 1u : 0u) | (core.contains(ends[1]) ? 2u : 0u));
  if (wanted == 0) return;
  if (ABSL_PREDICT_TRUE(wanted == 3) && has_finite_coordinates(fracture)) {
    const BoundingBox<2> around = grown_search_box(index_box(fracture), reach_of_search);
    bool done = false;
    sets.for_each_object_around(around, &around, filter, [&](const ObjectId& n, const Segment& other) {
      if (done || same(self, n) || same(skip, n)) return;
      const unsigned near = Reach(other, tolerance).ends_held(fracture);
      if (near == 0) return;
      for (int which = 0; which < 2 && !done; ++which) {
        if ((near & (1u << which)) != 0) done = visit(which, other);
      }
    });
    return;
  }
  for_each_end_near_one_by_one(sets, ends, wanted, filter, tolerance, self, skip, visit);
}

std::uint8_t AbutmentTerm::abutting_ends(const ObjectSets<Segment>& sets, const Segment& fracture,
                                         const ObjectId* self) const {
  std::uint8_t bits = 0;
  for_each_end_near(sets, fracture, spatial_domain().domain(), search_reach(sets), abutted_filter_, tolerance_,
                    self, nullptr, [&](int which, const Segment& other) {
                      const auto bit = static_cast<std::uint8_t>(1u << which);
                      if ((bits & bit) == 0 && end_lies_on(fracture, which, other, tolerance_)) bits |= bit;
                      return bits == 3;
                    });
  return bits;
}

AbutmentTerm::EndCounts AbutmentTerm::end_counts(const ObjectSets<Segment>& sets, const Segment& fracture,
                                                 const ObjectId* self, const ObjectId* skip) const {
  EndCounts counts{0, 0};
  for_each_end_near(sets, fracture, spatial_domain().domain(), search_reach(sets), abutted_filter_, tolerance_,
                    self, skip, [&](int which, const Segment& other) {
                      if (end_lies_on(fracture, which, other, tolerance_)) ++counts[which];
                      return false;
                    });
  return counts;
}

void AbutmentTerm::touch_ends_on(const ObjectSets<Segment>& sets, const Segment& fracture, const ObjectId* skip,
                                 std::int32_t sign, Touches& touches) const {
  if (!has_finite_coordinates(fracture)) return;
  // Every fracture of A whose box comes within the search distance of this
  // one's box: ends_on decides exactly (an end farther than t lies on
  // nothing), which costs less than a distance between the fractures.
  const BoundingBox<2> around = grown_search_box(index_box(fracture), search_reach(sets));
  const BoundingBox<2>& box = spatial_domain().domain();
  const Reach reach(fracture, tolerance_);
  sets.for_each_object_around(around, &around, abutting_filter_, [&](const ObjectId& n, const Segment& object) {
    if (same(skip, n)) return;
    const std::uint8_t bits = ends_on(object, fracture, reach, box, tolerance_);
    if (bits == 0) return;
    Touch* touch = nullptr;
    for (Touch& known : touches) {
      if (known.index == n.index && known.fixed == n.fixed) touch = &known;
    }
    if (touch == nullptr) touch = &touches.emplace_back(Touch{n.index, n.fixed, {0, 0}});
    if ((bits & 1u) != 0) touch->delta[0] += sign;
    if ((bits & 2u) != 0) touch->delta[1] += sign;
  });
}

void AbutmentTerm::touch_ends_on_change(const ObjectSets<Segment>& sets, const Segment& replaced,
                                        const Segment& candidate, const ObjectId* skip, Touches& touches) const {
  const double reach_of_search = search_reach(sets);
  const BoundingBox<2> around = grown_search_box(index_box(replaced), reach_of_search);
  const BoundingBox<2> around_candidate = grown_search_box(index_box(candidate), reach_of_search);
  if (!has_finite_coordinates(candidate) || !around.meets(around_candidate)) {
    touch_ends_on(sets, replaced, skip, -1, touches);
    touch_ends_on(sets, candidate, skip, 1, touches);
    return;
  }
  const BoundingBox<2> both = around.united_with(around_candidate);
  const BoundingBox<2>& box = spatial_domain().domain();
  const Reach reach_replaced(replaced, tolerance_);
  const Reach reach_candidate(candidate, tolerance_);
  // Each fracture of A is visited once: its touch is made at once.
  sets.for_each_object_around(both, &both, abutting_filter_, [&](const ObjectId& n, const Segment& object) {
    if (same(skip, n)) return;
    const std::uint8_t off = ends_on(object, replaced, reach_replaced, box, tolerance_);
    const std::uint8_t on = ends_on(object, candidate, reach_candidate, box, tolerance_);
    if ((off | on) == 0) return;
    touches.push_back(Touch{n.index, n.fixed,
                            {static_cast<std::int32_t>(on & 1u) - static_cast<std::int32_t>(off & 1u),
                             static_cast<std::int32_t>((on >> 1) & 1u) - static_cast<std::int32_t>((off >> 1) & 1u)}});
  });
}

int AbutmentTerm::touched_change(const Touches& touches) const {
  int change = 0;
  for (const Touch& touch : touches) {
    const EndCounts& counts = touch.fixed ? kept_.fixed[touch.index] : kept_.free[touch.index];
    for (int which = 0; which < 2; ++which) {
      const auto after = static_cast<std::int64_t>(counts[which]) + touch.delta[which];
      change += (after > 0 ? 1 : 0) - (counts[which] > 0 ? 1 : 0);
    }
  }
  return change;
}

AbutmentTerm::Kept& AbutmentTerm::kept_for(const ObjectSets<Segment>& sets) const {
  if (kept_.sets == &sets && kept_.stamp == sets.stamp()) return kept_;
  kept_.sets = nullptr;
  kept_.stamp = {};
  const ObjectSet<Segment>& set = sets.get_set(abutting_set_);
  kept_.fixed.assign(set.nb_fixed_objects(), EndCounts{0, 0});
  kept_.free.assign(set.nb_free_objects(), EndCounts{0, 0});
  for (std::uint32_t i = 0; i < set.nb_fixed_objects(); ++i) {
    const ObjectId id{i, true, abutting_set_};
    kept_.fixed[i] = end_counts(sets, set.get_fixed_object(i), &id, nullptr);
  }
  for (std::uint32_t i = 0; i < set.nb_free_objects(); ++i) {
    const ObjectId id{i, false, abutting_set_};
    kept_.free[i] = end_counts(sets, set.get_free_object(i), &id, nullptr);
  }
  kept_.sets = &sets;
  kept_.stamp = sets.stamp();
  return kept_;
}

std::array<std::uint32_t, 2> AbutmentTerm::kept_end_counts(const ObjectSets<Segment>& sets,
                                                          const ObjectId& id) const {
  if (id.set_id != abutting_set_) {
    throw KestovaException("[Abutment term] - ", id.string(), " is not a fracture of the abutting set.");
  }
  sets.get_object(id);  // refuses an id out of range
  kept_for(sets);
  return kept_counts(id);
}

AbutmentTerm::EndCounts& AbutmentTerm::kept_counts(const ObjectId& id) const {
  return id.fixed ? kept_.fixed[id.index] : kept_.free[id.index];
}

AbutmentTerm::Pending& AbutmentTerm::start_pending(Kind kind, const ObjectId& id) const {
  pending_.stamp = kept_.stamp;
  pending_.kind = kind;
  pending_.id = id;
  pending_.has_own = false;
  pending_.touches.clear();
  return pending_;
}

TermEffect AbutmentTerm::birth_effect(const ObjectSets<Segment>& sets, const ObjectInSet& candidate) const {
  kept_for(sets);
  Pending& pending = start_pending(Kind::kBirth, ObjectId{0, false, candidate.set_id});
  int change = 0;
  if (candidate.set_id == abutting_set_) {
    pending.own = end_counts(sets, *candidate.object, nullptr, nullptr);
    pending.has_own = true;
    change += abutting_count(pending.own);
  }
  if (candidate.set_id == abutted_set_) {
    touch_ends_on(sets, *candidate.object, nullptr, 1, pending.touches);
    change += touched_change(pending.touches);
  }
  const double statistic = change;
  return {energy_of(statistic), statistic};
}

TermEffect AbutmentTerm::death_effect(const ObjectSets<Segment>& sets, const ObjectId& id) const {
  const Segment& removed = sets.get_object(id);
  kept_for(sets);
  Pending& pending = start_pending(Kind::kDeath, id);
  int change = 0;
  if (id.set_id == abutting_set_) {
    // Its ends go with it: no search.
    const EndCounts& counts = kept_counts(id);
    change -= abutting_count(counts);
  }
  if (id.set_id == abutted_set_) {
    touch_ends_on(sets, removed, &id, -1, pending.touches);
    change += touched_change(pending.touches);
  }
  const double statistic = change;
  return {energy_of(statistic), statistic};
}

// The replaced fracture leaves and the candidate comes, in the configuration
// without it: as a fracture of A, the candidate's ends are counted over B
// without the replaced fracture; as a fracture of B, the ends of A (but the
// replaced fracture's) on either change their counts, by -1 for the one and
// +1 for the other.
TermEffect AbutmentTerm::change_effect(const ObjectSets<Segment>& sets, const ObjectId& id,
                                       const ObjectInSet& candidate) const {
  const Segment& replaced = sets.get_object(id);
  kept_for(sets);
  Pending& pending = start_pending(Kind::kChange, id);
  int change = 0;
  if (id.set_id == abutting_set_) {
    const EndCounts& before = kept_counts(id);
    change -= abutting_count(before);
  }
  if (candidate.set_id == abutting_set_) {
    pending.own = end_counts(sets, *candidate.object, &id, nullptr);
    pending.has_own = true;
    change += abutting_count(pending.own);
  }
  if (id.set_id == abutted_set_) {
    touch_ends_on_change(sets, replaced, *candidate.object, &id, pending.touches);
    change += touched_change(pending.touches);
  }
  const double statistic = change;
  return {energy_of(statistic), statistic};
}

bool AbutmentTerm::apply_pending(const ObjectSets<Segment>& sets, Kind kind, const ObjectId& id) {
  const bool matches = pending_.stamp.instance != 0 && pending_.stamp == kept_.stamp && kept_.sets == &sets &&
                       pending_.kind == kind && pending_.id == id;
  pending_.stamp = {};
  if (!matches) {
    kept_.sets = nullptr;
    kept_.stamp = {};
    return false;
  }
  for (const Touch& touch : pending_.touches) {
    EndCounts& counts = touch.fixed ? kept_.fixed[touch.index] : kept_.free[touch.index];
    counts[0] = static_cast<std::uint32_t>(static_cast<std::int64_t>(counts[0]) + touch.delta[0]);
    counts[1] = static_cast<std::uint32_t>(static_cast<std::int64_t>(counts[1]) + touch.delta[1]);
  }
  return true;
}

bool AbutmentTerm::follows_other_set(const ObjectSets<Segment>& sets, const ObjectId& id) {
  if (id.set_id == abutting_set_ || id.set_id == abutted_set_) return false;
  // A proposal accepted in a set the term does not cover leaves every count
  // true. The counts follow the sets when they were kept for the state just
  // before it (the same instance, one version back: each change of the sets
  // counts one version); otherwise they are recounted when next asked for.
  const ObjectSets<Segment>::Stamp now = sets.stamp();
  if (kept_.sets == &sets && kept_.stamp.instance == now.instance && kept_.stamp.version + 1 == now.version) {
    kept_.stamp = now;
  } else {
    kept_.sets = nullptr;
    kept_.stamp = {};
  }
  pending_.stamp = {};
  return true;
}

void AbutmentTerm::birth_accepted(const ObjectSets<Segment>& sets, const ObjectId& id) {
  if (follows_other_set(sets, id)) return;
  if (!apply_pending(sets, Kind::kBirth, ObjectId{0, false, id.set_id})) return;
  if (pending_.has_own) {
    if (id.fixed || id.index != kept_.free.size()) {
      kept_.sets = nullptr;
      kept_.stamp = {};
      return;
    }
    kept_.free.push_back(pending_.own);
  }
  kept_.stamp = sets.stamp();
}

void AbutmentTerm::death_accepted(const ObjectSets<Segment>& sets, const ObjectId& id) {
  if (follows_other_set(sets, id)) return;
  if (!apply_pending(sets, Kind::kDeath, id)) return;
  if (id.set_id == abutting_set_) {
    // As the sets did: the last free fracture takes the index of the removed one.
    kept_.free[id.index] = kept_.free.back();
    kept_.free.pop_back();
  }
  kept_.stamp = sets.stamp();
}

void AbutmentTerm::change_accepted(const ObjectSets<Segment>& sets, const ObjectId& id) {
  if (follows_other_set(sets, id)) return;
  if (!apply_pending(sets, Kind::kChange, id)) return;
  if (pending_.has_own) kept_.free[id.index] = pending_.own;
  kept_.stamp = sets.stamp();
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
  // A run asks for every statistic at its start and after each realization,
  // between steps that keep the counts up to date: read them rather than
  // search again around every fracture of A.
  if (kept_.sets != nullptr && kept_.sets != &sets) return recounted_statistic(sets);
  const Kept& kept = kept_for(sets);
  std::uint64_t total = 0;
  for (const EndCounts& counts : kept.fixed) total += static_cast<std::uint64_t>(abutting_count(counts));
  for (const EndCounts& counts : kept.free) total += static_cast<std::uint64_t>(abutting_count(counts));
  return static_cast<double>(total);
}

double AbutmentTerm::recounted_statistic(const ObjectSets<Segment>& sets) const {
  double total = 0.0;
  for (const ObjectId& id : sets.get_objects_in_set(abutting_set_)) {
    total += bit_count(abutting_ends(sets, sets.get_object(id), &id));
  }
  return total;
}

}  // namespace kest
