"""What a fracture network holds: intensities, topology and connectivity in a window.

Every function takes a :class:`~kestova_stochastic.network.Network` and a
window, an axis-aligned box ``((xmin, ymin), (xmax, ymax))`` (or a
``BoundingBox2D``). Without a window the network's core box is used; a network
that does not know its core box (a pattern file read on its own) needs one.
The window is closed: a point on its boundary is inside. :func:`analyse`,
:func:`topology`, :func:`connectivity`, :func:`intensities` and
:func:`clip_traces` also take a target area: a
:class:`~kestova_stochastic.area.PolygonArea` (polygons with holes, e.g. an
outcrop outline) or a :class:`~kestova_stochastic.area.CircleArea`.

Traces. A network whose ``trace`` groups pieces into polylines (a field map
read with ``polylines="trace"``) is analysed trace by trace: a trace is one
fracture, its interior vertices are not nodes, its length is the polyline's,
and a crossing or abutment counts once per meeting of two traces. Traces are
clipped to the area (:func:`clip_traces`): a trace that leaves and re-enters
becomes several clipped traces; node and branch ``fractures`` then number the
clipped traces (``Topology.clipped``). Simulated networks (every segment its
own trace) in a box are analysed as before.

Two topology conventions (``convention=``), with snap threshold ``tolerance``
(default: the network's own ``tolerance``, 0 when it has none):

==========================  ==================================  ==================================
                            ``"window"`` (default)              ``"field"`` (outcrop maps)
==========================  ==================================  ==================================
trace end on another trace  Y when within distance <= tolerance  Y when closer than s (strictly)
end at the area boundary    E when the boundary made it and     E when closer than s to the
                            nothing meets it there              boundary, whatever meets there
two ends meeting only       two Y                               two I (a V)
each other
four or more branch ends    one Y per end                       one X node
at one point
short pieces                kept                                traces and branches not longer
                                                                than 2 s dropped as artefacts
counts                      N_L = (I+Y)/2, N_B = (I+3Y+4X)/2    N_T = (I+Y)/2, N_B likewise
                                                                (E excluded)
P22 / B22                   P21 x mean trace length /           P21 x mean clipped trace length /
                            P21 x mean branch length            P21 x total length / N_B
==========================  ==================================  ==================================

Both give C_L = 2(X+Y)/N_T, C_B = (3Y+4X)/N_B, P21 = trace length in the area /
area, and (``Topology.p20``, ``Topology.b20``) P20 = N_T/area, B20 =
N_B/area; branch classes I-I, I-C, C-C, I-E, C-E, E-E (C an X or Y end). For
circular areas, :func:`mauldon` gives Mauldon's estimators from the trace ends
inside the circle (I + Y) and the points where traces meet it (E): mean trace
length (pi r / 2) E / (I + Y), density (I + Y) / (2 A), intensity E / (4 r).

Intensities (:func:`intensities`, :func:`p10`), per set and for all sets:

* P20 -- fractures whose start lies in the window, per unit area; and, as a
  second figure, fractures that share at least one point with it, per unit area;
* P21 -- fracture length inside the window per unit area;
* mean and median trace length -- of the fractures whose start lies in the
  window (the population P20 counts, free of the bias towards long fractures
  that counting fractures crossing the window would bring);
* P10 -- fractures met per unit length of scanline, along given segments or a
  family of parallel lines at a spacing and an azimuth, clipped to the window.

Topology (:func:`topology`, after Sanderson & Nixon 2015). Which fractures
meet is decided exactly (the segments are exact, so are the counts); candidate
pairs come from the extension module's spatial index.

* every fracture end in the window is one I node (free) or one Y node (it lies
  on at least one other fracture); with ``tolerance`` t > 0, an end within
  distance t of a fracture it does not touch lies on it (a snapped end;
  distances within the tolerance are decided in double precision);
* every pair of fractures whose interiors cross, at a point in the window, is
  one X node: three fractures through one point are three X nodes there;
* every point where a fracture leaves the window, unless it is itself a node,
  is one E node;
* branches are the pieces of fractures, clipped to the window, between
  consecutive distinct nodes along each fracture; their ends are I (free end),
  C (a node where the fracture meets another) or E (window exit), giving the
  classes I-I, I-C, C-C, I-E, C-E, E-E;
* N_L = (I + Y)/2, N_B = (I + 3Y + 4X)/2, connections per line C_L = 2(Y + X)/N_L,
  per branch C_B = (3Y + 4X)/N_B, dimensionless intensities P22 = P21 x mean
  trace length and B22 = P21 x mean branch length (the branches counted in the
  window). Where nodes coincide (three fractures through one point, two ends
  meeting, collinear overlaps) N_B differs from the number of branches: both
  are reported.

Connectivity (:func:`connectivity`): clusters are the fractures in the window
joined by meetings in the window; cluster 0 is the largest (most fractures,
then most length). A cluster percolates along x when it reaches both the xmin
and the xmax side of the window, along y for ymin and ymax. The percolation
parameter is sum(l^2)/A over the fractures whose start lies in the window.

Set pairs (:func:`set_pair_contacts`): pairs of fractures that meet, per pair
of sets, with two conventions: ``"window"`` (the meeting point lies in the
window) and ``"near_box"``, the rule of the simulation's pair terms (at least
one of the two starts in the closed box), with which the different-set pairs
add up to the run's ``inter_set_x_nodes`` statistic.
"""

from __future__ import annotations

import importlib
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Dict, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import kestova_stochastic_py_stochastic as _ks

from .area import CircleArea, PolygonArea
from .network import Box, Network

__all__ = [
    "BRANCH_CLASSES",
    "CONVENTIONS",
    "CircleArea",
    "ClippedTraces",
    "Mauldon",
    "PolygonArea",
    "clip_traces",
    "mauldon",
    "Connectivity",
    "IntensityRow",
    "Intensities",
    "NetworkAnalysis",
    "P10",
    "SetPairCount",
    "Topology",
    "analyse",
    "analysis_window",
    "connectivity",
    "intensities",
    "inter_set_contacts",
    "p10",
    "parallel_scanlines",
    "set_pair_contacts",
    "topology",
]

WindowLike = Union[Box, Sequence[Sequence[float]], PolygonArea, CircleArea, Any, None]

