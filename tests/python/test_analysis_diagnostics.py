"""Chain diagnostics against series whose autocorrelation is known exactly
(AR(1): rho_k = phi^k, tau = (1 + phi) / (1 - phi)), against emcee's
estimator, and on the sources a user hands in."""

import math
from types import SimpleNamespace

import emcee
import numpy as np
import pytest

from kestova_stochastic import diagnostics, io
from kestova_stochastic.runs import Trace


def ar1(phi, draws, chains=1, seed=0):
    """Stationary AR(1) chains with unit innovations: variance 1 / (1 - phi^2)."""
    rng = np.random.default_rng(seed)
    noise = rng.normal(size=(chains, draws))
    x = np.empty((chains, draws))
    x[:, 0] = noise[:, 0] / math.sqrt(1 - phi * phi)
    for t in range(1, draws):
        x[:, t] = phi * x[:, t - 1] + noise[:, t]
    return x


def tau_of(phi):
    return (1 + phi) / (1 - phi)


def relative_sd_of_tau(phi, draws):
    """Sokal's asymptotic relative standard deviation of an autocorrelation
    time summed up to lag M: sqrt(2 (2M + 1) / N), with M the lag where phi^M
    falls to the noise level 1 / sqrt(N) (where the sum gets cut)."""
    window = 1 if phi == 0 else math.ceil(math.log(math.sqrt(draws)) / -math.log(phi))
    return math.sqrt(2 * (2 * window + 1) / draws)


@pytest.mark.parametrize("phi", [0.0, 0.5, 0.8])
def test_autocorrelation_time_ess_and_mcse_of_ar1(phi):
    draws, chains = 40_000, 4
    x = ar1(phi, draws, chains, seed=int(phi * 10) + 1)
    tolerance = 4 * relative_sd_of_tau(phi, draws * chains)
    tau = diagnostics.integrated_time(x)
    assert tau == pytest.approx(tau_of(phi), rel=tolerance)
    assert diagnostics.effective_sample_size(x) == pytest.approx(draws * chains / tau)
    # MCSE of the mean: the exact standard deviation of the mean is sigma sqrt(tau / N).
    exact = math.sqrt(1 / (1 - phi * phi) * tau_of(phi) / (draws * chains))
    assert diagnostics.mcse_mean(x) == pytest.approx(exact, rel=tolerance / 2 + 4 / math.sqrt(draws * chains))
    assert abs(x.mean()) < 4 * exact
    # The autocorrelation at lag k estimates phi^k, to within about 1 / sqrt(N) each.
    rho = diagnostics.autocorrelation(x[0])
    assert rho[0] == 1.0
    assert np.allclose(rho[1:4], phi ** np.arange(1, 4), atol=4 * math.sqrt(tau_of(phi) / draws))


@pytest.mark.parametrize("phi", [0.3, 0.9])
def test_autocorrelation_time_agrees_with_emcee(phi):
    """emcee truncates the sum at a window of 5 tau (Sokal); Geyer's sequence
    cuts elsewhere: the two agree within their sampling errors."""
    draws = 100_000
    x = ar1(phi, draws, seed=7)[0]
    ours = diagnostics.integrated_time(x)
    theirs = float(emcee.autocorr.integrated_time(x, c=5, quiet=True)[0])
    window = 5 * tau_of(phi)
    emcee_sd = math.sqrt(2 * (2 * window + 1) / draws)
    assert ours == pytest.approx(theirs, rel=4 * math.hypot(relative_sd_of_tau(phi, draws), emcee_sd))
    assert theirs == pytest.approx(tau_of(phi), rel=4 * emcee_sd)


def classic_split_rhat(chains):
    """Split R-hat on the raw values (Gelman et al.), computed independently."""
    half = chains.shape[1] // 2
    split = np.concatenate([chains[:, :half], chains[:, -half:]])
    n = split.shape[1]
    within = split.var(axis=1, ddof=1).mean()
    between = n * split.mean(axis=1).var(ddof=1)
    return math.sqrt(((n - 1) / n * within + between / n) / within)


