"""Calibrate a model to field targets: P20, P21 and crossing intensity honoured in expectation.

The model parameters ``p20``, ``p21`` and the crossing value are the gamma of a
Gibbs energy, not the densities they produce: with spacing and crossing
inhibition a ``p20`` of 0.2 may give 0.08 fractures per unit area. This module
finds the parameters whose expected statistics equal measured targets.

The energy is an exponential family: log density = sum_k theta_k w_k T_k + const,
with theta_k = ln gamma_k, T_k the raw statistic of term k (fractures starting in
the core box, fracture length inside it, crossing pairs) and w_k its weight (1,
or 2 / shortest side of the core box for the intensity term). The mean m(theta)
of T has the Jacobian dm_i/dtheta_k = w_k Cov(T_i, T_k), and matching m(theta) to
targets t* is maximum likelihood given t*. :func:`calibrate` therefore runs
Newton's method on theta with means and covariance estimated from the chain
itself (a stochastic approximation, Younes 1988), each round a continuation of
the same chain, after settling for a few autocorrelation times when the
parameters changed:

* far from the targets, the Newton step is limited to a trust radius on each
  ln gamma (the radius halves when a step makes the worst error grow); a
  parameter that would leave its bounds stays at the bound and the other
  targets are solved without it;
* near the targets, every earlier round whose draws still represent the
  current parameters is reweighted to them (Geyer & Thompson 1992: draws made
  at theta' weigh exp((theta - theta') . w T), self-normalised per round) and
  pooled with the last one, weighted by its steps; the Newton step from the
  pooled estimate averages the noise of successive rounds away, as averaged
  iterates do.

The achieved means are estimated only from the draws made at the final
parameters after they were set: the draws that chose the parameters would lean
towards the targets. While those draws are within the tolerance but not yet
precise enough to say so (and all the draws do not say the parameters miss
half of it), the chain runs on at the same parameters in growing rounds.
Monte Carlo standard errors come from the chain's autocorrelation
(:func:`kestova_stochastic.diagnostics.mcse_mean`, with the autocorrelation time
of all the rounds at about these parameters as a floor, since a short run's
own is often too small). Calibration stops when every achieved mean lies
within the relative tolerance of its target together with its uncertainty:
|mean - target| + 2 MCSE <= tolerance x target, from draws worth at least 50
independent ones. The true mean of the calibrated model is then within the
tolerance of each target with about 97.7 % confidence (one-sided normal
bound); a rule on the estimate alone would let it sit near twice the
tolerance. The runner is left at the calibrated parameters.

Targets that cannot be reached end with :class:`UnreachableTargetError` naming
the target and why, only from a bound that holds: a density or intensity above
what a set's hard-core spacing packs (its parameter held at 1e6), or a crossing
intensity above that of the same model without crossing inhibition (the
crossing value held at 1), for two rounds with the target beyond it. A stall
is never taken for an unreachable target: fractures starting in the buffer add
length inside the core box, so no P21 is out of reach of a set without
spacing, and means can move the wrong way for a while as all the parameters
move. Otherwise the rounds go on (sized from the chain's current size) until
the targets are met or ``max_rounds`` ends them with :class:`CalibrationError`
naming the worst target; the runner is then left at the best parameters
reached.

:func:`calibrate_ensemble` does the same with several chains of a
:class:`~kestova_stochastic.model.NetworkModel` at once, kept alive across the
rounds as Dask actors, for models whose single chain mixes slowly.

Example::

    from kestova_stochastic.calibration import Targets, calibrate

    targets = Targets(p20={"NE": 0.05}, p21={"NW": 0.35}, crossings=0.008)
    result = calibrate(runner, engine, targets)   # runner initialized, chain warm or not
    print(result.table())
    print(result.parameters)                      # {'NE_density': ..., 'NW_intensity': ..., ...}
"""

from __future__ import annotations

import contextlib
import importlib
import math
import os
import sys
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from numbers import Real
from typing import Any, Callable, Dict, Iterator, List, Optional, Protocol, Tuple, Union

import numpy as np
import numpy.typing as npt

import kestova_stochastic_py_stochastic as _ks

from . import diagnostics
from .model import NetworkModel, build_runner

__all__ = [
    "CalibrationError",
    "CalibrationResult",
    "CalibrationRound",
    "TargetResult",
    "Targets",
    "UnreachableTargetError",
    "calibrate",
    "calibrate_ensemble",
    "calibrated_model",
]

FloatArray = npt.NDArray[np.float64]
Seed = Union[int, str]
Progress = Union[None, bool, Callable[["CalibrationRound"], object]]

# Below this gamma a term is hard-core (the energy terms' own threshold);
# calibrated parameters stay above it, with a margin.
_HARD_CORE = 1e-6
_LOWEST_GAMMA = 1e-5
_HIGHEST_GAMMA = 1e6
# A crossing value above 1 would favour crossings; the runner confines it to [0, 1].
_HIGHEST_CROSSING_GAMMA = 1.0
# Steps per fracture of the extended box: burn-in of a chain that holds only
# observed fractures (the README's rule), settling after the user's last run,
# and one round.
_BURN_IN_PER_FRACTURE = 100
_SETTLE_PER_FRACTURE = 10
_ROUND_PER_FRACTURE = 100
# Largest change of one ln gamma in one round.
_TRUST_RADIUS = 1.0
_SMALLEST_TRUST_RADIUS = 0.05
# A pooled round must keep this share of its draws once reweighted.
_POOL_EFFICIENCY = 0.5
# Rows of one round's trace, about.
_TRACE_ROWS = 2000
# Unreachable: this many rounds at a bound that holds, the target beyond it.
_BOUND_ROUNDS = 2
# The draws that decide the tolerance must be worth at least this many
# independent ones (the autocorrelation time is too uncertain below).
_MIN_ESS = 50
# A round run on at the same parameters is at most this many times longer
# than the one before, so that parameters that miss the tolerance are seen
# early.
_STAY_GROWTH = 3.0
# A round whose largest mean reaches this many times its target, and this
# many times the round before's, ran away; a calibration that ends with its
# last round still above twice its targets did not come back (see _runaway).
_RUNAWAY_RATIO = 10.0


# ---------------------------------------------------------------- targets


