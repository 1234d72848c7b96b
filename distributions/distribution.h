#pragma once

#include <variant>

#include "distributions/distribution_type.h"
#include "distributions/gaussian.h"
#include "distributions/truncated_gaussian.h"
#include "distributions/truncated_lognormal.h"
#include "distributions/truncated_powerlaw.h"
#include "distributions/uniform.h"
#include "distributions/von_mises.h"

namespace kest {

// Any of the seven one-dimensional laws; the alternative order is fixed (a
// default value holds UniformClosed<double> on [0, 1]).
using Distribution = std::variant<UniformClosed<double>, UniformClosedOpen<double>, Gaussian, TruncatedGaussian,
                                  VonMises, TruncatedLogNormal, TruncatedPowerLaw>;

}  // namespace kest