#: The topology conventions: "window" (the default, for simulated networks) and "field".
CONVENTIONS = ("window", "field")
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]

#: Branch classes by the kinds of their two ends (I free end, C node, E window exit).
BRANCH_CLASSES = ("I-I", "I-C", "C-C", "I-E", "C-E", "E-E")
_END_LETTERS = ("I", "C", "E")
_NODE_LETTERS = ("I", "Y", "X", "E")
# Contact kind bits from the extension module.
_CROSSING = 1
_SNAPPED = 32


def _as_box(window: Any) -> Box:
    if not isinstance(window, (np.ndarray, Sequence)) and callable(getattr(window, "min", None)):
        low, high = window.min(), window.max()
        corners = ((float(low.value(0)), float(low.value(1))), (float(high.value(0)), float(high.value(1))))
    else:
        try:
            (x0, y0), (x1, y1) = window
            corners = ((float(x0), float(y0)), (float(x1), float(y1)))
        except (TypeError, ValueError):
            raise ValueError(f"a window is ((xmin, ymin), (xmax, ymax)) or a BoundingBox2D, not {window!r}") from None
    if not all(math.isfinite(v) for corner in corners for v in corner):
        raise ValueError(f"the window corners must be finite numbers, got {corners}")
    if corners[1][0] <= corners[0][0] or corners[1][1] <= corners[0][1]:
        raise ValueError(f"the window must have max > min on both axes, got {corners}")
    if not _area(corners) > 0.0:
        raise ValueError(f"the window {corners} is too small: its area rounds to 0 in double precision, so no "
                         "intensity can be computed (scale the coordinates)")
    return corners


def analysis_window(network: Network, window: WindowLike = None) -> Box:
    """The window an analysis uses: ``window`` when given, else the network's core box."""
    if window is not None:
        return _as_box(window)
    if network.core_box is None:
        source = f" ({network.path})" if network.path else ""
        raise ValueError(f"the network{source} does not know its core box: pass the window to analyse, "
                         "window=((xmin, ymin), (xmax, ymax))")
    return _as_box(network.core_box)


def _flat(box: Box) -> Tuple[float, float, float, float]:
    (x0, y0), (x1, y1) = box
    return (x0, y0, x1, y1)


def _area(box: Box) -> float:
    (x0, y0), (x1, y1) = box
    return (x1 - x0) * (y1 - y0)


def _check_tolerance(tolerance: float) -> float:
    value = float(tolerance)
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"the tolerance must be a finite number >= 0, got {tolerance!r}")
    return value


def _checked_segments(network: Network) -> FloatArray:
    segments = network.segments
    finite = np.isfinite(segments).all(axis=(1, 2))
    if not finite.all():
        bad = int(np.flatnonzero(~finite)[0])
        raise ValueError(f"segment {bad} has a non-finite coordinate: {segments[bad].tolist()}")
    degenerate = (segments[:, 0, :] == segments[:, 1, :]).all(axis=1)
    if degenerate.any():
        bad = int(np.flatnonzero(degenerate)[0])
        raise ValueError(f"segment {bad} has zero length (both ends at {segments[bad, 0].tolist()})")
    return np.ascontiguousarray(segments, dtype=np.float64)


# ---------------------------------------------------------------- intensities


@dataclass(frozen=True)
class IntensityRow:
    """The intensities of one set (or of all sets, label ``"all"``) in the window."""

    label: str
    count_start: int          # fractures whose start lies in the window
    count_intersecting: int   # fractures sharing a point with the window
    p20: float                # count_start / area
    p20_intersecting: float   # count_intersecting / area
    length_in_window: float
    p21: float                # length_in_window / area
    mean_length: float        # of the fractures starting in the window (nan: none)
    median_length: float


@dataclass(frozen=True)
class Intensities:
    """Intensities per set, then for all sets (the last row)."""

    window: Box
    area: float
    rows: Tuple[IntensityRow, ...]

    def __getitem__(self, label: str) -> IntensityRow:
        for row in self.rows:
            if row.label == label:
                return row
        raise KeyError(f"no set {label!r} (sets: {', '.join(r.label for r in self.rows)})")

    @property
    def all(self) -> IntensityRow:
        return self.rows[-1]

    def table(self) -> str:
        """The rows as an aligned text table."""
        header = ("set", "P20", "P20 (crossing)", "P21", "mean length", "median length", "count")
        lines = [header] + [(r.label, f"{r.p20:.4g}", f"{r.p20_intersecting:.4g}", f"{r.p21:.4g}",
                             f"{r.mean_length:.4g}", f"{r.median_length:.4g}", str(r.count_start))
                            for r in self.rows]
        widths = [max(len(line[k]) for line in lines) for k in range(len(header))]
        return "\n".join("  ".join(cell.ljust(w) if k == 0 else cell.rjust(w)
                                   for k, (cell, w) in enumerate(zip(line, widths))) for line in lines)


def _clip(network: Network, box: Box) -> Dict[str, Any]:
    segments = _checked_segments(network)
    clipped: Dict[str, Any] = _scaled_call(segments, box, lambda scaled, flat, factor: _ks.window_clip(scaled, flat))
    return clipped


def _rows(network: Network, box: Box, in_window: BoolArray, start_in_window: BoolArray,
          clipped_length: FloatArray) -> Tuple[IntensityRow, ...]:
    return _set_rows(network.sets, network.set_index, _area(box), in_window, start_in_window, clipped_length,
                     network.lengths())


def _set_rows(sets: Tuple[str, ...], set_index: npt.NDArray[np.intp], area: float, in_window: BoolArray,
              start_in_window: BoolArray, clipped_length: FloatArray, lengths: FloatArray) -> Tuple[IntensityRow, ...]:
    """Rows per set and for all, over fractures (or traces) with their set, whether
    they reach the area or start in it, their length inside and their length."""
    groups = [(label, set_index == position) for position, label in enumerate(sets)]
    groups.append(("all", np.ones(len(set_index), dtype=np.bool_)))
    rows = []
    for label, member in groups:
        starting = lengths[member & start_in_window]
        count_start = int(starting.size)
        count_intersecting = int(np.count_nonzero(member & in_window))
        length = float(clipped_length[member].sum())
        rows.append(IntensityRow(
            label=label, count_start=count_start, count_intersecting=count_intersecting,
            p20=count_start / area, p20_intersecting=count_intersecting / area,
            length_in_window=length, p21=length / area,
            mean_length=float(starting.mean()) if count_start else math.nan,
            median_length=float(np.median(starting)) if count_start else math.nan))
    return tuple(rows)