def _positive_target(label: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{label} must be a number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{label} must be finite, got {number}")
    if number == 0.0:
        raise ValueError(f"{label} is 0: no positive parameter gives a mean of 0; make the term hard-core "
                         "(parameter 0) instead of calibrating it")
    if number < 0.0:
        raise ValueError(f"{label} must be positive, got {number}")
    return number


@dataclass(frozen=True)
class Targets:
    """Field measurements to honour, any subset of them.

    * ``p20`` -- per set name: fractures whose start lies in the core box, per
      unit core area (calibrates the set's ``p20``);
    * ``p21`` -- per set name: fracture length inside the core box per unit core
      area (calibrates the set's ``p21``; the set needs its intensity term,
      i.e. a ``p21`` other than 1 when the runner was initialized);
    * ``crossings`` -- pairs of fractures of different sets that cross or touch,
      with at least one start in the core box, per unit core area (calibrates
      the crossing value; the runner needs crossing monitoring, i.e.
      ``add_x_node_monitoring`` with a value below 1 before ``initialize``).
      With more than two sets it counts the pairs of all sets together;
    * ``y`` -- per ordered pair of set names ``(abutting, abutted)``: ends of
      the abutting set's fractures in the core box lying on a fracture of the
      abutted set (Y nodes), per unit core area (calibrates the gamma of the
      term ``"<abutting>_on_<abutted>_abutments"``; the runner needs that
      term, i.e. ``runner.add_abutment`` before ``initialize``).
    """

    p20: Mapping[str, float] = field(default_factory=dict)
    p21: Mapping[str, float] = field(default_factory=dict)
    crossings: Optional[float] = None
    y: Mapping[Tuple[str, str], float] = field(default_factory=dict)

    def __post_init__(self) -> None:
        for label in ("p20", "p21"):
            given = getattr(self, label)
            if not isinstance(given, Mapping):
                raise TypeError(f"Targets.{label} must map set names to numbers, not {type(given).__name__}")
            checked: Dict[str, float] = {}
            for name, value in given.items():
                if not isinstance(name, str):
                    raise TypeError(f"Targets.{label} keys must be set names (str), not {type(name).__name__}")
                checked[name] = _positive_target(f"Targets.{label}[{name!r}]", value)
            object.__setattr__(self, label, checked)
        if self.crossings is not None:
            object.__setattr__(self, "crossings", _positive_target("Targets.crossings", self.crossings))
        if not isinstance(self.y, Mapping):
            raise TypeError(f"Targets.y must map (abutting, abutted) set name pairs to numbers, "
                            f"not {type(self.y).__name__}")
        pairs: Dict[Tuple[str, str], float] = {}
        for pair, value in self.y.items():
            if not (isinstance(pair, tuple) and len(pair) == 2 and all(isinstance(n, str) for n in pair)):
                raise TypeError(f"Targets.y keys must be (abutting, abutted) pairs of set names, not {pair!r}")
            pairs[pair] = _positive_target(f"Targets.y[{pair!r}]", value)
        object.__setattr__(self, "y", pairs)

    def __len__(self) -> int:
        return len(self.p20) + len(self.p21) + (self.crossings is not None) + len(self.y)

    def entries(self) -> List[Tuple[str, str, str, Optional[str], float]]:
        """(label, term, kind, set name, target per unit area) of every target, in
        the order P20 per set, P21 per set, crossings, Y per set pair (the set
        name of a Y target is the abutting set)."""
        rows: List[Tuple[str, str, str, Optional[str], float]] = []
        for name, value in self.p20.items():
            rows.append((f"{name} P20", f"{name}_density", "P20", name, value))
        for name, value in self.p21.items():
            rows.append((f"{name} P21", f"{name}_intensity", "P21", name, value))
        if self.crossings is not None:
            rows.append(("crossings", "inter_set_x_nodes", "crossings", None, self.crossings))
        for (abutting, abutted), value in self.y.items():
            rows.append((f"{abutting} on {abutted} Y", f"{abutting}_on_{abutted}_abutments", "Y", abutting, value))
        return rows


# ---------------------------------------------------------------- results


@dataclass(frozen=True)
class CalibrationRound:
    """One round: the parameters it ran with and the means estimated there.

    ``means`` and ``mcse`` are per unit core area, in target order (``labels``),
    from the draws made at these parameters since they were set: this round
    and the ``rounds_here - 1`` rounds before it that ran on at the same
    parameters (``steps_here`` measured steps in all, all chains).
    ``relative_errors`` are (mean - target) / target; ``steps`` counts this
    round's steps, settling included.
    """

    index: int
    parameters: Dict[str, float]
    labels: Tuple[str, ...]
    means: Tuple[float, ...]
    mcse: Tuple[float, ...]
    relative_errors: Tuple[float, ...]
    steps: int
    rounds_here: int
    steps_here: int

    @property
    def worst(self) -> float:
        """The largest |relative error| of the round."""
        return max(abs(error) for error in self.relative_errors)


@dataclass(frozen=True)
class TargetResult:
    """One target and what the calibrated model gives (per unit core area)."""

    label: str
    term: str
    target: float
    achieved: float
    mcse: float
    parameter: float

    @property
    def relative_error(self) -> float:
        return (self.achieved - self.target) / self.target


@dataclass(frozen=True)
class CalibrationResult:
    """The calibrated parameters (gamma per calibrated term), the achieved means
    with their Monte Carlo standard errors, and what it took.

    ``steps`` counts every Metropolis-Hastings step run (burn-in and settling
    included, all chains). ``model`` is the calibrated model for
    :func:`calibrate_ensemble`, None for :func:`calibrate`.
    """

    parameters: Dict[str, float]
    targets: Tuple[TargetResult, ...]
    rounds: int
    steps: int
    tolerance: float
    history: Tuple[CalibrationRound, ...]
    model: Optional[NetworkModel] = None

    def __getitem__(self, label: str) -> TargetResult:
        for item in self.targets:
            if item.label == label:
                return item
        raise KeyError(f"no target {label!r} (targets: {', '.join(t.label for t in self.targets)})")

    def table(self) -> str:
        """Targets against achieved values, one row per target."""
        header = ("target", "term", "wanted", "achieved", "MCSE", "error", "parameter")
        rows = [header] + [(t.label, t.term, f"{t.target:.5g}", f"{t.achieved:.5g}", f"{t.mcse:.2g}",
                            f"{100 * t.relative_error:+.2f}%", f"{t.parameter:.5g}") for t in self.targets]
        widths = [max(len(row[k]) for row in rows) for k in range(len(header))]
        lines = ["  ".join(cell.ljust(w) if k < 2 else cell.rjust(w) for k, (cell, w) in enumerate(zip(row, widths)))
                 for row in rows]
        lines.append(f"{self.rounds} rounds, {self.steps:,} steps, tolerance {100 * self.tolerance:g}%")
        return "\n".join(lines)


class CalibrationError(RuntimeError):
    """Calibration stopped before reaching the targets; the runner (or the
    chains) were left at the best parameters reached, which ``best`` holds."""

    def __init__(self, message: str, best: Optional[CalibrationRound], history: Tuple[CalibrationRound, ...]):
        if best is not None:
            reached = ", ".join(f"{label} {mean:.4g} (error {100 * error:+.1f}%)"
                                for label, mean, error in zip(best.labels, best.means, best.relative_errors))
            parameters = ", ".join(f"{term} = {value:.4g}" for term, value in best.parameters.items())
            message += f"\nbest reached (round {best.index}): {reached}; with {parameters}"
        super().__init__(message)
        self.best = best
        self.history = history


class UnreachableTargetError(CalibrationError):
    """A target no parameter value reaches; ``target`` is its label."""

    def __init__(self, target: str, message: str, best: Optional[CalibrationRound],
                 history: Tuple[CalibrationRound, ...]):
        super().__init__(message, best, history)
        self.target = target


# ---------------------------------------------------------------- chains


class _Chains(Protocol):
    """Where the draws come from: one runner, or several chains on Dask."""

    chains: int

    def sample(self, parameters: Mapping[str, float], settle: int, steps: int, every: int) -> FloatArray:
        """Set the parameters, run ``settle`` steps, then ``steps`` more traced
        every ``every`` steps; the statistics of the traced steps, shape
        (chains, draws, terms) in term order."""

    def set_parameters(self, parameters: Mapping[str, float]) -> None:
        """Set the parameters without running."""

    def size(self) -> int:
        """Fractures of the extended box in the largest chain now."""


def _check_count(label: str, value: Any, minimum: int, maximum: int = 2**32 - 1) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{label} must be an int, not {type(value).__name__}")
    if not minimum <= value <= maximum:
        raise ValueError(f"{label} must be in [{minimum}, {maximum}], got {value}")
    return value


def _sample_runner(runner: _ks.FractureSimulationRunner, engine: _ks.RandomEngine,
                   parameters: Mapping[str, float], settle: int, steps: int, every: int,
                   release_gil: bool) -> FloatArray:
    for term, value in parameters.items():
        runner.set_model_parameter(term, value)
    config = _ks.SimulationConfigurator()
    config.burn_in_steps = settle
    config.realizations = 1
    config.metropolis_hasting_steps = steps
    runner.run(engine, config, progress=False, release_gil=release_gil, trace_every=every)
    trace = runner.trace()
    kept = np.asarray(trace["steps"]) > settle
    values: FloatArray = np.asarray(trace["values"], dtype=np.float64)[kept]
    return values[None, :, :]


def _describe(runner: _ks.FractureSimulationRunner) -> Dict[str, Any]:
    """What the calibration needs to know of a runner, as plain data."""
    names = tuple(runner.term_names)
    if not names:
        raise ValueError("the runner has no energy terms: call runner.initialize() before calibrating")
    data = runner.configuration()
    observed = np.asarray(data["observed"], dtype=bool)
    return {
        "term_names": names,
        "set_names": tuple(data["set_names"]),
        "core_box": data["core_box"],
        "buffer_size": float(data["buffer_size"]),
        "parameters": {name: float(runner.model_parameter(name)) for name in names},
        "fractures": int(observed.size),
        "free_fractures": int((~observed).sum()),
    }


class _RunnerChains:
    chains = 1

    def __init__(self, runner: _ks.FractureSimulationRunner, engine: _ks.RandomEngine):
        self.runner = runner
        self.engine = engine

    def sample(self, parameters: Mapping[str, float], settle: int, steps: int, every: int) -> FloatArray:
        return _sample_runner(self.runner, self.engine, parameters, settle, steps, every, release_gil=False)

    def set_parameters(self, parameters: Mapping[str, float]) -> None:
        for term, value in parameters.items():
            self.runner.set_model_parameter(term, value)

    def size(self) -> int:
        return _chain_size(self.runner)


def _chain_size(runner: _ks.FractureSimulationRunner) -> int:
    return int(np.asarray(runner.configuration()["set_index"]).size)


class ChainActor:
    """One chain of a model, kept alive on a Dask worker across the rounds of
    :func:`calibrate_ensemble` (a Dask actor; not meant to be used directly)."""

    def __init__(self, model: NetworkModel, seed: Seed):
        self.runner = build_runner(model)
        self.engine = _ks.RandomEngine()
        self.engine.set_seed(seed)

    def describe(self) -> Dict[str, Any]:
        return _describe(self.runner)

    def sample(self, parameters: Mapping[str, float], settle: int, steps: int, every: int) -> FloatArray:
        # Without the interpreter lock, chains of one process run in parallel.
        return _sample_runner(self.runner, self.engine, parameters, settle, steps, every, release_gil=True)

    def set_parameters(self, parameters: Mapping[str, float]) -> None:
        for term, value in parameters.items():
            self.runner.set_model_parameter(term, value)

    def size(self) -> int:
        return _chain_size(self.runner)


class _ActorChains:
    def __init__(self, actors: Sequence[Any]):
        self.actors = list(actors)
        self.chains = len(self.actors)

    def sample(self, parameters: Mapping[str, float], settle: int, steps: int, every: int) -> FloatArray:
        futures = [actor.sample(dict(parameters), settle, steps, every) for actor in self.actors]
        parts = [np.asarray(future.result(), dtype=np.float64) for future in futures]
        draws = min(part.shape[1] for part in parts)
        return np.concatenate([part[:, :draws, :] for part in parts], axis=0)

    def set_parameters(self, parameters: Mapping[str, float]) -> None:
        for future in [actor.set_parameters(dict(parameters)) for actor in self.actors]:
            future.result()

    def size(self) -> int:
        return max(int(future.result()) for future in [actor.size() for actor in self.actors])


# ---------------------------------------------------------------- the problem


@dataclass(frozen=True)
class _Problem:
    labels: Tuple[str, ...]
    terms: Tuple[str, ...]
    kinds: Tuple[str, ...]
    sets: Tuple[Optional[str], ...]
    columns: Tuple[int, ...]          # positions of the terms in the runner's statistics
    target: FloatArray                # raw: per unit area x core area
    per_area: FloatArray              # per unit area
    area: float
    weights: FloatArray
    lower: FloatArray                 # bounds of ln gamma
    upper: FloatArray
    start: FloatArray                 # ln gamma to start from
    spacing_sets: Tuple[str, ...]
    fractures: int                    # size of the model, estimated

    def gammas(self, theta: FloatArray) -> Dict[str, float]:
        return {term: float(math.exp(value)) for term, value in zip(self.terms, theta)}


def _problem(described: Mapping[str, Any], targets: Targets) -> _Problem:
    if not isinstance(targets, Targets):
        raise TypeError(f"targets must be a Targets, not {type(targets).__name__}")
    if len(targets) == 0:
        raise ValueError("no targets given: name at least one P20, P21 or crossings target")
    names: Tuple[str, ...] = described["term_names"]
    sets: Tuple[str, ...] = described["set_names"]
    (xmin, ymin), (xmax, ymax) = described["core_box"]
    width, height = xmax - xmin, ymax - ymin
    area = width * height
    buffer = described["buffer_size"]
    buffer_area = (width + 2 * buffer) * (height + 2 * buffer) - area
    parameters: Mapping[str, float] = described["parameters"]
    labels, terms, kinds, set_of, columns, values = [], [], [], [], [], []
    weights, lower, upper, start = [], [], [], []
    for label, term, kind, set_name, value in targets.entries():
        if set_name is not None and set_name not in sets:
            raise ValueError(f"the {kind} target names set {set_name!r}, but the runner's sets are: "
                             f"{', '.join(sets) or 'none'}")
        if term not in names:
            if kind == "P21":
                raise ValueError(
                    f"a P21 target for set {set_name!r} needs the set's intensity term, which the runner leaves out "
                    f"when the set's p21 is 1: give the set a p21 other than 1 (0.9 for instance: it is only the "
                    f"starting value) in its FractureSetDescription (or FractureSetModel) before "
                    f"runner.initialize(), then calibrate")
            if kind == "crossings":
                raise ValueError(
                    "a crossings target needs the crossing term 'inter_set_x_nodes', which the runner builds only "
                    "when crossings are monitored: call runner.add_x_node_monitoring(0.9) (or give the "
                    "NetworkModel an x_node_beta) with a value below 1, the starting value, before "
                    "runner.initialize(), then calibrate")
            if kind == "Y":
                raise ValueError(
                    f"a Y target for {label[:-2]!r} needs the abutment term {term!r}: call "
                    f"runner.add_abutment(abutting, abutted, 1.0, tolerance) (or give the NetworkModel an "
                    f"AbutmentModel) before runner.initialize(), then calibrate")
            raise ValueError(f"the runner has no energy term {term!r} for the {label} target; its terms are: "
                             f"{', '.join(names)}")
        if kind == "crossings" and len(sets) < 2:
            raise ValueError("a crossings target needs at least two fracture sets: the crossing term counts "
                             "pairs of fractures of different sets")
        gamma = parameters[term]
        if not gamma >= _HARD_CORE:
            # A hard-core term (gamma 0) starts from a value that lets its statistic move:
            # the Poisson answer for a density, neutral for an intensity, mild inhibition for crossings.
            gamma = {"P20": value, "P21": 1.0, "crossings": 0.5, "Y": 1.0}[kind]
        top = _HIGHEST_CROSSING_GAMMA if kind == "crossings" else _HIGHEST_GAMMA
        labels.append(label)
        terms.append(term)
        kinds.append(kind)
        set_of.append(set_name)
        columns.append(names.index(term))
        values.append(value)
        weights.append(2.0 / min(width, height) if kind == "P21" else 1.0)
        lower.append(math.log(_LOWEST_GAMMA))
        upper.append(math.log(top))
        start.append(min(max(math.log(gamma), math.log(_LOWEST_GAMMA)), math.log(top)))
    # Model size: fractures of each set in the core box (target or parameter
    # as a Poisson guess) and about one per unit area of buffer and set, or
    # what the chain holds now if more.
    guess = 0.0
    for name in sets:
        density = targets.p20.get(name, parameters.get(f"{name}_density", 0.0))
        guess += density * area + buffer_area
    fractures = max(int(math.ceil(guess)), int(described["fractures"]), 1)
    per_area = np.array(values, dtype=np.float64)
    spacing = tuple(name for name in sets if f"{name}_min_spacing" in names)
    return _Problem(labels=tuple(labels), terms=tuple(terms), kinds=tuple(kinds), sets=tuple(set_of),
                    columns=tuple(columns), target=per_area * area, per_area=per_area, area=area,
                    weights=np.array(weights), lower=np.array(lower), upper=np.array(upper),
                    start=np.array(start), spacing_sets=spacing, fractures=fractures)


# ---------------------------------------------------------------- estimates


@dataclass
class _Draws:
    theta: FloatArray
    values: FloatArray     # (chains, draws, targets), raw statistics
    steps: int             # measured steps, all chains


@dataclass(frozen=True)
class _Estimate:
    mean: FloatArray
    se: FloatArray
    cov: FloatArray
    rounds: int
    steps: int


def _mcse(series: FloatArray) -> float:
    """Monte Carlo standard error of the mean of (chains, draws) from their autocorrelation."""
    if series.shape[1] < 4:
        return float(np.std(series, ddof=1) / math.sqrt(series.size)) if series.size > 1 else math.inf
    value = diagnostics.mcse_mean(series)
    return value if math.isfinite(value) else math.inf


def _reweighted(draws: _Draws, theta: FloatArray, weights: FloatArray
                ) -> Optional[Tuple[FloatArray, FloatArray, FloatArray, float]]:
    """Mean, standard errors, covariance at ``theta`` and the share of draws
    that carry the weight, from draws made at ``draws.theta``; None when that
    share is too small."""
    x = draws.values
    log_weight = x @ ((theta - draws.theta) * weights)
    log_weight -= log_weight.max()
    p = np.exp(log_weight)
    efficiency = float(p.sum() ** 2 / (p.size * (p * p).sum()))
    if efficiency < _POOL_EFFICIENCY:
        return None
    total = p.sum()
    mean: FloatArray = np.einsum("cd,cdk->k", p, x) / total
    centred = x - mean
    cov: FloatArray = np.einsum("cd,cdi,cdj->ij", p, centred, centred) / total
    # Standard error of a self-normalised mean: that of the mean of the
    # weighted deviations, which keeps the chain's autocorrelation.
    deviations = (p / p.mean())[:, :, None] * centred
    se = np.array([_mcse(deviations[:, :, k]) for k in range(x.shape[2])])
    return mean, se, cov, efficiency


def _estimate(pool: Sequence[_Draws], theta: FloatArray, problem: _Problem) -> _Estimate:
    """The pooled estimate at ``theta``. Rounds weigh by their measured steps
    times the share of their draws that carry the weight: weights from the
    estimated errors would favour rounds whose spread happened to be small."""
    parts = []
    for draws in pool:
        result = _reweighted(draws, theta, problem.weights)
        if result is not None:
            parts.append((result, draws.steps * result[3], draws.steps))
    omega = np.array([part[1] for part in parts])
    omega /= omega.sum()
    mean = np.sum([w * part[0][0] for w, part in zip(omega, parts)], axis=0)
    se = np.sqrt(np.sum([(w * part[0][1]) ** 2 for w, part in zip(omega, parts)], axis=0))
    cov = np.sum([w * part[0][2] for w, part in zip(omega, parts)], axis=0)
    return _Estimate(mean=np.asarray(mean, dtype=np.float64), se=np.asarray(se, dtype=np.float64),
                     cov=np.asarray(cov, dtype=np.float64), rounds=len(parts),
                     steps=sum(part[2] for part in parts))


def _solve(matrix: FloatArray, rhs: FloatArray) -> FloatArray:
    try:
        solved: FloatArray = np.linalg.solve(matrix, rhs)
        if np.isfinite(solved).all():
            return solved
    except np.linalg.LinAlgError:
        pass
    least: FloatArray = np.linalg.lstsq(matrix, rhs, rcond=1e-10)[0]
    return least


def _newton_step(cov: FloatArray, weights: FloatArray, gap: FloatArray, trust: float,
                 room_low: Optional[FloatArray] = None, room_high: Optional[FloatArray] = None) -> FloatArray:
    """Delta theta solving (Cov W) delta = gap, within [room_low, room_high]
    and limited to the trust radius.

    A parameter the step would take past its bound stays at the bound and its
    target's equation is dropped, the others solved again (a projected Newton
    step: the remaining targets are matched as if that parameter could not
    move further). A statistic that did not vary moves its parameter by the
    radius towards its target.
    """
    k = gap.size
    low = np.full(k, -math.inf) if room_low is None else room_low
    high = np.full(k, math.inf) if room_high is None else room_high
    jacobian = cov * weights[None, :]
    variance = np.diag(cov)
    varies = variance > 1e-12 * max(1.0, float(variance.max(initial=0.0)))
    delta = np.zeros(k)
    delta[~varies] = np.sign(gap[~varies]) * min(trust, _TRUST_RADIUS)
    fixed = ~varies
    for _ in range(k):
        free = ~fixed
        if not free.any():
            break
        rhs = gap[free] - jacobian[np.ix_(free, fixed)] @ delta[fixed]
        delta[free] = _solve(jacobian[np.ix_(free, free)], rhs)
        outside = free & ((delta < low) | (delta > high))
        if not outside.any():
            break
        delta[outside] = np.clip(delta[outside], low[outside], high[outside])
        fixed = fixed | outside
    delta = np.clip(delta, low, high)
    largest = float(np.abs(delta).max()) if k else 0.0
    if largest > trust:
        delta *= trust / largest
    return delta


# ---------------------------------------------------------------- the loop


def _reporter(progress: Progress, max_rounds: int) -> Tuple[Callable[[CalibrationRound], None], Callable[[], None]]:
    if callable(progress):
        callback = progress

        def call(record: CalibrationRound) -> None:
            callback(record)

        return call, (lambda: None)
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be None, a bool or a callable, not {type(progress).__name__}")
    show = progress if progress is not None else sys.stderr.isatty()
    if not show:
        return (lambda record: None), (lambda: None)
    bar = importlib.import_module("tqdm").tqdm(total=max_rounds, desc="calibration", unit="round")

    def update(record: CalibrationRound) -> None:
        bar.update(1)
        bar.set_postfix_str(f"worst error {100 * record.worst:.2f}%")

    return update, bar.close


def _unreachable_message(problem: _Problem, k: int, theta: FloatArray, history: Sequence[CalibrationRound],
                         at_bound: bool) -> str:
    label, kind, set_name = problem.labels[k], problem.kinds[k], problem.sets[k]
    gamma = math.exp(theta[k])
    last = history[-1]
    reached = last.means[k]
    wanted = problem.per_area[k]
    above = wanted > reached
    if kind == "crossings" and above and at_bound:
        return (f"the crossings target {wanted:.4g} per unit area cannot be reached: it is above the crossing "
                f"intensity of the same model without crossing inhibition, which x_node_beta = 1 gives: "
                f"{reached:.4g} +- {last.mcse[k]:.2g} per unit area (the crossing value is limited to [0, 1])")
    partner = None
    for j, other_kind in enumerate(problem.kinds):
        if j != k and problem.sets[j] == set_name and {kind, other_kind} == {"P20", "P21"}:
            partner = j
    if kind == "P21" and above and set_name in problem.spacing_sets:
        together = ""
        if partner is not None:
            together = f" with P20 {problem.per_area[partner]:.4g}"
        return (f"the {label} target {wanted:.4g} per unit area cannot be reached{together}: it is above the "
                f"length inside the core box that the minimal spacing of set {set_name!r} lets its fractures (those "
                f"starting in the buffer included) hold (p21 grew to its bound {gamma:.4g} while the mean stalled "
                f"at {reached:.4g} per unit area)")
    if kind == "P20" and above and set_name in problem.spacing_sets:
        return (f"the {label} target {wanted:.4g} per unit area cannot be reached: it is above what the minimal "
                f"spacing of set {set_name!r} allows, or so close to it that p20 grows without bound (p20 grew to "
                f"{gamma:.4g} while the density stalled at {reached:.4g} per unit area)")
    direction = "grew" if above else "fell"
    limit = "to its bound" if at_bound else "round after round"
    return (f"the {label} target {wanted:.4g} per unit area cannot be reached: the parameter of {problem.terms[k]} "
            f"{direction} {limit} (to {gamma:.4g}) while the mean stalled at {reached:.4g} per unit area")


class _Segment:
    """The rounds run at the current parameters since they were set, and what
    they say about those parameters. Only these draws estimate the achieved
    means: earlier rounds chose the parameters, so their draws would lean
    towards the targets."""

    def __init__(self) -> None:
        self.parts: List[Tuple[FloatArray, FloatArray, FloatArray, int]] = []

    def add(self, values: FloatArray, steps: int) -> None:
        """One round's statistics (chains, draws, targets), ``steps`` measured steps in all."""
        flat = values.reshape(-1, values.shape[2])
        mean: FloatArray = flat.mean(axis=0)
        se = np.array([_mcse(values[:, :, j]) for j in range(values.shape[2])])
        self.parts.append((mean, se, flat.var(axis=0), steps))

    def estimate(self, tau: FloatArray) -> Tuple[FloatArray, FloatArray, float, int]:
        """Mean, standard error, effective sample size and measured steps of
        the rounds together (weighted by their steps). ``tau``, the
        autocorrelation time in steps from every round at about these
        parameters, sets a floor to the standard error: a short run's own time
        is often too small, and the rounds that pass the precision test would
        be those."""
        steps = sum(part[3] for part in self.parts)
        mean: FloatArray = np.sum([part[3] * part[0] for part in self.parts], axis=0) / steps
        se: FloatArray = np.sqrt(np.sum([(part[3] * part[1]) ** 2 for part in self.parts], axis=0)) / steps
        variance: FloatArray = np.sum([part[3] * part[2] for part in self.parts], axis=0) / steps
        se = np.maximum(se, np.sqrt(variance * tau / steps))
        return mean, se, float(np.min(steps / tau)), steps


class _Watch:
    """The trust radius of the steps, and whether a target lies beyond a bound
    that no parameter value passes (its parameter held there round after round)."""

    def __init__(self, problem: _Problem, tolerance: float):
        self.problem = problem
        self.tolerance = tolerance
        self.thetas: List[FloatArray] = []
        self.merits: List[float] = []
        self.at_bound = np.zeros(problem.target.size, dtype=int)
        self.trust = _TRUST_RADIUS

    def before_step(self, theta: FloatArray, estimate: _Estimate) -> None:
        """Adapts the trust radius before the step from ``theta``. A stall is
        never read as a target out of reach: the mean of a statistic can fall
        for a while as its parameter rises (the other parameters move too),
        and slow progress only needs more rounds."""
        problem = self.problem
        gap = problem.target - estimate.mean
        merit = float(np.max(np.abs(gap) / problem.target))
        noise = float(np.max(estimate.se / problem.target))
        far = merit > 3 * self.tolerance + 2 * noise
        self.thetas.append(theta.copy())
        self.merits.append(merit)
        # The trust radius halves when a step far from the targets made the
        # worst relative error grow beyond the noise, and grows back otherwise.
        if far and len(self.merits) > 1:
            if merit > self.merits[-2] + 2 * noise:
                self.trust = max(self.trust / 2, _SMALLEST_TRUST_RADIUS)
            else:
                self.trust = min(self.trust * 1.5, _TRUST_RADIUS)

    def at_bounds(self, theta: FloatArray, proposed: FloatArray, estimate: _Estimate) -> Optional[int]:
        """The target whose parameter stayed at its bound, with the target out of reach, for
        long enough (the other targets near theirs, or twice as long)."""
        problem = self.problem
        gap = problem.target - estimate.mean
        allowed = self.tolerance * problem.target
        significant = np.abs(gap) > allowed + 3 * estimate.se
        near = np.abs(gap) <= 3 * allowed + 2 * estimate.se
        for j in range(gap.size):
            bound = problem.upper[j] if gap[j] > 0 else problem.lower[j]
            held = significant[j] and theta[j] == bound and proposed[j] == bound
            self.at_bound[j] = self.at_bound[j] + 1 if held else 0
        for j in range(gap.size):
            rest_near = bool(np.all(np.delete(near, j)))
            if (self.at_bound[j] >= _BOUND_ROUNDS and (rest_near or self.at_bound[j] >= 2 * _BOUND_ROUNDS)
                    and self.bound_holds(j, gap[j])):
                return j
        return None

    def bound_holds(self, j: int, gap: float) -> bool:
        """Whether the parameter bound that target ``j`` stays beyond is one of
        the model's own, which no parameter value passes: the crossing value 1
        (no crossing inhibition), or the highest p20 or p21 of a set with
        hard-core spacing (the spacing packs the fractures, those of the buffer
        included, so their number and length are bounded). Elsewhere the
        bounds only limit the search, and the rounds go on."""
        problem = self.problem
        if gap <= 0:
            return False
        if problem.kinds[j] == "crossings":
            return True
        return problem.sets[j] in problem.spacing_sets



def _runaway(history: Sequence[CalibrationRound]) -> str:
    """What to say of a calibration whose means ran away after a step and
    stayed away: a round with a mean at least _RUNAWAY_RATIO times its target
    and times the largest ratio of mean to target of the round before (when
    that is above 1), and the last round still with a mean above twice its
    target. Terms that reward configurations together (the abutments of sets
    on each other and of a set on itself, whose gammas the steps raise
    together) can give a model a dense state that the chain falls into and
    stays in, even at parameters where it was sparse before; more rounds
    may not help there. An empty text otherwise."""
    if len(history) < 2 or max(history[-1].relative_errors) <= 1.0:
        return ""
    for before, record in zip(history, history[1:]):
        ratio = 1.0 + max(record.relative_errors)
        if ratio >= _RUNAWAY_RATIO * max(1.0, 1.0 + max(before.relative_errors)):
            now = 1.0 + max(history[-1].relative_errors)
            return (f"round {record.index}'s step took a mean to {ratio:.0f} times its target and the last round "
                    f"is still at {now:.0f} times: the model may have a dense state near these targets, which "
                    "the chain fell into and has not left (terms that reward configurations together, such as "
                    "abutments of sets on each other, can make one); more rounds may not help, fewer such terms "
                    "or targets asking for less of what they reward may")
    return ""


def _calibrate(problem: _Problem, chains: _Chains, *, tolerance: float, max_rounds: int, steps_per_round: int,
               first_settle: int, progress: Progress, grow_rounds: bool = False) -> CalibrationResult:
    report, close = _reporter(progress, max_rounds)
    theta = problem.start.copy()
    k = theta.size
    allowed = tolerance * problem.target
    pool: List[_Draws] = []
    taus: List[FloatArray] = []          # autocorrelation times (steps) of every round
    segment = _Segment()
    history: List[CalibrationRound] = []
    best: Optional[CalibrationRound] = None
    watch = _Watch(problem, tolerance)
    settle, length = first_settle, steps_per_round
    total_steps = 0
    succeeded = False

    def unreachable(j: int, at_bound: bool) -> UnreachableTargetError:
        return UnreachableTargetError(problem.labels[j], _unreachable_message(problem, j, theta, history, at_bound),
                                      best, tuple(history))

    try:
        for index in range(1, max_rounds + 1):
            every = max(1, length // _TRACE_ROWS)
            sampled = chains.sample(problem.gammas(theta), settle, length, every)
            total_steps += (settle + length) * chains.chains
            values = sampled[:, :, list(problem.columns)]
            if values.shape[1] < 4 or not np.isfinite(values).all():
                raise CalibrationError(f"round {index} gave no usable statistics ({values.shape[1]} draws)",
                                       best, tuple(history))
            pool.append(_Draws(theta=theta.copy(), values=values, steps=length * chains.chains))
            taus.append(np.array([diagnostics.integrated_time(values[:, :, j]) * every
                                  if np.ptp(values[:, :, j]) > 0 else math.nan for j in range(k)]))
            segment.add(values, length * chains.chains)
            close_by = [tau for tau, draws in zip(taus, pool) if float(np.abs(draws.theta - theta).max()) <= 0.3]
            # A statistic that never varied has no time (NaN in every round):
            # its median stays NaN, without numpy's warning about it.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                tau = np.nanmedian(np.array(close_by), axis=0)
            mean, se, ess, steps_here = segment.estimate(np.where(np.isfinite(tau), tau, float(every)))
            record = CalibrationRound(
                index=index, parameters=problem.gammas(theta), labels=problem.labels,
                means=tuple(float(v) for v in mean / problem.area),
                mcse=tuple(float(v) for v in se / problem.area),
                relative_errors=tuple(float(v) for v in (mean - problem.target) / problem.target),
                steps=(settle + length) * chains.chains, rounds_here=len(segment.parts), steps_here=steps_here)
            history.append(record)
            if best is None or record.worst < best.worst:
                best = record
            report(record)
            # Met: every mean within the tolerance with its uncertainty, so that
            # the true mean lies within it too (about 97.7 % one-sided for each).
            error = np.abs(mean - problem.target)
            met = bool(np.all(error + 2 * se <= allowed)) and ess >= _MIN_ESS
            if met:
                succeeded = True
                return CalibrationResult(
                    parameters=problem.gammas(theta),
                    targets=tuple(TargetResult(label=problem.labels[j], term=problem.terms[j],
                                               target=float(problem.per_area[j]), achieved=record.means[j],
                                               mcse=record.mcse[j], parameter=float(math.exp(theta[j])))
                                  for j in range(k)),
                    rounds=index, steps=total_steps, tolerance=tolerance, history=tuple(history))

            # Every round that still represents these parameters, reweighted to them.
            estimate = _estimate(pool, theta, problem)
            gap = problem.target - estimate.mean
            # Stay, and run the chain on until the draws at these parameters
            # decide, unless they (or all the draws) already say that the
            # parameters miss half the tolerance: the rule is met cheaply only
            # by parameters well within it, and staying elsewhere could last.
            missed = bool(np.any(error > allowed / 2 + 2 * se))
            if not missed and not bool(np.any(np.abs(gap) > allowed / 2 + 2 * estimate.se)):
                # The standard error that would meet the rule at the present
                # error, or else show that the error is beyond half the
                # tolerance (the room is kept from vanishing near the tolerance).
                room = np.maximum(allowed - error, allowed / 8)
                needed = max(float(np.max(2 * se / room)) ** 2, _MIN_ESS / ess)
                wanted = steps_here * (1.2 * needed - 1) / chains.chains
                settle = 0
                length = int(min(max(wanted, steps_per_round), _STAY_GROWTH * length, 2**32 - 1))
                continue

            # Move, by Newton's step from the pooled estimate.
            watch.before_step(theta, estimate)
            delta = _newton_step(estimate.cov, problem.weights, gap, watch.trust, problem.lower - theta,
                                 problem.upper - theta)
            proposed = np.clip(theta + delta, problem.lower, problem.upper)
            held = watch.at_bounds(theta, proposed, estimate)
            if held is not None:
                raise unreachable(held, at_bound=True)
            # The next round settles for a few autocorrelation times first.
            # Rounds follow the chain's size as the parameters change it (unless
            # the caller fixed their length): a round sized from the targets
            # can be a fraction of a sweep of a chain that grew.
            length = steps_per_round
            if grow_rounds:
                length = int(min(max(steps_per_round, _ROUND_PER_FRACTURE * chains.size()), 2**32 - 1))
            longest = float(np.nanmax(taus[-1])) if np.isfinite(taus[-1]).any() else float(every)
            settle = int(min(max(3 * longest, length // 10), length))
            segment = _Segment()
            theta = proposed
        worst = best.labels[int(np.argmax(np.abs(best.relative_errors)))] if best else "?"
        advice = _runaway(history) or "raise max_rounds, steps_per_round or the tolerance"
        raise CalibrationError(
            f"the targets were not all reached within {100 * tolerance:g}% in {max_rounds} rounds (worst: {worst}); "
            + advice, best, tuple(history))
    finally:
        close()
        if not succeeded:
            # Leave the chains at the best parameters reached (or where they started).
            chosen = best.parameters if best is not None else problem.gammas(problem.start)
            try:
                chains.set_parameters(chosen)
            except Exception:  # noqa: BLE001 - the original error matters more
                pass


def _options(tolerance: Any, max_rounds: Any) -> Tuple[float, int]:
    if isinstance(tolerance, bool) or not isinstance(tolerance, Real) or not 0 < float(tolerance) < 1:
        raise ValueError(f"tolerance must be a relative tolerance in (0, 1), got {tolerance!r}")
    return float(tolerance), _check_count("max_rounds", max_rounds, 1, 10_000)


def _lengths(problem: _Problem, described: Mapping[str, Any], steps_per_round: Any, burn_in_steps: Any
             ) -> Tuple[int, int]:
    if steps_per_round is None:
        steps_per_round = _ROUND_PER_FRACTURE * problem.fractures
    steps = _check_count("steps_per_round", steps_per_round, 100)
    if burn_in_steps is None:
        fresh = described["free_fractures"] == 0
        burn_in_steps = (_BURN_IN_PER_FRACTURE if fresh else _SETTLE_PER_FRACTURE) * problem.fractures
    settle = _check_count("burn_in_steps", burn_in_steps, 0)
    return steps, settle


def calibrate(runner: _ks.FractureSimulationRunner, engine: _ks.RandomEngine, targets: Targets, *,
              tolerance: float = 0.01, max_rounds: int = 30, steps_per_round: Optional[int] = None,
              burn_in_steps: Optional[int] = None, progress: Progress = None) -> CalibrationResult:
    """Set the runner's parameters so that its chain honours ``targets`` in expectation.

    Parameters
    ----------
    runner:
        An initialized ``FractureSimulationRunner``; its chain is continued
        (never restarted) and left at the calibrated parameters. Terms without
        a target keep their parameters.
    engine:
        The ``RandomEngine`` that draws every step.
    targets:
        :class:`Targets`: P20 and P21 per set, crossings between sets, per
        unit core area.
    tolerance:
        Relative tolerance on every target (default 1 %): calibration stops when
        every achieved mean plus twice its standard error is within it,
        |mean - target| + 2 MCSE <= tolerance x target.
    max_rounds:
        Rounds before giving up with :class:`CalibrationError`.
    steps_per_round:
        Steps of a round (default 100 per fracture of the extended box,
        estimated from the targets, the parameters and the chain); rounds run
        on at unchanged parameters grow as the tolerance needs.
    burn_in_steps:
        Steps before the first round (default 100 per fracture for a chain that
        holds only observed fractures, 10 per fracture for one already run).
    progress:
        None (a bar of rounds on standard error when it is a terminal), True,
        False, or a callable given each :class:`CalibrationRound`.

    Raises :class:`UnreachableTargetError` for a target no parameter reaches,
    :class:`CalibrationError` when ``max_rounds`` are not enough (the runner
    is then left at the best parameters reached), ``ValueError`` for targets
    the runner has no term for, with how to add it.
    """
    tolerance, max_rounds = _options(tolerance, max_rounds)
    if not isinstance(runner, _ks.FractureSimulationRunner):
        raise TypeError(f"runner must be a FractureSimulationRunner, not {type(runner).__name__}")
    if not isinstance(engine, _ks.RandomEngine):
        raise TypeError(f"engine must be a RandomEngine, not {type(engine).__name__}")
    described = _describe(runner)
    problem = _problem(described, targets)
    steps, settle = _lengths(problem, described, steps_per_round, burn_in_steps)
    return _calibrate(problem, _RunnerChains(runner, engine), tolerance=tolerance, max_rounds=max_rounds,
                      steps_per_round=steps, first_settle=settle, progress=progress,
                      grow_rounds=steps_per_round is None)


def calibrated_model(model: NetworkModel, parameters: Mapping[str, float]) -> NetworkModel:
    """``model`` with calibrated parameters: the p20 and p21 of its sets and its
    x_node_beta (and the gamma of its abutments) replaced by ``parameters`` (term name -> gamma, as
    :attr:`CalibrationResult.parameters` holds them), e.g. to run an ensemble
    of the model a runner was calibrated from."""
    if not isinstance(model, NetworkModel):
        raise TypeError(f"model must be a NetworkModel, not {type(model).__name__}")
    fields: Dict[str, Tuple[Optional[str], str]] = {"inter_set_x_nodes": (None, "x_node_beta")}
    for fracture_set in model.sets:
        fields[f"{fracture_set.name}_density"] = (fracture_set.name, "p20")
        fields[f"{fracture_set.name}_intensity"] = (fracture_set.name, "p21")
    abutment_terms = {abutment.term_name: index for index, abutment in enumerate(model.abutments)}
    abutments = list(model.abutments)
    changes: Dict[Optional[str], Dict[str, float]] = {}
    for term, value in parameters.items():
        if term in abutment_terms:
            index = abutment_terms[term]
            abutments[index] = replace(abutments[index], gamma=float(value))
            continue
        if term not in fields:
            raise ValueError(f"no parameter of the model is calibrated by the term {term!r}; the terms are: "
                             f"{', '.join(fields)}")
        owner, label = fields[term]
        changes.setdefault(owner, {})[label] = float(value)
    sets = tuple(replace(s, **changes[s.name]) if s.name in changes else s for s in model.sets)
    return replace(model, sets=sets, abutments=tuple(abutments), **changes.get(None, {}))


@contextlib.contextmanager
def _local_client(chains: int) -> Iterator[Any]:
    """A cluster of single-threaded workers in this process, one per chain up to
    one per core: runs release the interpreter lock, so threads suffice."""
    from distributed import Client, LocalCluster

    workers = max(1, min(chains, os.cpu_count() or 1))
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=False,  # type: ignore[no-untyped-call]
                           dashboard_address=None)
    with cluster, Client(cluster, set_as_default=False) as client:  # type: ignore[no-untyped-call]
        yield client


def calibrate_ensemble(model: NetworkModel, seeds: Sequence[Seed], targets: Targets, *, client: Any = None,
                       tolerance: float = 0.01, max_rounds: int = 30, steps_per_round: Optional[int] = None,
                       burn_in_steps: Optional[int] = None, progress: Progress = None) -> CalibrationResult:
    """:func:`calibrate` with one chain per seed, each round's means and
    covariance estimated from all chains at once.

    Each chain is a runner built from ``model`` on a Dask worker, kept there as
    an actor across the rounds and continued from round to round; chains run
    in parallel (without the interpreter lock). ``steps_per_round`` and
    ``burn_in_steps`` are per chain. With ``client`` None a cluster of
    single-threaded workers in this process is started for the call. The
    result's ``model`` is ``model`` with the calibrated parameters.
    """
    tolerance, max_rounds = _options(tolerance, max_rounds)
    if not isinstance(model, NetworkModel):
        raise TypeError(f"model must be a NetworkModel, not {type(model).__name__}")
    seed_list = list(seeds)
    if not seed_list:
        raise ValueError("calibrate_ensemble needs at least one seed")
    for seed in seed_list:
        if isinstance(seed, bool) or not isinstance(seed, (int, str)):
            raise TypeError(f"a seed must be an int or a str, not {type(seed).__name__}")
    if len(set(map(str, seed_list))) != len(seed_list):
        raise ValueError("the seeds repeat a chain: give different seeds")
    # The targets are checked against a runner of this process before any worker starts.
    local = _describe(build_runner(model))
    problem = _problem(local, targets)
    steps, settle = _lengths(problem, local, steps_per_round, burn_in_steps)

    def run(dask_client: Any) -> CalibrationResult:
        workers = sorted(dask_client.scheduler_info()["workers"])
        futures = [dask_client.submit(ChainActor, model, seed, actor=True, pure=False,
                                      workers=[workers[i % len(workers)]])
                   for i, seed in enumerate(seed_list)]
        actors = [future.result() for future in futures]
        result = _calibrate(problem, _ActorChains(actors), tolerance=tolerance, max_rounds=max_rounds,
                            steps_per_round=steps, first_settle=settle, progress=progress,
                            grow_rounds=steps_per_round is None)
        return replace(result, model=calibrated_model(model, result.parameters))

    if client is not None:
        return run(client)
    with _local_client(len(seed_list)) as local_client:
        return run(local_client)
