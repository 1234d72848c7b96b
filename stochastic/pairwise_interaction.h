#pragma once

#include <cmath>
#include <cstdint>

#include "basic/kestova_exception.h"
#include "geometry/segment_distance.h"
#include "stochastic/object_in_set.h"

namespace kest {

// The value of a pair of objects and the radius within which pairs are looked
// for. `scope` says which pairs qualify by set: intra_set (1) only pairs of one
// set, inter_set (2) only pairs of different sets; callers treat any other
// value as "every pair".
template <typename Object>
class PairwiseInteraction {
 public:
  enum SCOPE : std::uint32_t { intra_set = 1, inter_set = 2 };

  explicit PairwiseInteraction(SCOPE scope_value) : scope(scope_value) {}
  virtual ~PairwiseInteraction() = default;

  virtual double distance() const = 0;
  virtual double evaluate(const ObjectInSet& a, const ObjectInSet& b) const = 0;
  // evaluate(a, b) for a pair already known to lie within distance() (as
  // ObjectSets' neighbour queries decide it): an interaction whose value there
  // is known needs no second distance computation.
  virtual double evaluate_within_distance(const ObjectInSet& a, const ObjectInSet& b) const { return evaluate(a, b); }
  // Whether every value is exactly 0 or 1, so that a sum of values is an
  // exact count.
  virtual bool values_are_zero_or_one() const { return false; }

  SCOPE scope;
};

// 1.0 for a pair whose exact segment-to-segment distance is at most the
// cut-off, 0.0 otherwise. A cut-off of 0 means "touching or crossing".
template <typename Object>
class EuclideanCutoffInteraction : public PairwiseInteraction<Object> {
 public:
  using SCOPE = typename PairwiseInteraction<Object>::SCOPE;

  EuclideanCutoffInteraction(double distance, SCOPE scope_value)
      : PairwiseInteraction<Object>(scope_value), distance_(distance) {
    // A NaN or negative cut-off would make every neighbour search meaningless.
    if (!(distance >= 0.0)) {
      throw KestovaException("[EuclideanCutoffInteraction] The cut-off distance must be a non-negative number: ",
                             distance);
    }
  }

  double distance() const override { return distance_; }

  double evaluate(const ObjectInSet& a, const ObjectInSet& b) const override {
    if (a.object == nullptr || b.object == nullptr) {
      throw KestovaException("[EuclideanCutoffInteraction] Cannot evaluate a pair with a missing object.");
    }
    return segment_distance(*a.object, *b.object) <= distance_ ? 1.0 : 0.0;
  }
  // Within the cut-off the value is 1 (the neighbour queries decide
  // "within" exactly as segment_distance(a, b) <= distance does).
  double evaluate_within_distance(const ObjectInSet& a, const ObjectInSet& b) const override {
    if (a.object == nullptr || b.object == nullptr) {
      throw KestovaException("[EuclideanCutoffInteraction] Cannot evaluate a pair with a missing object.");
    }
    return 1.0;
  }
  bool values_are_zero_or_one() const override { return true; }

 private:
  double distance_;
};

}  // namespace kest