def intensities(network: Network, window: WindowLike = None) -> Intensities:
    """P20 (two figures), P21, mean and median trace length per set and for all sets.

    In a :class:`PolygonArea` or :class:`CircleArea`, and for polyline traces,
    the figures count traces (a polyline is one) and their length inside the area."""
    if _trace_path(network, window, "window"):
        return _analyse_traces(network, window, 0.0, "window").intensities
    box = analysis_window(network, window)
    clipped = _clip(network, box)
    return Intensities(window=box, area=_area(box),
                       rows=_rows(network, box, clipped["in_window"], clipped["start_in_window"],
                                  clipped["clipped_length"]))


# ---------------------------------------------------------------- P10


@dataclass(frozen=True)
class P10:
    """Fractures met along scanlines (clipped to the window).

    ``hits[k, s]`` is the number of fractures of set ``s`` that scanline ``k``
    meets; ``lengths[k]`` its length in the window.
    """

    window: Box
    sets: Tuple[str, ...]
    scanlines: FloatArray
    lengths: FloatArray
    hits: IntArray

    @property
    def total_length(self) -> float:
        return float(self.lengths.sum())

    def per_set(self) -> Dict[str, float]:
        """P10 of every set over all scanlines together."""
        total = self.total_length
        return {label: (float(self.hits[:, s].sum()) / total if total > 0 else math.nan)
                for s, label in enumerate(self.sets)}

    @property
    def all(self) -> float:
        """P10 of all sets over all scanlines together."""
        total = self.total_length
        return float(self.hits.sum()) / total if total > 0 else math.nan

    def per_scanline(self) -> FloatArray:
        """P10 of all sets along each scanline (nan for a scanline of zero length)."""
        with np.errstate(invalid="ignore", divide="ignore"):
            values: FloatArray = np.where(self.lengths > 0, self.hits.sum(axis=1) / self.lengths, np.nan)
        return values


def _clip_lines(lines: FloatArray, box: Box) -> FloatArray:
    """Lines clipped to the box (Liang-Barsky); lines missing it become NaN rows."""
    (x0, y0), (x1, y1) = box
    start = lines[:, 0, :]
    delta = lines[:, 1, :] - start
    low = np.zeros(len(lines))
    high = np.ones(len(lines))
    keep = np.ones(len(lines), dtype=np.bool_)
    for axis, (lo, hi) in enumerate(((x0, x1), (y0, y1))):
        d = delta[:, axis]
        p = start[:, axis]
        flat = d == 0
        keep &= ~flat | ((p >= lo) & (p <= hi))
        with np.errstate(divide="ignore", invalid="ignore"):
            t_lo = (lo - p) / d
            t_hi = (hi - p) / d
        enter = np.where(d > 0, t_lo, t_hi)
        leave = np.where(d > 0, t_hi, t_lo)
        low = np.where(flat, low, np.maximum(low, enter))
        high = np.where(flat, high, np.minimum(high, leave))
    keep &= low <= high
    clipped = np.stack([start + low[:, None] * delta, start + high[:, None] * delta], axis=1)
    clipped[~keep] = np.nan
    result: FloatArray = clipped
    return result


def parallel_scanlines(window: Box, spacing: float, azimuth: float) -> FloatArray:
    """Parallel lines ``spacing`` apart, at ``azimuth`` degrees clockwise from
    north, through the window's centre and on both sides of it, clipped to the
    window: an array of shape (k, 2, 2)."""
    box = _as_box(window)
    if not (math.isfinite(spacing) and spacing > 0):
        raise ValueError(f"the scanline spacing must be a finite number > 0, got {spacing!r}")
    if not math.isfinite(azimuth):
        raise ValueError(f"the scanline azimuth must be a finite number of degrees, got {azimuth!r}")
    (x0, y0), (x1, y1) = box
    centre = np.array([(x0 + x1) / 2, (y0 + y1) / 2])
    direction = np.array([math.sin(math.radians(azimuth)), math.cos(math.radians(azimuth))])
    normal = np.array([direction[1], -direction[0]])
    reach = math.hypot(x1 - x0, y1 - y0)
    count = int(math.floor(reach / 2 / spacing))
    if count > 1_000_000:
        raise ValueError(f"a spacing of {spacing} makes more than two million scanlines in the window")
    offsets = np.arange(-count, count + 1) * spacing
    middles = centre[None, :] + offsets[:, None] * normal[None, :]
    lines = np.stack([middles - reach * direction, middles + reach * direction], axis=1)
    clipped = _clip_lines(lines, box)
    inside: FloatArray = clipped[np.isfinite(clipped).all(axis=(1, 2))]
    return inside


def p10(network: Network, scanlines: Optional[npt.ArrayLike] = None, *, spacing: Optional[float] = None,
        azimuth: Optional[float] = None, window: WindowLike = None, tolerance: float = 0.0) -> P10:
    """Fractures met per unit length of scanline, per set.

    Give ``scanlines`` as an (k, 2, 2) array of segments, or ``spacing`` and
    ``azimuth`` (degrees clockwise from north) for a family of parallel lines
    across the window. Scanlines are clipped to the window; a fracture counts
    once per scanline it meets (exactly; within ``tolerance`` when > 0).
    """
    box = analysis_window(network, window)
    tolerance = _check_tolerance(tolerance)
    if scanlines is None:
        if spacing is None or azimuth is None:
            raise ValueError("p10 needs scanlines, or a spacing and an azimuth for parallel scanlines")
        lines = parallel_scanlines(box, float(spacing), float(azimuth))
    else:
        if spacing is not None or azimuth is not None:
            raise ValueError("give either scanlines or a spacing and an azimuth, not both")
        given = np.asarray(scanlines, dtype=np.float64)
        if given.ndim != 3 or given.shape[1:] != (2, 2):
            raise ValueError(f"scanlines must be an array of shape (k, 2, 2), not {given.shape}")
        if not np.isfinite(given).all():
            raise ValueError("scanlines must have finite coordinates")
        lines = _clip_lines(given, box)
    valid = np.isfinite(lines).all(axis=(1, 2))
    delta = lines[:, 1, :] - lines[:, 0, :]
    lengths = np.where(valid, np.hypot(delta[:, 0], delta[:, 1]), 0.0)
    hits = np.zeros((len(lines), len(network.sets)), dtype=np.int64)
    probed = np.flatnonzero(lengths > 0)  # a scanline missing the window, or touching it at one point, meets nothing
    if probed.size and len(network):
        found = _ks.probe_contacts(np.ascontiguousarray(lines[probed]), _checked_segments(network), tolerance)
        pairs = found["pairs"]
        np.add.at(hits, (probed[pairs[:, 0]], network.set_index[pairs[:, 1]]), 1)
    return P10(window=box, sets=network.sets, scanlines=lines, lengths=lengths, hits=hits)


