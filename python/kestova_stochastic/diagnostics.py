"""Has the chain mixed? Diagnostics of statistics traces.

A run writes one line of term statistics per realization; these functions read
such traces -- one chain or several chains of the same model -- and estimate:

* the integrated autocorrelation time tau (in realizations) of each statistic,
  by Geyer's initial monotone sequence on the chains' pooled autocorrelations,
  as Vehtari, Gelman, Simpson, Carpenter & Buerkner (2021) do for the
  effective sample size; ESS = (chains x realizations) / tau;
* the Monte Carlo standard error of each mean, sd / sqrt(ESS);
* the rank-normalised split R-hat of the same paper: each chain is cut in two
  halves, the draws are replaced by the normal scores of their pooled ranks,
  and R-hat is the larger of the one of those scores (bulk) and the one of the
  scores of the distances to the median (tail). Values above about 1.01 say the
  halves disagree: the chain was still drifting (burn-in too short) or has not
  explored the law yet.

:func:`diagnose` gathers all of it, per statistic, and says whether burn-in and
the spacing between realizations look sufficient, with the reason.

Sources (:func:`chains_of`): a statistics file (path), an
:class:`~kestova_stochastic.io.Statistics`, a run's
:class:`~kestova_stochastic.runs.Trace` or a runner whose last run recorded
one (its rows after burn-in; every ``trace_every`` steps, so much finer than
realizations), an array of per-realization
statistics -- ``(realizations, statistics)`` for one chain or ``(chains,
realizations, statistics)`` -- a sequence of those (one per chain, traces
included), or an ensemble result (the statistics its chains kept, or else the
files they wrote).
Chains of different lengths are cut to the shortest.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from statistics import NormalDist
from typing import Any, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from .io import Statistics, read_statistics
from .runs import Trace, trace_of

__all__ = [
    "ChainDiagnostics",
    "StatisticDiagnostics",
    "autocorrelation",
    "chains_of",
    "diagnose",
    "effective_sample_size",
    "integrated_time",
    "mcse_mean",
    "rhat_noise_limit",
    "split_rhat",
]

FloatArray = npt.NDArray[np.float64]
Source = Union[str, "os.PathLike[str]", Statistics, npt.ArrayLike, Sequence[Any], Any]


def _as_chains(values: npt.ArrayLike) -> FloatArray:
    """A trace as (chains, draws): a 1-D array is one chain."""
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        array = array[None, :]
    if array.ndim != 2:
        raise ValueError(f"a trace is (draws,) or (chains, draws), not of shape {array.shape}")
    if array.shape[1] < 4:
        raise ValueError(f"a trace needs at least 4 draws per chain, got {array.shape[1]}")
    if not np.isfinite(array).all():
        raise ValueError("a trace must hold finite numbers only")
    return array


def autocorrelation(values: npt.ArrayLike) -> FloatArray:
    """Normalised autocorrelation of one series at lags 0..n-1 (FFT, biased
    estimator of the autocovariance divided by the variance); all zeros after
    lag 0 for a constant series."""
    x = np.asarray(values, dtype=np.float64)
    if x.ndim != 1 or x.size < 2:
        raise ValueError(f"autocorrelation needs a 1-D series of at least 2 values, got shape {x.shape}")
    acov: FloatArray = _autocovariance(x[None, :])[0]
    if acov[0] <= 0:
        result: FloatArray = np.zeros_like(acov)
        result[0] = 1.0
        return result
    normalised: FloatArray = acov / acov[0]
    return normalised


def _autocovariance(chains: FloatArray) -> FloatArray:
    """Biased autocovariance (divided by n) of every chain, lags 0..n-1."""
    n = chains.shape[1]
    size = 1 << int(2 * n - 1).bit_length()
    centred = chains - chains.mean(axis=1, keepdims=True)
    spectrum = np.fft.rfft(centred, n=size, axis=1)
    acov = np.fft.irfft(spectrum * np.conj(spectrum), n=size, axis=1)[:, :n] / n
    return np.asarray(acov, dtype=np.float64)


def integrated_time(values: npt.ArrayLike) -> float:
    """Integrated autocorrelation time of a trace, (draws,) or (chains, draws),
    in draws: 1 + 2 sum of the autocorrelations, truncated by Geyer's initial
    monotone sequence over the chains' pooled autocorrelations. A constant trace
    has no autocorrelation time: nan."""
    return _integrated_time(_as_chains(values))[0]


def _centring_corrected_time(values: npt.ArrayLike) -> Tuple[float, int]:
    """:func:`integrated_time` corrected for the centring of each chain on its
    own mean, which a short chain pays for: every autocovariance is low by
    about the variance of that mean, sigma^2 tau / n, so summed over the 2M + 1
    lags of the window tau-hat = tau (1 - (2M + 1) / n) / (1 - tau / n), solved
    for tau. With a few effective draws per chain tau-hat is a third low.
    Returns the time and the window M."""
    chains = _as_chains(values)
    tau, window = _integrated_time(chains)
    n = chains.shape[1]
    if not math.isfinite(tau):
        return tau, window
    # The denominator is kept from vanishing where the window spans the chain.
    return tau / max(0.25, 1.0 - (2 * window + 1) / n + tau / n), window


def _integrated_time(chains: FloatArray) -> Tuple[float, int]:
    """The integrated time and the last lag that its sum takes in."""
    m, n = chains.shape
    acov = _autocovariance(chains)
    chain_var = acov[:, 0] * n / (n - 1)
    within = float(chain_var.mean())
    var_plus = within * (n - 1) / n
    if m > 1:
        var_plus += float(np.var(chains.mean(axis=1), ddof=1))
    if not var_plus > 0:
        return math.nan, 0
    mean_acov = acov.mean(axis=0)
    rho = np.zeros(n)
    rho[0] = 1.0
    even = 1.0
    odd = 1.0 - (within - mean_acov[1]) / var_plus
    rho[1] = odd
    t = 1
    while t < n - 4 and even + odd > 0:
        even = 1.0 - (within - mean_acov[t + 1]) / var_plus
        odd = 1.0 - (within - mean_acov[t + 2]) / var_plus
        if even + odd >= 0:
            rho[t + 1] = even
            rho[t + 2] = odd
        t += 2
    last = t
    if even > 0:
        rho[last + 1] = even
    # Initial monotone sequence: pair sums never increase.
    t = 1
    while t <= last - 4:
        if rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]:
            rho[t + 1] = (rho[t - 1] + rho[t]) / 2
            rho[t + 2] = rho[t + 1]
        t += 2
    tau = -1.0 + 2.0 * float(rho[:last].sum()) + float(rho[last + 1]) if last + 1 < n else \
        -1.0 + 2.0 * float(rho[:last].sum())
    # The estimate is bounded away from 0 for antithetic chains, as in the paper.
    return max(tau, 1.0 / math.log10(m * n)), last


def effective_sample_size(values: npt.ArrayLike) -> float:
    """(chains x draws) / integrated time."""
    chains = _as_chains(values)
    return chains.size / integrated_time(chains)


def mcse_mean(values: npt.ArrayLike) -> float:
    """Monte Carlo standard error of the mean of all draws: sd / sqrt(ESS)."""
    chains = _as_chains(values)
    sd = float(np.std(chains, ddof=1))
    if sd == 0.0:
        return 0.0
    return sd / math.sqrt(effective_sample_size(chains))


def _normal_scores(values: FloatArray) -> FloatArray:
    """The pooled ranks (ties averaged) mapped through the normal quantile
    function: z = Phi^-1((r - 3/8) / (S + 1/4))."""
    flat = values.ravel()
    unique, inverse, counts = np.unique(flat, return_inverse=True, return_counts=True)
    ranks = np.cumsum(counts) - (counts - 1) / 2.0
    quantile = NormalDist().inv_cdf
    scores = np.array([quantile(p) for p in (ranks - 0.375) / (flat.size + 0.25)], dtype=np.float64)
    result: FloatArray = scores[inverse].reshape(values.shape)
    return result


def _rhat(chains: FloatArray) -> float:
    n = chains.shape[1]
    within = float(np.var(chains, axis=1, ddof=1).mean())
    if not within > 0:
        return math.nan
    between = n * float(np.var(chains.mean(axis=1), ddof=1))
    var_plus = (n - 1) / n * within + between / n
    return math.sqrt(var_plus / within)


def split_rhat(values: npt.ArrayLike) -> float:
    """Rank-normalised split R-hat (the larger of bulk and tail) of a trace,
    (draws,) or (chains, draws); nan for a constant trace."""
    chains = _as_chains(values)
    half = chains.shape[1] // 2
    split = np.concatenate([chains[:, :half], chains[:, chains.shape[1] - half:]], axis=0)
    if np.ptp(split) == 0:
        return math.nan
    bulk = _rhat(_normal_scores(split))
    folded = np.abs(split - np.median(split))
    tail = _rhat(_normal_scores(folded)) if np.ptp(folded) > 0 else math.nan
    candidates = [value for value in (bulk, tail) if not math.isnan(value)]
    return max(candidates) if candidates else math.nan


# ---------------------------------------------------------------- sources


def chains_of(source: Source, names: Optional[Sequence[str]] = None) -> Tuple[Tuple[str, ...], FloatArray]:
    """The statistic names and the traces, shape (chains, realizations,
    statistics), of any source described in the module documentation."""
    if isinstance(source, (str, os.PathLike)):
        return chains_of(read_statistics(source), names)
    if isinstance(source, Statistics):
        return _named(names or source.names, source.values[None, :, :], source.path)
    if isinstance(source, Trace):  # a run's trace: its rows after burn-in
        return _named(names or source.names, source.after_burn_in()[None, :, :], "the trace")
    if callable(getattr(source, "trace", None)) and hasattr(source, "term_names"):  # a runner
        return chains_of(trace_of(source), names)
    chains = getattr(source, "chains", None)
    if chains is not None and not isinstance(source, np.ndarray):  # an ensemble's result
        failed = [str(getattr(chain, "seed", "?")) for chain in chains if not getattr(chain, "ok", True)]
        if failed:
            raise ValueError(f"the chains of seeds {', '.join(failed)} failed: judge the others "
                             "(result.statistics holds the successful chains)")
        parts = []
        for chain in chains:
            # The statistics the chain kept in memory, at full precision; else
            # its statistics file.
            values = getattr(chain, "statistics", None)
            if values is not None:
                parts.append(_named(names or tuple(chain.term_names), np.asarray(values, dtype=np.float64)[None],
                                    f"chain {chain.seed}"))
                continue
            folder = getattr(chain, "output_folder", None)
            if folder is None:
                raise ValueError(f"chain {getattr(chain, 'seed', '?')} kept no statistics and wrote no files: "
                                 "pass the statistics themselves")
            parts.append(chains_of(Path(folder) / "statistics.txt", names))
        return _joined(parts)
    if isinstance(source, np.ndarray) or (isinstance(source, Sequence) and source and
                                          not isinstance(source[0], (str, os.PathLike, Statistics, np.ndarray,
                                                                     Trace))):
        array = np.asarray(source, dtype=np.float64)
        if array.ndim == 2:
            array = array[None, :, :]
        if array.ndim != 3:
            raise ValueError("per-realization statistics are (realizations, statistics) or "
                             f"(chains, realizations, statistics), not of shape {array.shape}")
        return _named(names or tuple(f"statistic {k}" for k in range(array.shape[2])), array, "the statistics")
    if isinstance(source, Sequence):
        if not source:
            raise ValueError("no chains given")
        return _joined([chains_of(item, names) for item in source])
    raise TypeError(f"cannot read statistics traces from {type(source).__name__}")


def _joined(parts: Sequence[Tuple[Tuple[str, ...], FloatArray]]) -> Tuple[Tuple[str, ...], FloatArray]:
    """Chains side by side, cut to the shortest; they must hold the same statistics."""
    first_names = parts[0][0]
    for part_names, _ in parts[1:]:
        if part_names != first_names:
            raise ValueError(f"the chains hold different statistics: {first_names} and {part_names}")
    shortest = min(values.shape[1] for _, values in parts)
    return first_names, np.concatenate([values[:, :shortest, :] for _, values in parts], axis=0)


def _named(names: Sequence[str], values: FloatArray, where: str) -> Tuple[Tuple[str, ...], FloatArray]:
    if len(names) != values.shape[2]:
        raise ValueError(f"{where}: {len(names)} names for {values.shape[2]} statistics")
    return tuple(names), values


# ---------------------------------------------------------------- summary


@dataclass(frozen=True)
class StatisticDiagnostics:
    """The diagnostics of one statistic over all chains (tau in realizations)."""

    name: str
    mean: float
    sd: float
    lag1: float          # lag-1 autocorrelation, pooled over the chains
    tau: float           # integrated autocorrelation time (nan: constant)
    ess: float
    mcse: float
    rhat: float          # rank-normalised split R-hat (nan: constant)

    @property
    def constant(self) -> bool:
        return self.sd == 0.0


@dataclass(frozen=True)
class ChainDiagnostics:
    """Per-statistic diagnostics and the verdict on burn-in and spacing."""

    names: Tuple[str, ...]
    n_chains: int
    n_realizations: int            # per chain, after discarding
    discarded: int                 # realizations left out at the start of each chain
    steps_per_realization: Optional[int]
    statistics: Tuple[StatisticDiagnostics, ...]
    burn_in_ok: bool
    spacing_ok: bool
    reasons: Tuple[str, ...]

    def __getitem__(self, name: str) -> StatisticDiagnostics:
        for item in self.statistics:
            if item.name == name:
                return item
        raise KeyError(f"no statistic {name!r} (statistics: {', '.join(self.names)})")

    @property
    def ok(self) -> bool:
        return self.burn_in_ok and self.spacing_ok

    def summary(self) -> str:
        header = ("statistic", "mean", "MCSE", "sd", "lag-1", "tau", "ESS", "R-hat")
        rows = [header] + [(s.name, f"{s.mean:.5g}", f"{s.mcse:.2g}", f"{s.sd:.4g}", f"{s.lag1:.3f}",
                            f"{s.tau:.3g}", f"{s.ess:.4g}", f"{s.rhat:.3f}") for s in self.statistics]
        widths = [max(len(row[k]) for row in rows) for k in range(len(header))]
        table = "\n".join("  ".join(cell.ljust(w) if k == 0 else cell.rjust(w)
                                    for k, (cell, w) in enumerate(zip(row, widths))) for row in rows)
        chains = f"{self.n_chains} chain{'s' if self.n_chains > 1 else ''} of {self.n_realizations} realizations"
        if self.discarded:
            chains += f" (first {self.discarded} discarded)"
        return "\n".join([chains, table] + [f"- {reason}" for reason in self.reasons])


# The verdict takes the larger of two R-hats (bulk and tail): each is held to
# its 99.5 % point, so that a stationary chain passes both in at least 99 % of
# runs.
_RHAT_LEVEL = 0.995
# Below this many effective draws per half-chain, split R-hat says nothing.
_MIN_EFFECTIVE_PER_HALF = 4


def _regularized_beta(x: float, a: float, b: float) -> float:
    """I_x(a, b) by its continued fraction (modified Lentz)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    if x > (a + 1.0) / (a + b + 2.0):
        return 1.0 - _regularized_beta(1.0 - x, b, a)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x)) / a
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    result = d
    for m in range(1, 500):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            result *= c * d
        if abs(c * d - 1.0) < 1e-12:
            break
    return front * result


