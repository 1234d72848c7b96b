// The energy audit: on random configurations and random proposals, every
// term's local birth, death and change delta must equal the change of that
// term's total energy when the proposal is actually applied, and the statistic
// change it reports with it (what the chain keeps its statistics with) must
// equal the change of its statistic. The Markov chain only ever uses the
// deltas, so this is what keeps it sampling the intended Gibbs energy and
// reporting the right statistics. In the regimes whose density and intensity
// terms count their energy in the extended box, energy and statistic differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "mcmc/energy_term.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/pairwise_term.h"
#include "mcmc/single_object_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;
using Sets = ObjectSets<Segment>;
using Interaction = EuclideanCutoffInteraction<Segment>;
using Scope = PairwiseInteraction<Segment>::SCOPE;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586;
constexpr double kCore = 20.0;  // core box [0, 20]^2
constexpr double kBuffer = 4.0;

struct Regime {
  std::string label;
  double density_gamma;
  double intensity_gamma;
  double spacing_gamma;
  double spacing_distance;
  double crossing_gamma;
  double all_pairs_gamma;
  double all_pairs_distance;
  std::uint32_t all_pairs_scope;
  unsigned seed;
  CountingBox counting = CountingBox::kCore;  // of the density and intensity energies
};
void PrintTo(const Regime& c, std::ostream* os) { *os << c.label; }

struct AuditedTerm {
  std::shared_ptr<EnergyTerm<Segment>> term;
  double weight;  // multiplies the statistic before the coefficient
};

enum class Kind { birth, death, change };

struct Tally {
  int proposals = 0;
  int finite_checks = 0;       // both energies finite
  int forbidden_appears = 0;   // 0 -> +inf
  int forbidden_vanishes = 0;  // +inf -> 0
  int stays_forbidden = 0;     // +inf -> +inf
  int nonzero_pair_deltas = 0;
  int energy_apart = 0;  // finite energy change not theta x weight x statistic change
};