# ---------------------------------------------------------------- topology


@dataclass(frozen=True)
class _SetsOnly:
    sets: Tuple[str, ...]


@dataclass(frozen=True)
class SetPairCount:
    """Pairs of fractures of two sets that meet: crossing (X) or touching (an end on the other)."""

    crossings: int = 0
    abutments: int = 0

    @property
    def total(self) -> int:
        return self.crossings + self.abutments


def _count_pairs(network: Network, pairs: IntArray, kinds: npt.NDArray[np.uint8]) -> Dict[Tuple[str, str], SetPairCount]:
    a = network.set_index[pairs[:, 0]] if len(pairs) else np.empty(0, dtype=np.intp)
    b = network.set_index[pairs[:, 1]] if len(pairs) else np.empty(0, dtype=np.intp)
    return _count_set_pairs(network.sets, a, b, (kinds & _CROSSING) != 0)


def _count_set_pairs(sets: Tuple[str, ...], a: IntArray, b: IntArray,
                     crossing: BoolArray) -> Dict[Tuple[str, str], SetPairCount]:
    counts: Dict[Tuple[str, str], SetPairCount] = {}
    network = _SetsOnly(sets)
    nsets = len(network.sets)
    if nsets == 0:
        return counts
    low, high = np.minimum(a, b), np.maximum(a, b)
    code = low * nsets + high
    x = np.bincount(code[crossing], minlength=nsets * nsets)
    y = np.bincount(code[~crossing], minlength=nsets * nsets)
    for s in range(nsets):
        for t in range(s, nsets):
            counts[(network.sets[s], network.sets[t])] = SetPairCount(int(x[s * nsets + t]), int(y[s * nsets + t]))
    return counts


@dataclass(frozen=True)
class Topology:
    """Nodes, branches and their counts in the window (see the module documentation)."""

    window: Box
    area: float
    tolerance: float
    node_positions: FloatArray          # (k, 2)
    node_kinds: npt.NDArray[np.str_]    # "I", "Y", "X", "E"
    node_fractures: IntArray            # the fracture of each node
    node_others: IntArray               # the other fracture of an X or Y node, else -1
    branch_segments: FloatArray         # (b, 2, 2)
    branch_classes: npt.NDArray[np.str_]  # "I-I", "I-C", ...
    branch_fractures: IntArray
    set_pairs: Dict[Tuple[str, str], SetPairCount]
    p21: float
    mean_trace_length: float
    n_fractures: int                    # fractures sharing a point with the window
    convention: str = "window"
    target: Any = None                  # the PolygonArea or CircleArea analysed; None for a box
    branch_length_values: Optional[FloatArray] = field(default=None, repr=False)  # along polyline traces
    clipped: Optional["ClippedTraces"] = field(default=None, repr=False)  # the traces the nodes refer to
    total_length: float = math.nan      # length of the (kept) traces in the area

    def count(self, kind: str) -> int:
        """Number of nodes of a kind: "I", "Y", "X" or "E"."""
        if kind not in _NODE_LETTERS:
            raise KeyError(f"no node kind {kind!r}; the kinds are {', '.join(_NODE_LETTERS)}")
        return int(np.count_nonzero(self.node_kinds == kind))

    @property
    def n_i(self) -> int:
        return self.count("I")

    @property
    def n_y(self) -> int:
        return self.count("Y")

    @property
    def n_x(self) -> int:
        return self.count("X")

    @property
    def n_e(self) -> int:
        return self.count("E")

    @property
    def branch_counts(self) -> Dict[str, int]:
        """Branches per class, every class listed."""
        return {label: int(np.count_nonzero(self.branch_classes == label)) for label in BRANCH_CLASSES}

    @property
    def n_lines(self) -> float:
        """N_L = (I + Y) / 2."""
        return (self.n_i + self.n_y) / 2

    @property
    def n_branches(self) -> float:
        """N_B = (I + 3Y + 4X) / 2."""
        return (self.n_i + 3 * self.n_y + 4 * self.n_x) / 2

    @property
    def connections_per_line(self) -> float:
        """C_L = 2 (Y + X) / N_L (nan without lines)."""
        return 2 * (self.n_y + self.n_x) / self.n_lines if self.n_lines else math.nan

    @property
    def connections_per_branch(self) -> float:
        """C_B = (3Y + 4X) / N_B (nan without branches)."""
        return (3 * self.n_y + 4 * self.n_x) / self.n_branches if self.n_branches else math.nan

    @property
    def proportions(self) -> Tuple[float, float, float]:
        """(I, Y, X) / (I + Y + X): the point of the ternary diagram (nan without nodes)."""
        total = self.n_i + self.n_y + self.n_x
        if total == 0:
            return (math.nan, math.nan, math.nan)
        return (self.n_i / total, self.n_y / total, self.n_x / total)

    @property
    def n_traces(self) -> float:
        """N_T = (I + Y) / 2, the field convention's name for N_L."""
        return self.n_lines

    @property
    def p20(self) -> float:
        """N_T / area: traces per unit area as the node counts give them."""
        return self.n_traces / self.area

    @property
    def b20(self) -> float:
        """N_B / area: branches per unit area."""
        return self.n_branches / self.area

    @property
    def branch_lengths(self) -> FloatArray:
        if self.branch_length_values is not None:
            return self.branch_length_values
        delta = self.branch_segments[:, 1, :] - self.branch_segments[:, 0, :]
        lengths: FloatArray = np.hypot(delta[:, 0], delta[:, 1])
        return lengths

    @property
    def mean_branch_length(self) -> float:
        return float(self.branch_lengths.mean()) if len(self.branch_segments) else math.nan

    @property
    def p22(self) -> float:
        """Dimensionless intensity P21 x mean trace length."""
        return self.p21 * self.mean_trace_length

    @property
    def b22(self) -> float:
        """Dimensionless intensity: P21 x mean branch length (window convention, the
        branches counted); P21 x total trace length / N_B (field convention)."""
        if self.convention == "field":
            return self.p21 * self.total_length / self.n_branches if self.n_branches else math.nan
        return self.p21 * self.mean_branch_length

    def summary(self) -> str:
        counts = ", ".join(f"{label} {value}" for label, value in self.branch_counts.items())
        pairs = "; ".join(f"{a}-{b}: {c.crossings} X, {c.abutments} Y" for (a, b), c in self.set_pairs.items())
        return "\n".join([
            f"nodes: I {self.n_i}, Y {self.n_y}, X {self.n_x}, E {self.n_e}",
            f"branches: {len(self.branch_segments)} ({counts})",
            f"N_L {self.n_lines:g}, N_B {self.n_branches:g}, C_L {self.connections_per_line:.3f}, "
            f"C_B {self.connections_per_branch:.3f}",
            f"P21 {self.p21:.4g}, P22 {self.p22:.4g}, B22 {self.b22:.4g}",
            f"set pairs: {pairs or 'none'}",
        ] + ([f"field convention: N_T {self.n_traces:g}, P20 {self.p20:.4g}, B20 {self.b20:.4g}, "
              f"area {self.area:.6g}"] if self.convention == "field" else []))