def _f_quantile(level: float, d1: float, d2: float) -> float:
    """The `level` point of Fisher's F law of (d1, d2) degrees of freedom."""
    low, high = 0.0, 1.0
    for _ in range(100):  # bisection on y = d1 F / (d1 F + d2), whose law is Beta(d1 / 2, d2 / 2)
        middle = (low + high) / 2
        if _regularized_beta(middle, d1 / 2, d2 / 2) < level:
            low = middle
        else:
            high = middle
    y = (low + high) / 2
    return d2 * y / (d1 * (1.0 - y))


def rhat_noise_limit(ess: float, halves: int, limit: float = 1.01, *, draws: Optional[float] = None,
                     level: float = 0.99, ess_dof: Optional[float] = None) -> float:
    """The largest split R-hat that `halves` half-chains holding `ess` effective
    draws in all show by chance in a share `level` of stationary runs, but at
    least `limit`.

    Between stationary halves of n draws each, n_eff of them effective, the
    between-halves variance of the means is about tau = n / n_eff times the
    within variance over n, so R-hat^2 = (n - 1) / n + X / ((h - 1) n_eff), with
    X a chi-square of h - 1 degrees of freedom and h the number of halves (its
    `level` point by Wilson and Hilferty's approximation):
    R-hat^2 - 1 = X / ((h - 1) n_eff) - 1 / n. With `draws` (all the draws of the
    halves together) n is draws / h; without it the bound takes n = n_eff, which
    is right for independent draws only and too tight for autocorrelated ones.
    `ess_dof`, the degrees of freedom of the estimated autocorrelation time
    (Sokal: about N / (2M + 1) for a sum over M lags of N draws), makes X / (h - 1)
    an F of (h - 1, ess_dof) degrees of freedom: a short chain's estimated n_eff
    is itself uncertain, and when it comes out high the bound would be too tight.
    With thousands of effective draws this is below 1.01; with a hundred, a
    single stationary chain reaches 1.06 one time in a hundred.
    """
    if not math.isfinite(ess) or ess <= 0.0 or halves < 2:
        return limit
    if not 0.0 < level < 1.0:
        raise ValueError(f"level must be in (0, 1), got {level}")
    nu = halves - 1
    if ess_dof is not None and math.isfinite(ess_dof) and ess_dof > 0:
        quantile = nu * _f_quantile(level, nu, max(ess_dof, 1.0))
    else:
        z = NormalDist().inv_cdf(level)
        quantile = nu * max(0.0, 1.0 - 2.0 / (9.0 * nu) + z * math.sqrt(2.0 / (9.0 * nu))) ** 3
    per_half = ess / halves
    per_half_draws = per_half if draws is None or not draws > 0 else max(draws / halves, per_half)
    return max(limit, math.sqrt(1.0 + max(0.0, quantile / (nu * per_half) - 1.0 / per_half_draws)))


