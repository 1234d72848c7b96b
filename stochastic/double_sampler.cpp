/*
 * Turns a textual description of a probability law into a typed record, then draws numbers from
 * such records. Both create functions go through build, which picks the record by the
 * description's type name and differs between them only in the unit applied; a missing field or an
 * unknown type throws there. The resulting variant is passed to sample, which picks the engine's
 * method by the type it holds. Nothing is kept between calls: the random state belongs to the
 * engine the caller passes.
 */
#include "stochastic/double_sampler.h"

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "absl/strings/str_cat.h"
#include "basic/kestova_exception.h"

namespace kest {
namespace {

constexpr double kDegreeToRadian = 3.14159265358979323846 / 180.0;

// "UniformClosed, UniformClosedOpen, ..." in the order of the variant.
std::string accepted_kinds() {
  std::string text;
  const auto add = [&text](const DistributionType& kind) {
    absl::StrAppend(&text, text.empty() ? "" : ", ", kind.get());
  };
  // This list feeds the error messages only: a kind added to build needs a line here as well, or
  // the messages would leave it out.
  add(UniformClosed<double>::distribution_type_static());
  add(UniformClosedOpen<double>::distribution_type_static());
  add(Gaussian::distribution_type_static());
  add(TruncatedGaussian::distribution_type_static());
  add(VonMises::distribution_type_static());
  add(TruncatedLogNormal::distribution_type_static());
  add(TruncatedPowerLaw::distribution_type_static());
  return text;
}

// Checks presence only, not the range of the value. The error names the distribution, its type and
// the missing field.
double required(const DistributionDescription& desc, const std::optional<double>& field, const char* field_name) {
  if (!field.has_value()) {
    throw KestovaException("[DoubleSampler] - distribution '", desc.name, "' of type ", desc.distribution_type.get(),
                           " needs ", field_name);
  }
  return *field;
}

template <typename Record>
bool is_kind(const DistributionDescription& desc) {
  return desc.distribution_type.matches(Record::distribution_type_static());
}

// A missing bound stays missing instead of becoming a number, so the truncated laws accept one
// bound, both or none at this stage.
std::optional<double> scaled(const std::optional<double>& value, double factor) {
  if (!value.has_value()) return std::nullopt;
  return *value * factor;
}

// Builds the record, multiplying every value that carries the unit of the
// described quantity (bounds, means, deviations) by `unit`. The log-normal
// mean is a logarithm: it is shifted by log(unit) instead.
Distribution build(const DistributionDescription& desc, double unit) {
  // For angles in degrees, bounds 0 and 180 become 0 and about 3.14159.
  if (is_kind<UniformClosed<double>>(desc)) {
    return UniformClosed<double>{required(desc, desc.min_value, "min_value") * unit,
                                 required(desc, desc.max_value, "max_value") * unit};
  }
  if (is_kind<UniformClosedOpen<double>>(desc)) {
    return UniformClosedOpen<double>{required(desc, desc.min_value, "min_value") * unit,
                                     required(desc, desc.max_value, "max_value") * unit};
  }
  if (is_kind<Gaussian>(desc)) {
    return Gaussian{required(desc, desc.mean, "mean") * unit,
                    required(desc, desc.standard_deviation, "standard_deviation") * unit};
  }
  if (is_kind<TruncatedGaussian>(desc)) {
    return TruncatedGaussian{required(desc, desc.mean, "mean") * unit,
                             required(desc, desc.standard_deviation, "standard_deviation") * unit,
                             scaled(desc.min_value, unit), scaled(desc.max_value, unit)};
  }
  // kappa measures concentration and carries no unit, so only the mean is converted.
  if (is_kind<VonMises>(desc)) {
    return VonMises{required(desc, desc.mean, "mean") * unit, required(desc, desc.kappa, "kappa")};
  }
  // Since log(unit * x) = log(unit) + log(x), a change of unit shifts the mean of the logarithm
  // and leaves its deviation alone. The bounds apply to x itself and are multiplied. From degrees
  // to radians the shift is about -4.048, so a mean of 4 becomes about -0.048.
  if (is_kind<TruncatedLogNormal>(desc)) {
    return TruncatedLogNormal{required(desc, desc.mean, "mean") + std::log(unit),
                              required(desc, desc.standard_deviation, "standard_deviation"),
                              scaled(desc.min_value, unit), scaled(desc.max_value, unit)};
  }
  // A power law keeps its exponent when its variable is rescaled, so only the bounds change.
  if (is_kind<TruncatedPowerLaw>(desc)) {
    return TruncatedPowerLaw{required(desc, desc.alpha, "alpha"), scaled(desc.min_value, unit),
                             scaled(desc.max_value, unit)};
  }
  if (desc.distribution_type.get().empty()) {
    throw KestovaException("[DoubleSampler] - distribution '", desc.name,
                           "' has no distribution type; accepted types: ", accepted_kinds());
  }
  throw KestovaException("[DoubleSampler] - distribution '", desc.name, "' has unknown distribution type '",
                         desc.distribution_type.get(), "'; accepted types: ", accepted_kinds());
}

}  // namespace

// A unit of 1 leaves every value as described, the log-normal mean included, as log(1) is 0.
Distribution DoubleSampler::create_distribution(const DistributionDescription& desc) { return build(desc, 1.0); }

// The description is in degrees; samples drawn from the result are in radians.
Distribution DoubleSampler::create_rad_angle_distribution_from_degree(const DistributionDescription& desc) {
  return build(desc, kDegreeToRadian);
}

double DoubleSampler::sample(RandomEngine& engine, const Distribution& dist) {
  return std::visit(
      [&engine](const auto& law) -> double {
        using Law = std::decay_t<decltype(law)>;
        // if constexpr compiles, for each law, only the call that fits it; a plain if would need
        // every engine method to accept every law.
        if constexpr (std::is_same_v<Law, Gaussian>) {
          return engine.sample_gaussian(law);
        } else if constexpr (std::is_same_v<Law, TruncatedGaussian>) {
          return engine.sample_truncated_gaussian(law);
        } else if constexpr (std::is_same_v<Law, VonMises>) {
          return engine.sample_von_mises(law);
        } else if constexpr (std::is_same_v<Law, TruncatedLogNormal>) {
          return engine.sample_truncated_lognormal(law);
        } else if constexpr (std::is_same_v<Law, TruncatedPowerLaw>) {
          return engine.sample_truncated_powerlaw(law);
        } else {
          // Takes the two uniform kinds. A new kind without a branch of its own would also land
          // here, and compile only if sample_uniform accepts it.
          return engine.sample_uniform(law);
        }
      },
      dist);
}

}  // namespace kest