@dataclass(frozen=True)
class Connectivity:
    """Clusters of fractures meeting in the window, and percolation.

    ``cluster[i]`` is the cluster of fracture i (-1 when it misses the window);
    clusters are numbered by decreasing size (fractures, then length).
    """

    window: Box
    area: float
    cluster: IntArray
    sizes: IntArray            # fractures per cluster
    lengths: FloatArray        # length in the window per cluster
    spans_x: BoolArray         # the cluster reaches the xmin and the xmax sides
    spans_y: BoolArray         # the cluster reaches the ymin and the ymax sides
    percolation_parameter: float
    edges: IntArray = field(repr=False)  # (m, 2): pairs of fractures meeting in the window
    edge_crossing: BoolArray = field(repr=False)

    @property
    def n_clusters(self) -> int:
        return int(self.sizes.size)

    @property
    def largest_share(self) -> float:
        """Share of the fractures in the window that belong to the largest cluster."""
        total = int(self.sizes.sum())
        return float(self.sizes[0]) / total if total else math.nan

    @property
    def largest_length_share(self) -> float:
        """Share of the fracture length in the window that belongs to the largest cluster."""
        total = float(self.lengths.sum())
        return float(self.lengths[0]) / total if total > 0 else math.nan

    @property
    def percolates_x(self) -> bool:
        return bool(self.spans_x.any())

    @property
    def percolates_y(self) -> bool:
        return bool(self.spans_y.any())

    def to_networkx(self, network: Optional[Network] = None) -> Any:
        """The intersection graph as a ``networkx.Graph``: one node per fracture in
        the window (attributes ``cluster``, and ``set`` and ``length`` when the
        network is given), one edge per pair meeting in the window (attribute
        ``crossing``). Needs networkx (Debian: python3-networkx)."""
        try:
            networkx = importlib.import_module("networkx")
        except ImportError:
            raise ImportError("to_networkx needs networkx (Debian: apt-get install python3-networkx)") from None
        graph = networkx.Graph()
        members = np.flatnonzero(self.cluster >= 0)
        lengths = network.lengths() if network is not None else None
        for i in members.tolist():
            attributes: Dict[str, Any] = {"cluster": int(self.cluster[i])}
            if network is not None and lengths is not None:
                attributes["set"] = network.sets[int(network.set_index[i])]
                attributes["length"] = float(lengths[i])
            graph.add_node(i, **attributes)
        graph.add_edges_from((int(a), int(b), {"crossing": bool(c)})
                             for (a, b), c in zip(self.edges.tolist(), self.edge_crossing.tolist()))
        return graph

    def summary(self) -> str:
        return "\n".join([
            f"clusters: {self.n_clusters}; largest: {int(self.sizes[0]) if self.n_clusters else 0} fractures "
            f"({self.largest_share:.1%} of them, {self.largest_length_share:.1%} of the length)",
            f"percolates: x {'yes' if self.percolates_x else 'no'}, y {'yes' if self.percolates_y else 'no'}; "
            f"percolation parameter sum(l^2)/A = {self.percolation_parameter:.4g}",
        ])


@dataclass(frozen=True)
class NetworkAnalysis:
    """Intensities, topology and connectivity of one network in one window."""

    intensities: Intensities
    topology: Topology
    connectivity: Connectivity

    def summary(self) -> str:
        (x0, y0), (x1, y1) = self.intensities.window
        return "\n".join([f"window [({x0:g}, {y0:g}) - ({x1:g}, {y1:g})], area {self.intensities.area:g}",
                          self.intensities.table(), self.topology.summary(), self.connectivity.summary()])


def analyse(network: Network, window: WindowLike = None, *, tolerance: Optional[float] = None,
            convention: str = "window") -> NetworkAnalysis:
    """Intensities, topology and connectivity in one pass over the network.

    ``window`` is a box, a :class:`PolygonArea` or a :class:`CircleArea`;
    ``tolerance`` defaults to the network's own (``network.tolerance``, 0 when
    it has none); ``convention`` is ``"window"`` or ``"field"`` (see the module
    documentation). Polyline traces, non-box areas and the field convention are
    analysed trace by trace on clipped traces (``Topology.clipped``)."""
    convention = _check_convention(convention)
    tolerance = _network_tolerance(network, tolerance)
    if _trace_path(network, window, convention):
        return _analyse_traces(network, window, tolerance, convention)
    box = analysis_window(network, window)
    raw: Dict[str, Any] = _scaled_call(_checked_segments(network), box, lambda segments, flat, factor:
                                       _ks.network_topology(segments, flat, tolerance * factor))
    rows = _rows(network, box, raw["in_window"], raw["start_in_window"], raw["clipped_length"])
    return NetworkAnalysis(intensities=Intensities(window=box, area=_area(box), rows=rows),
                           topology=_topology(network, box, tolerance, raw, rows[-1]),
                           connectivity=_connectivity(network, box, raw))


