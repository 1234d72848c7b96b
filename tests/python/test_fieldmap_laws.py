"""Sets and laws from a map: fits checked against samples of known laws (fixed seeds)."""

import math

import numpy as np
import pytest
from scipy import special, stats

from kestova_stochastic import fieldmap

LOW, HIGH = 1.0, 100.0


def power_law(rng, size, alpha):
    u = rng.random(size)
    beta = 1 - alpha
    return (LOW ** beta + u * (HIGH ** beta - LOW ** beta)) ** (1 / beta)


def log_normal(rng, size, mean, sigma):
    a, b = (math.log(LOW) - mean) / sigma, (math.log(HIGH) - mean) / sigma
    return np.exp(stats.truncnorm.rvs(a, b, loc=mean, scale=sigma, size=size, random_state=rng))


def exponential(rng, size, rate):
    u = rng.random(size)
    return LOW - np.log1p(-u * -np.expm1(-rate * (HIGH - LOW))) / rate


SAMPLES = {
    "TruncatedPowerLaw": (lambda rng, n: power_law(rng, n, 2.2), {"alpha": 2.2}),
    "TruncatedLogNormal": (lambda rng, n: log_normal(rng, n, 1.0, 0.8), {"mean": 1.0, "standard_deviation": 0.8}),
    "Exponential": (lambda rng, n: exponential(rng, n, 0.3), {"rate": 0.3}),
}


def censored_sample(law, seed, size=1500):
    """Lengths of a known law, cut by an independent censoring length (as a
    boundary cuts traces): what is seen is the shorter of the two."""
    rng = np.random.default_rng(seed)
    true = SAMPLES[law][0](rng, size)
    limit = rng.uniform(LOW, 12.0, size)
    return np.minimum(true, limit), true > limit, true


@pytest.mark.parametrize("law", list(SAMPLES))
def test_censored_length_fits_recover_the_law(law):
    seen, censored, _ = censored_sample(law, seed=11)
    assert 0.1 < censored.mean() < 0.6  # the censoring matters
    fits = fieldmap.fit_length(seen, censored, min_length=LOW, max_length=HIGH)
    fit = next(f for f in fits.candidates if f.law == law)
    for name, value in SAMPLES[law][1].items():
        error = fit.standard_errors[name]
        assert 0 < error < 0.2 * value
        assert abs(fit.parameters[name] - value) < 3 * error, (name, fit.parameters[name], error)
    assert fits.best.law == law  # the law the lengths came from has the lowest AIC
    assert fits.candidates[-1].ks > fits.best.ks
    assert fits.used == len(seen) and fits.censored == int(censored.sum()) and fits.dropped == 0
    naive = fieldmap.fit_length(seen, None, min_length=LOW, max_length=HIGH)
    moved = next(f for f in naive.candidates if f.law == law)
    # Taking the cut lengths as whole ones would be far off: the censored terms count.
    assert any(abs(moved.parameters[n] - v) > 5 * fit.standard_errors[n] for n, v in SAMPLES[law][1].items())


def test_without_censoring_the_ks_distance_is_kolmogorov_smirnovs():
    lengths = censored_sample("TruncatedPowerLaw", seed=8, size=400)[2]
    fits = fieldmap.fit_length(lengths, min_length=LOW, max_length=HIGH)
    for fit in fits.candidates:
        if fit.law == "TruncatedPowerLaw":
            beta = 1 - fit.parameters["alpha"]
            cdf = lambda x: (x ** beta - LOW ** beta) / (HIGH ** beta - LOW ** beta)  # noqa: E731
        elif fit.law == "Exponential":
            rate = fit.parameters["rate"]
            cdf = lambda x: -np.expm1(-rate * (x - LOW)) / -np.expm1(-rate * (HIGH - LOW))  # noqa: E731
        else:
            mean, sigma = fit.parameters["mean"], fit.parameters["standard_deviation"]
            a, b = (math.log(LOW) - mean) / sigma, (math.log(HIGH) - mean) / sigma
            cdf = lambda x: stats.truncnorm.cdf(np.log(x), a, b, loc=mean, scale=sigma)  # noqa: E731
        assert fit.ks == pytest.approx(stats.kstest(lengths, cdf).statistic, rel=1e-6, abs=1e-9)


def test_length_fits_give_the_models_laws():
    seen, censored, _ = censored_sample("TruncatedPowerLaw", seed=3)
    fits = fieldmap.fit_length(seen, censored, min_length=2.0, max_length=HIGH)
    assert fits.dropped == int(np.count_nonzero(seen < 2.0)) and fits.min_length == 2.0
    power = next(f for f in fits.candidates if f.law == "TruncatedPowerLaw").distribution
    assert (power.kind, power.min_value, power.max_value) == ("TruncatedPowerLaw", 2.0, HIGH)
    normal = next(f for f in fits.candidates if f.law == "TruncatedLogNormal").distribution
    assert normal.kind == "TruncatedLogNormal" and normal.standard_deviation > 0
    assert next(f for f in fits.candidates if f.law == "Exponential").distribution is None
    assert fits.model_distribution == fits.best_model_law.distribution is not None
    only = fieldmap.fit_length(seen, censored, min_length=2.0, max_length=HIGH, laws=["Exponential"])
    with pytest.raises(ValueError, match="none of the fitted length laws is one the model has"):
        only.model_distribution
    table = fits.table()
    assert all(law in table for law in fieldmap.LENGTH_LAWS) and "censored" in table


