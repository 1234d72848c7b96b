#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "geometry/bounding_box.h"
#include "geometry/point.h"
#include "geometry/segment.h"
#include "mcmc/energy_term.h"

namespace kest {

// Energy term of abutments of the fractures of set A on the fractures of set B
// (A and B may be the same set): its statistic is the number of fracture ends
// of A that lie on a fracture of B other than their own, each end counted
// once however many fractures of B it lies on; energy -ln(gamma) per end.
//
// An end e of fracture a lies on fracture b as the network analysis decides
// it with the term's tolerance t as snap threshold: when a and b meet exactly
// (cross, touch or overlap), e lies on b only when it is exactly on b; when
// they do not meet, e lies on b when its squared distance to b is at most t²
// (double precision). So an end just past a crossing is no abutment, and the
// analysis of a configuration counts every end the statistic counts as a Y node.
//
// Near the core box: an end counts when it lies in the (closed) core box,
// whichever box its fracture starts in, and whatever the place of b. This is
// the rule of the analysis' window convention with the core box as window
// (every end in the window is an I or a Y node), so that the statistic per unit
// of core-box area is the map's Y nodes per unit area that calibration aims at.
//
// Births, deaths and changes are local: an end's status depends only on the
// fractures of B within t of it, and a fracture of B changes only the status of
// the ends of A within t of it.
class AbutmentTerm : public EnergyTerm<OwnerSegment<2>> {
 public:
  // Refuses a tolerance that is not a finite number > 0 and a gamma that is
  // not > 0 (an abutment term has no hard-core form).
  AbutmentTerm(std::string_view name, double gamma, const uuid& abutting_set, const uuid& abutted_set,
               double tolerance, const SpatialDomain<2>& spatial_domain);

  double energy(const ObjectSets<OwnerSegment<2>>& sets) const override;
  double birth_delta(const ObjectSets<OwnerSegment<2>>& sets, const ObjectInSet& candidate) const override;
  double death_delta(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) const override;
  double change_delta(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id,
                      const ObjectInSet& candidate) const override;
  double statistic(const ObjectSets<OwnerSegment<2>>& sets) const override;

  TermEffect birth_effect(const ObjectSets<OwnerSegment<2>>& sets, const ObjectInSet& candidate) const override;
  TermEffect death_effect(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) const override;
  TermEffect change_effect(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id,
                           const ObjectInSet& candidate) const override;

  const uuid& abutting_set() const { return abutting_set_; }
  const uuid& abutted_set() const { return abutted_set_; }
  double tolerance() const { return tolerance_; }

  // Whether the end `which` (0 start, 1 end) of `fracture` lies on `other`,
  // with tolerance t (the rule above).
  static bool end_lies_on(const OwnerSegment<2>& fracture, int which, const OwnerSegment<2>& other, double tolerance);

 private:
  // Bit k set when end k of `fracture` is asked (bit k of `asked`), lies in
  // the core box and lies on a fracture of B other than `self` and `skip`
  // (either may be null), or on `extra` (null: none), counted as a fracture of B.
  std::uint8_t abutting_ends(const ObjectSets<OwnerSegment<2>>& sets, const OwnerSegment<2>& fracture,
                             const ObjectId* self, const ObjectId* skip, const OwnerSegment<2>* extra,
                             std::uint8_t asked = 3) const;
  // Ends of A (other than those of `fracture` itself) that lie on `fracture`
  // and on no other fracture of B: what `fracture` adds to the statistic as a
  // fracture of B. `self` names it when it is stored (a death), `skip` an
  // object the search ignores (the one a change replaces); either may be null.
  int alone_on(const ObjectSets<OwnerSegment<2>>& sets, const OwnerSegment<2>& fracture, const ObjectId* self,
               const ObjectId* skip) const;
  double search_distance() const;
  // The box searched for the fractures near a fracture whose index box is
  // `envelope`: the envelope grown by the search distance, or by the sets'
  // query margin when that is larger. It is then the very box the neighbour
  // queries along the fracture had the index remember, so that the search is
  // answered from the index's memory.
  BoundingBox<2> search_box_around(const ObjectSets<OwnerSegment<2>>& sets, const BoundingBox<2>& envelope) const;

  uuid abutting_set_;
  uuid abutted_set_;
  // The two sets as neighbour-search filters.
  std::vector<uuid> abutting_filter_;
  std::vector<uuid> abutted_filter_;
  double tolerance_;
};

}  // namespace kest
