"""The in-memory record of one fracture network.

A :class:`Network` is what the runner hands out for its current configuration
(:func:`kestova_stochastic.network.current_network`), what the pattern reader
returns (:func:`kestova_stochastic.io.read_pattern`) and what plots, exports and
the analysis take.  It holds plain numpy arrays:

* ``segments`` -- shape ``(n, 2, 2)``: segment, vertex (start, end), axis (x, y);
* ``set_index`` -- shape ``(n,)``: position of each segment's set in ``sets``;
* ``sets`` -- the set labels in the order the sets were created: the set names
  for a runner's network (sets without fractures included), the set uuids for a
  pattern file (which only lists sets that hold fractures);
* ``observed`` -- shape ``(n,)``, True for observed (fixed) fractures; ``None``
  when unknown (pattern files do not say);
* ``start_in_core`` -- shape ``(n,)``, True when the start lies in the core box;
  ``None`` when the core box is unknown;
* ``core_box`` -- ``((xmin, ymin), (xmax, ymax))`` of the core box, and
  ``buffer_size``, when known;
* ``path`` -- the file a network was read from, if any;
* ``trace`` -- shape ``(n,)``: the trace (one field fracture, possibly a
  polyline) each segment is a piece of; ``None`` when every segment is a trace
  of its own (simulated networks).  Pieces of one trace are consecutive, in
  order along the polyline (each piece starts where the previous one ends), and
  share one set and one observed flag; traces are numbered 0, 1, ... in order;
* ``tolerance`` -- the snap threshold of the map or model the network comes
  from (ends closer than it to another fracture lie on it), when known.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["Box", "Network", "current_network"]

Box = Tuple[Tuple[float, float], Tuple[float, float]]


@dataclass(frozen=True)
class Network:
    """Segments of one network with their sets; see the module documentation."""

    segments: npt.NDArray[np.float64]
    set_index: npt.NDArray[np.intp]
    sets: tuple[str, ...]
    observed: Optional[npt.NDArray[np.bool_]] = None
    start_in_core: Optional[npt.NDArray[np.bool_]] = None
    core_box: Optional[Box] = None
    buffer_size: Optional[float] = None
    path: Optional[str] = None
    trace: Optional[npt.NDArray[np.intp]] = None
    tolerance: Optional[float] = None

    def __post_init__(self) -> None:
        segments = np.asarray(self.segments, dtype=np.float64)
        if segments.ndim != 3 or segments.shape[1:] != (2, 2):
            raise ValueError(f"segments must have shape (n, 2, 2), not {segments.shape}")
        count = segments.shape[0]
        set_index = np.asarray(self.set_index, dtype=np.intp)
        if set_index.shape != (count,):
            raise ValueError(f"set_index must have shape ({count},), not {set_index.shape}")
        sets = tuple(str(label) for label in self.sets)
        if count and (set_index.min() < 0 or set_index.max() >= len(sets)):
            raise ValueError(f"set_index must lie in [0, {len(sets)}) to name one of the {len(sets)} sets")
        object.__setattr__(self, "segments", segments)
        object.__setattr__(self, "set_index", set_index)
        object.__setattr__(self, "sets", sets)
        for label in ("observed", "start_in_core"):
            flags = getattr(self, label)
            if flags is None:
                continue
            flags = np.asarray(flags, dtype=np.bool_)
            if flags.shape != (count,):
                raise ValueError(f"{label} must have shape ({count},), not {flags.shape}")
            object.__setattr__(self, label, flags)
        if self.trace is not None:
            object.__setattr__(self, "trace", _checked_traces(self.trace, segments, set_index,
                                                              getattr(self, "observed")))
        if self.tolerance is not None:
            tolerance = float(self.tolerance)
            if not (tolerance >= 0.0 and np.isfinite(tolerance)):
                raise ValueError(f"tolerance must be finite and >= 0, not {self.tolerance!r}")
            object.__setattr__(self, "tolerance", tolerance)
        if self.core_box is not None:
            (xmin, ymin), (xmax, ymax) = self.core_box
            object.__setattr__(self, "core_box", ((float(xmin), float(ymin)), (float(xmax), float(ymax))))

    def __len__(self) -> int:
        return int(self.segments.shape[0])

    @property
    def trace_index(self) -> npt.NDArray[np.intp]:
        """The trace of every segment: ``trace`` when given, else each segment its own."""
        if self.trace is None:
            return np.arange(len(self), dtype=np.intp)
        return self.trace

    @property
    def trace_count(self) -> int:
        """Number of traces (field fractures); the number of segments when each is its own."""
        if self.trace is None or len(self) == 0:
            return len(self)
        return int(self.trace[-1]) + 1

    @property
    def set_ids(self) -> list[str]:
        """The set label of every segment, in order."""
        return [self.sets[i] for i in self.set_index]

    def segments_of(self, set_label: str) -> npt.NDArray[np.float64]:
        """The segments of one set, shape ``(m, 2, 2)``; empty when the set has none."""
        if set_label not in self.sets:
            return np.empty((0, 2, 2), dtype=np.float64)
        chosen: npt.NDArray[np.float64] = self.segments[self.set_index == self.sets.index(set_label)]
        return chosen

    def lengths(self) -> npt.NDArray[np.float64]:
        """Euclidean length of every segment."""
        delta = self.segments[:, 1, :] - self.segments[:, 0, :]
        return np.asarray(np.hypot(delta[:, 0], delta[:, 1]), dtype=np.float64)

    def azimuths(self) -> npt.NDArray[np.float64]:
        """Azimuth of every segment from its start to its end, in degrees clockwise
        from north (the +y axis), in [0, 360)."""
        delta = self.segments[:, 1, :] - self.segments[:, 0, :]
        degrees = np.degrees(np.arctan2(delta[:, 0], delta[:, 1]))
        return np.asarray(np.mod(degrees, 360.0), dtype=np.float64)


def _checked_traces(trace: Any, segments: npt.NDArray[np.float64], set_index: npt.NDArray[np.intp],
                    observed: Optional[npt.NDArray[np.bool_]]) -> npt.NDArray[np.intp]:
    """The trace numbers as an array, refused unless pieces of one trace are
    consecutive, joined end to start, of one set and one observed flag."""
    count = segments.shape[0]
    numbers = np.asarray(trace)
    if numbers.shape != (count,):
        raise ValueError(f"trace must have shape ({count},), not {numbers.shape}")
    if count and not np.issubdtype(numbers.dtype, np.integer):
        raise ValueError(f"trace must hold integers, not {numbers.dtype}")
    numbers = numbers.astype(np.intp)
    if count == 0:
        return numbers
    steps = np.diff(numbers)
    if numbers[0] != 0 or np.any((steps != 0) & (steps != 1)):
        raise ValueError("trace must number the traces 0, 1, ... with the pieces of each trace consecutive")
    same = steps == 0
    if np.any(same):
        joined = np.all(segments[1:, 0, :] == segments[:-1, 1, :], axis=1)
        broken = np.flatnonzero(same & ~joined)
        if broken.size:
            raise ValueError(f"piece {broken[0] + 1} of trace {numbers[broken[0]]} does not start where "
                             f"the previous piece ends")
        mixed = same & (set_index[1:] != set_index[:-1])
        if observed is not None:
            mixed |= same & (observed[1:] != observed[:-1])
        if np.any(mixed):
            first = np.flatnonzero(mixed)[0]
            raise ValueError(f"the pieces of trace {numbers[first]} must share one set and one observed flag")
    return numbers


def current_network(runner: Any) -> Network:
    """The runner's current configuration as a :class:`Network` (no files involved).

    ``runner`` is an initialized ``FractureSimulationRunner``; its sets are named
    in creation order, empty ones included, observed fractures come first in
    each set.
    """
    data = runner.configuration()
    # The model's snap tolerance: that of its abutments (the largest, when
    # they differ); unknown (None) for a model without abutments.
    abutments = getattr(runner, "abutments", ())
    tolerance = max((float(a["tolerance"]) for a in abutments), default=None)
    return Network(segments=data["segments"], set_index=data["set_index"], sets=tuple(data["set_names"]),
                   observed=data["observed"], start_in_core=data["start_in_core"],
                   core_box=data["core_box"], buffer_size=data["buffer_size"], tolerance=tolerance)
