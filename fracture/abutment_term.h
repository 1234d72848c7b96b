#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"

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
//
// The term keeps, for the configuration it last saw, the number of fractures
// of B each end of A lies on (0 for an end outside the core box): a fracture
// of B coming or going then changes the status of exactly the ends of A on it
// whose count goes from 0 or to 0, found by one search along it, and a
// fracture of A going takes away its ends whose count is not 0, with no
// search. The counts follow the accepted proposals the chain reports
// (birth_accepted and the others); sets in any other state (another
// ObjectSets, objects added or moved by anyone else: see ObjectSets::stamp)
// are counted anew, by one search per fracture of A, when the term is first
// asked about them.
//
// The statistic of the sets whose counts the term keeps (or of sets it keeps
// nothing for, whose counts it then makes) is read off the kept counts: the
// ends whose count is not 0, one pass over A without a search, the number the
// searches would give. Sets in another state while the term keeps the counts
// of other sets (a copy, say) are recounted by searches, and the kept counts
// stay as they are: asking about another configuration does not cost the
// chain its counts. recounted_statistic always searches.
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
  // The statistic by one search per fracture of A, whatever the term keeps.
  double recounted_statistic(const ObjectSets<OwnerSegment<2>>& sets) const;

  TermEffect birth_effect(const ObjectSets<OwnerSegment<2>>& sets, const ObjectInSet& candidate) const override;
  TermEffect death_effect(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) const override;
  TermEffect change_effect(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id,
                           const ObjectInSet& candidate) const override;

  void birth_accepted(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) override;
  void death_accepted(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) override;
  void change_accepted(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) override;

  // The number of fractures of B other than itself that each end (start,
  // end) of the fracture `id` of A lies on, 0 for an end outside the core
  // box, as the term keeps it for `sets` (counted anew when they are in
  // another state than the one it kept).
  std::array<std::uint32_t, 2> kept_end_counts(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id) const;
  // Whether the counts the term keeps are those of `sets` in their present
  // state (no recount is needed to answer about them).
  bool keeps_counts_of(const ObjectSets<OwnerSegment<2>>& sets) const {
    return kept_.sets == &sets && kept_.stamp == sets.stamp();
  }

  const uuid& abutting_set() const { return abutting_set_; }
  const uuid& abutted_set() const { return abutted_set_; }
  double tolerance() const { return tolerance_; }

  // Whether the end `which` (0 start, 1 end) of `fracture` lies on `other`,
  // with tolerance t (the rule above).
  static bool end_lies_on(const OwnerSegment<2>& fracture, int which, const OwnerSegment<2>& other, double tolerance);

 private:
  // How many fractures of B each end of a fracture of A lies on (start, end);
  // 0 for an end outside the core box.
  using EndCounts = std::array<std::uint32_t, 2>;
  // The counts of the ends of every fracture of A in one state of one
  // ObjectSets (by address and stamp), by fixed and free index.
  struct Kept {
    const ObjectSets<OwnerSegment<2>>* sets = nullptr;
    ObjectSets<OwnerSegment<2>>::Stamp stamp;  // instance 0: nothing kept
    std::vector<EndCounts> fixed;
    std::vector<EndCounts> free;
  };
  // What a fracture of B coming (+1) or going (-1) does to the counts of the
  // ends of one fracture of A.
  struct Touch {
    std::uint32_t index;
    bool fixed;
    std::int32_t delta[2];
  };
  using Touches = absl::InlinedVector<Touch, 8>;
  enum class Kind : std::uint8_t { kBirth, kDeath, kChange };
  // The proposal whose effect was evaluated last, and what accepting it does
  // to the kept counts.
  struct Pending {
    ObjectSets<OwnerSegment<2>>::Stamp stamp;  // the kept stamp it was evaluated on; instance 0: none
    Kind kind = Kind::kBirth;
    ObjectId id;              // the fracture that dies or changes; the set of a birth
    bool has_own = false;     // whether `own` holds the counts of a fracture of A that comes
    EndCounts own{};
    Touches touches;
  };

  // The counts of `sets` in their present state, counted anew when the kept
  // ones are of another state.
  Kept& kept_for(const ObjectSets<OwnerSegment<2>>& sets) const;
  EndCounts& kept_counts(const ObjectId& id) const;
  // Starts the record of a proposal evaluated on the kept counts.
  Pending& start_pending(Kind kind, const ObjectId& id) const;
  // Applies the pending touches, when the pending proposal is the one
  // accepted (kind and id) and was evaluated on the kept counts; false (and
  // nothing kept any more) otherwise.
  bool apply_pending(const ObjectSets<OwnerSegment<2>>& sets, Kind kind, const ObjectId& id);
  // For a proposal accepted in a set other than A and B: brings the kept
  // counts' stamp up to the sets' (or drops them) and returns true; false for
  // a proposal in A or B.
  bool follows_other_set(const ObjectSets<OwnerSegment<2>>& sets, const ObjectId& id);
  // The counts of the ends of `fracture` over the fractures of B other than
  // `self` and `skip` (either may be null).
  EndCounts end_counts(const ObjectSets<OwnerSegment<2>>& sets, const OwnerSegment<2>& fracture,
                       const ObjectId* self, const ObjectId* skip) const;
  // Adds `sign` to the touches of the ends of A (other than those of `skip`,
  // which may be null) that lie on `fracture`, a fracture of B.
  void touch_ends_on(const ObjectSets<OwnerSegment<2>>& sets, const OwnerSegment<2>& fracture, const ObjectId* skip,
                     std::int32_t sign, Touches& touches) const;
  // The touches of a change of a fracture of B from `replaced` to
  // `candidate` (-1 for the ends of A on the one, +1 on the other), the
  // fracture `skip` left out: one search over both neighbourhoods when they
  // meet, which the pair terms' search before the change had the index
  // remember (see ObjectSets::for_each_neighbor_before_change).
  void touch_ends_on_change(const ObjectSets<OwnerSegment<2>>& sets, const OwnerSegment<2>& replaced,
                            const OwnerSegment<2>& candidate, const ObjectId* skip, Touches& touches) const;
  // The change of the statistic that the touches make on the kept counts.
  int touched_change(const Touches& touches) const;

  // Bit k set when end k of `fracture` lies in the core box and on a fracture
  // of B other than `self` (null: none): the recount of the statistic.
  std::uint8_t abutting_ends(const ObjectSets<OwnerSegment<2>>& sets, const OwnerSegment<2>& fracture,
                             const ObjectId* self) const;
  double search_distance() const;
  // How far around a fracture's index box the searches near it reach: the
  // search distance, or the sets' query margin when that is larger. The box
  // searched is then the very box the neighbour queries along the fracture
  // had the index remember, so that the search is answered from the index's
  // memory.
  double search_reach(const ObjectSets<OwnerSegment<2>>& sets) const;

  uuid abutting_set_;
  uuid abutted_set_;
  // The two sets as neighbour-search filters.
  std::vector<uuid> abutting_filter_;
  std::vector<uuid> abutted_filter_;
  double tolerance_;
  // The evaluations are const for the chain; they keep the counts up to date
  // and record the proposal for the hooks that follow an acceptance.
  mutable Kept kept_;
  mutable Pending pending_;
};

}  // namespace kest
