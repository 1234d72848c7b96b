#include "fracture/abutment_moves.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"
#include "fracture/exact_segment_predicates.h"
#include "fracture/internal/abutment_point_search.h"
#include "stochastic/double_sampler.h"

namespace kest {

namespace {

using Segment = OwnerSegment<2>;

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
// Draws of a point in a band's bounding rectangle before giving up; each lands
// in the band with probability at least pi / 4.
constexpr int kMaxBandDraws = 1000;

exact::Xy xy(const Point<2>& point) { return exact::Xy{point.value(0), point.value(1)}; }

double band_area(const Segment& segment, double tolerance) {
  return 2.0 * tolerance * segment.length() + kPi * tolerance * tolerance;
}

bool in_band(const Point<2>& point, const Segment& segment, double tolerance) {
  const auto& v = segment.vertices();
  return exact::squared_point_segment_distance(xy(point), xy(v[0]), xy(v[1])) <= tolerance * tolerance;
}

double uniform_in(RandomEngine& engine, double low, double high) {
  UniformClosed<double> law;
  law.min_value = low;
  law.max_value = high;
  return engine.sample_uniform(law);
}

void check_tolerance(double tolerance) {
  if (!(tolerance > 0.0) || !std::isfinite(tolerance)) {
    throw KestovaException("[Abutment moves] - The tolerance must be a finite number > 0, not ", tolerance, ".");
  }
}

// The number of fractures of set `id` that can be chosen: all of them (fixed
// and free), but for `excluded` when it is one of them.
std::uint32_t choosable(const ObjectSets<Segment>& sets, const uuid& id, const ObjectId* excluded) {
  const std::uint32_t count = sets.get_set(id).nb_objects();
  return excluded != nullptr && excluded->set_id == id ? count - 1 : count;
}

// One of the n choosable fractures of `set` (whose id is `id`), uniformly:
// positions run over the fixed fractures, then the free ones, and the
// position of `excluded`, when it is one of them, is skipped.
const Segment& choose_fracture(RandomEngine& engine, const ObjectSet<Segment>& set, const uuid& id, std::uint32_t n,
                               const ObjectId* excluded) {
  UniformClosed<unsigned int> law;
  law.min_value = 0;
  law.max_value = n - 1;
  std::uint32_t position = engine.sample_uniform(law);
  if (excluded != nullptr && excluded->set_id == id) {
    const std::uint32_t skipped = excluded->fixed ? excluded->index : set.nb_fixed_objects() + excluded->index;
    if (position >= skipped) ++position;
  }
  return position < set.nb_fixed_objects() ? set.get_fixed_object(position)
                                           : set.get_free_object(position - set.nb_fixed_objects());
}

}  // namespace

// ------------------------------------------------------------------ bands

AbutmentBands::AbutmentBands(const ObjectSets<Segment>& sets, const uuid& abutted_set, double tolerance)
    : sets_(&sets), abutted_set_(abutted_set), abutted_filter_{abutted_set}, tolerance_(tolerance) {
  check_tolerance(tolerance);
}

std::optional<Point<2>> AbutmentBands::draw(RandomEngine& engine, const ObjectId* excluded) const {
  const std::uint32_t n = choosable(*sets_, abutted_set_, excluded);
  if (n == 0) return std::nullopt;
  const Segment& chosen = choose_fracture(engine, sets_->get_set(abutted_set_), abutted_set_, n, excluded);

  // Uniform in the band: uniform in the rectangle [-t, L + t] x [-t, t] along
  // the fracture, kept when in the band (the rule of in_band itself, so that
  // the point always counts for the fracture it was drawn from).
  const auto& v = chosen.vertices();
  const double length = chosen.length();
  double along_x = 1.0;
  double along_y = 0.0;
  if (length > 0.0) {
    along_x = (v[1].value(0) - v[0].value(0)) / length;
    along_y = (v[1].value(1) - v[0].value(1)) / length;
  }
  for (int draw = 0; draw < kMaxBandDraws; ++draw) {
    const double s = uniform_in(engine, -tolerance_, length + tolerance_);
    const double r = uniform_in(engine, -tolerance_, tolerance_);
    const Point<2> point(v[0].value(0) + s * along_x - r * along_y, v[0].value(1) + s * along_y + r * along_x);
    if (in_band(point, chosen, tolerance_)) return point;
  }
  throw KestovaException("[Abutment moves] - Cannot draw a point in the band of ", chosen.string());
}

double AbutmentBands::density(const Point<2>& point, const ObjectId* excluded,
                              const BoundingBox<2>* remembered) const {
  const std::uint32_t n = choosable(*sets_, abutted_set_, excluded);
  if (n == 0) return 0.0;
  double sum = 0.0;
  // The search may visit fractures slightly farther than t: in_band decides.
  internal::for_each_fracture_near_point(*sets_, point, abutted_filter_, tolerance_, remembered,
                                         [&](const ObjectId& id, const Segment& fracture) {
                                           if (excluded != nullptr && id == *excluded) return;
                                           if (in_band(point, fracture, tolerance_)) {
                                             sum += 1.0 / band_area(fracture, tolerance_);
                                           }
                                         });
  return sum / n;
}

std::optional<Segment> AbutmentBands::draw_segment(RandomEngine& engine,
                                                   const UniformSegmentSetSampler& sampler) const {
  const bool at_end = engine.sample_bernoulli(0.5);
  const std::optional<Point<2>> point = draw(engine, nullptr);
  if (!point) return std::nullopt;
  const double length = DoubleSampler::sample(engine, sampler.length_distribution());
  const double azimuth = DoubleSampler::sample(engine, sampler.azimuth_distribution());
  const double east = length * std::sin(azimuth);
  const double north = length * std::cos(azimuth);
  const Point<2> other = at_end ? Point<2>(point->value(0) - east, point->value(1) - north)
                                : Point<2>(point->value(0) + east, point->value(1) + north);
  return at_end ? Segment(other, *point) : Segment(*point, other);
}

double AbutmentBands::segment_density(const Segment& segment, const ObjectId* excluded) const {
  const auto& v = segment.vertices();
  // One walk of the index around the whole fracture answers the ends'
  // search and then the energy terms' queries about the fracture.
  const BoundingBox<2> walk = internal::walk_box_around(*sets_, index_box(segment), tolerance_);
  if (!has_finite_coordinates(segment)) {
    return 0.5 * (density(v[0], excluded, &walk) + density(v[1], excluded, &walk));
  }
  const std::uint32_t n = choosable(*sets_, abutted_set_, excluded);
  if (n == 0) return 0.0;
  // Both ends' sums from one search, the value density() gives for each, bit
  // for bit. A fracture whose band holds an end (squared distance <= t² in
  // double precision) has a box meeting that end's search box (the search
  // boxes' rounding allowance covers the distance's rounding), so the test
  // of a candidate's box against each end's search box keeps every fracture
  // density() sums, and in_band decides as there. The index gives fractures
  // in one order whatever box a walk covers (a walk of a larger box visits
  // the nodes of a smaller one's in the same order), so each end's sum adds
  // the same terms in the same order as density()'s own search.
  const BoundingBox<2> near[2] = {grown_search_box(BoundingBox<2>(v[0], v[0]), tolerance_),
                                  grown_search_box(BoundingBox<2>(v[1], v[1]), tolerance_)};
  double sum[2] = {0.0, 0.0};
  sets_->for_each_object_meeting(near[0].united_with(near[1]), &walk, abutted_filter_,
                                 [&](const ObjectId& id, const Segment& fracture) {
                                   if (excluded != nullptr && id == *excluded) return;
                                   const BoundingBox<2> box = segment_envelope(fracture);
                                   for (int end = 0; end < 2; ++end) {
                                     if (box.meets(near[end]) && in_band(v[end], fracture, tolerance_)) {
                                       sum[end] += 1.0 / band_area(fracture, tolerance_);
                                     }
                                   }
                                 });
  return 0.5 * (sum[0] / n + sum[1] / n);
}

// ------------------------------------------------------------- end discs

// The end discs' law, derived.
//
// A fracture f of A is chosen with probability 1/n, one of its ends e with
// 1/2, a point p uniformly in the disc D(e) of radius t around e (density
// 1[p in D(e)] / (pi t²)), u uniformly in [0, 1], and l ~ f_L, a ~ f_T from
// B's laws; with d = (sin a, cos a), the segment starts at s = p - u l d and
// ends at s + l d. For fixed (l, a) and u, s is a translation of p, so the
// density of s given (l, a) is
//     integral over [0, 1] of du (1 / (2 n pi t²)) sum over (f, e) of 1[s + u l d in D(e)]
//   = (1 / (2 n pi t²)) sum over (f, e) of w(e),
// w(e) the measure of the u in [0, 1] that put the segment's point s + u l d
// in D(e) (the fraction of the segment lying in the disc; for l = 0, whether s
// is in it). With respect to the reference law (area of s times f_L f_T) this
// is the density: the length and azimuth laws are B's own. w is continuous in
// the segment, so the segment computed from (p, u, l, a) in floating point and
// the density computed from its stored ends agree up to rounding.

AbutmentEndDiscs::AbutmentEndDiscs(const ObjectSets<Segment>& sets, const uuid& abutting_set, double tolerance)
    : sets_(&sets), abutting_set_(abutting_set), abutting_filter_{abutting_set}, tolerance_(tolerance) {
  check_tolerance(tolerance);
}

std::optional<Segment> AbutmentEndDiscs::draw_segment(RandomEngine& engine,
                                                      const UniformSegmentSetSampler& sampler) const {
  const std::uint32_t n = choosable(*sets_, abutting_set_, nullptr);
  if (n == 0) return std::nullopt;
  const Segment& chosen = choose_fracture(engine, sets_->get_set(abutting_set_), abutting_set_, n, nullptr);
  const Point<2>& center = chosen.vertices()[engine.sample_bernoulli(0.5) ? 1 : 0];
  Point<2> point = center;
  bool drawn = false;
  for (int draw = 0; draw < kMaxBandDraws && !drawn; ++draw) {
    const double dx = uniform_in(engine, -tolerance_, tolerance_);
    const double dy = uniform_in(engine, -tolerance_, tolerance_);
    if (dx * dx + dy * dy <= tolerance_ * tolerance_) {
      point = Point<2>(center.value(0) + dx, center.value(1) + dy);
      drawn = true;
    }
  }
  if (!drawn) throw KestovaException("[Abutment moves] - Cannot draw a point in the disc around ", center.string());
  const double u = uniform_in(engine, 0.0, 1.0);
  const double length = DoubleSampler::sample(engine, sampler.length_distribution());
  const double azimuth = DoubleSampler::sample(engine, sampler.azimuth_distribution());
  const double east = length * std::sin(azimuth);
  const double north = length * std::cos(azimuth);
  const Point<2> start(point.value(0) - u * east, point.value(1) - u * north);
  return Segment(start, Point<2>(start.value(0) + east, start.value(1) + north));
}

double AbutmentEndDiscs::segment_density(const Segment& segment, const ObjectId* excluded) const {
  const std::uint32_t n = choosable(*sets_, abutting_set_, excluded);
  if (n == 0) return 0.0;
  const BoundingBox<2> envelope = index_box(segment);
  const BoundingBox<2> walk = internal::walk_box_around(*sets_, envelope, tolerance_);
  // Every fracture of A with an end within t of the segment has its box
  // within t of the segment's box; the fraction decides.
  double sum = 0.0;
  sets_->for_each_object_meeting(grown_search_box(envelope, tolerance_), &walk, abutting_filter_,
                                 [&](const ObjectId& id, const Segment& fracture) {
                                   if (excluded != nullptr && id == *excluded) return;
                                   const auto& ends = fracture.vertices();
                                   sum += fraction_in_disc(segment, ends[0], tolerance_) +
                                          fraction_in_disc(segment, ends[1], tolerance_);
                                 });
  return sum / (2.0 * n * kPi * tolerance_ * tolerance_);
}

double fraction_in_disc(const Segment& segment, const Point<2>& center, double radius) {
  const auto& v = segment.vertices();
  const double ax = v[0].value(0) - center.value(0);
  const double ay = v[0].value(1) - center.value(1);
  const double vx = v[1].value(0) - v[0].value(0);
  const double vy = v[1].value(1) - v[0].value(1);
  const double squared_length = vx * vx + vy * vy;
  const double squared_radius = radius * radius;
  if (!(squared_length > 0.0)) return ax * ax + ay * ay <= squared_radius ? 1.0 : 0.0;
  // The points at u lie in the disc where |a + u v|² <= r²: u within
  // sqrt(r² |v|² - (a x v)²) / |v|² of -a.v / |v|². The cross product gives
  // the squared distance of the centre to the line without the cancellation
  // of |a|² |v|² - (a.v)².
  const double cross = ax * vy - ay * vx;
  const double room = squared_radius * squared_length - cross * cross;
  if (!(room > 0.0)) return 0.0;
  const double middle = -(ax * vx + ay * vy) / squared_length;
  const double half = std::sqrt(room) / squared_length;
  const double low = std::max(0.0, middle - half);
  const double high = std::min(1.0, middle + half);
  return high > low ? high - low : 0.0;
}

// ------------------------------------------------------------ birth and death

// The birth and death, derived.
//
// Target: exp(-U(x)) with respect to the Poisson process whose segments have a
// start s uniform in the extended box B (area A), a length l ~ f_L and an
// azimuth t ~ f_T, as for the set's uniform birth and death (see the change
// move's derivation in mcmc/object_set_sampler.cpp). In endpoint coordinates
// (s, e), e = s + l (sin t, cos t), the reference density is
//     h(s, e) = 1[s in B] / A * f_L(l) f_T(t) / l
// (the polar map (l, t) -> e has Jacobian l), and a birth proposal of density
// q(s, e) enters the ratio through q / (f_L f_T / l), its density with
// respect to the reference law's length-azimuth part and the area of s.
//
// The uniform birth draws s uniformly in B: q_u / (f_L f_T / l) = 1[s in B] / A.
// The band birth draws an end k (1/2 each), puts it at a band point p of
// density g (AbutmentBands), then l and t from their laws; the other end
// follows. With k = 0, s = p: density 1/2 g(s) f_L f_T / l; with k = 1, e = p
// and s = e - l (sin t, cos t), a translation of e for fixed (l, t): density
// 1/2 g(e) f_L f_T / l. Both ways can give the same segment, so
//     q_b / (f_L f_T / l) = (g(s) + g(e)) / 2,
// and the mixture proposed by this move is
//     m(x) = (1 - share) 1[s in B] / A + share (g(s) + g(e)) / 2.
// A band birth whose start falls outside B proposes a segment the target never
// holds: no proposal is made (the chain stays, as on a rejection).
//
// The death's reverse is a birth of this move, and the birth's reverse a death
// of it (one of the n_free + 1 free segments afterwards), so with the move's
// selection probability P, birth ratio b:
//     birth: log_p_forward = ln(P b m(x)),  log_p_backward = ln(P (1 - b) / (n_free + 1)),
//     death: log_p_forward = ln(P (1 - b) / n_free),  log_p_backward = ln(P b m(x)).
// g in m(x) is always that of the configuration without x: the one a birth
// starts from and the one a death reaches. When A = B, x's own band is thus
// never summed and n counts the fractures of B other than x, in both
// directions; every other band is the same on both sides. The set's uniform
// birth-death move keeps its own, separately exact, pair of densities.

AbutmentBirthDeathMove::AbutmentBirthDeathMove(const UniformSegmentSetSampler* sampler,
                                               const ObjectSets<Segment>* sets, const uuid& abutting_set,
                                               const AbutmentSegmentLaw* bands, double proportion_weight,
                                               double birth_ratio, double band_share, std::string name)
    : Move<Segment>(sampler, proportion_weight),
      uniform_(sampler),
      sets_(sets),
      abutting_set_(abutting_set),
      bands_(bands),
      birth_ratio_(birth_ratio),
      band_share_(band_share),
      uniform_density_(std::exp(sampler->log_density_value())),
      name_(std::move(name)) {
  if (sets_ == nullptr || bands_ == nullptr) throw KestovaException("[Abutment moves] - sets and bands are required.");
  if (!(band_share > 0.0 && band_share <= 1.0)) {
    throw KestovaException("[Abutment moves] - The band share must lie in ]0, 1], not ", band_share, ".");
  }
}

double AbutmentBirthDeathMove::log_birth_density(const Segment& segment, const ObjectId* excluded) const {
  if (!uniform_->spatial_domain().extended_domain().contains(segment.vertices()[0])) return kMinusInfinity;
  const double band = bands_->segment_density(segment, excluded);
  return std::log((1.0 - band_share_) * uniform_density_ + band_share_ * band);
}

Proposal<Segment> AbutmentBirthDeathMove::propose(const ObjectSet<Segment>& set, RandomEngine& engine) const {
  Proposal<Segment> proposal;
  if (engine.sample_bernoulli(birth_ratio_)) {
    if (engine.sample_bernoulli(band_share_)) {
      std::optional<Segment> drawn = bands_->draw_segment(engine, *uniform_);
      if (!drawn) {  // no fracture to draw around: nothing to propose
        proposal.attempted = ProposalType::BIRTH;
        return proposal;
      }
      proposal.new_object = std::move(*drawn);
    } else {
      proposal.new_object = uniform_->sample(engine);
    }
    const double log_density = log_birth_density(*proposal.new_object, nullptr);
    if (log_density == kMinusInfinity) {  // outside the target's support: a birth that stays, as refused
      Proposal<Segment> none;
      none.attempted = ProposalType::BIRTH;
      return none;
    }
    proposal.type = ProposalType::BIRTH;
    proposal.log_p_forward = log_p_birth_ + log_density;
    proposal.log_p_backward = log_p_death_ - log_of_count_(std::uint64_t{set.nb_free_objects()} + 1);
    return proposal;
  }
  const std::optional<std::uint32_t> index = draw_free_object_index(set, engine);
  if (!index) {
    proposal.attempted = ProposalType::DEATH;
    return proposal;
  }
  const ObjectId id{*index, false, abutting_set_};
  proposal.type = ProposalType::DEATH;
  proposal.old_object_id = *index;
  proposal.log_p_forward = log_p_death_ - log_of_count_(set.nb_free_objects());
  const double log_density = log_birth_density(set.get_free_object(*index), &id);
  // A fracture this move could not have proposed (no band holds an end, with
  // a band share of 1) cannot die by it: the chain stays, as on a rejection.
  if (log_density == kMinusInfinity) {
    Proposal<Segment> none;
    none.attempted = ProposalType::DEATH;
    return none;
  }
  proposal.log_p_backward = log_p_birth_ + log_density;
  return proposal;
}

void AbutmentBirthDeathMove::set_probability(double probability) {
  if (!(birth_ratio_ > 0.0 && birth_ratio_ < 1.0)) {
    throw KestovaException("[Abutment moves] - The birth ratio must lie in ]0, 1[, not ", birth_ratio_, ".");
  }
  log_p_birth_ = std::log(birth_ratio_ * probability);
  log_p_death_ = std::log((1.0 - birth_ratio_) * probability);
}

std::string AbutmentBirthDeathMove::string() const {
  return absl::StrCat(name_, " (proportion weight: ", proportion_weight_,
                      " -- birth ratio: ", birth_ratio_, " -- band share: ", band_share_, ")");
}

// ------------------------------------------------------------------ change

// The change, derived.
//
// With h the reference density in endpoint coordinates (above), a change from
// x to x' moving end k to a point p' (the other end kept) is accepted with
//     exp(-dU) h(x') c(x' -> x) / (h(x) c(x -> x')),
// c the density of the moved end's new place. This move's is the mixture
//     c(x -> x') = (1 - share) c_u(x -> x') + share 1/2 g_x(p'),
// c_u the set's own change density (end chosen with probability 1/2, a disc of
// radius l / 10: UniformSegmentSetSampler::log_change_density) and g_x the band
// density with x itself left out of B (when A = B). The fractures other than x
// are the same before and after the change, so g_x is one function for both
// directions; the reverse moves the same end k back to p. The move reports
//     log_p_forward  = ln h(x)  + ln c(x -> x'),
//     log_p_backward = ln h(x') + ln c(x' -> x),
// minus infinity for a transition the chain cannot make (x' outside the
// reference law, p out of reach of both parts of the reverse).

AbutmentChangeMove::AbutmentChangeMove(const UniformSegmentSetSampler* sampler, const ObjectSets<Segment>* sets,
                                       const uuid& abutting_set, const AbutmentBands* bands,
                                       double proportion_weight, double band_share)
    : ChangeMove(sampler, proportion_weight),
      uniform_(sampler),
      sets_(sets),
      abutting_set_(abutting_set),
      bands_(bands),
      band_share_(band_share) {
  if (sets_ == nullptr || bands_ == nullptr) throw KestovaException("[Abutment moves] - sets and bands are required.");
  if (!(band_share > 0.0 && band_share <= 1.0)) {
    throw KestovaException("[Abutment moves] - The band share must lie in ]0, 1], not ", band_share, ".");
  }
}

double AbutmentChangeMove::log_change_density(const Segment& from, std::uint8_t moved, const Point<2>& point,
                                              const ObjectId& id, const Segment& to) const {
  const double uniform = std::exp(uniform_->log_change_density(from, moved, point));
  // A change within reach of the set's own change (the moved end near where
  // it was) is one the chain may accept: the band search then walks the index
  // around both fractures, `from` and `to`, when their neighbourhoods meet
  // (around `to` alone otherwise). That is the walk the energy terms make for
  // a change (ObjectSets::for_each_neighbor_before_change), so the other
  // direction's band search and the terms' queries about either fracture are
  // answered from the index's memory. A far band point gets a walk of its own
  // neighbourhood only.
  double band = 0.0;
  if (uniform > 0.0) {
    const BoundingBox<2> around_to = internal::walk_box_around(*sets_, index_box(to), bands_->tolerance());
    const BoundingBox<2> around_from = internal::walk_box_around(*sets_, index_box(from), bands_->tolerance());
    const BoundingBox<2> walk = around_to.meets(around_from) ? around_to.united_with(around_from) : around_to;
    band = 0.5 * bands_->density(point, &id, &walk);
  } else {
    band = 0.5 * bands_->density(point, &id);
  }
  return std::log((1.0 - band_share_) * uniform + band_share_ * band);
}

Proposal<Segment> AbutmentChangeMove::propose(const ObjectSet<Segment>& set, RandomEngine& engine) const {
  Proposal<Segment> proposal;
  const std::optional<std::uint32_t> index = draw_free_object_index(set, engine);
  if (!index) return proposal;
  const ObjectId id{*index, false, abutting_set_};
  const Segment& old_object = set.get_free_object(*index);
  std::uint8_t moved = 0;
  const bool band = engine.sample_bernoulli(band_share_);
  if (band) {
    moved = engine.sample_bernoulli(0.5) ? 1 : 0;
    const std::optional<Point<2>> point = bands_->draw(engine, &id);
    if (!point) return proposal;  // no other fracture of B: nothing to propose
    Segment changed(old_object);
    changed.set_point(moved, *point);
    proposal.new_object = changed;
  } else {
    proposal.new_object = uniform_->sample_change(old_object, engine);
    moved = old_object.vertices()[0] == proposal.new_object->vertices()[0] ? 1 : 0;
  }
  proposal.type = ProposalType::CHANGE;
  proposal.old_object_id = *index;
  const Segment& new_object = *proposal.new_object;
  const std::uint8_t kept = 1 - moved;
  const auto forward = [&] {
    return uniform_->log_reference_density(old_object) +
           log_change_density(old_object, moved, new_object.vertices()[moved], id, new_object);
  };
  const auto backward = [&] {
    return old_object.vertices()[kept] == new_object.vertices()[kept]
               ? uniform_->log_reference_density(new_object) +
                     log_change_density(new_object, moved, old_object.vertices()[moved], id, old_object)
               : kMinusInfinity;
  };
  if (!band) {
    proposal.log_p_forward = forward();
    proposal.log_p_backward = backward();
  } else {
    // The reverse first: a band change that cannot be reversed (most of
    // them) is rejected whatever its forward density, as long as that is
    // finite, and it is exactly when ln h(x) is: the new end lies in the
    // band of the fracture it was drawn around (the rule of in_band, which
    // the band density applies to every fracture its search finds, that one
    // included), so c(x -> x') >= share g_x(p') / 2 > 0. The forward's search
    // of the index is then spared, and ln h(x) stands for the forward.
    proposal.log_p_backward = backward();
    proposal.log_p_forward = proposal.log_p_backward == kMinusInfinity
                                 ? uniform_->log_reference_density(old_object)
                                 : forward();
  }
  // A band change draws its end in the band of any fracture of B, mostly far
  // out of reach of the kept end, so most band changes cannot be reversed
  // (log_p_backward is minus infinity) and the chain rejects them whatever
  // their energy change; the runner's chain skips that evaluation (see
  // MetropolisHastingsChain::skip_energy_of_impossible_changes), which for a
  // fracture long across the box would be the costliest there is.
  return proposal;
}

std::string AbutmentChangeMove::string() const {
  return absl::StrCat("Abutment Change Move (proportion weight: ", proportion_weight_, " -- band share: ",
                      band_share_, ")");
}

}  // namespace kest