def topology(network: Network, window: WindowLike = None, *, tolerance: Optional[float] = None,
             convention: str = "window") -> Topology:
    """Nodes, branches, their counts and the set-pair meetings in the window or area."""
    return analyse(network, window, tolerance=tolerance, convention=convention).topology


def connectivity(network: Network, window: WindowLike = None, *, tolerance: Optional[float] = None,
                 convention: str = "window") -> Connectivity:
    """Clusters, their sizes and lengths, and percolation in the window or area."""
    return analyse(network, window, tolerance=tolerance, convention=convention).connectivity


def _check_convention(convention: str) -> str:
    if convention not in CONVENTIONS:
        raise ValueError(f"unknown convention {convention!r}; expected 'window' or 'field'")
    return convention


def _network_tolerance(network: Network, tolerance: Optional[float]) -> float:
    if tolerance is None:
        return network.tolerance if network.tolerance is not None else 0.0
    return _check_tolerance(tolerance)


def _is_area(window: Any) -> bool:
    return isinstance(window, (PolygonArea, CircleArea))


def _trace_path(network: Network, window: Any, convention: str) -> bool:
    """Whether the analysis goes trace by trace (polylines, a polygon or circle, the field convention)."""
    return _is_area(window) or convention == "field" or network.trace_count < len(network)


# Coordinates whose largest magnitude is below this are scaled up by a power of
# two (exact) before the exact predicates see them, and the results scaled
# back: the predicates' products of such tiny numbers would underflow.
_TINY = 2.0 ** -150


def _exponent(magnitude: float) -> int:
    """The power of two that brings a tiny magnitude near 1 (0 for ordinary ones)."""
    if not (0.0 < magnitude < _TINY):
        return 0
    return -math.frexp(magnitude)[1]


def _scaled_call(segments: FloatArray, box: Box, call: Any) -> Dict[str, Any]:
    """Calls the extension on the box analysis, scaled up when the coordinates are tiny."""
    flat = _flat(box)
    magnitude = max(float(np.abs(segments).max()) if segments.size else 0.0, max(abs(v) for v in flat))
    k = _exponent(magnitude)
    if k == 0:
        return dict(call(segments, flat, 1.0))
    raw = dict(call(np.ldexp(segments, k), tuple(math.ldexp(v, k) for v in flat), math.ldexp(1.0, k)))
    for key in ("clipped_length", "node_position", "branch_segment"):
        if key in raw:
            raw[key] = np.ldexp(raw[key], -k)
    return raw


def _box_ring(box: Box) -> FloatArray:
    (x0, y0), (x1, y1) = box
    return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], dtype=np.float64)


def _trace_raw(network: Network, target: Any, box: Box, tolerance: float, field_rules: bool) -> Dict[str, Any]:
    """The extension's trace analysis of the network in the area (scaled when tiny)."""
    segments = _checked_segments(network)
    trace = network.trace_index.astype(np.uint32)
    if isinstance(target, CircleArea):
        rings: list[FloatArray] = []
        ring_polygon: list[int] = []
        circle: Optional[Tuple[float, float, float]] = (target.centre[0], target.centre[1], target.radius)
        magnitude = max(abs(target.centre[0]), abs(target.centre[1])) + target.radius
    else:
        rings = [np.ascontiguousarray(r) for r in target.rings] if target is not None else [_box_ring(box)]
        ring_polygon = [p for p, polygon in enumerate(target.polygons) for _ in polygon] if target is not None \
            else [0]
        circle = None
        magnitude = max(float(np.abs(r).max()) for r in rings)
    if segments.size:
        magnitude = max(magnitude, float(np.abs(segments).max()))
    k = _exponent(magnitude)
    if k:
        segments = np.ldexp(segments, k)
        rings = [np.ldexp(r, k) for r in rings]
        circle = tuple(math.ldexp(v, k) for v in circle) if circle is not None else None  # type: ignore[assignment]
        tolerance = math.ldexp(tolerance, k)
    raw = dict(_ks.trace_topology(segments, trace, rings, circle, tolerance, field_rules, ring_polygon))
    if k:
        for key in ("pieces", "length", "source_length_inside", "node_position", "branch_segment", "branch_length"):
            raw[key] = np.ldexp(raw[key], -k)
    return raw


class ClippedTraces(NamedTuple):
    """Traces clipped to an area (:func:`clip_traces`).

    ``network`` holds the clipped pieces, ``network.trace`` numbering the
    clipped traces (a trace that leaves and re-enters the area is several), each
    with the set and observed flag of its source trace; per clipped trace,
    ``ends_cut`` is how many of its ends lie on the boundary (0, 1 or 2: the
    censored ends), ``lengths`` its length inside the area and ``source`` the
    trace of the input network it comes from.
    """

    network: Network
    ends_cut: IntArray
    lengths: FloatArray
    source: IntArray


def _clipped(network: Network, raw: Mapping[str, Any], tolerance: float) -> ClippedTraces:
    trace = network.trace_index
    first = np.flatnonzero(np.r_[True, np.diff(trace) != 0]) if len(trace) else np.empty(0, dtype=np.intp)
    source = raw["source"].astype(np.int64)
    piece_trace = raw["piece_trace"].astype(np.intp)
    piece_source = source[piece_trace] if len(piece_trace) else np.empty(0, dtype=np.int64)
    set_index = network.set_index[first[piece_source]] if len(piece_source) else np.empty(0, dtype=np.intp)
    observed = None if network.observed is None else network.observed[first[piece_source]]
    clipped = Network(segments=raw["pieces"].reshape(-1, 2, 2), set_index=set_index, sets=network.sets,
                      observed=observed, path=network.path, trace=piece_trace, tolerance=tolerance)
    return ClippedTraces(network=clipped, ends_cut=raw["ends_cut"].astype(np.int64),
                         lengths=np.asarray(raw["length"], dtype=np.float64), source=source)