def test_split_rhat_of_mixed_and_of_shifted_chains():
    rng = np.random.default_rng(3)
    mixed = rng.normal(size=(4, 2000))
    assert diagnostics.split_rhat(mixed) < 1.01
    shifted = mixed + np.array([0.0, 0.0, 0.0, 1.0])[:, None]
    # On Gaussian draws the normal scores of the ranks are close to the draws
    # themselves: the rank-normalised R-hat is close to the classic one.
    expected = classic_split_rhat(shifted)
    assert expected > 1.05
    assert diagnostics.split_rhat(shifted) == pytest.approx(expected, abs=0.02)


def test_split_rhat_sees_chains_that_differ_in_spread_only():
    rng = np.random.default_rng(4)
    chains = rng.normal(size=(4, 2000)) * np.array([1.0, 1.0, 1.0, 3.0])[:, None]
    assert classic_split_rhat(chains) < 1.01  # the same location: the bulk sees nothing
    assert diagnostics.split_rhat(chains) > 1.05  # the folded (tail) R-hat does


def test_split_rhat_of_a_single_drifting_chain():
    rng = np.random.default_rng(5)
    trend = np.linspace(5.0, 0.0, 1000)
    drifting = trend + rng.normal(size=1000)
    assert diagnostics.split_rhat(drifting) > 1.1
    assert diagnostics.split_rhat(drifting - trend) < 1.01


def test_constant_traces_have_no_time_and_no_rhat():
    constant = np.full((2, 100), 3.0)
    assert math.isnan(diagnostics.integrated_time(constant))
    assert math.isnan(diagnostics.split_rhat(constant))
    assert diagnostics.mcse_mean(constant) == 0.0
    assert diagnostics.autocorrelation(constant[0]).tolist() == [1.0] + [0.0] * 99


# ---------------------------------------------------------------- the summary


def test_independent_realizations_pass_both_checks():
    values = np.random.default_rng(8).normal(size=(2000, 2))
    result = diagnostics.diagnose(values, names=("a", "b"), steps_per_realization=100)
    assert result.ok
    assert result.reasons[0].startswith("burn-in looks sufficient")
    assert result.reasons[1].startswith("spacing looks sufficient")
    assert result["a"].lag1 == pytest.approx(0.0, abs=4 / math.sqrt(2000))


def test_correlated_realizations_fail_the_spacing_check_with_the_steps_needed():
    phi = 0.9
    x = ar1(phi, 20_000, seed=9)[0]
    values = np.stack([x, np.random.default_rng(1).normal(size=x.size), np.zeros(x.size)], axis=1)
    result = diagnostics.diagnose(values, names=("slow", "fast", "zero"), steps_per_realization=2000)
    slow = result["slow"]
    assert slow.tau == pytest.approx(tau_of(phi), rel=4 * relative_sd_of_tau(phi, x.size))
    assert slow.lag1 == pytest.approx(phi, abs=4 * math.sqrt(tau_of(phi) / x.size))
    assert not result.spacing_ok and result.burn_in_ok
    reason = result.reasons[1]
    assert "slow has autocorrelation time" in reason
    assert f"about {math.ceil(slow.tau) * 2000:,} steps between realizations" in reason
    assert result["zero"].constant and math.isnan(result["zero"].rhat)
    assert "zero" in result.summary() and "spacing looks insufficient" in result.summary()


def test_a_chain_still_drifting_fails_the_burn_in_check_until_discarded():
    rng = np.random.default_rng(10)
    trace = np.concatenate([np.linspace(8.0, 0.0, 300), np.zeros(1700)]) + rng.normal(size=2000)
    result = diagnostics.diagnose(trace[:, None])
    assert not result.burn_in_ok and "statistic 0 has split R-hat" in result.reasons[0]
    later = diagnostics.diagnose(trace[:, None], discard=400)
    assert later.burn_in_ok and later.n_realizations == 1600 and later.discarded == 400