class EnergyAudit : public ::testing::TestWithParam<Regime> {
 protected:
  void SetUp() override {
    const Regime& r = GetParam();
    rng_.seed(r.seed);
    set_ids_ = {sets_.add_set("a"), sets_.add_set("b"), sets_.add_set("c")};
    for (const uuid& s : set_ids_) {
      terms_.push_back({std::make_shared<DensityTerm<Segment>>("density", r.density_gamma, std::vector<uuid>{s}, domain_,
                                                               r.counting),
                        1.0});
      auto intensity =
          std::make_shared<IntensityTerm>("intensity", r.intensity_gamma, std::vector<uuid>{s}, domain_, r.counting);
      const double weight = intensity->weight();
      terms_.push_back({intensity, weight});
      terms_.push_back({std::make_shared<PairwiseTerm<Segment>>(
                            "spacing", r.spacing_gamma, std::vector<uuid>{s}, domain_,
                            std::make_unique<Interaction>(r.spacing_distance, Interaction::intra_set)),
                        1.0});
    }
    terms_.push_back({std::make_shared<PairwiseTerm<Segment>>(
                          "crossings", r.crossing_gamma, set_ids_, domain_,
                          std::make_unique<Interaction>(0.0, Interaction::inter_set)),
                      1.0});
    terms_.push_back({std::make_shared<PairwiseTerm<Segment>>(
                          "all_pairs", r.all_pairs_gamma, std::vector<uuid>{set_ids_[2], set_ids_[0]}, domain_,
                          std::make_unique<Interaction>(r.all_pairs_distance, static_cast<Scope>(r.all_pairs_scope))),
                      1.0});
    for (const auto& t : terms_) collection_.add_energy_term(t.term);

    // Observed objects: per set, fixed objects 0..3 each crossing the free
    // object of the same index, so that same-index fixed/free pairs exist, and
    // one fixed object starting on the core box edge; then more free objects
    // all over the extended box. The fixed objects lie apart from each other,
    // so that removing free objects can clear every hard-core pair.
    for (std::size_t si = 0; si < set_ids_.size(); ++si) {
      const uuid& s = set_ids_[si];
      const double row = 3.0 + 6.0 * static_cast<double>(si);
      for (int k = 0; k < 4; ++k) {
        const double x = 3.0 + 4.5 * k, y = row + unit();
        sets_.add_object(Segment(Point<2>(x - 1.0, y), Point<2>(x + 1.0, y)), s, true);
        sets_.add_object(Segment(Point<2>(x, y - 1.0), Point<2>(x, y + 1.0)), s, false);
      }
      const double y = 5.0 + 3.0 * static_cast<double>(si);
      sets_.add_object(Segment(Point<2>(0.0, y), Point<2>(-3.0, y - 0.5)), s, true);
    }
    for (const uuid& s : set_ids_) {
      for (int k = 0; k < 25; ++k) sets_.add_object(random_segment(), s, false);
    }
  }

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(std::min<double>(unit() * n, n - 1)); }

  // A random segment: its start uniform in the extended box, on an edge of the
  // core box, or on an existing object (to create crossings and close pairs).
  Segment random_segment() {
    Point<2> start(-kBuffer + (kCore + 2 * kBuffer) * unit(), -kBuffer + (kCore + 2 * kBuffer) * unit());
    const double mode = unit();
    if (mode < 0.1) {
      start.set_value(unit() < 0.5 ? 0 : 1, unit() < 0.5 ? 0.0 : kCore);
    } else if (mode < 0.45) {
      const auto all = sets_.get_all_object();
      if (!all.empty()) {
        const Segment& other = sets_.get_object(all[pick(static_cast<std::uint32_t>(all.size()))]);
        const double t = unit() < 0.2 ? 0.0 : unit();
        const auto& v = other.vertices();
        start = Point<2>(v[0].value(0) + t * (v[1].value(0) - v[0].value(0)) + 0.3 * (unit() - 0.5),
                         v[0].value(1) + t * (v[1].value(1) - v[0].value(1)) + 0.3 * (unit() - 0.5));
      }
    }
    const double length = 0.3 + 5.7 * unit();
    const double azimuth = kTwoPi * unit();
    return Segment(start,
                   Point<2>(start.value(0) + length * std::sin(azimuth), start.value(1) + length * std::cos(azimuth)));
  }

  // A small random move of one endpoint of `segment`.
  Segment nearby(const Segment& segment) {
    Segment moved = segment;
    const auto end = static_cast<std::uint8_t>(unit() < 0.5 ? 0 : 1);
    const Point<2>& p = segment.vertices()[end];
    moved.set_point(end, Point<2>(p.value(0) + 1.5 * (unit() - 0.5), p.value(1) + 1.5 * (unit() - 0.5)));
    return moved;
  }

  // The statistic a term's energy counts: a single-object term may count its
  // energy apart from the statistic it reports.
  static double counted(const EnergyTerm<Segment>& term, const Sets& sets) {
    const auto* single = dynamic_cast<const SingleObjectTerm<Segment>*>(&term);
    return single != nullptr ? single->energy_statistic(sets) : term.statistic(sets);
  }

  // Checks one term's delta against the change of its total energy.
  void check(const AuditedTerm& audited, const Sets& before, const Sets& after, double delta, const std::string& what,
             Tally& tally) {
    const EnergyTerm<Segment>& term = *audited.term;
    const double e0 = term.energy(before);
    const double e1 = term.energy(after);
    const std::string where = what + " / term " + *term.name() + " (" + std::to_string(tally.proposals) + ")";
    ASSERT_FALSE(std::isnan(delta)) << where;
    if (std::isfinite(e0) && std::isfinite(e1)) {
      const double tolerance = 1e-9 * std::max({1.0, std::abs(e0), std::abs(e1)});
      EXPECT_NEAR(delta, e1 - e0, tolerance) << where;
      ++tally.finite_checks;
      return;
    }
    // A hard-core term is involved: its delta is +inf exactly when the
    // weighted statistic grows, 0 otherwise.
    ASSERT_FALSE(term.energy_coefficient().has_value()) << where;
    if (std::isfinite(e0)) {
      ++tally.forbidden_appears;
      EXPECT_EQ(delta, kInf) << where;
      return;
    }
    if (std::isfinite(e1)) {
      ++tally.forbidden_vanishes;
      EXPECT_EQ(delta, 0.0) << where;  // hard-core deltas never reward
      return;
    }
    ++tally.stays_forbidden;
    const double growth = audited.weight * (counted(term, after) - counted(term, before));
    const double noise = 1e-9 * (1.0 + audited.weight * counted(term, before));
    if (growth > noise) {
      EXPECT_EQ(delta, kInf) << where;
    } else if (growth < -noise) {
      EXPECT_EQ(delta, 0.0) << where;
    }
  }

  // Checks the effect a term reports: the same energy change as its delta,
  // and, for the single-object terms (whose energy may count apart from their
  // statistic), the change of the statistic. The pair terms' reported changes
  // are checked against recounts along chains (test_statistics_tracking).
  void check_effect(const AuditedTerm& audited, const Sets& before, const Sets& after, double delta,
                    const TermEffect& effect, const std::string& what, Tally& tally) {
    const EnergyTerm<Segment>& term = *audited.term;
    const std::string where = what + " / term " + *term.name() + " (" + std::to_string(tally.proposals) + ")";
    EXPECT_EQ(effect.energy, delta) << where;
    if (dynamic_cast<const SingleObjectTerm<Segment>*>(&term) == nullptr) return;
    ASSERT_FALSE(std::isnan(effect.statistic)) << where;
    const double s0 = term.statistic(before);
    const double s1 = term.statistic(after);
    EXPECT_NEAR(effect.statistic, s1 - s0, 1e-9 * std::max({1.0, std::abs(s0), std::abs(s1)})) << where;
    if (term.energy_coefficient() && *term.energy_coefficient() != 0.0 && std::isfinite(delta)) {
      const double from_statistic = *term.energy_coefficient() * audited.weight * effect.statistic;
      if (std::abs(delta - from_statistic) > 1e-9 * (1.0 + std::abs(delta))) ++tally.energy_apart;
    }
  }

  // Removes free objects until no hard-core pairwise term is infinite, as far
  // as free objects allow; lets the hard-core terms reach finite configurations.
  void remove_hard_core_pairs() {
    for (const auto& t : terms_) {
      const EnergyTerm<Segment>& term = *t.term;
      if (term.energy_coefficient() || dynamic_cast<const PairwiseTerm<Segment>*>(&term) == nullptr) continue;
      for (const uuid& s : term.sets()) {
        for (std::uint32_t i = sets_.get_set(s).nb_free_objects(); i-- > 0;) {
          const double before = term.statistic(sets_);
          if (before <= 0.0) break;
          Sets trial = sets_;
          trial.remove_free_object(ObjectId{i, false, s});
          if (term.statistic(trial) < before) sets_ = std::move(trial);
        }
      }
    }
  }

  bool all_finite(const Sets& sets) const {
    for (const auto& t : terms_) {
      if (!std::isfinite(t.term->energy(sets))) return false;
    }
    return true;
  }

  SpatialDomain<2> domain_{BoundingBox<2>(Point<2>(0, 0), Point<2>(kCore, kCore)), kBuffer};
  std::mt19937_64 rng_;
  Sets sets_;
  std::vector<uuid> set_ids_;
  std::vector<AuditedTerm> terms_;
  EnergyTermCollection<Segment> collection_;
};