def clip_traces(network: Network, area: WindowLike, *, tolerance: Optional[float] = None) -> ClippedTraces:
    """The network's traces clipped to ``area`` (a box, a :class:`PolygonArea` or
    a :class:`CircleArea`): what a map holds inside its target area, with the
    ends the boundary cut (for censored length fits). Nothing is dropped; the
    tolerance (default: the network's) is carried by the clipped network."""
    tolerance = _network_tolerance(network, tolerance)
    target: Any = area if _is_area(area) else None
    box = target.bounds if target is not None else analysis_window(network, area)
    return _clipped(network, _trace_raw(network, target, box, tolerance, False), tolerance)


def _trace_lengths(network: Network) -> FloatArray:
    """Polyline length of every trace."""
    count = network.trace_count
    if not count:
        return np.empty(0, dtype=np.float64)
    return np.asarray(np.bincount(network.trace_index, weights=network.lengths(), minlength=count), dtype=np.float64)


def _analyse_traces(network: Network, window: Any, tolerance: float, convention: str) -> NetworkAnalysis:
    target: Any = window if _is_area(window) else None
    box = target.bounds if target is not None else analysis_window(network, window)
    area = float(target.area) if target is not None else _area(box)
    if not area > 0.0:
        raise ValueError("the area is too small: it rounds to 0 in double precision, so no intensity can be "
                         "computed (scale the coordinates)")
    field_rules = convention == "field"
    raw = _trace_raw(network, target, box, tolerance, field_rules)
    clipped = _clipped(network, raw, tolerance)
    kept = ~raw["dropped"]
    trace = network.trace_index
    first = np.flatnonzero(np.r_[True, np.diff(trace) != 0]) if len(trace) else np.empty(0, dtype=np.intp)
    trace_sets = network.set_index[first]
    full = _trace_lengths(network)
    start_inside = raw["source_start_inside"]
    inside = raw["source_length_inside"]
    rows = _set_rows(network.sets, trace_sets, area, inside > 0, start_inside, inside, full)
    clipped_sets: IntArray = trace_sets[clipped.source] if len(clipped.source) else np.empty(0, dtype=np.int64)
    total = float(clipped.lengths[kept].sum())
    mean = float(clipped.lengths[kept].mean()) if field_rules and kept.any() else rows[-1].mean_length
    kinds = np.array(_NODE_LETTERS, dtype=np.str_)[raw["node_kind"].astype(np.intp)]
    ends = raw["branch_ends"].astype(np.intp)
    classes = _branch_classes(ends)
    pairs = raw["meeting_pair"].astype(np.int64)
    crossing = raw["meeting_crossing"]
    set_pairs = _count_set_pairs(network.sets, clipped_sets[pairs[:, 0]] if len(pairs) else pairs[:, 0],
                                 clipped_sets[pairs[:, 1]] if len(pairs) else pairs[:, 1], crossing)
    topology_ = Topology(
        window=box, area=area, tolerance=tolerance,
        node_positions=raw["node_position"], node_kinds=kinds,
        node_fractures=raw["node_trace"].astype(np.int64), node_others=raw["node_other"].astype(np.int64),
        branch_segments=raw["branch_segment"].reshape(-1, 2, 2), branch_classes=classes,
        branch_fractures=raw["branch_trace"].astype(np.int64), set_pairs=set_pairs,
        p21=total / area, mean_trace_length=mean, n_fractures=int(np.count_nonzero(kept)),
        convention=convention, target=target, branch_length_values=np.asarray(raw["branch_length"]),
        clipped=clipped, total_length=total)
    # Clusters of clipped traces, largest first.
    cluster = raw["cluster"].astype(np.int64)
    count = int(raw["cluster_count"])
    members = cluster >= 0
    sizes = np.bincount(cluster[members], minlength=count)
    lengths = np.bincount(cluster[members], weights=clipped.lengths[members], minlength=count)
    reach = np.zeros((count, 4), dtype=np.bool_)
    if target is None and len(cluster):
        # Sides of the box each clipped trace reaches (its ends on them).
        (x0, y0), (x1, y1) = box
        pieces = raw["pieces"].reshape(-1, 2, 2)
        piece_trace = raw["piece_trace"].astype(np.intp)
        points = pieces.reshape(-1, 2)
        owner = np.repeat(piece_trace, 2)
        for side, hit in enumerate((points[:, 0] == x0, points[:, 0] == x1, points[:, 1] == y0, points[:, 1] == y1)):
            chosen = owner[hit & members[owner]]
            reach[np.unique(cluster[chosen]), side] = True
    order = np.lexsort((np.arange(count), -lengths, -sizes))
    renumber = np.empty(count, dtype=np.int64)
    renumber[order] = np.arange(count)
    cluster = np.where(members, renumber[np.maximum(cluster, 0)] if count else cluster, -1)
    starting = full[start_inside]
    connectivity_ = Connectivity(
        window=box, area=area, cluster=cluster, sizes=sizes[order], lengths=lengths[order],
        spans_x=(reach[:, 0] & reach[:, 1])[order], spans_y=(reach[:, 2] & reach[:, 3])[order],
        percolation_parameter=float((starting ** 2).sum()) / area, edges=pairs, edge_crossing=crossing)
    return NetworkAnalysis(intensities=Intensities(window=box, area=area, rows=rows), topology=topology_,
                           connectivity=connectivity_)


@dataclass(frozen=True)
class Mauldon:
    """Mauldon's estimators from one sampling circle: ``ends`` (n, trace ends
    inside the circle: I + Y) and ``cuts`` (m, points where traces meet the
    circle: E), for a circle of ``radius`` and ``area``."""

    radius: float
    area: float
    ends: int
    cuts: int

    @property
    def mean_trace_length(self) -> float:
        """(pi r / 2) m / n (nan without ends)."""
        return math.pi * self.radius / 2 * self.cuts / self.ends if self.ends else math.nan

    @property
    def density(self) -> float:
        """n / (2 A): traces per unit area."""
        return self.ends / (2 * self.area)

    @property
    def intensity(self) -> float:
        """m / (4 r): trace length per unit area (P21)."""
        return self.cuts / (4 * self.radius)


