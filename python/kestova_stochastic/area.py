"""Target areas of an analysis besides the axis-aligned box.

The analysis functions accept, wherever they take a window:

* a box ``((xmin, ymin), (xmax, ymax))`` (or a ``BoundingBox2D``), as before;
* a :class:`PolygonArea`: one or more polygons, each a tuple of rings (the
  exterior first, then its holes), each ring an ``(m, 2)`` array of vertices
  (closing vertex optional) -- what :func:`kestova_stochastic.gis.read_area`
  returns for an outcrop outline;
* a :class:`CircleArea`: a centre and a radius (the sampling circles of
  Mauldon's estimators).

Areas are closed: a point on the boundary is inside.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["CircleArea", "PolygonArea"]

FloatArray = npt.NDArray[np.float64]
Ring = FloatArray
Polygon = Tuple[Ring, ...]


def _ring(values: Any, where: str) -> Ring:
    ring = np.array(values, dtype=np.float64)
    if ring.ndim != 2 or ring.shape[1] != 2:
        raise ValueError(f"{where} must be an (m, 2) array of vertices, not of shape {ring.shape}")
    if not np.isfinite(ring).all():
        raise ValueError(f"{where} has a coordinate that is not a finite number")
    if len(ring) > 1 and np.array_equal(ring[0], ring[-1]):
        ring = ring[:-1]
    # Repeated consecutive vertices carry no edge.
    if len(ring) > 1:
        keep = np.ones(len(ring), dtype=bool)
        keep[1:] = np.any(ring[1:] != ring[:-1], axis=1)
        ring = ring[keep]
    if len(np.unique(ring, axis=0)) < 3:
        raise ValueError(f"{where} needs at least 3 distinct vertices, has {len(np.unique(ring, axis=0))}")
    ring.setflags(write=False)
    return ring


def _signed_area(ring: Ring) -> float:
    # Relative to the first vertex: map coordinates (millions of metres) would
    # otherwise cancel in the products.
    x, y = ring[:, 0] - ring[0, 0], ring[:, 1] - ring[0, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))


def _polygon_area(polygon: Polygon) -> float:
    """Area of one polygon: its exterior's, less its holes'."""
    return abs(_signed_area(polygon[0])) - sum(abs(_signed_area(hole)) for hole in polygon[1:])


def _orient(ax: Any, ay: Any, bx: Any, by: Any, cx: Any, cy: Any) -> Any:
    return np.sign((bx - ax) * (cy - ay) - (by - ay) * (cx - ax))


def _edges_meet(p0: FloatArray, p1: FloatArray, q0: FloatArray, q1: FloatArray) -> npt.NDArray[np.bool_]:
    """Whether closed segments p0-p1 and q0-q1 share a point (double precision),
    for every pair of rows (broadcast)."""
    d1 = _orient(q0[..., 0], q0[..., 1], q1[..., 0], q1[..., 1], p0[..., 0], p0[..., 1])
    d2 = _orient(q0[..., 0], q0[..., 1], q1[..., 0], q1[..., 1], p1[..., 0], p1[..., 1])
    d3 = _orient(p0[..., 0], p0[..., 1], p1[..., 0], p1[..., 1], q0[..., 0], q0[..., 1])
    d4 = _orient(p0[..., 0], p0[..., 1], p1[..., 0], p1[..., 1], q1[..., 0], q1[..., 1])
    proper = (d1 * d2 < 0) & (d3 * d4 < 0)

    def on(a: FloatArray, s0: FloatArray, s1: FloatArray, side: Any) -> Any:
        return (side == 0) & (a[..., 0] >= np.minimum(s0[..., 0], s1[..., 0])) & \
            (a[..., 0] <= np.maximum(s0[..., 0], s1[..., 0])) & \
            (a[..., 1] >= np.minimum(s0[..., 1], s1[..., 1])) & (a[..., 1] <= np.maximum(s0[..., 1], s1[..., 1]))

    touching = on(p0, q0, q1, d1) | on(p1, q0, q1, d2) | on(q0, p0, p1, d3) | on(q1, p0, p1, d4)
    result: npt.NDArray[np.bool_] = proper | touching
    return result


def _edges_cross(p0: FloatArray, p1: FloatArray, q0: FloatArray, q1: FloatArray) -> npt.NDArray[np.bool_]:
    """Whether the interiors of the segments cross at one point (double precision)."""
    d1 = _orient(q0[..., 0], q0[..., 1], q1[..., 0], q1[..., 1], p0[..., 0], p0[..., 1])
    d2 = _orient(q0[..., 0], q0[..., 1], q1[..., 0], q1[..., 1], p1[..., 0], p1[..., 1])
    d3 = _orient(p0[..., 0], p0[..., 1], p1[..., 0], p1[..., 1], q0[..., 0], q0[..., 1])
    d4 = _orient(p0[..., 0], p0[..., 1], p1[..., 0], p1[..., 1], q1[..., 0], q1[..., 1])
    result: npt.NDArray[np.bool_] = (d1 * d2 < 0) & (d3 * d4 < 0)
    return result


def _first_crossing(rings: Sequence[Ring], polygons: Sequence[int]) -> Optional[Tuple[int, int, int, int]]:
    """The first pair of edges (ring, edge, ring, edge) of the rings that meet
    other than at the vertex two consecutive edges of one ring share (rings of
    different polygons, ``polygons[ring]``, may touch but not cross); None when the
    rings are simple and disjoint."""
    starts = np.concatenate(rings)
    ends = np.concatenate([np.roll(ring, -1, axis=0) for ring in rings])
    polygon_of = np.concatenate([np.full(len(ring), polygons[k]) for k, ring in enumerate(rings)])
    owner = np.concatenate([np.full(len(ring), k) for k, ring in enumerate(rings)])
    edge = np.concatenate([np.arange(len(ring)) for ring in rings])
    sizes = np.array([len(ring) for ring in rings])
    count = len(starts)
    lo = np.minimum(starts, ends)
    hi = np.maximum(starts, ends)
    for i in range(count - 1):
        j = np.arange(i + 1, count)
        near = (lo[j, 0] <= hi[i, 0]) & (lo[i, 0] <= hi[j, 0]) & (lo[j, 1] <= hi[i, 1]) & (lo[i, 1] <= hi[j, 1])
        j = j[near]
        if j.size == 0:
            continue
        meets = _edges_meet(starts[i][None, :], ends[i][None, :], starts[j], ends[j])
        other_polygon = polygon_of[j] != polygon_of[i]
        if np.any(other_polygon):
            meets[other_polygon] = _edges_cross(starts[i][None, :], ends[i][None, :], starts[j][other_polygon],
                                                ends[j][other_polygon])
        same = owner[j] == owner[i]
        size = sizes[owner[i]]
        # Neighbouring edges of one ring share their common vertex: they may meet
        # there, and only there (the edges are not collinear overlapping then).
        neighbour = same & (((edge[j] - edge[i]) % size == 1) | ((edge[i] - edge[j]) % size == 1))
        if np.any(neighbour):
            for k in np.flatnonzero(neighbour):
                a0, a1, b0, b1 = starts[i], ends[i], starts[j[k]], ends[j[k]]
                # Overlap beyond the shared vertex: the far end of one lies on the other.
                shared = a1 if np.array_equal(a1, b0) else a0
                far_a = a0 if np.array_equal(shared, a1) else a1
                far_b = b1 if np.array_equal(shared, b0) else b0
                back = (_edges_meet(far_a[None, :], far_a[None, :], b0[None, :], b1[None, :])[0] or
                        _edges_meet(far_b[None, :], far_b[None, :], a0[None, :], a1[None, :])[0])
                meets[k] = bool(back)
        hit = np.flatnonzero(meets)
        if hit.size:
            k = int(j[hit[0]])
            return int(owner[i]), int(edge[i]), int(owner[k]), int(edge[k])
    return None


def _inside_ring(point: FloatArray, ring: Ring) -> bool:
    """Even-odd test of a point against a ring (a vertex not on the boundary)."""
    x, y = float(point[0]), float(point[1])
    x0, y0 = ring[:, 0], ring[:, 1]
    x1, y1 = np.roll(x0, -1), np.roll(y0, -1)
    straddles = (y0 > y) != (y1 > y)
    with np.errstate(divide="ignore", invalid="ignore"):
        xs = x0 + (y - y0) * (x1 - x0) / (y1 - y0)
    return bool(np.count_nonzero(straddles & (xs > x)) % 2)


@dataclass(frozen=True)
class PolygonArea:
    """One or more polygons with holes, as the target area of an analysis.

    ``polygons`` is a tuple of polygons, each a tuple of rings (exterior first,
    then holes), each ring an ``(m, 2)`` float array (a repeated closing vertex
    is dropped). A single ring, or a single polygon as a tuple of rings, is
    accepted in place of the tuple of polygons. ``crs`` and ``path`` say where the area comes from, when known.

    Refused (``ValueError`` naming the problem): a coordinate that is not
    finite, a ring with fewer than 3 distinct vertices, a ring that crosses or
    touches itself, rings of one polygon that cross or touch each other, a
    hole outside its exterior, polygons that cross or overlap. Polygons may
    touch (share vertices or edges): a trace passing from one into the other is
    not cut there.
    """

    polygons: Tuple[Polygon, ...]
    crs: Optional[str] = None
    path: Optional[str] = None

    def __post_init__(self) -> None:
        polygons: Any = self.polygons
        if isinstance(polygons, np.ndarray) or _looks_like_ring(polygons):
            polygons = ((polygons,),)  # one ring on its own
        elif len(polygons) and _looks_like_ring(polygons[0]):
            polygons = (polygons,)  # one polygon: its rings
        checked = []
        polygon: Any
        for p, polygon in enumerate(polygons):
            if isinstance(polygon, np.ndarray) or _looks_like_ring(polygon):
                polygon = (polygon,)
            rings = tuple(_ring(ring, f"ring {r} of polygon {p}") for r, ring in enumerate(polygon))
            if not rings:
                raise ValueError(f"polygon {p} has no rings")
            checked.append(rings)
        if not checked:
            raise ValueError("a polygon area needs at least one polygon")
        every = [ring for polygon in checked for ring in polygon]
        names = [f"ring {r} of polygon {p}" for p, polygon in enumerate(checked) for r in range(len(polygon))]
        owner = [p for p, polygon in enumerate(checked) for _ in polygon]
        crossing = _first_crossing(every, owner)
        if crossing is not None:
            a, ea, b, eb = crossing
            if a == b:
                raise ValueError(f"the area is not a valid polygon: {names[a]} crosses or touches itself "
                                 f"(edges {ea} and {eb})")
            raise ValueError(f"the area is not a valid polygon: {names[a]} and {names[b]} cross or touch "
                             f"(edges {ea} and {eb})")
        for p, polygon in enumerate(checked):
            for r, hole in enumerate(polygon[1:], start=1):
                if not _inside_ring(hole[0], polygon[0]):
                    raise ValueError(f"the area is not a valid polygon: hole {r} of polygon {p} lies outside "
                                     "its exterior ring")
        # Polygons may touch one another, not overlap: with no edges crossing,
        # two polygons overlap when a piece of the rings of one lies strictly
        # inside the other, or when they are the same region.
        boxes = [(polygon[0].min(axis=0), polygon[0].max(axis=0)) for polygon in checked]
        for p, polygon in enumerate(checked):
            for q, other in enumerate(checked):
                if p == q or np.any(boxes[p][0] > boxes[q][1]) or np.any(boxes[q][0] > boxes[p][1]):
                    continue
                if _rings_enter(polygon, other) or (p < q and _same_region(polygon, other)):
                    raise ValueError(f"the area is not a valid polygon: polygon {p} overlaps polygon {q}")
        object.__setattr__(self, "polygons", tuple(checked))

    @property
    def area(self) -> float:
        """Area (shoelace formula), holes subtracted."""
        return float(sum(_polygon_area(polygon) for polygon in self.polygons))

    @property
    def bounds(self) -> Tuple[Tuple[float, float], Tuple[float, float]]:
        """((xmin, ymin), (xmax, ymax)) of the exterior rings."""
        every = np.concatenate([polygon[0] for polygon in self.polygons])
        low, high = every.min(axis=0), every.max(axis=0)
        return ((float(low[0]), float(low[1])), (float(high[0]), float(high[1])))

    @property
    def rings(self) -> Tuple[Ring, ...]:
        """Every ring of every polygon, in order."""
        return tuple(ring for polygon in self.polygons for ring in polygon)

    def contains(self, points: Any) -> npt.NDArray[np.bool_]:
        """Whether each point ((k, 2) array) is inside or on the boundary (double precision)."""
        points = np.atleast_2d(np.asarray(points, dtype=np.float64))
        result = np.zeros(len(points), dtype=bool)
        for polygon in self.polygons:
            inside = _even_odd(points, polygon)
            result |= inside | _on_rings(points, polygon)
        return result


def _even_odd(points: FloatArray, rings: Sequence[Ring]) -> npt.NDArray[np.bool_]:
    count = np.zeros(len(points), dtype=np.int64)
    for ring in rings:
        x0, y0 = ring[:, 0][None, :], ring[:, 1][None, :]
        x1, y1 = np.roll(ring[:, 0], -1)[None, :], np.roll(ring[:, 1], -1)[None, :]
        px, py = points[:, 0][:, None], points[:, 1][:, None]
        straddles = (y0 > py) != (y1 > py)
        with np.errstate(divide="ignore", invalid="ignore"):
            xs = x0 + (py - y0) * (x1 - x0) / (y1 - y0)
        count += np.count_nonzero(straddles & (xs > px), axis=1)
    result: npt.NDArray[np.bool_] = count % 2 == 1
    return result


def _on_rings(points: FloatArray, rings: Sequence[Ring]) -> npt.NDArray[np.bool_]:
    result = np.zeros(len(points), dtype=bool)
    for ring in rings:
        a, b = ring[None, :, :], np.roll(ring, -1, axis=0)[None, :, :]
        p = points[:, None, :]
        result |= _edges_meet(p, p, a, b).any(axis=1)
    return result


def _rings_enter(polygon: Polygon, other: Polygon) -> bool:
    """Whether a vertex of the rings of `polygon`, or a point of an edge
    between two places where it meets the rings of `other`, lies strictly
    inside `other`. The edges of the two are known not to cross, so an edge
    meets `other`'s rings only at vertices of `other` lying on it (exactly, as
    _on_rings tests) or along pieces they share: the middle of each piece
    between those vertices is either on `other`'s rings or strictly on one
    side of them, as the whole piece is."""
    corners = np.concatenate(other)
    for ring in polygon:
        ends = np.roll(ring, -1, axis=0)
        points = [ring, 0.5 * (ring + ends)]
        on = _edges_meet(corners[None, :, :], corners[None, :, :], ring[:, None, :], ends[:, None, :])
        for edge in np.flatnonzero(on.any(axis=1)):
            a, b = ring[edge], ends[edge]
            step = b - a
            t = (corners[on[edge]] - a) @ step / float(step @ step)
            cuts = np.unique(np.concatenate(([0.0, 1.0], t[(t > 0.0) & (t < 1.0)])))
            points.append(a + (0.5 * (cuts[:-1] + cuts[1:]))[:, None] * step)
        tested = np.concatenate(points)
        if (_even_odd(tested, other) & ~_on_rings(tested, other)).any():
            return True
    return False


def _same_region(polygon: Polygon, other: Polygon) -> bool:
    """Whether every vertex of each lies on the rings of the other, and their
    areas agree: with no piece of either strictly inside the other, the same
    region given twice."""
    return (all(_on_rings(ring, other).all() for ring in polygon) and
            all(_on_rings(ring, polygon).all() for ring in other) and
            math.isclose(_polygon_area(polygon), _polygon_area(other), rel_tol=1e-9))


def _looks_like_ring(value: Any) -> bool:
    """A sequence of coordinate pairs rather than a sequence of rings."""
    try:
        first = value[0]
        return len(first) == 2 and all(np.isscalar(v) for v in first)
    except (TypeError, IndexError, KeyError):
        return False


@dataclass(frozen=True)
class CircleArea:
    """A circle ``centre``, ``radius`` as the target area of an analysis."""

    centre: Tuple[float, float]
    radius: float

    def __post_init__(self) -> None:
        try:
            x, y = self.centre
            centre = (float(x), float(y))
        except (TypeError, ValueError):
            raise ValueError(f"a circle's centre is (x, y), not {self.centre!r}") from None
        radius = float(self.radius)
        if not all(math.isfinite(v) for v in centre):
            raise ValueError(f"a circle's centre must be finite, not {centre}")
        if not (math.isfinite(radius) and radius > 0.0):
            raise ValueError(f"a circle's radius must be a finite number > 0, not {self.radius!r}")
        if not math.pi * radius * radius > 0.0:
            raise ValueError(f"a circle of radius {radius!r} has an area too small for double precision")
        object.__setattr__(self, "centre", centre)
        object.__setattr__(self, "radius", radius)

    @property
    def area(self) -> float:
        """pi r^2."""
        return math.pi * self.radius * self.radius

    @property
    def bounds(self) -> Tuple[Tuple[float, float], Tuple[float, float]]:
        (x, y), r = self.centre, self.radius
        return ((x - r, y - r), (x + r, y + r))

    def contains(self, points: Any) -> npt.NDArray[np.bool_]:
        """Whether each point ((k, 2) array) is inside or on the circle (double precision)."""
        points = np.atleast_2d(np.asarray(points, dtype=np.float64))
        d = points - np.asarray(self.centre)
        result: npt.NDArray[np.bool_] = np.hypot(d[:, 0], d[:, 1]) <= self.radius
        return result