def diagnose(source: Source, *, names: Optional[Sequence[str]] = None, discard: int = 0,
             steps_per_realization: Optional[int] = None, rhat_limit: float = 1.01,
             tau_limit: float = 2.0) -> ChainDiagnostics:
    """Diagnostics of every statistic of a run (or of several chains), and whether
    burn-in and spacing look sufficient.

    * ``discard`` -- realizations to leave out at the start of each chain;
    * ``steps_per_realization`` -- the run's ``metropolis_hasting_steps``, to give
      autocorrelation times in steps too;
    * burn-in looks sufficient when every non-constant statistic has a split
      R-hat of at most ``rhat_limit``, or of at most what a stationary chain
      with as few effective draws shows by chance (:func:`rhat_noise_limit`,
      at 99.5 % for each of the bulk and tail R-hats), and the chains' second
      halves hold at least 4 effective draws per half-chain of every statistic
      (with fewer, a trend cannot be told from noise: "burn-in cannot be
      judged");
    * spacing looks sufficient when every non-constant statistic has an
      autocorrelation time of at most ``tau_limit`` realizations (successive
      realizations nearly independent).
    """
    labels, values = chains_of(source, names)
    if discard < 0:
        raise ValueError(f"discard must be >= 0, got {discard}")
    values = values[:, discard:, :]
    if values.shape[1] < 8:
        raise ValueError(f"too few realizations to judge a chain: {values.shape[1]} per chain after discarding "
                         f"{discard} (at least 8 are needed)")
    if steps_per_realization is not None and steps_per_realization < 1:
        raise ValueError(f"steps_per_realization must be >= 1, got {steps_per_realization}")
    items = []
    for k, name in enumerate(labels):
        trace = values[:, :, k]
        sd = float(np.std(trace, ddof=1))
        if sd == 0.0:
            items.append(StatisticDiagnostics(name, float(trace.mean()), 0.0, math.nan, math.nan, math.nan,
                                              0.0, math.nan))
            continue
        tau = integrated_time(trace)
        centred = trace - trace.mean()
        lag1 = float((centred[:, 1:] * centred[:, :-1]).sum() / (centred ** 2).sum())
        ess = trace.size / tau
        items.append(StatisticDiagnostics(name, float(trace.mean()), sd, lag1, tau, ess, sd / math.sqrt(ess),
                                          split_rhat(trace)))
    varying = [item for item in items if not item.constant]
    reasons = []
    halves = 2 * values.shape[0]
    # The R-hat a stationary chain may show by chance: with few effective draws
    # the halves' means scatter, so the limit widens to what their number
    # allows. The draws are counted in the chains' second halves, where a
    # trend still present in the first would not pass for autocorrelation.
    half = values.shape[1] // 2
    limits = {}
    per_half = {}
    # The autocorrelation time is corrected for the centring of short chains,
    # and its own uncertainty (Sokal's N / (2M + 1) degrees of freedom) widens
    # the limit.
    for k, name in enumerate(labels):
        second = values[:, values.shape[1] - half:, k]
        if np.std(second) > 0.0:
            # Each chain about its own mean: a chain shifted from the others
            # must not pass for autocorrelation.
            tau, window = _centring_corrected_time(second - second.mean(axis=1, keepdims=True))
            limits[name] = rhat_noise_limit(halves * half / tau, halves, rhat_limit, draws=halves * half,
                                            level=_RHAT_LEVEL, ess_dof=second.size / (2 * window + 1))
            # As estimated, without the centring correction, which is at its
            # least reliable there.
            per_half[name] = half / integrated_time(second - second.mean(axis=1, keepdims=True))
    for item in varying:
        limits.setdefault(item.name, rhat_limit)
    worst_rhat = max(varying, key=lambda item: item.rhat - limits[item.name], default=None)
    burn_in_ok = worst_rhat is None or worst_rhat.rhat <= limits[worst_rhat.name]
    # With a few effective draws per half, the halves of a drifting chain
    # differ no more than noise does: nothing can be told either way.
    fewest = min(per_half, key=lambda name: per_half[name], default=None)
    if worst_rhat is None:
        reasons.append("every statistic is constant: nothing to judge")
    elif burn_in_ok and fewest is not None and per_half[fewest] < _MIN_EFFECTIVE_PER_HALF:
        burn_in_ok = False
        reasons.append(f"burn-in cannot be judged: {fewest} has only about {per_half[fewest]:.1f} effective draws "
                       f"per half-chain (at least {_MIN_EFFECTIVE_PER_HALF} are needed), too few to tell a trend "
                       "from noise; run longer chains, or more of them")
    elif burn_in_ok:
        reasons.append(f"burn-in looks sufficient: split R-hat within its limit for every statistic "
                       f"(closest {worst_rhat.rhat:.3f} <= {limits[worst_rhat.name]:.3f}, {worst_rhat.name})")
    else:
        reasons.append(f"burn-in looks insufficient: {worst_rhat.name} has split R-hat {worst_rhat.rhat:.3f} > "
                       f"{limits[worst_rhat.name]:.3f}, the first and second halves of the chain disagree; "
                       "discard more realizations or raise burn_in_steps")
    worst_tau = max(varying, key=lambda item: item.tau, default=None)
    spacing_ok = worst_tau is None or worst_tau.tau <= tau_limit
    if worst_tau is not None:
        in_steps = ""
        if steps_per_realization is not None:
            in_steps = f" = {worst_tau.tau * steps_per_realization:,.0f} steps"
        if spacing_ok:
            reasons.append(f"spacing looks sufficient: autocorrelation time <= {tau_limit:g} realizations for "
                           f"every statistic (largest {worst_tau.tau:.3g}{in_steps}, {worst_tau.name})")
        else:
            advice = ""
            if steps_per_realization is not None:
                advice = (f"; about {math.ceil(worst_tau.tau) * steps_per_realization:,} steps between "
                          "realizations would make them nearly independent")
            reasons.append(f"spacing looks insufficient: {worst_tau.name} has autocorrelation time "
                           f"{worst_tau.tau:.3g} realizations{in_steps} (lag-1 autocorrelation "
                           f"{worst_tau.lag1:.2f}), so only about {worst_tau.ess:.0f} of the "
                           f"{values.shape[0] * values.shape[1]} realizations count{advice}")
    return ChainDiagnostics(names=labels, n_chains=int(values.shape[0]), n_realizations=int(values.shape[1]),
                            discarded=discard, steps_per_realization=steps_per_realization,
                            statistics=tuple(items), burn_in_ok=burn_in_ok, spacing_ok=spacing_ok,
                            reasons=tuple(reasons))