def test_short_stationary_chains_are_not_taken_for_unfinished_burn_in():
    """A split R-hat a little above 1.01 is what stationary chains of about a
    hundred effective draws show by chance; the verdict allows for it (about
    1 % of such chains flagged; the two R-hats, bulk and tail, make up to 2 %),
    where a fixed 1.01 would flag most of them."""
    flagged = fixed = 0
    for seed in range(300):
        x = ar1(0.5, 120, seed=1000 + seed)[0]
        result = diagnostics.diagnose(x[:, None])
        flagged += not result.burn_in_ok
        fixed += result.statistics[0].rhat > 1.01
    assert flagged <= 300 * 0.02 + 4 * math.sqrt(300 * 0.02)
    assert fixed > 100


def allowed_false_alarms(runs, level=0.01):
    """Flagged runs that a false-alarm rate of `level` stays within: the mean
    plus three binomial standard deviations."""
    return runs * level + 3 * math.sqrt(runs * level * (1 - level))


@pytest.mark.parametrize("phi, chains, draws, runs", [
    (0.0, 1, 100, 300),   # independent draws
    (0.9, 1, 400, 150),   # few effective draws: tau about 19, ten per half
    (0.9, 4, 400, 100),
])
def test_stationary_chains_raise_at_most_the_documented_false_alarms(phi, chains, draws, runs):
    """Stationary chains have no burn-in to find: the verdict flags at most 1 %
    of them, whatever their autocorrelation (bench/rhat_false_alarms.py runs
    1,000 of each)."""
    flagged = 0
    for seed in range(runs):
        x = ar1(phi, draws, chains=chains, seed=50_000 + seed)
        flagged += not diagnostics.diagnose(x[:, :, None]).burn_in_ok
    assert flagged <= allowed_false_alarms(runs)


def test_one_chain_shifted_from_the_others_fails_the_burn_in_check():
    rng = np.random.default_rng(13)
    chains = rng.normal(size=(4, 400))
    chains[3] += 1.0
    result = diagnostics.diagnose(chains[:, :, None])
    assert not result.burn_in_ok and "statistic 0 has split R-hat" in result.reasons[0]
    assert diagnostics.diagnose(chains[:3, :, None]).burn_in_ok


@pytest.mark.parametrize("level, d1, d2", [(0.99, 1, 3.3), (0.995, 1, 20.0), (0.995, 7, 15.0), (0.9, 3, 200.0)])
def test_f_quantile_matches_scipy(level, d1, d2):
    from scipy import stats
    assert diagnostics._f_quantile(level, d1, d2) == pytest.approx(stats.f.ppf(level, d1, d2), rel=1e-9)


def test_rhat_noise_limit_shrinks_to_the_fixed_limit_with_many_draws():
    assert diagnostics.rhat_noise_limit(100, 2) > 1.05
    assert diagnostics.rhat_noise_limit(400, 2) < diagnostics.rhat_noise_limit(100, 2)
    assert diagnostics.rhat_noise_limit(100_000, 2) == 1.01
    assert diagnostics.rhat_noise_limit(math.nan, 2) == 1.01
    # Autocorrelated halves: the -1/n term counts draws, not effective draws,
    # and an uncertain n_eff widens the limit further.
    assert diagnostics.rhat_noise_limit(20, 2, draws=400) > diagnostics.rhat_noise_limit(20, 2)
    assert (diagnostics.rhat_noise_limit(20, 2, draws=400, ess_dof=5)
            > diagnostics.rhat_noise_limit(20, 2, draws=400))
    assert diagnostics.rhat_noise_limit(20, 2, draws=20) == pytest.approx(diagnostics.rhat_noise_limit(20, 2))


# ---------------------------------------------------------------- sources


