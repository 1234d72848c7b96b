"""Fracture sets, their laws and their targets from a field map.

A field map is a :class:`~kestova_stochastic.network.Network` of observed
traces (:func:`kestova_stochastic.gis.read_map`, polylines kept as traces) and
its target area (a :class:`~kestova_stochastic.area.PolygonArea` or
``CircleArea``).  This module turns it into what a model needs:

* **per trace** (:func:`trace_table`): the axial azimuth of its chord (first
  to last vertex, degrees clockwise from north, in [0, 180): a trace has no
  direction), its length inside the area, whether the area's boundary cuts it
  (then its true length is only known to exceed the length seen: a
  right-censored length), and how many of its two ends lie inside the area;
* **sets**: by azimuth ranges the user gives (:func:`sets_by_azimuth`), or by a
  mixture of k von Mises laws fitted by EM on the doubled azimuths, each trace
  assigned to the component of highest posterior (:func:`fit_von_mises_mixture`);
* **laws per set**: the length law by maximum likelihood with the censored
  lengths contributing their survival probability (:func:`fit_length`: truncated
  power law, truncated log-normal and truncated exponential compared by AIC,
  with the Kolmogorov-Smirnov distance between the fitted law and the
  Kaplan-Meier estimate as goodness of fit), the azimuth law
  (:func:`fit_azimuth`: the model's von Mises law of the fracture direction,
  fitted to the axial azimuths it induces), each with standard errors from the
  observed information;
* **targets** (:func:`map_targets`): per set P20 = trace ends inside the area /
  (2 A), P21 = trace length inside the area / A; between sets the pairs of
  traces of different sets that cross or touch (within the map's tolerance)
  inside the area, per A; on request the Y nodes per ordered pair of sets
  (:func:`abutment_targets`), per A; as a
  :class:`~kestova_stochastic.calibration.Targets`;
* **observed fractures** (:func:`observed_fractures`): the traces inside a box
  as the model's observed fractures, one per trace: the chord of each stretch
  of the trace inside the box.

:func:`map_sets` does all of it and builds the model's
:class:`~kestova_stochastic.model.FractureSetModel` per set.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
from scipy import optimize, special

from .calibration import Targets
from .model import DistributionModel, DomainModel, FractureSetModel, NetworkModel
from .network import Network

__all__ = [
    "TraceTable", "trace_table", "SetAssignment", "sets_by_azimuth", "MixtureFit", "fit_von_mises_mixture",
    "LengthFit", "LengthFits", "fit_length", "AzimuthFit", "fit_azimuth", "map_targets", "abutment_targets",
    "observed_fractures",
    "SetLaws", "MapSets", "map_sets", "LENGTH_LAWS",
]

#: The length laws :func:`fit_length` compares; the first two are laws of the
#: model, the exponential is not (it is fitted for the comparison only).
LENGTH_LAWS: Tuple[str, ...] = ("TruncatedPowerLaw", "TruncatedLogNormal", "Exponential")

Box = Tuple[Tuple[float, float], Tuple[float, float]]


# ---------------------------------------------------------------- geometry


def _area_value(area: Any) -> float:
    return float(area.area)


def _inside(points: npt.NDArray[np.float64], area: Any) -> npt.NDArray[np.bool_]:
    """Which points lie inside the area (polygons by the even-odd rule, circles by distance)."""
    if hasattr(area, "polygons"):
        from .gis import _inside as inside_polygons

        return inside_polygons(points, area.polygons)
    centre = np.asarray(area.centre, dtype=np.float64)
    return np.asarray(np.hypot(*(points - centre).T) < float(area.radius))


def _boundary_parameters(segments: npt.NDArray[np.float64], area: Any) -> List[npt.NDArray[np.float64]]:
    """For every segment, the parameters t in (0, 1) where it meets the area's boundary."""
    found: List[List[float]] = [[] for _ in range(len(segments))]
    a, d = segments[:, 0, :], segments[:, 1, :] - segments[:, 0, :]
    if hasattr(area, "polygons"):
        edges = np.concatenate([np.stack([np.asarray(ring, float), np.roll(np.asarray(ring, float), -1, axis=0)],
                                         axis=1) for rings in area.polygons for ring in rings])
        c, e = edges[:, 0, :], edges[:, 1, :] - edges[:, 0, :]
        step = max(1, 2_000_000 // len(edges))
        for first in range(0, len(segments), step):
            aa, dd = a[first:first + step, None, :], d[first:first + step, None, :]
            denominator = dd[..., 0] * e[None, :, 1] - dd[..., 1] * e[None, :, 0]
            w = c[None, :, :] - aa
            with np.errstate(divide="ignore", invalid="ignore"):
                t = (w[..., 0] * e[None, :, 1] - w[..., 1] * e[None, :, 0]) / denominator
                u = (w[..., 0] * dd[..., 1] - w[..., 1] * dd[..., 0]) / denominator
            hit = (denominator != 0) & (t > 0) & (t < 1) & (u >= 0) & (u <= 1)
            rows, columns = np.nonzero(hit)
            for row, column in zip(rows, columns):
                found[first + row].append(float(t[row, column]))
    else:
        centre = np.asarray(area.centre, dtype=np.float64)
        radius = float(area.radius)
        w = a - centre
        qa = np.einsum("ij,ij->i", d, d)
        qb = 2 * np.einsum("ij,ij->i", w, d)
        qc = np.einsum("ij,ij->i", w, w) - radius ** 2
        disc = qb ** 2 - 4 * qa * qc
        for k in np.flatnonzero(disc > 0):
            root = math.sqrt(disc[k])
            for t in ((-qb[k] - root) / (2 * qa[k]), (-qb[k] + root) / (2 * qa[k])):
                if 0 < t < 1:
                    found[k].append(float(t))
    return [np.array(sorted(values)) for values in found]


def _inside_stretches(network: Network, area: Any) -> Tuple[List[List[npt.NDArray[np.float64]]],
                                                               npt.NDArray[np.bool_]]:
    """The stretches of every trace inside the area (each an (m, 2) polyline) and
    whether the area's boundary cuts the trace."""
    segments = network.segments
    parameters = _boundary_parameters(segments, area)
    bounds = [np.concatenate((np.zeros(1), t, np.ones(1))) for t in parameters]
    middles = np.concatenate([0.5 * (b[:-1] + b[1:]) for b in bounds]) if len(bounds) else np.empty(0)
    owner = np.concatenate([np.full(len(b) - 1, k) for k, b in enumerate(bounds)]) if len(bounds) else np.empty(0, int)
    points = segments[owner, 0, :] + middles[:, None] * (segments[owner, 1, :] - segments[owner, 0, :])
    inside = _inside(points, area) if len(points) else np.empty(0, bool)
    stretches: List[List[npt.NDArray[np.float64]]] = [[] for _ in range(network.trace_count)]
    cut = np.zeros(network.trace_count, dtype=bool)
    trace = network.trace_index
    position = 0
    current: Optional[List[npt.NDArray[np.float64]]] = None
    last_trace = -1
    for k in range(len(segments)):
        if trace[k] != last_trace:
            if current is not None:
                stretches[last_trace].append(np.array(current))
            current, last_trace = None, int(trace[k])
        b = bounds[k]
        start, delta = segments[k, 0], segments[k, 1] - segments[k, 0]
        for j in range(len(b) - 1):
            point_in = bool(inside[position + j])
            if point_in:
                if current is None:
                    current = [start + b[j] * delta]
                current.append(start + b[j + 1] * delta)
            else:
                cut[last_trace] = True
                if current is not None:
                    stretches[last_trace].append(np.array(current))
                    current = None
        position += len(b) - 1
    if current is not None:
        stretches[last_trace].append(np.array(current))
    return stretches, cut


def _polyline_length(points: npt.NDArray[np.float64]) -> float:
    return float(np.hypot(*np.diff(points, axis=0).T).sum())


@dataclass(frozen=True)
class TraceTable:
    """One row per trace of a map (see the module documentation).

    ``azimuth`` -- axial azimuth of the chord, degrees in [0, 180);
    ``length`` -- length inside the area (the whole length without an area);
    ``censored`` -- the boundary cuts the trace; ``ends_inside`` -- 0, 1 or 2;
    ``inside`` -- some of the trace lies inside the area; ``set_index`` -- the
    trace's set in the network's ``sets``."""

    azimuth: npt.NDArray[np.float64]
    length: npt.NDArray[np.float64]
    censored: npt.NDArray[np.bool_]
    ends_inside: npt.NDArray[np.intp]
    inside: npt.NDArray[np.bool_]
    set_index: npt.NDArray[np.intp]
    area: float

    def __len__(self) -> int:
        return int(self.azimuth.shape[0])


def _trace_ends(network: Network) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.intp]]:
    trace = network.trace_index
    first = np.flatnonzero(np.r_[True, trace[1:] != trace[:-1]]) if len(network) else np.empty(0, np.intp)
    last = np.r_[first[1:] - 1, len(network) - 1] if len(first) else first
    return network.segments[first, 0, :], network.segments[last, 1, :], first