def mauldon(network: Network, circle: CircleArea, *, tolerance: Optional[float] = None) -> Mauldon:
    """Mauldon's estimators of mean trace length, density and intensity from the
    trace ends inside ``circle`` and the points where traces meet it (the I + Y
    and E nodes of the field convention at the tolerance, default the network's)."""
    if not isinstance(circle, CircleArea):
        raise TypeError(f"Mauldon's estimators need a CircleArea, not {type(circle).__name__}")
    found = topology(network, circle, tolerance=tolerance, convention="field")
    return Mauldon(radius=circle.radius, area=circle.area, ends=found.n_i + found.n_y, cuts=found.n_e)


# Branch class labels by the two end kinds (code 3 * first + second).
_CLASS_LABELS = np.array([f"{a}-{b}" for a in _END_LETTERS for b in _END_LETTERS], dtype=np.str_)


def _branch_classes(ends: npt.NDArray[np.intp]) -> npt.NDArray[np.str_]:
    """The class label ("I-C", ...) of every branch from its two end kinds."""
    if not len(ends):
        return np.empty(0, dtype=np.str_)
    labels: npt.NDArray[np.str_] = _CLASS_LABELS[3 * ends[:, 0] + ends[:, 1]]
    return labels


def _topology(network: Network, box: Box, tolerance: float, raw: Mapping[str, Any], everything: IntensityRow) -> Topology:
    positions = raw["node_position"]
    kinds = np.array(_NODE_LETTERS, dtype=np.str_)[raw["node_kind"].astype(np.intp)]
    ends = raw["branch_ends"].astype(np.intp)
    classes = _branch_classes(ends)
    inside = raw["contact_in_window"]
    return Topology(
        window=box, area=_area(box), tolerance=tolerance,
        node_positions=positions, node_kinds=kinds,
        node_fractures=raw["node_fracture"].astype(np.int64), node_others=raw["node_other"].astype(np.int64),
        branch_segments=raw["branch_segment"].reshape(-1, 2, 2), branch_classes=classes,
        branch_fractures=raw["branch_fracture"].astype(np.int64),
        set_pairs=_count_pairs(network, raw["pairs"][inside], raw["kinds"][inside]),
        p21=everything.p21, mean_trace_length=everything.mean_length,
        n_fractures=everything.count_intersecting)


def _connectivity(network: Network, box: Box, raw: Mapping[str, Any]) -> Connectivity:
    cluster = raw["cluster"].astype(np.int64)
    count = int(raw["cluster_count"])
    members = cluster >= 0
    sizes = np.bincount(cluster[members], minlength=count)
    lengths = np.bincount(cluster[members], weights=raw["clipped_length"][members], minlength=count)
    sides = raw["sides"]
    reach = np.zeros((count, 4), dtype=np.bool_)
    for side in range(4):
        reach[np.unique(cluster[members & sides[:, side]]), side] = True
    # Largest first: most fractures, then most length, then first numbered.
    order = np.lexsort((np.arange(count), -lengths, -sizes))
    renumber = np.empty(count, dtype=np.int64)
    renumber[order] = np.arange(count)
    cluster = np.where(members, renumber[np.maximum(cluster, 0)] if count else cluster, -1)
    inside = raw["contact_in_window"]
    pairs = raw["pairs"][inside]
    lengths_all = network.lengths()
    starting = lengths_all[raw["start_in_window"]]
    return Connectivity(
        window=box, area=_area(box), cluster=cluster, sizes=sizes[order], lengths=lengths[order],
        spans_x=(reach[:, 0] & reach[:, 1])[order], spans_y=(reach[:, 2] & reach[:, 3])[order],
        percolation_parameter=float((starting ** 2).sum()) / _area(box),
        edges=pairs.astype(np.int64), edge_crossing=(raw["kinds"][inside] & _CROSSING) != 0)


# ---------------------------------------------------------------- set pairs


def set_pair_contacts(network: Network, window: WindowLike = None, *, convention: str = "window",
                      tolerance: float = 0.0) -> Dict[Tuple[str, str], SetPairCount]:
    """Pairs of fractures that meet, per pair of sets (keys in set order, a set
    with itself included).

    ``convention="window"``: the meeting point lies in the window.
    ``convention="near_box"``: at least one of the two fractures starts in the
    (closed) box, wherever they meet -- the rule of the simulation's pair terms.
    """
    box = analysis_window(network, window)
    tolerance = _check_tolerance(tolerance)
    if convention == "window":
        return topology(network, box, tolerance=tolerance).set_pairs
    if convention != "near_box":
        raise ValueError(f"unknown convention {convention!r}; expected 'window' or 'near_box'")
    pairs, kinds = _near_box_pairs(network, _checked_segments(network), box, tolerance)
    return _count_pairs(network, pairs, kinds)


def _near_box_pairs(network: Network, segments: FloatArray, box: Box,
                    tolerance: float) -> Tuple[IntArray, npt.NDArray[np.uint8]]:
    """The meeting pairs (and their kinds) of which at least one starts in the closed box."""
    found: Dict[str, Any] = _ks.network_contacts(segments, tolerance)
    pairs: IntArray = found["pairs"]
    (x0, y0), (x1, y1) = box
    starts = segments[:, 0, :]
    start_in_box = (starts[:, 0] >= x0) & (starts[:, 0] <= x1) & (starts[:, 1] >= y0) & (starts[:, 1] <= y1)
    near = start_in_box[pairs[:, 0]] | start_in_box[pairs[:, 1]]
    return pairs[near], found["kinds"][near]


def inter_set_contacts(network: Network, box: WindowLike = None, *, tolerance: float = 0.0) -> int:
    """Pairs of fractures of different sets that meet (cross or touch) with at
    least one of them starting in the closed box: the statistic of the run's
    ``inter_set_x_nodes`` term for the same configuration and core box."""
    segments = _checked_segments(network)
    pairs, _ = _near_box_pairs(network, segments, analysis_window(network, box), _check_tolerance(tolerance))
    return int(np.count_nonzero(network.set_index[pairs[:, 0]] != network.set_index[pairs[:, 1]]))