def write_statistics(path, names, rows):
    lines = ["# Simulation Statistics", " ; ".join(names), ""] + [" ; ".join(f"{v:g}" for v in row) for row in rows]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_every_source_gives_the_same_chains(tmp_path):
    rng = np.random.default_rng(12)
    first, second = rng.normal(size=(30, 2)).round(3), rng.normal(size=(25, 2)).round(3)
    a = write_statistics(tmp_path / "a.txt", ("x", "y"), first)
    b = write_statistics(tmp_path / "b.txt", ("x", "y"), second)
    names, values = diagnostics.chains_of(a)
    assert names == ("x", "y") and values.shape == (1, 30, 2) and np.allclose(values[0], first)
    assert np.array_equal(diagnostics.chains_of(io.read_statistics(a))[1], values)
    assert np.array_equal(diagnostics.chains_of(first, names=("x", "y"))[1], values)
    names, both = diagnostics.chains_of([a, b])
    assert both.shape == (2, 25, 2)  # cut to the shortest chain
    assert np.allclose(both[1], second)
    assert np.array_equal(diagnostics.chains_of(np.stack([first[:25], second]))[1], both)
    ensemble = SimpleNamespace(chains=[SimpleNamespace(seed=1, output_folder=str(tmp_path / "s1")),
                                       SimpleNamespace(seed=2, output_folder=str(tmp_path / "s2"))])
    for folder, rows in (("s1", first), ("s2", second)):
        (tmp_path / folder).mkdir()
        write_statistics(tmp_path / folder / "statistics.txt", ("x", "y"), rows)
    assert np.array_equal(diagnostics.chains_of(ensemble)[1], both)
    # Chains that kept their statistics in memory are read from there, at full precision.
    exact = rng.normal(size=(25, 2))
    kept = SimpleNamespace(chains=[SimpleNamespace(seed=1, ok=True, term_names=("x", "y"), statistics=exact,
                                                   output_folder=None),
                                   SimpleNamespace(seed=2, ok=True, term_names=("x", "y"), statistics=second,
                                                   output_folder=None)])
    names, values = diagnostics.chains_of(kept)
    assert names == ("x", "y") and np.array_equal(values, np.stack([exact, second]))
    # Traces, one per chain: their rows after burn-in.
    traces = [Trace(steps=np.arange(0, 600, 100, dtype=np.uint64), values=np.arange(12.0).reshape(6, 2) + shift,
                    names=("x", "y"), every=100, burn_in_steps=100) for shift in (0.0, 0.5)]
    names, values = diagnostics.chains_of(traces)
    assert values.shape == (2, 4, 2) and np.array_equal(values[1], traces[1].values[2:])


@pytest.mark.parametrize("source, arguments, error, message", [
    (np.zeros((5, 2)), {"names": ("a",)}, ValueError, "1 names for 2 statistics"),
    (np.zeros(5), {}, ValueError, "per-realization statistics are"),
    ([], {}, ValueError, "no chains given"),
    (3.5, {}, TypeError, "cannot read statistics traces from float"),
    (SimpleNamespace(chains=[SimpleNamespace(seed=4, output_folder=None)]), {}, ValueError,
     "chain 4 kept no statistics and wrote no files"),
    (SimpleNamespace(chains=[SimpleNamespace(seed=4, ok=True, output_folder=None),
                             SimpleNamespace(seed=5, ok=False, output_folder=None)]), {}, ValueError,
     "the chains of seeds 5 failed"),
])
def test_sources_that_cannot_be_read(source, arguments, error, message):
    with pytest.raises(error, match=message):
        diagnostics.chains_of(source, **arguments)


def test_chains_with_different_statistics_are_refused(tmp_path):
    a = write_statistics(tmp_path / "a.txt", ("x",), [[1.0]] * 10)
    b = write_statistics(tmp_path / "b.txt", ("y",), [[1.0]] * 10)
    with pytest.raises(ValueError, match="different statistics"):
        diagnostics.chains_of([a, b])


@pytest.mark.parametrize("arguments, message", [
    ({"discard": -1}, "discard must be >= 0"),
    ({"discard": 95}, "too few realizations"),
    ({"steps_per_realization": 0}, "steps_per_realization must be >= 1"),
])
def test_diagnose_refuses_bad_settings(arguments, message):
    with pytest.raises(ValueError, match=message):
        diagnostics.diagnose(np.random.default_rng(0).normal(size=(100, 1)), **arguments)


@pytest.mark.parametrize("trace, message", [
    (np.zeros(3), "at least 4 draws"),
    (np.zeros((2, 2, 5)), "a trace is"),
    ([0.0, 1.0, math.nan, 2.0, 3.0], "finite numbers"),
])
def test_estimators_refuse_bad_traces(trace, message):
    with pytest.raises(ValueError, match=message):
        diagnostics.integrated_time(trace)
