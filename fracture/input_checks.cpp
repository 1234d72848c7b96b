/*
 * Screens fracture sets in two stages that differ in how they react. Descriptions are judged on
 * their own, and the first bad one throws; observed fractures already stored in the object sets
 * are compared with the extended box and with one another, and problems are logged. The second
 * stage reads the fixed objects of the given set, so these must have been added before it is
 * called. Neither stage changes its inputs.
 */
#include "fracture/input_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"
#include "basic/logger.h"
#include "distributions/law_density.h"
#include "geometry/segment_distance.h"
#include "stochastic/double_sampler.h"

namespace kest {

namespace {

std::string law_text(const Distribution& law) {
  // The generic lambda is compiled for every alternative of the variant, so a new kind of law
  // needs a string() method to build here.
  return std::visit([](const auto& record) { return record.string(); }, law);
}

// Whether any point of the segment lies in the closed box (parametric clipping).
bool touches_box(const OwnerSegment<2>& segment, const BoundingBox<2>& box) {
  const auto& v = segment.vertices();
  // [t0, t1] is the part of the segment, as a fraction of its length, still inside the slabs
  // handled so far; each axis can only shrink it.
  double t0 = 0.0;
  double t1 = 1.0;
  for (std::uint8_t axis = 0; axis < 2; ++axis) {
    const double start = v[0].value(axis);
    const double delta = v[1].value(axis) - start;
    const double low = box.min().value(axis);
    const double high = box.max().value(axis);
    // A segment parallel to the slab has no entry or exit and would divide by zero. Its fixed
    // coordinate decides instead, bounds included; a zero-length segment takes this branch on both
    // axes.
    if (delta == 0.0) {
      if (start < low || start > high) return false;
      continue;
    }
    double a = (low - start) / delta;
    double b = (high - start) / delta;
    // Running from 3 to -1 across the slab [0, 2] gives a = 0.75 and b = 0.25; the swap restores
    // entry before exit.
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    // Strict, so that touching the box at a single point, where t0 equals t1, still counts.
    if (t0 > t1) return false;
  }
  return true;
}

}  // namespace

void check_fracture_set_descriptions(const std::vector<FractureSetDescription>& descriptions) {
  std::set<std::string> names;
  for (const FractureSetDescription& d : descriptions) {
    if (!names.insert(d.name).second) {
      throw KestovaException("[FractureSimulationRunner] - two fracture sets are named '", d.name,
                             "': give every set a name of its own.");
    }
    // Negated because comparisons with NaN are false: testing for < 0 would let NaN through.
    if (!(d.minimal_spacing >= 0.0)) {
      throw KestovaException("[FractureSimulationRunner] - the minimal spacing of set '", d.name,
                             "' must be a number >= 0 (here ", d.minimal_spacing, ").");
    }
    Distribution length;
    Distribution azimuth;
    // If either law fails to build, both law checks are skipped for this set, and the loop goes on
    // to the next one.
    try {
      length = DoubleSampler::create_distribution(d.length);
      azimuth = DoubleSampler::create_rad_angle_distribution_from_degree(d.azimuth);
    } catch (const KestovaException&) {
      continue;  // the runner reports it where it builds the laws
    }
    // For a normal law of deviation 1, a mean of 5 leaves about 2.9e-7 below zero and is refused,
    // while a mean of 7 leaves about 1.3e-12 and passes.
    const double negative = LawDensity(length).cumulative(0.0);
    if (negative > kNegativeLengthTolerance) {
      throw KestovaException("[FractureSimulationRunner] - the length law of set '", d.name, "' (", law_text(length),
                             ") draws a negative length with probability ", negative,
                             ": use a law of non-negative lengths (a truncated law with min_value >= 0, such as "
                             "TruncatedGaussian, TruncatedLogNormal or TruncatedPowerLaw, or a uniform law from 0).");
    }
    const LawDensity azimuth_density(azimuth);
    // The width matters only to the change move, so a set whose change_ratio is not positive keeps
    // its wide law.
    if (d.change_ratio > 0 && azimuth_density.usable() && !azimuth_density.wraps_on_circle()) {
      throw KestovaException("[FractureSimulationRunner] - the azimuth law of set '", d.name, "' (",
                             law_text(azimuth), ") spreads over more than ", LawDensity::kMaxTurns,
                             " turns of the circle, too many for the change move to weigh its directions: "
                             "use a law spanning a few turns at most (VonMises, a uniform or a truncated law).");
    }
  }
}

void warn_about_observed_fractures(const FractureSetDescription& description, const uuid& set,
                                   const ObjectSets<OwnerSegment<2>>& object_sets, const SpatialDomain<2>& domain) {
  const ObjectSet<OwnerSegment<2>>& observed = object_sets.get_set(set);
  const std::uint32_t count = observed.nb_fixed_objects();
  for (std::uint32_t i = 0; i < count; ++i) {
    const OwnerSegment<2>& fracture = observed.get_fixed_object(i);
    if (!touches_box(fracture, domain.extended_domain())) {
      Logger::log_warn(absl::StrCat("[FractureSimulationRunner] - observed fracture ", i, " of set '",
                                    description.name, "' (", fracture.string(),
                                    ") lies wholly outside the extended box; it is kept fixed."));
    }
  }
  // Same threshold as the one below which the spacing term is left out of the energy, so there is
  // no spacing rule to compare with.
  if (description.minimal_spacing < 1e-6) return;
  // Pairs of observed fractures closer than the spacing, each pair once; many
  // such pairs are summed up after the first few.
  constexpr std::uint32_t kListed = 10;
  std::uint32_t close_pairs = 0;
  const std::vector<uuid> sets{set};
  for (std::uint32_t i = 0; i < count; ++i) {
    object_sets.for_each_neighbor(
        ObjectId{i, true, set}, sets, description.minimal_spacing, [&](const ObjectId& other, const OwnerSegment<2>& o) {
          // Free fractures are skipped. A close pair 2 and 5 turns up from both sides: it is
          // counted when i is 2 and dropped when i is 5.
          if (!other.fixed || other.index < i) return;
          ++close_pairs;
          // Counting goes on past the limit so that the summary below is exact: 13 close pairs
          // give 10 warnings, then one reporting 3 more.
          if (close_pairs > kListed) return;
          Logger::log_warn(absl::StrCat(
              "[FractureSimulationRunner] - observed fractures ", i, " and ", other.index, " of set '",
              description.name, "' are ", segment_distance(observed.get_fixed_object(i), o),
              " apart, closer than its minimal spacing ", description.minimal_spacing, "; both are kept fixed."));
        });
  }
  if (close_pairs > kListed) {
    Logger::log_warn(absl::StrCat("[FractureSimulationRunner] - set '", description.name, "' has ",
                                  close_pairs - kListed, " more pairs of observed fractures closer than its minimal "
                                  "spacing ", description.minimal_spacing, "."));
  }
}

}  // namespace kest