def _boundary_distance(points: npt.NDArray[np.float64], area: Any) -> npt.NDArray[np.float64]:
    """Distance from every point to the area's boundary."""
    if not hasattr(area, "polygons"):
        return np.asarray(np.abs(np.hypot(*(points - np.asarray(area.centre, float)).T) - float(area.radius)))
    edges = np.concatenate([np.stack([np.asarray(ring, float), np.roll(np.asarray(ring, float), -1, axis=0)],
                                     axis=1) for rings in area.polygons for ring in rings])
    a, d = edges[:, 0, :], edges[:, 1, :] - edges[:, 0, :]
    length2 = np.einsum("ij,ij->i", d, d)
    distance = np.full(len(points), np.inf)
    step = max(1, 2_000_000 // len(edges))
    for first in range(0, len(points), step):
        w = points[first:first + step, None, :] - a[None, :, :]
        t = np.clip(np.einsum("pej,ej->pe", w, d) / length2, 0.0, 1.0)
        gap = w - t[..., None] * d[None, :, :]
        distance[first:first + step] = np.hypot(gap[..., 0], gap[..., 1]).min(axis=1)
    return distance


def trace_table(network: Network, area: Any = None, *, tolerance: Optional[float] = None) -> TraceTable:
    """Azimuth, length inside the area, censoring and ends inside, per trace.

    A trace end within ``tolerance`` (default: the network's, else 0) of the
    area's boundary is where the mapper stopped at the edge of the exposure:
    it is not inside, and the trace's length is censored."""
    starts, ends, first = _trace_ends(network)
    delta = ends - starts
    azimuth = np.mod(np.degrees(np.arctan2(delta[:, 0], delta[:, 1])), 180.0)
    set_index = network.set_index[first]
    if area is None:
        lengths = np.zeros(network.trace_count)
        np.add.at(lengths, network.trace_index, network.lengths())
        count = network.trace_count
        return TraceTable(azimuth, lengths, np.zeros(count, bool), np.full(count, 2, np.intp), np.ones(count, bool),
                          set_index, math.nan)
    snap = float(tolerance if tolerance is not None else (network.tolerance or 0.0))
    stretches, cut = _inside_stretches(network, area)
    lengths = np.array([sum(_polyline_length(p) for p in pieces) for pieces in stretches], dtype=np.float64)
    on_edge = [_boundary_distance(points, area) < snap if snap > 0 else np.zeros(len(points), bool)
               for points in (starts, ends)]
    ends_inside = ((_inside(starts, area) & ~on_edge[0]).astype(np.intp) +
                   (_inside(ends, area) & ~on_edge[1]).astype(np.intp))
    cut |= on_edge[0] | on_edge[1]
    inside = lengths > 0
    return TraceTable(azimuth, lengths, cut & inside, ends_inside, inside, set_index, _area_value(area))


# ---------------------------------------------------------------- sets


@dataclass(frozen=True)
class SetAssignment:
    """Each trace's set: ``index`` into ``names``, -1 for a trace in no set."""

    names: Tuple[str, ...]
    index: npt.NDArray[np.intp]

    def counts(self) -> Dict[str, int]:
        return {name: int(np.count_nonzero(self.index == k)) for k, name in enumerate(self.names)}


def _axial(degrees: Any) -> npt.NDArray[np.float64]:
    return np.mod(np.asarray(degrees, dtype=np.float64), 180.0)


def sets_by_azimuth(azimuths: npt.ArrayLike, ranges: Mapping[str, Tuple[float, float]]) -> SetAssignment:
    """Sets by axial azimuth ranges: ``{"N-S": (150, 30), "E-W": (60, 120)}``
    puts a trace in a set when its azimuth (mod 180) lies in [low, high),
    going clockwise from low to high (so (150, 30) holds 150..180 and 0..30).
    Ranges that overlap are refused; traces in no range get -1."""
    values = _axial(azimuths)
    names = tuple(str(name) for name in ranges)
    index = np.full(values.shape, -1, dtype=np.intp)
    arcs: List[Tuple[float, float]] = []
    for k, name in enumerate(names):
        low, high = (float(v) for v in ranges[name])
        if not (math.isfinite(low) and math.isfinite(high)):
            raise ValueError(f"the azimuth range of set {name!r} must be finite, not {ranges[name]!r}")
        span = (high - low) % 180.0
        if span == 0.0:
            raise ValueError(f"the azimuth range of set {name!r} is empty: {low} to {high} (mod 180)")
        for j, (other_low, other_span) in enumerate(arcs):
            if (other_low - low) % 180.0 < span or (low - other_low) % 180.0 < other_span:
                raise ValueError(f"the azimuth ranges of sets {names[j]!r} and {name!r} overlap")
        arcs.append((low, span))
        index[((values - low) % 180.0) < span] = k
    return SetAssignment(names, index)


@dataclass(frozen=True)
class MixtureFit:
    """A mixture of k von Mises laws of the doubled azimuth (axial data).

    ``means`` -- the components' mean azimuths in degrees [0, 180);
    ``kappas`` -- their concentrations on the doubled angle; ``weights``;
    ``posterior`` -- (n, k), each trace's membership probabilities;
    ``assignment`` -- each trace to its most probable component;
    ``log_likelihood`` of the doubled angles."""

    means: npt.NDArray[np.float64]
    kappas: npt.NDArray[np.float64]
    weights: npt.NDArray[np.float64]
    posterior: npt.NDArray[np.float64]
    assignment: SetAssignment
    log_likelihood: float


def _log_i0(kappa: Any) -> Any:
    return np.log(special.ive(0, kappa)) + kappa


def _kappa_from_resultant(r: float) -> float:
    """Maximum-likelihood von Mises concentration for a mean resultant length r:
    the solution of I1(k)/I0(k) = r (Newton from Banerjee et al.'s approximation)."""
    r = min(max(r, 1e-12), 1 - 1e-12)
    kappa = r * (2 - r * r) / (1 - r * r)
    for _ in range(20):
        a = special.ive(1, kappa) / special.ive(0, kappa)
        derivative = 1 - a * a - a / kappa
        step = (a - r) / derivative
        kappa = max(kappa - step, kappa / 10)
        if abs(step) < 1e-10 * kappa:
            break
    return float(kappa)


def fit_von_mises_mixture(azimuths: npt.ArrayLike, k: int, *, names: Optional[Sequence[str]] = None,
                          seed: int = 0, restarts: int = 4, max_iterations: int = 500) -> MixtureFit:
    """Fit a mixture of ``k`` von Mises laws to the doubled axial azimuths by EM
    (the best of ``restarts`` starts drawn with ``seed``) and assign each trace
    to its most probable component. Components are ordered by mean azimuth and
    named ``names`` (default ``"S1"``, ``"S2"``, ...)."""
    values = _axial(azimuths)
    if not isinstance(k, (int, np.integer)) or isinstance(k, bool) or k < 1:
        raise ValueError(f"k must be a positive integer, not {k!r}")
    if values.size < 2 * k:
        raise ValueError(f"{values.size} azimuths cannot fit a mixture of {k} laws (at least {2 * k} needed)")
    labels = tuple(names) if names is not None else tuple(f"S{j + 1}" for j in range(k))
    if len(labels) != k:
        raise ValueError(f"names must name the {k} components, not {len(labels)}")
    psi = np.radians(2 * values)
    cos, sin = np.cos(psi), np.sin(psi)
    rng = np.random.default_rng(seed)
    best: Optional[Tuple[float, Any, Any, Any, Any]] = None
    for _ in range(max(1, restarts)):
        means = rng.choice(psi, size=k, replace=False)
        kappas = np.full(k, 2.0)
        weights = np.full(k, 1.0 / k)
        previous = -math.inf
        for _ in range(max_iterations):
            log_density = (np.log(weights)[None, :] + kappas[None, :] * np.cos(psi[:, None] - means[None, :])
                           - np.log(2 * math.pi) - _log_i0(kappas)[None, :])
            total = special.logsumexp(log_density, axis=1)
            posterior = np.exp(log_density - total[:, None])
            likelihood = float(total.sum())
            mass = posterior.sum(axis=0)
            if np.any(mass < 1e-9):
                break
            weights = mass / len(psi)
            c, s = posterior.T @ cos, posterior.T @ sin
            means = np.arctan2(s, c)
            kappas = np.array([_kappa_from_resultant(math.hypot(c[j], s[j]) / mass[j]) for j in range(k)])
            kappas = np.minimum(kappas, 1e6)
            if likelihood - previous < 1e-10 * abs(likelihood) + 1e-12:
                break
            previous = likelihood
        if best is None or likelihood > best[0]:
            best = (likelihood, means, kappas, weights, posterior)
    assert best is not None
    likelihood, means, kappas, weights, posterior = best
    azimuth_means = np.mod(np.degrees(means) / 2, 180.0)
    order = np.argsort(azimuth_means)
    posterior = posterior[:, order]
    assignment = SetAssignment(labels, np.argmax(posterior, axis=1).astype(np.intp))
    return MixtureFit(azimuth_means[order], kappas[order], weights[order], posterior, assignment, likelihood)


# ---------------------------------------------------------------- length laws


def _power_terms(alpha: float, low: float, high: float) -> Tuple[float, Any]:
    """log of the normalising integral of x^-alpha on [low, high], and the
    primitive G(x) with G(low) = 0 (the integral from low to x)."""
    beta = 1.0 - alpha
    if abs(beta) < 1e-9:
        norm = math.log(math.log(high / low))
        return norm, lambda x: np.log(x / low)
    norm = math.log(abs((high ** beta - low ** beta) / beta))
    return norm, lambda x: (x ** beta - low ** beta) / beta


def _log_density_and_survival(law: str, theta: npt.NDArray[np.float64], x: npt.NDArray[np.float64], low: float,
                              high: float) -> Tuple[Any, Any]:
    """log f(x) and log S(x) of a law truncated to [low, high]."""
    if law == "TruncatedPowerLaw":
        alpha = theta[0]
        norm, primitive = _power_terms(alpha, low, high)
        total = primitive(high)
        log_f = -alpha * np.log(x) - norm
        with np.errstate(divide="ignore"):
            log_s = np.log(np.clip((total - primitive(x)) / total, 0.0, 1.0))
        return log_f, log_s
    if law == "TruncatedLogNormal":
        mu, sigma = theta[0], math.exp(theta[1])
        a, b = (math.log(low) - mu) / sigma, (math.log(high) - mu) / sigma
        z = (np.log(x) - mu) / sigma
        log_mass = float(_log_normal_interval(np.array([a]), b)[0])
        log_f = -0.5 * z * z - 0.5 * math.log(2 * math.pi) - np.log(x * sigma) - log_mass
        log_s = _log_normal_interval(np.atleast_1d(z), b) - log_mass
        return log_f, log_s
    if law == "Exponential":
        rate = math.exp(theta[0])
        span = high - low
        log_mass = math.log(-math.expm1(-rate * span))
        log_f = math.log(rate) - rate * (x - low) - log_mass
        with np.errstate(divide="ignore"):
            log_s = -rate * (x - low) + np.log(np.clip(-np.expm1(-rate * (high - x)), 0.0, None)) - log_mass
        return log_f, log_s
    raise ValueError(f"unknown length law {law!r}; one of {', '.join(LENGTH_LAWS)}")


def _log_normal_interval(a: npt.NDArray[np.float64], b: float) -> npt.NDArray[np.float64]:
    """log(Phi(b) - Phi(a)) for every a <= b, accurate in both tails (in the
    upper tail as log(Phi(-a) - Phi(-b)))."""
    a = np.asarray(a, dtype=np.float64)
    upper = a > 0
    high = np.where(upper, -a, b)
    low = np.where(upper, -b, a)
    log_high, log_low = special.log_ndtr(high), special.log_ndtr(low)
    with np.errstate(divide="ignore", invalid="ignore"):
        result = log_high + np.log1p(-np.exp(np.minimum(log_low - log_high, 0.0)))
    return np.where(a < b, result, -np.inf)


def _cdf(law: str, theta: npt.NDArray[np.float64], x: npt.NDArray[np.float64], low: float,
         high: float) -> npt.NDArray[np.float64]:
    result: npt.NDArray[np.float64] = 1.0 - np.exp(_log_density_and_survival(law, theta, x, low, high)[1])
    return result


def _kaplan_meier(x: npt.NDArray[np.float64], censored: npt.NDArray[np.bool_]) -> Tuple[Any, Any]:
    """Event times and the Kaplan-Meier estimate of the CDF just after each."""
    order = np.lexsort((censored, x))  # at ties, events before censorings
    x, censored = x[order], censored[order]
    at_risk = len(x) - np.arange(len(x))
    factors = np.where(censored, 1.0, 1.0 - 1.0 / at_risk)
    survival = np.cumprod(factors)
    events = ~censored
    return x[events], 1.0 - survival[events]


@dataclass(frozen=True)
class LengthFit:
    """One candidate length law fitted by maximum likelihood.

    ``parameters`` and ``standard_errors`` by name (``alpha``; ``mean`` and
    ``standard_deviation`` of the logarithm; ``rate``), ``log_likelihood``,
    ``aic`` (2 parameters - 2 log L), ``ks`` (largest distance between the
    fitted CDF and the Kaplan-Meier estimate), ``distribution`` the law as a
    :class:`~kestova_stochastic.model.DistributionModel` (``None`` for the
    exponential, which the model does not have)."""

    law: str
    parameters: Dict[str, float]
    standard_errors: Dict[str, float]
    log_likelihood: float
    aic: float
    ks: float
    distribution: Optional[DistributionModel]


_SHORT = {"standard_deviation": "sd"}


@dataclass(frozen=True)
class LengthFits:
    """The candidate laws of one sample, best (lowest AIC) first.

    ``min_length``, ``max_length`` -- the truncation of every candidate;
    ``used`` / ``censored`` -- lengths fitted and how many of them censored;
    ``dropped`` -- lengths below ``min_length`` left out."""

    candidates: Tuple[LengthFit, ...]
    min_length: float
    max_length: float
    used: int
    censored: int
    dropped: int

    @property
    def best(self) -> LengthFit:
        return self.candidates[0]

    @property
    def best_model_law(self) -> LengthFit:
        """The best candidate the model can simulate (the exponential cannot)."""
        for fit in self.candidates:
            if fit.distribution is not None:
                return fit
        raise ValueError("none of the fitted length laws is one the model has (fit a truncated power law "
                         "or a truncated log-normal)")

    @property
    def model_distribution(self) -> DistributionModel:
        """:attr:`best_model_law` as the model's distribution description."""
        distribution = self.best_model_law.distribution
        assert distribution is not None
        return distribution

    def table(self) -> str:
        lines = [f"{'law':19s} {'parameters':46s} {'log L':>8s} {'AIC':>8s} {'dAIC':>7s} {'KS':>6s}"]
        for fit in self.candidates:
            numbers = ", ".join(f"{_SHORT.get(name, name)} {value:.4g} ± {fit.standard_errors[name]:.2g}"
                                for name, value in fit.parameters.items())
            lines.append(f"{fit.law:19s} {numbers:46s} {fit.log_likelihood:8.1f} {fit.aic:8.1f} "
                         f"{fit.aic - self.best.aic:7.1f} {fit.ks:6.3f}")
        lines.append(f"{self.used} lengths in [{self.min_length:.4g}, {self.max_length:.4g}], {self.censored} "
                     f"censored; {self.dropped} shorter left out")
        return "\n".join(lines)


def _hessian(function: Any, theta: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    size = len(theta)
    steps = 1e-4 * np.maximum(1.0, np.abs(theta))
    hessian = np.empty((size, size))
    for i in range(size):
        for j in range(size):
            ei, ej = np.eye(size)[i] * steps[i], np.eye(size)[j] * steps[j]
            hessian[i, j] = (function(theta + ei + ej) - function(theta + ei - ej) - function(theta - ei + ej)
                             + function(theta - ei - ej)) / (4 * steps[i] * steps[j])
    return hessian


def fit_length(lengths: npt.ArrayLike, censored: Optional[npt.ArrayLike] = None, *,
               min_length: Optional[float] = None, max_length: Optional[float] = None,
               laws: Sequence[str] = LENGTH_LAWS) -> LengthFits:
    """Fit the length laws to ``lengths``, where ``censored`` marks the lengths
    known only to be exceeded (traces cut by the area's boundary).

    Every law is truncated to [``min_length``, ``max_length``] (defaults: the
    shortest uncensored length; ten times the longest length). Lengths below
    ``min_length`` are left out, censored ones there say nothing about the
    truncated law. The log-likelihood sums log f over the uncensored lengths
    and log S (the survival probability) over the censored ones."""
    x = np.asarray(lengths, dtype=np.float64)
    flags = np.zeros(x.shape, bool) if censored is None else np.asarray(censored, dtype=bool)
    if x.ndim != 1 or flags.shape != x.shape:
        raise ValueError(f"lengths and censored must be two arrays of one shape, not {x.shape} and {flags.shape}")
    if not np.all(np.isfinite(x)) or np.any(x <= 0):
        raise ValueError("lengths must be positive and finite")
    uncensored = x[~flags]
    if uncensored.size < 3:
        raise ValueError(f"{uncensored.size} uncensored lengths cannot fit a length law (at least 3 needed)")
    low = float(uncensored.min()) if min_length is None else float(min_length)
    high = float(10 * x.max()) if max_length is None else float(max_length)
    if not (0 < low < high and math.isfinite(high)):
        raise ValueError(f"the truncation needs 0 < min_length < max_length, not {low} and {high}")
    keep = x >= low
    dropped = int(np.count_nonzero(~keep))
    x, flags = x[keep], flags[keep]
    if np.any(x[~flags] > high):
        raise ValueError(f"a length {x[~flags].max():.6g} above max_length {high:.6g}")
    # A censored length at the upper end would have no probability left.
    x_events, x_censored = x[~flags], np.minimum(x[flags], high * (1 - 1e-9))
    if x_events.size < 3:
        raise ValueError(f"{x_events.size} uncensored lengths above min_length cannot fit a length law")
    fits: List[LengthFit] = []
    log_x = np.log(x_events)
    for law in laws:
        if law not in LENGTH_LAWS:
            raise ValueError(f"unknown length law {law!r}; one of {', '.join(LENGTH_LAWS)}")

        def negative(theta: npt.NDArray[np.float64], law: str = law) -> float:
            try:
                log_f, _ = _log_density_and_survival(law, theta, x_events, low, high)
                total = float(np.sum(log_f))
                if x_censored.size:
                    total += float(np.sum(_log_density_and_survival(law, theta, x_censored, low, high)[1]))
            except (ValueError, OverflowError, ZeroDivisionError):
                return math.inf
            return -total if math.isfinite(total) else math.inf

        # Bounds keep the search where the law is still a law of these lengths
        # (a log-normal whose log-mean runs to -infinity mimics a power law).
        if law == "TruncatedPowerLaw":
            starts = [np.array([1.0 + 1.0 / max(np.mean(log_x - math.log(low)), 1e-6)]), np.array([0.5])]
            bounds = [(-20.0, 20.0)]
        elif law == "TruncatedLogNormal":
            starts = [np.array([np.mean(log_x), math.log(max(np.std(log_x), 1e-3))])]
            bounds = [(math.log(low) - 30.0, math.log(high) + 30.0), (math.log(1e-3), math.log(30.0))]
        else:
            starts = [np.array([-math.log(max(np.mean(x_events) - low, 1e-9 * high))])]
            bounds = [(-math.log(high - low) - 20.0, -math.log(high - low) + 40.0)]
        starts = [np.clip(start, [b[0] for b in bounds], [b[1] for b in bounds]) for start in starts]
        result = min((optimize.minimize(negative, start, method="Nelder-Mead", bounds=bounds,
                                        options={"xatol": 1e-7, "fatol": 1e-9, "maxiter": 2000})
                      for start in starts), key=lambda r: float(r.fun))
        theta = result.x
        try:
            covariance = np.linalg.inv(_hessian(negative, theta))
            errors = np.sqrt(np.clip(np.diag(covariance), 0, None))
        except np.linalg.LinAlgError:
            errors = np.full(len(theta), math.nan)
        ks = _ks_distance(law, theta, x, flags, low, high)
        fits.append(_length_fit(law, theta, errors, -float(result.fun), ks, low, high))
    fits.sort(key=lambda fit: fit.aic)
    return LengthFits(tuple(fits), low, high, int(x.size), int(np.count_nonzero(flags)), dropped)


def _ks_distance(law: str, theta: Any, x: Any, flags: Any, low: float, high: float) -> float:
    times, estimate = _kaplan_meier(x, flags)
    if not times.size:
        return math.nan
    model = _cdf(law, theta, times, low, high)
    before = np.r_[0.0, estimate[:-1]]
    return float(max(np.max(np.abs(model - estimate)), np.max(np.abs(model - before))))


def _length_fit(law: str, theta: Any, errors: Any, log_likelihood: float, ks: float, low: float,
                high: float) -> LengthFit:
    aic = 2 * len(theta) - 2 * log_likelihood
    if law == "TruncatedPowerLaw":
        alpha = float(theta[0])
        return LengthFit(law, {"alpha": alpha}, {"alpha": float(errors[0])}, log_likelihood, aic, ks,
                         DistributionModel(law, name="length", alpha=alpha, min_value=low, max_value=high))
    if law == "TruncatedLogNormal":
        mean, sigma = float(theta[0]), math.exp(float(theta[1]))
        return LengthFit(law, {"mean": mean, "standard_deviation": sigma},
                         {"mean": float(errors[0]), "standard_deviation": sigma * float(errors[1])},
                         log_likelihood, aic, ks,
                         DistributionModel(law, name="length", mean=mean, standard_deviation=sigma,
                                           min_value=low, max_value=high))
    rate = math.exp(float(theta[0]))
    return LengthFit(law, {"rate": rate}, {"rate": rate * float(errors[0])}, log_likelihood, aic, ks, None)


# ---------------------------------------------------------------- azimuth law


@dataclass(frozen=True)
class AzimuthFit:
    """The model's von Mises law of the fracture direction fitted to axial
    azimuths: a direction θ ~ vM(mean, kappa) (radians on the full circle)
    gives the axial azimuth θ mod π the density cosh(κ cos(φ - μ)) / (π I0(κ)).
    ``mean`` in degrees [0, 180), ``kappa``, their standard errors, and the
    law as a :class:`~kestova_stochastic.model.DistributionModel`."""

    mean: float
    kappa: float
    mean_error: float
    kappa_error: float
    count: int

    @property
    def distribution(self) -> DistributionModel:
        return DistributionModel("VonMises", name="azimuth", mean=self.mean, kappa=self.kappa)


def _log_cosh(x: Any) -> Any:
    a = np.abs(x)
    return a + np.log1p(np.exp(-2 * a)) - math.log(2)


def fit_azimuth(azimuths: npt.ArrayLike) -> AzimuthFit:
    """Maximum-likelihood von Mises law of the fracture direction from axial
    azimuths in degrees (see :class:`AzimuthFit`)."""
    values = np.radians(_axial(azimuths))
    if values.size < 3:
        raise ValueError(f"{values.size} azimuths cannot fit a von Mises law (at least 3 needed)")
    c, s = np.mean(np.cos(2 * values)), np.mean(np.sin(2 * values))
    start_mean = math.atan2(s, c) / 2
    start_kappa = max(4 * _kappa_from_resultant(math.hypot(c, s)), 0.1)

    def negative(theta: npt.NDArray[np.float64]) -> float:
        mean, kappa = theta[0], math.exp(theta[1])
        return -float(np.sum(_log_cosh(kappa * np.cos(values - mean))) - values.size * (math.log(math.pi) +
                                                                                          _log_i0(kappa)))

    result = optimize.minimize(negative, np.array([start_mean, math.log(start_kappa)]), method="Nelder-Mead",
                               options={"xatol": 1e-8, "fatol": 1e-9, "maxiter": 2000})
    mean, kappa = float(result.x[0]), math.exp(float(result.x[1]))
    try:
        errors = np.sqrt(np.clip(np.diag(np.linalg.inv(_hessian(negative, result.x))), 0, None))
    except np.linalg.LinAlgError:
        errors = np.array([math.nan, math.nan])
    return AzimuthFit(float(np.mod(math.degrees(mean), 180.0)), kappa, math.degrees(float(errors[0])),
                      kappa * float(errors[1]), int(values.size))


# ---------------------------------------------------------------- targets


def _meeting_pairs(network: Network, area: Any, set_of_trace: npt.NDArray[np.intp],
                   tolerance: float) -> int:
    """Pairs of traces of different sets (both in a set) that cross or come
    within ``tolerance`` of each other at a point inside the area."""
    segments = network.segments
    trace = network.trace_index
    index = np.flatnonzero(set_of_trace[trace] >= 0)
    if index.size < 2:
        return 0
    low = np.minimum(segments[index, 0], segments[index, 1]) - tolerance
    high = np.maximum(segments[index, 0], segments[index, 1]) + tolerance
    order = np.argsort(low[:, 0], kind="stable")
    index, low, high = index[order], low[order], high[order]
    # Candidate pairs: boxes (grown by the tolerance) that overlap, sweeping along x.
    stops = np.searchsorted(low[:, 0], high[:, 0], side="right")
    firsts, seconds = [], []
    for position in range(len(index)):
        others = np.arange(position + 1, stops[position])
        if not others.size:
            continue
        others = others[(low[others, 1] <= high[position, 1]) & (high[others, 1] >= low[position, 1])]
        firsts.append(np.full(others.size, index[position]))
        seconds.append(index[others])
    if not firsts:
        return 0
    i, j = np.concatenate(firsts), np.concatenate(seconds)
    different = set_of_trace[trace[i]] != set_of_trace[trace[j]]
    i, j = i[different], j[different]
    points, meets = _meeting_points(segments[i], segments[j], tolerance)
    i, j, points = i[meets], j[meets], points[meets]
    if not len(i):
        return 0
    inside = _inside(points, area)
    a, b = trace[i[inside]], trace[j[inside]]
    pairs = np.unique(np.stack([np.minimum(a, b), np.maximum(a, b)], axis=1), axis=0)
    return int(len(pairs))


def _meeting_points(p: npt.NDArray[np.float64], q: npt.NDArray[np.float64],
                    tolerance: float) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    """For rows of segment pairs: where they cross, else the end of one nearest
    the other when it lies within ``tolerance`` of it; and whether they meet."""
    d, e = p[:, 1] - p[:, 0], q[:, 1] - q[:, 0]
    w = q[:, 0] - p[:, 0]
    denominator = d[:, 0] * e[:, 1] - d[:, 1] * e[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (w[:, 0] * e[:, 1] - w[:, 1] * e[:, 0]) / denominator
        u = (w[:, 0] * d[:, 1] - w[:, 1] * d[:, 0]) / denominator
    crossing = (denominator != 0) & (t >= 0) & (t <= 1) & (u >= 0) & (u <= 1)
    points = p[:, 0] + np.where(crossing, t, 0.0)[:, None] * d
    meets = crossing.copy()
    if tolerance > 0:
        best = np.full(len(p), np.inf)
        nearest = np.zeros_like(points)
        for point, (a, b) in ((p[:, 0], (q[:, 0], q[:, 1])), (p[:, 1], (q[:, 0], q[:, 1])),
                              (q[:, 0], (p[:, 0], p[:, 1])), (q[:, 1], (p[:, 0], p[:, 1]))):
            direction = b - a
            along = np.clip(np.einsum("ij,ij->i", point - a, direction) / np.einsum("ij,ij->i", direction, direction),
                            0.0, 1.0)
            gap = point - (a + along[:, None] * direction)
            distance = np.hypot(gap[:, 0], gap[:, 1])
            closer = distance < best
            best = np.where(closer, distance, best)
            nearest = np.where(closer[:, None], point, nearest)
        touching = ~crossing & (best < tolerance)
        points = np.where(touching[:, None], nearest, points)
        meets |= touching
    return points, meets


def abutment_targets(network: Network, area: Any, assignment: SetAssignment, *,
                     tolerance: Optional[float] = None) -> Dict[Tuple[str, str], float]:
    """Y nodes per unit area of the area, per ordered pair of sets
    ``(abutting, abutted)``: the trace ends inside the area that lie on a trace
    of the abutted set, as the window convention of
    :func:`~kestova_stochastic.analysis.topology` finds them with snap
    threshold ``tolerance`` (default: the network's, else 0), each end counted
    once, with the trace it lies on. This is what the abutment terms count in
    the core box, so the result goes to ``Targets.y`` as it is; pairs without
    a Y node are left out, as are traces in no set (index -1)."""
    from .analysis import topology  # the analysis loads the extension module; the rest of this module does not need it

    found = topology(network, area, tolerance=tolerance, convention="window")
    index = np.asarray(assignment.index)
    if found.clipped is not None:
        set_of = index[found.clipped.source]
    else:
        set_of = index[network.trace_index]
    is_y = found.node_kinds == "Y"
    abutting, abutted = set_of[found.node_fractures[is_y]], set_of[found.node_others[is_y]]
    keep = (abutting >= 0) & (abutted >= 0)
    names = assignment.names
    counts: Dict[Tuple[str, str], int] = {}
    for a, b in zip(abutting[keep], abutted[keep]):
        key = (names[a], names[b])
        counts[key] = counts.get(key, 0) + 1
    return {key: count / found.area for key, count in sorted(counts.items())}


def map_targets(network: Network, area: Any, assignment: SetAssignment, *,
                table: Optional[TraceTable] = None, tolerance: Optional[float] = None,
                abutments: bool = False) -> Targets:
    """The map's targets for calibration (see the module documentation):
    P20 and P21 per set, and the crossings between sets when there are two
    or more sets; ``tolerance`` defaults to the network's (0 when unknown).
    With ``abutments``, also the Y nodes per ordered pair of sets
    (:func:`abutment_targets`, with the same tolerance) as ``Targets.y``."""
    table = trace_table(network, area, tolerance=tolerance) if table is None else table
    area_value = table.area
    p20: Dict[str, float] = {}
    p21: Dict[str, float] = {}
    for k, name in enumerate(assignment.names):
        member = assignment.index == k
        ends = int(table.ends_inside[member].sum())
        length = float(table.length[member].sum())
        if ends:
            p20[name] = ends / (2 * area_value)
        if length > 0:
            p21[name] = length / area_value
    crossings = None
    if len(assignment.names) > 1:
        snap = tolerance if tolerance is not None else (network.tolerance or 0.0)
        count = _meeting_pairs(network, area, assignment.index, float(snap))
        crossings = count / area_value if count else None
    y = abutment_targets(network, area, assignment, tolerance=tolerance) if abutments else {}
    return Targets(p20=p20, p21=p21, crossings=crossings, y=y)


# ---------------------------------------------------------------- observed fractures


def _clip_to_box(start: npt.NDArray[np.float64], end: npt.NDArray[np.float64],
                 box: Box) -> Optional[Tuple[float, float]]:
    """Liang-Barsky: the parameter interval of the segment inside the box."""
    (xmin, ymin), (xmax, ymax) = box
    t0, t1 = 0.0, 1.0
    delta = end - start
    for p, q in ((-delta[0], start[0] - xmin), (delta[0], xmax - start[0]),
                 (-delta[1], start[1] - ymin), (delta[1], ymax - start[1])):
        if p == 0:
            if q < 0:
                return None
            continue
        r = q / p
        if p < 0:
            t0 = max(t0, r)
        else:
            t1 = min(t1, r)
        if t0 > t1:
            return None
    return (t0, t1) if t1 > t0 else None


def observed_fractures(network: Network, box: Box, *, assignment: Optional[SetAssignment] = None
                       ) -> Dict[str, Tuple[Tuple[Tuple[float, float], Tuple[float, float]], ...]]:
    """The map's traces inside ``box`` as the model's observed fractures, per
    set (the assignment's sets, else the network's): each stretch of a trace
    inside the box becomes one fracture, the chord from where the stretch
    starts to where it ends. A trace is one fracture of the model (its P20,
    its crossings count it once), which its pieces would not be; the chord
    loses the trace's bends."""
    names = assignment.names if assignment is not None else network.sets
    _, _, first = _trace_ends(network)
    set_of_trace = assignment.index if assignment is not None else network.set_index[first]
    result: Dict[str, List[Tuple[Tuple[float, float], Tuple[float, float]]]] = {name: [] for name in names}
    trace = network.trace_index
    current: Optional[List[npt.NDArray[np.float64]]] = None

    def close(owner: int) -> None:
        if current is not None and set_of_trace[owner] >= 0:
            a, b = current[0], current[-1]
            if np.any(a != b):
                result[names[int(set_of_trace[owner])]].append(((float(a[0]), float(a[1])),
                                                                 (float(b[0]), float(b[1]))))

    for k in range(len(network)):
        if k and trace[k] != trace[k - 1]:
            close(int(trace[k - 1]))
            current = None
        start, end = network.segments[k]
        interval = _clip_to_box(start, end, box)
        if interval is None:
            close(int(trace[k]))
            current = None
            continue
        a, b = start + interval[0] * (end - start), start + interval[1] * (end - start)
        if current is not None and interval[0] > 0:
            close(int(trace[k]))
            current = None
        if current is None:
            current = [a]
        current.append(b)
        if interval[1] < 1:
            close(int(trace[k]))
            current = None
    if len(network):
        close(int(trace[-1]))
    return {name: tuple(fractures) for name, fractures in result.items()}


# ---------------------------------------------------------------- everything


@dataclass(frozen=True)
class SetLaws:
    """One set of a map: its traces (indices), fitted laws and targets."""

    name: str
    traces: npt.NDArray[np.intp]
    length: LengthFits
    azimuth: AzimuthFit
    p20: float
    p21: float


@dataclass(frozen=True)
class MapSets:
    """Sets, laws and targets of one map (:func:`map_sets`)."""

    assignment: SetAssignment
    sets: Tuple[SetLaws, ...]
    targets: Targets
    table: TraceTable
    mixture: Optional[MixtureFit] = None
    box: Box = field(default=((0.0, 0.0), (1.0, 1.0)))

    def set_models(self, *, observed: Optional[Mapping[str, Sequence[Any]]] = None,
                   **options: Any) -> Tuple[FractureSetModel, ...]:
        """One :class:`~kestova_stochastic.model.FractureSetModel` per set: the
        best length law the model has (by AIC), the azimuth law, and the map's
        P20 as the set's ``p20`` (where calibration starts; see the README);
        ``observed`` maps set names to observed fractures; ``options`` go to
        every set (e.g. ``p21``, ``minimal_spacing``)."""
        observed = observed or {}
        return tuple(FractureSetModel(name=laws.name, length=laws.length.model_distribution,
                                      azimuth=laws.azimuth.distribution, p20=laws.p20,
                                      observed_fractures=tuple(observed.get(laws.name, ())), **options)
                     for laws in self.sets)

    def network_model(self, network: Optional[Network] = None, *, buffer: float = 0.0, x_node_beta: float = 1.0,
                      **options: Any) -> NetworkModel:
        """A :class:`~kestova_stochastic.model.NetworkModel` in the box around the
        area, with ``network``'s traces inside the box as observed fractures
        (:func:`observed_fractures`) when given."""
        (xmin, ymin), (xmax, ymax) = self.box
        observed = observed_fractures(network, self.box, assignment=self.assignment) if network is not None else None
        return NetworkModel(domain=DomainModel(xmin, ymin, xmax, ymax, buffer=buffer),
                            sets=self.set_models(observed=observed, **options), x_node_beta=x_node_beta)

    def summary(self) -> str:
        lines = []
        for laws in self.sets:
            lines.append(f"set {laws.name}: {len(laws.traces)} traces, azimuth {laws.azimuth.mean:.1f} ± "
                         f"{laws.azimuth.mean_error:.1f} deg, kappa {laws.azimuth.kappa:.2f} ± "
                         f"{laws.azimuth.kappa_error:.2f}; P20 {laws.p20:.4g}, P21 {laws.p21:.4g}")
            lines.extend("  " + line for line in laws.length.table().splitlines())
        if self.targets.crossings is not None:
            lines.append(f"crossings between sets: {self.targets.crossings:.4g} per unit area")
        for (abutting, abutted), value in self.targets.y.items():
            lines.append(f"Y nodes of {abutting} on {abutted}: {value:.4g} per unit area")
        return "\n".join(lines)


def _bounds(area: Any) -> Box:
    bounds = getattr(area, "bounds", None)
    if bounds is not None:
        values = np.asarray(bounds, dtype=np.float64).ravel()
        return ((float(values[0]), float(values[1])), (float(values[2]), float(values[3])))
    centre, radius = np.asarray(area.centre, float), float(area.radius)
    return ((float(centre[0] - radius), float(centre[1] - radius)),
            (float(centre[0] + radius), float(centre[1] + radius)))


def map_sets(network: Network, area: Any, *, ranges: Optional[Mapping[str, Tuple[float, float]]] = None,
             k: Optional[int] = None, names: Optional[Sequence[str]] = None, seed: int = 0,
             min_length: Optional[float] = None, max_length: Optional[float] = None,
             tolerance: Optional[float] = None, abutments: bool = False) -> MapSets:
    """Sets (by ``ranges`` or a mixture of ``k`` von Mises laws), their length
    and azimuth laws and the map's targets, from the traces inside the area.
    ``max_length`` defaults to the diagonal of the box around the area (the
    model's fractures are no longer than the region it simulates); see
    :func:`fit_length` for ``min_length``. With ``abutments`` the targets also
    hold the map's Y nodes per ordered pair of sets (:func:`abutment_targets`)."""
    if (ranges is None) == (k is None):
        raise ValueError("give either ranges (azimuth ranges per set) or k (the number of von Mises laws)")
    table = trace_table(network, area, tolerance=tolerance)
    if not np.any(table.inside):
        raise ValueError("no trace of the map lies inside the area")
    chosen = np.flatnonzero(table.inside)
    mixture = None
    if ranges is not None:
        partial = sets_by_azimuth(table.azimuth[chosen], ranges)
    else:
        mixture = fit_von_mises_mixture(table.azimuth[chosen], int(k), names=names, seed=seed)  # type: ignore[arg-type]
        partial = mixture.assignment
    index = np.full(len(table), -1, dtype=np.intp)
    index[chosen] = partial.index
    assignment = SetAssignment(partial.names, index)
    box = _bounds(area)
    diagonal = math.hypot(box[1][0] - box[0][0], box[1][1] - box[0][1])
    targets = map_targets(network, area, assignment, table=table, tolerance=tolerance, abutments=abutments)
    sets = []
    for j, name in enumerate(assignment.names):
        member = np.flatnonzero(index == j)
        if member.size < 3:
            raise ValueError(f"set {name!r} holds {member.size} traces inside the area: too few to fit its laws")
        try:
            length = fit_length(table.length[member], table.censored[member], min_length=min_length,
                                max_length=diagonal if max_length is None else max_length)
            azimuth = fit_azimuth(table.azimuth[member])
        except ValueError as error:
            raise ValueError(f"set {name!r}: {error}") from None
        sets.append(SetLaws(name, member, length, azimuth, targets.p20.get(name, 0.0), targets.p21.get(name, 0.0)))
    return MapSets(assignment, tuple(sets), targets, table, mixture, box)