@pytest.mark.parametrize("lengths, censored, options, message", [
    ([1.0, 2.0], None, {}, "2 uncensored lengths cannot fit"),
    ([1.0, 2.0, 3.0, 4.0], [False, True, True, True], {}, "1 uncensored lengths cannot fit"),
    ([1.0, -2.0, 3.0, 4.0], None, {}, "positive and finite"),
    ([1.0, 2.0, 3.0, 4.0], None, {"min_length": 5.0, "max_length": 2.0}, "0 < min_length < max_length"),
    ([1.0, 2.0, 3.0, 40.0], None, {"max_length": 10.0}, "above max_length"),
    ([1.0, 2.0, 3.0, 4.0], None, {"laws": ["Weibull"]}, "unknown length law 'Weibull'"),
    ([1.0, 2.0, 3.0], [False, True], {}, "one shape"),
])
def test_length_fits_refuse_what_they_cannot_fit(lengths, censored, options, message):
    with pytest.raises(ValueError, match=message):
        fieldmap.fit_length(lengths, censored, **options)


@pytest.mark.parametrize("mean, kappa", [(10.0, 2.0), (175.0, 30.0), (90.0, 8.0)])
def test_the_direction_law_is_recovered_from_axial_azimuths(mean, kappa):
    rng = np.random.default_rng(int(mean + kappa))
    directions = rng.vonmises(math.radians(mean), kappa, 1500)  # the model's law of the direction
    axial = np.mod(np.degrees(directions), 180.0)  # a trace has no direction
    fit = fieldmap.fit_azimuth(axial)
    gap = (fit.mean - mean + 90.0) % 180.0 - 90.0
    assert abs(gap) < 3 * fit.mean_error and abs(fit.kappa - kappa) < 3 * fit.kappa_error
    assert fit.distribution.kind == "VonMises" and fit.distribution.kappa == fit.kappa


@pytest.mark.parametrize("means, weights", [((30.0, 120.0), (0.3, 0.7)), ((170.0, 80.0), (0.5, 0.5))])
def test_a_von_mises_mixture_finds_the_sets(means, weights):
    rng = np.random.default_rng(5)
    size, kappa = 2000, 8.0
    component = (rng.random(size) < weights[1]).astype(int)
    doubled = rng.vonmises(np.radians(2 * np.array(means))[component], kappa)
    axial = np.mod(np.degrees(doubled) / 2, 180.0)
    fit = fieldmap.fit_von_mises_mixture(axial, 2, names=["a", "b"], seed=1)
    order = np.argsort(np.mod(means, 180.0))  # components come out by mean azimuth
    resultant = float(special.i1(kappa) / special.i0(kappa))
    for position, j in enumerate(order):
        count = weights[j] * size
        error = math.degrees(1 / math.sqrt(count * kappa * resultant)) / 2  # of the axial mean
        gap = (fit.means[position] - means[j] + 90.0) % 180.0 - 90.0
        assert abs(gap) < 4 * error
        assert abs(fit.weights[position] - weights[j]) < 4 * math.sqrt(weights[j] * (1 - weights[j]) / size)
        assert abs(fit.kappas[position] - kappa) < 0.15 * kappa
    truth = np.argsort(order)[component]
    assert np.mean(fit.assignment.index == truth) > 0.97
    assert fit.assignment.names == ("a", "b") and fit.posterior.shape == (size, 2)
    assert np.allclose(fit.posterior.sum(axis=1), 1.0)


@pytest.mark.parametrize("call, message", [
    (lambda: fieldmap.fit_von_mises_mixture([10, 20, 30], 2), "3 azimuths cannot fit a mixture of 2"),
    (lambda: fieldmap.fit_von_mises_mixture([10, 20, 30, 40], 0), "k must be a positive integer"),
    (lambda: fieldmap.fit_von_mises_mixture([10, 20, 30, 40], 2, names=["x"]), "names must name the 2"),
    (lambda: fieldmap.sets_by_azimuth([10], {"a": (0, 90), "b": (80, 120)}), "of sets 'a' and 'b' overlap"),
    (lambda: fieldmap.sets_by_azimuth([10], {"a": (30, 210)}), "is empty"),
    (lambda: fieldmap.sets_by_azimuth([10], {"a": (math.nan, 20)}), "must be finite"),
])
def test_set_assignment_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_sets_by_azimuth_ranges_are_axial_and_may_wrap():
    azimuths = [0.0, 10.0, 200.0, 359.0, 45.0, 90.0, 135.0, 149.9]
    sets = fieldmap.sets_by_azimuth(azimuths, {"N-S": (150, 30), "E-W": (60, 120)})
    # 200 is 20 and 359 is 179 (mod 180); 45, 135 and 149.9 lie in no range
    assert sets.index.tolist() == [0, 0, 0, 0, -1, 1, -1, -1]
    assert sets.counts() == {"N-S": 4, "E-W": 1}