TEST_P(EnergyAudit, EveryDeltaEqualsTheChangeOfTheTotalEnergy) {
  Tally tally;
  const int kProposals = 2500;
  for (int step = 0; step < kProposals; ++step) {
    ++tally.proposals;
    if (step % 500 == 250) remove_hard_core_pairs();
    const uuid set = set_ids_[pick(3)];
    const std::uint32_t free = sets_.get_set(set).nb_free_objects();
    double roll = unit();
    if (free > 45) roll = 0.45 + 0.55 * roll;  // keep the population bounded
    Kind kind = roll < 0.45 ? Kind::birth : (roll < 0.7 ? Kind::death : Kind::change);
    if (free == 0 && kind != Kind::birth) kind = Kind::birth;

    Sets after = sets_;
    Segment candidate;
    ObjectId id{0, false, set};
    std::string what;
    if (kind == Kind::birth) {
      candidate = random_segment();
      after.add_object(candidate, set, false);
      what = "birth of " + candidate.string();
    } else {
      id.index = pick(free);
      if (kind == Kind::death) {
        after.remove_free_object(id);
        what = "death of " + sets_.get_object(id).string();
      } else {
        const double how = unit();
        candidate = how < 0.5 ? nearby(sets_.get_object(id)) : random_segment();
        after.update_free_object(id, Segment(candidate));
        what = "change of " + sets_.get_object(id).string() + " into " + candidate.string();
      }
    }
    const ObjectInSet in_set{&candidate, set};

    double collection_sum = 0.0;
    for (const auto& t : collection_.energy_terms_of_set(set)) {
      collection_sum += kind == Kind::birth   ? t->birth_delta(sets_, in_set)
                        : kind == Kind::death ? t->death_delta(sets_, id)
                                              : t->change_delta(sets_, id, in_set);
    }
    double terms_sum = 0.0;
    for (const auto& audited : terms_) {
      const EnergyTerm<Segment>& term = *audited.term;
      const double delta = kind == Kind::birth   ? term.birth_delta(sets_, in_set)
                           : kind == Kind::death ? term.death_delta(sets_, id)
                                                 : term.change_delta(sets_, id, in_set);
      if (!term.covers_set(set)) {
        EXPECT_EQ(delta, 0.0) << what << " / term " << *term.name();
      }
      terms_sum += delta;
      check(audited, sets_, after, delta, what, tally);
      if (HasFatalFailure()) return;
      const TermEffect effect = kind == Kind::birth   ? term.birth_effect(sets_, in_set)
                                : kind == Kind::death ? term.death_effect(sets_, id)
                                                      : term.change_effect(sets_, id, in_set);
      check_effect(audited, sets_, after, delta, effect, what, tally);
      if (dynamic_cast<const PairwiseTerm<Segment>*>(&term) != nullptr && delta != 0.0 && std::isfinite(delta)) {
        ++tally.nonzero_pair_deltas;
      }
    }
    // The per-set lists of the collection hold exactly the terms that can change.
    if (std::isfinite(terms_sum)) {
      EXPECT_NEAR(collection_sum, terms_sum, 1e-12 * (1.0 + std::abs(terms_sum))) << what;
    } else {
      EXPECT_EQ(collection_sum, terms_sum) << what;
    }
    if (HasFailure()) return;

    // Let the configuration evolve: mostly through proposals that keep every
    // energy finite, now and then through a forbidden one.
    if (all_finite(after) ? unit() < 0.8 : unit() < 0.01) sets_ = std::move(after);
  }

  std::ostringstream summary;
  summary << "finite " << tally.finite_checks << ", 0->inf " << tally.forbidden_appears << ", inf->0 "
          << tally.forbidden_vanishes << ", inf->inf " << tally.stays_forbidden << ", non-zero pair deltas "
          << tally.nonzero_pair_deltas << ", energy apart from statistic " << tally.energy_apart;
  SCOPED_TRACE(summary.str());
  // Each proposal checks every term; the sample must exercise every branch.
  EXPECT_GE(tally.finite_checks, kProposals * 4);
  EXPECT_GT(tally.nonzero_pair_deltas, kProposals / 10);
  const Regime& r = GetParam();
  // Counting in the extended box, births, deaths and changes in the buffer
  // change the energy but not the statistic; in the core box they never differ.
  if (r.counting == CountingBox::kExtended) {
    EXPECT_GT(tally.energy_apart, kProposals / 10);
  } else {
    EXPECT_EQ(tally.energy_apart, 0);
  }
  const bool hard = r.density_gamma < 1e-6 || r.intensity_gamma < 1e-6 || r.spacing_gamma < 1e-6 ||
                    r.crossing_gamma < 1e-6 || r.all_pairs_gamma < 1e-6;
  if (hard) {
    EXPECT_GT(tally.forbidden_appears, 20);
    EXPECT_GT(tally.forbidden_vanishes, 0);
    EXPECT_GT(tally.stays_forbidden, 100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regimes, EnergyAudit,
    ::testing::Values(Regime{"SoftInhibiting", 0.3, 2.0, 0.3, 0.8, 0.3, 2.0, 1.2, 3, 1},
                      Regime{"SoftFavouring", 2.0, 0.3, 2.0, 1.5, 2.0, 0.3, 0.5, 0, 2},
                      Regime{"HardCoreSpacingAndCrossings", 0.5, 5e-7, 0.0, 0.8, 0.0, 1e-6, 1.0, 3, 3},
                      Regime{"HardCoreDensity", 0.0, 1.0, 0.0, 0.3, 0.3, 2.0, 2.0, 1, 4},
                      Regime{"SoftSecondSeed", 0.3, 2.0, 0.3, 0.8, 0.3, 2.0, 1.2, 3, 5},
                      Regime{"HardSecondSeed", 0.5, 5e-7, 0.0, 0.8, 0.0, 1e-6, 1.0, 2, 6},
                      Regime{"SoftExtendedBox", 0.3, 2.0, 0.3, 0.8, 0.3, 2.0, 1.2, 3, 7, CountingBox::kExtended},
                      Regime{"HardCoreDensityExtendedBox", 0.0, 0.4, 0.0, 0.3, 0.3, 2.0, 2.0, 1, 8,
                             CountingBox::kExtended}),
    [](const ::testing::TestParamInfo<Regime>& info) { return info.param.label; });

}  // namespace
}  // namespace kest
