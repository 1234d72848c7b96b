"""Fracture maps in GIS files: observed fractures in, realizations out.

Reading (:func:`read_fractures`) gives a
:class:`~kestova_stochastic.network.Network` whose fractures are all observed:

* GeoPackage (``.gpkg``) and Shapefile (``.shp``) through fiona (GDAL; Debian:
  ``python3-fiona``), an optional dependency;
* GeoJSON (``.geojson``, ``.json``): read directly, nothing else needed;
* CSV (``.csv``): a header naming the columns ``x0, y0, x1, y1`` (the start and
  the end of each fracture), and optionally the set column.

Features are line strings (or multi line strings, one fracture per part). The
attribute ``set_field`` (default ``"set"``) names each fracture's set; a file
without that attribute puts every fracture in one set named after
``default_set``. Sets are numbered in the order they first appear unless
``sets`` gives the order. A line string of more than two vertices is not a
straight fracture: ``polylines="error"`` (the default) refuses it,
``"split"`` makes one fracture of each of its pieces, ``"chord"`` one fracture
from its first to its last vertex, ``"trace"`` keeps it as one trace of several
pieces (the network's ``trace`` record: a field fracture is one trace, its
interior vertices are not fracture ends; consecutive repeated vertices are
dropped). Each part of a multi line string is a trace of its own. Z and M
values are dropped. ``tolerance`` (the map's snap threshold) is stored on the
network. A GeoPackage holding several line layers needs ``layer``: reading one
of them silently would lose the others.

Target areas (:func:`read_area`) are Polygon or MultiPolygon features, holes
included, read as a :class:`~kestova_stochastic.area.PolygonArea` that
carries the file's coordinate reference system when the file names one (a
GeoPackage or Shapefile through fiona; a GeoJSON file through its ``crs``
member -- without one its CRS is unknown). An area that is not a valid
polygon (rings that cross or touch themselves or each other, a hole outside
its exterior, overlapping polygons) is refused; with ``merge_overlaps=True``,
polygons that overlap or cross one another (each valid on its own, as areas
digitised in pieces often are) are replaced by their union, with an
:class:`AreaMergedWarning` (this needs shapely; Debian: ``python3-shapely``).
:func:`read_map` reads traces and area
together and checks them against each other (:func:`check_map`): two
different known CRSs are refused (this module does not reproject: convert one
file first), and traces wholly outside the area are counted and reported by a
warning.

Writing (:func:`write_network`) puts one line-string feature per fracture with
the attributes ``set`` (the set label), ``length``, ``azimuth`` (degrees
clockwise from north), ``observed`` and ``cluster`` (the fracture's cluster in
the window, by :func:`kestova_stochastic.analysis.connectivity`; -1 outside
it): to GeoPackage (fiona) and GeoJSON (no dependency), so QGIS opens them.
The coordinates are written as they are, with an optional ``crs`` (for
example ``"EPSG:32631"``) for GeoPackage and Shapefile; GeoJSON files carry
none (RFC 7946 assumes longitudes and latitudes: set the project's CRS in
QGIS for map coordinates). An existing file is replaced only once the new
one is complete: the new file is written beside it under a temporary name and
renamed over it (a Shapefile's parts one after the other, after all were
written), so a failed write leaves the old file whole. Shapefiles are written
in UTF-8 (with a ``.cpg`` part); set names the format cannot hold -- an empty
name (read back as a missing one) or one longer than 254 bytes in UTF-8 -- are
refused.
"""

from __future__ import annotations

import csv
import importlib
import json
import math
import os
import tempfile
import warnings
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from .network import Network

__all__ = ["GisFormatError", "CrsMismatchError", "MapOutsideWarning", "AreaMergedWarning", "read_fractures",
           "read_area", "read_map", "check_map", "traces_outside", "read_crs", "write_network", "feature_records"]

PathLike = Union[str, "os.PathLike[str]"]
_FIONA_DRIVERS = {".gpkg": "GPKG", ".shp": "ESRI Shapefile"}
_GEOJSON = (".geojson", ".json")
_POLYLINES = ("error", "split", "chord", "trace")
# The files of one shapefile, replaced together (and no other file of the same stem).
_SHAPEFILE_PARTS = (".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx")
Piece = Tuple[Tuple[float, float], Tuple[float, float]]
# A piece, its set label and the trace (feature part) it belongs to.
Row = Tuple[Piece, str, int]


class GisFormatError(ValueError):
    """A GIS file whose content cannot be read as fractures; the message names the
    file and the feature (or the CSV line)."""


class CrsMismatchError(ValueError):
    """Traces and target area in two different coordinate reference systems."""


class MapOutsideWarning(UserWarning):
    """Traces of a map lie wholly outside its target area."""


class AreaMergedWarning(UserWarning):
    """Overlapping polygons of a target area were replaced by their union."""


def _fiona() -> Any:
    try:
        return importlib.import_module("fiona")
    except ImportError:
        raise ImportError("GeoPackage and Shapefile files need fiona (Debian: apt-get install python3-fiona); "
                          "GeoJSON and CSV need nothing") from None


def _suffix(path: PathLike) -> str:
    return Path(path).suffix.lower()


# ---------------------------------------------------------------- reading


def _parts(geometry: Mapping[str, Any], where: str) -> List[List[Sequence[float]]]:
    kind = geometry.get("type")
    coordinates = geometry.get("coordinates")
    if kind == "LineString":
        return [list(coordinates or [])]
    if kind == "MultiLineString":
        return [list(part) for part in (coordinates or [])]
    raise GisFormatError(f"{where}: a {kind} geometry, not a line string")


def _pieces(vertices: List[Sequence[float]], polylines: str, where: str) -> List[Piece]:
    try:
        points = [(float(vertex[0]), float(vertex[1])) for vertex in vertices]
    except (TypeError, ValueError, IndexError):
        raise GisFormatError(f"{where}: the vertices are not pairs of numbers: {vertices!r}") from None
    if len(points) < 2:
        raise GisFormatError(f"{where}: a line string needs at least two vertices, it has {len(points)}")
    if not all(math.isfinite(v) for point in points for v in point):
        raise GisFormatError(f"{where}: a vertex is not a finite number: {points}")
    pieces: List[Piece]
    if polylines == "trace":
        kept = [points[0]] + [b for a, b in zip(points[:-1], points[1:]) if b != a]
        if len(kept) < 2:
            raise GisFormatError(f"{where}: a trace of zero length at {points[0]}")
        return list(zip(kept[:-1], kept[1:]))
    if len(points) == 2:
        pieces = [(points[0], points[1])]
    elif polylines == "split":
        pieces = list(zip(points[:-1], points[1:]))
    elif polylines == "chord":
        pieces = [(points[0], points[-1])]
    else:
        raise GisFormatError(f"{where}: a line string of {len(points)} vertices is not a straight fracture; "
                             "pass polylines='split' (one fracture per piece) or 'chord' (first to last vertex)")
    for start, end in pieces:
        if start == end:
            raise GisFormatError(f"{where}: a fracture of zero length at {start}")
    return pieces


def _network(rows: List[Row], sets: Optional[Sequence[str]], path: str, traces: bool = False,
             tolerance: Optional[float] = None) -> Network:
    order: Dict[str, int] = {}
    if sets is not None:
        for label in sets:
            order.setdefault(str(label), len(order))
    segments = np.array([row[0] for row in rows], dtype=np.float64).reshape(len(rows), 2, 2)
    set_index = np.empty(len(rows), dtype=np.intp)
    for k, (_, label, _) in enumerate(rows):
        if sets is not None and label not in order:
            raise GisFormatError(f"{path}: a fracture of set {label!r}, which is not among the sets given "
                                 f"({', '.join(order)})")
        set_index[k] = order.setdefault(label, len(order))
    trace = np.array([row[2] for row in rows], dtype=np.intp) if traces else None
    return Network(segments=segments, set_index=set_index, sets=tuple(order), observed=np.ones(len(rows), bool),
                   path=path, trace=trace, tolerance=tolerance)


def _from_features(features: Iterable[Mapping[str, Any]], path: str, set_field: str, default_set: str,
                   polylines: str) -> List[Row]:
    rows: List[Row] = []
    for number, feature in enumerate(features, start=1):
        where = f"{path}, feature {number}"
        if not isinstance(feature, Mapping):
            raise GisFormatError(f"{where}: a feature is a JSON object, not {_json_kind(feature)}")
        geometry = feature.get("geometry")
        if geometry is None:
            raise GisFormatError(f"{where}: no geometry")
        if not isinstance(geometry, Mapping):
            raise GisFormatError(f"{where}: the geometry is a JSON object, not {_json_kind(geometry)}")
        properties = feature.get("properties") or {}
        if not isinstance(properties, Mapping):
            raise GisFormatError(f"{where}: the properties are a JSON object, not {_json_kind(properties)}")
        label = properties.get(set_field)
        label = default_set if label is None else str(label)
        for part in _parts(geometry, where):
            trace = rows[-1][2] + 1 if rows else 0
            rows.extend((piece, label, trace) for piece in _pieces(part, polylines, where))
    return rows


def _json_kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, str):
        return f"a string ({value[:40]!r})"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return f"a number ({value!r})"
    return f"a {type(value).__name__}"


def _read_csv(path: str, set_field: str, default_set: str) -> List[Row]:
    rows: List[Row] = []
    with open(path, newline="", encoding="utf-8") as handle:
        reader = csv.DictReader(handle)
        missing = [name for name in ("x0", "y0", "x1", "y1") if name not in (reader.fieldnames or [])]
        if missing:
            raise GisFormatError(f"{path}: the header must name the columns x0, y0, x1, y1 "
                                 f"(missing: {', '.join(missing)})")
        for record in reader:
            where = f"{path}, line {reader.line_num}"
            try:
                x0, y0, x1, y1 = (float(record[name]) for name in ("x0", "y0", "x1", "y1"))
            except (TypeError, ValueError):
                raise GisFormatError(f"{where}: x0, y0, x1, y1 must be numbers: {record}") from None
            label = record.get(set_field)
            rows.extend((piece, default_set if label in (None, "") else str(label), len(rows))
                        for piece in _pieces([(x0, y0), (x1, y1)], "error", where))
    return rows


def _layer_geometry(schema: Mapping[str, Any]) -> str:
    kind = str(schema.get("geometry") or "")
    return kind.replace("3D ", "").replace("Multi", "")


def _chosen_layer(fiona: Any, name: str, layer: Optional[str], kind: str, what: str) -> Optional[str]:
    """The layer of a GeoPackage to read ``kind`` geometries from: ``layer`` when
    given; else the only layer of that kind; several of them are refused, naming
    them (reading the first would silently lose the others)."""
    if layer is not None or _suffix(name) != ".gpkg":
        return layer
    layers = list(fiona.listlayers(name))
    if len(layers) <= 1:
        return None
    fitting = []
    for candidate in layers:
        with fiona.open(name, layer=candidate) as source:
            if _layer_geometry(source.schema) in (kind, "Unknown", "Any", ""):
                fitting.append(candidate)
    if len(fitting) == 1:
        return str(fitting[0])
    offered = fitting or layers
    raise GisFormatError(f"{name}: {len(offered)} layers could hold {what} ({', '.join(map(str, offered))}); "
                         "pass layer= to choose one")


def _fiona_crs(source: Any) -> Optional[str]:
    crs = getattr(source, "crs", None)
    if not crs:
        return None
    to_epsg = getattr(crs, "to_epsg", None)
    code = to_epsg() if callable(to_epsg) else None
    if code:
        return f"EPSG:{code}"
    to_string = getattr(crs, "to_string", None)
    text = to_string() if callable(to_string) else str(crs)
    return text or getattr(source, "crs_wkt", None) or None


def _geojson_crs(content: Mapping[str, Any]) -> Optional[str]:
    """The CRS a GeoJSON file names in its (pre-RFC 7946) ``crs`` member, as
    ``"EPSG:code"`` where it is an EPSG code; ``None`` without one."""
    member = content.get("crs")
    if not isinstance(member, Mapping):
        return None
    properties = member.get("properties")
    label = properties.get("name") if isinstance(properties, Mapping) else None
    if not isinstance(label, str) or not label:
        return None
    text = label.strip()
    upper = text.upper()
    if upper.startswith("URN:OGC:DEF:CRS:"):
        parts = text.split(":")
        authority, code = parts[4], parts[-1]
        return f"{authority.upper()}:{code}"
    return upper if upper.startswith("EPSG:") else text


def _load_features(name: str, layer: Optional[str], kind: str, what: str) -> Tuple[List[Any], Optional[str]]:
    """The features of a GeoPackage, Shapefile or GeoJSON file as GeoJSON-like
    mappings, and the CRS the file names."""
    suffix = _suffix(name)
    if not Path(name).exists():
        raise FileNotFoundError(f"no such file: {name}")
    if suffix in _FIONA_DRIVERS:
        fiona = _fiona()
        chosen = _chosen_layer(fiona, name, layer, kind, what)
        with fiona.open(name, layer=chosen) as source:
            features = [{"geometry": None if record["geometry"] is None else
                         {"type": record["geometry"]["type"], "coordinates": record["geometry"]["coordinates"]},
                         "properties": dict(record["properties"])} for record in source]
            return features, _fiona_crs(source)
    try:
        content = json.loads(Path(name).read_text(encoding="utf-8"))
    except json.JSONDecodeError as error:
        raise GisFormatError(f"{name}: not JSON ({error})") from None
    if not isinstance(content, dict) or content.get("type") not in ("FeatureCollection", "Feature"):
        raise GisFormatError(f"{name}: a GeoJSON file of {what} is a FeatureCollection")
    features = content.get("features", []) if content["type"] == "FeatureCollection" else [content]
    if not isinstance(features, list):
        raise GisFormatError(f"{name}: 'features' is a list, not {_json_kind(features)}")
    return features, _geojson_crs(content)


def read_crs(path: PathLike, *, layer: Optional[str] = None) -> Optional[str]:
    """The coordinate reference system a GeoPackage, Shapefile or GeoJSON file
    names (``"EPSG:3067"`` for an EPSG code), or ``None`` when it names none."""
    name = os.fspath(path)
    suffix = _suffix(name)
    if suffix not in _FIONA_DRIVERS and suffix not in _GEOJSON:
        return None
    if suffix in _FIONA_DRIVERS:
        fiona = _fiona()
        with fiona.open(name, layer=layer) as source:
            return _fiona_crs(source)
    return _load_features(name, layer, "LineString", "features")[1]


def read_fractures(path: PathLike, *, set_field: str = "set", sets: Optional[Sequence[str]] = None,
                   layer: Optional[str] = None, polylines: str = "error",
                   default_set: str = "observed", tolerance: Optional[float] = None) -> Network:
    """Observed fractures from a GeoPackage, Shapefile, GeoJSON or CSV file (see
    the module documentation)."""
    return _read_fractures(path, set_field, sets, layer, polylines, default_set, tolerance)[0]


def _read_fractures(path: PathLike, set_field: str, sets: Optional[Sequence[str]], layer: Optional[str],
                    polylines: str, default_set: str, tolerance: Optional[float]) -> Tuple[Network, Optional[str]]:
    """:func:`read_fractures`, and the CRS the file names."""
    if polylines not in _POLYLINES:
        raise ValueError(f"polylines must be one of {', '.join(_POLYLINES)}, not {polylines!r}")
    name = os.fspath(path)
    suffix = _suffix(name)
    if not Path(name).exists():
        raise FileNotFoundError(f"no such file: {name}")
    crs = None
    if suffix in _FIONA_DRIVERS or suffix in _GEOJSON:
        features, crs = _load_features(name, layer, "LineString", "fractures")
        rows = _from_features(features, name, set_field, default_set, polylines)
    elif suffix == ".csv":
        rows = _read_csv(name, set_field, default_set)
    else:
        raise ValueError(f"cannot tell the format of {name!r}: use .gpkg, .shp, .geojson, .json or .csv")
    if not rows:
        warnings.warn(f"{name} holds no fractures", stacklevel=3)
    return _network(rows, sets, name, traces=polylines == "trace", tolerance=tolerance), crs


# ---------------------------------------------------------------- target areas


def _ring(coordinates: Any, where: str) -> npt.NDArray[np.float64]:
    try:
        points = np.array([(float(vertex[0]), float(vertex[1])) for vertex in coordinates], dtype=np.float64)
    except (TypeError, ValueError, IndexError):
        raise GisFormatError(f"{where}: the vertices are not pairs of numbers") from None
    if points.size and not np.isfinite(points).all():
        raise GisFormatError(f"{where}: a vertex is not a finite number")
    if len(points) and np.array_equal(points[0], points[-1]):
        points = points[:-1]  # the closing vertex repeats the first
    if len(points):
        keep = np.ones(len(points), dtype=bool)
        keep[1:] = np.any(points[1:] != points[:-1], axis=1)
        points = points[keep]
    spread = points - points[0] if len(points) else points
    if len(points) < 3 or not np.any(spread[1:, 0] * spread[1:2, 1] - spread[1:, 1] * spread[1:2, 0]):
        raise GisFormatError(f"{where}: a ring needs three vertices not on one line")
    return points


def _polygons(geometry: Any, where: str) -> List[Tuple[npt.NDArray[np.float64], ...]]:
    if not isinstance(geometry, Mapping):
        raise GisFormatError(f"{where}: the geometry is a JSON object, not {_json_kind(geometry)}")
    kind = geometry.get("type")
    coordinates = geometry.get("coordinates")
    if kind == "Polygon":
        parts = [coordinates]
    elif kind == "MultiPolygon":
        parts = list(coordinates or [])
    else:
        raise GisFormatError(f"{where}: a {kind} geometry, not a polygon")
    polygons = []
    for number, rings in enumerate(parts, start=1):
        label = where if kind == "Polygon" else f"{where}, polygon {number}"
        if not isinstance(rings, list) or not rings:
            raise GisFormatError(f"{label}: a polygon needs an exterior ring")
        polygons.append(tuple(_ring(ring, f"{label}, ring {k + 1}") for k, ring in enumerate(rings)))
    return polygons


def read_area(path: PathLike, *, layer: Optional[str] = None, merge_overlaps: bool = False) -> Any:
    """The target area in a GeoPackage, Shapefile or GeoJSON file: every Polygon
    and MultiPolygon feature (holes included) as one
    :class:`~kestova_stochastic.area.PolygonArea`, with the CRS the file names.
    Rings are given without their closing vertex; an area that is not a valid
    polygon, a file without polygons and non-polygon features are refused
    (:class:`GisFormatError`). With ``merge_overlaps``, polygons that overlap
    or cross one another are replaced by their union (an
    :class:`AreaMergedWarning` says so); a polygon that is invalid on its own
    is still refused."""
    from .area import PolygonArea

    name = os.fspath(path)
    suffix = _suffix(name)
    if suffix not in _FIONA_DRIVERS and suffix not in _GEOJSON:
        raise ValueError(f"cannot tell the format of {name!r}: use .gpkg, .shp, .geojson or .json")
    features, crs = _load_features(name, layer, "Polygon", "target areas")
    polygons: List[Tuple[npt.NDArray[np.float64], ...]] = []
    for number, feature in enumerate(features, start=1):
        where = f"{name}, feature {number}"
        if not isinstance(feature, Mapping):
            raise GisFormatError(f"{where}: a feature is a JSON object, not {_json_kind(feature)}")
        if feature.get("geometry") is None:
            raise GisFormatError(f"{where}: no geometry")
        polygons.extend(_polygons(feature["geometry"], where))
    if not polygons:
        raise GisFormatError(f"{name}: no polygon, so no target area")
    try:
        return PolygonArea(tuple(polygons), crs=crs, path=name)
    except ValueError as error:  # rings that cross, holes outside, overlapping polygons
        failure = str(error)
    # A polygon invalid on its own is beyond what a union can mend; polygons
    # valid on their own that overlap or cross one another are not.
    mendable = len(polygons) > 1 and all(_valid_alone(polygon) for polygon in polygons)
    if not (mendable and merge_overlaps):
        hint = ", or read it with merge_overlaps=True to take the union of its polygons" if mendable else ""
        raise GisFormatError(f"{name}: an invalid area ({failure}); repair it in the GIS first{hint}")
    return _merged_area(polygons, crs, name)


def _valid_alone(polygon: Tuple[npt.NDArray[np.float64], ...]) -> bool:
    from .area import PolygonArea

    try:
        PolygonArea((polygon,))
    except ValueError:
        return False
    return True


def _merged_area(polygons: Sequence[Tuple[npt.NDArray[np.float64], ...]], crs: Optional[str], name: str) -> Any:
    """The union of polygons valid on their own that overlap or cross one
    another, as a PolygonArea (see read_area)."""
    from .area import PolygonArea

    try:
        geometry = importlib.import_module("shapely.geometry")
        operations = importlib.import_module("shapely.ops")
    except ImportError:
        raise ImportError("merging overlapping polygons needs shapely (Debian: apt-get install python3-shapely)") \
            from None
    union = operations.unary_union([geometry.Polygon(rings[0], rings[1:]) for rings in polygons])
    parts = [union] if union.geom_type == "Polygon" else list(union.geoms)
    merged = tuple(
        tuple(np.asarray(ring.coords, dtype=np.float64)[:, :2] for ring in (part.exterior, *part.interiors))
        for part in parts)
    try:
        area = PolygonArea(merged, crs=crs, path=name)
    except ValueError as error:  # a union whose rings touch themselves at a point, say
        raise GisFormatError(f"{name}: the union of the overlapping polygons is not a valid area either ({error}); "
                             "repair it in the GIS first") from None
    warnings.warn(f"{name}: {len(polygons)} polygons overlap or cross one another; their union, {len(parts)} "
                  f"polygon(s) of {area.area:.6g} in all, is the area", AreaMergedWarning, stacklevel=3)
    return area


def _inside(points: npt.NDArray[np.float64], polygons: Sequence[Sequence[Any]]) -> npt.NDArray[np.bool_]:
    """Which points lie inside the polygons (even-odd rule over all rings, so
    holes are outside)."""
    inside = np.zeros(len(points), dtype=bool)
    for rings in polygons:
        exterior = np.asarray(rings[0], dtype=np.float64)
        near = np.flatnonzero(np.all((points >= exterior.min(axis=0)) & (points <= exterior.max(axis=0)), axis=1))
        x, y = points[near, 0:1], points[near, 1:2]
        for ring in rings:
            ring = np.asarray(ring, dtype=np.float64)
            a, b = ring, np.roll(ring, -1, axis=0)
            step = max(1, 4_000_000 // len(ring))
            for first in range(0, len(near), step):
                px, py = x[first:first + step], y[first:first + step]
                straddle = (a[None, :, 1] > py) != (b[None, :, 1] > py)
                with np.errstate(divide="ignore", invalid="ignore"):
                    cross_x = a[None, :, 0] + (py - a[None, :, 1]) * (b[None, :, 0] - a[None, :, 0]) / (
                        b[None, :, 1] - a[None, :, 1])
                flips = np.count_nonzero(straddle & (px < cross_x), axis=1) % 2 == 1
                inside[near[first:first + step]] ^= flips
    return inside


def _touches_boundary(segments: npt.NDArray[np.float64], polygons: Sequence[Sequence[Any]]) -> npt.NDArray[np.bool_]:
    """Which segments meet an edge of the polygons' rings."""
    edges = np.concatenate([np.stack([np.asarray(ring, float), np.roll(np.asarray(ring, float), -1, axis=0)], axis=1)
                            for rings in polygons for ring in rings])
    hit = np.zeros(len(segments), dtype=bool)
    step = max(1, 2_000_000 // max(len(edges), 1))
    for first in range(0, len(segments), step):
        s = segments[first:first + step]
        a, b = s[:, None, 0, :], s[:, None, 1, :]
        c, d = edges[None, :, 0, :], edges[None, :, 1, :]

        def orient(p: Any, q: Any, r: Any) -> Any:
            return np.sign((q[..., 0] - p[..., 0]) * (r[..., 1] - p[..., 1]) -
                           (q[..., 1] - p[..., 1]) * (r[..., 0] - p[..., 0]))

        boxes = (np.all(np.minimum(a, b) <= np.maximum(c, d), axis=-1) &
                 np.all(np.minimum(c, d) <= np.maximum(a, b), axis=-1))
        meet = boxes & (orient(a, b, c) * orient(a, b, d) <= 0) & (orient(c, d, a) * orient(c, d, b) <= 0)
        hit[first:first + step] = meet.any(axis=1)
    return hit


def traces_outside(network: Network, area: Any) -> npt.NDArray[np.intp]:
    """The traces of ``network`` that lie wholly outside ``area`` (a
    :class:`~kestova_stochastic.area.PolygonArea` or anything with a
    ``polygons`` attribute): no vertex inside and no piece meeting its boundary."""
    if len(network) == 0:
        return np.empty(0, dtype=np.intp)
    polygons = area.polygons
    trace = network.trace_index
    ends_inside = _inside(network.segments.reshape(-1, 2), polygons).reshape(-1, 2).any(axis=1)
    near = np.zeros(network.trace_count, dtype=bool)
    np.logical_or.at(near, trace, ends_inside)
    doubtful = ~near[trace]
    if doubtful.any():
        touching = np.zeros(len(network), dtype=bool)
        touching[doubtful] = _touches_boundary(network.segments[doubtful], polygons)
        np.logical_or.at(near, trace, touching)
    return np.flatnonzero(~near).astype(np.intp)


def check_map(network: Network, area: Any, *, crs: Optional[str] = None) -> int:
    """Check a map's traces against its target area; returns how many traces lie
    wholly outside the area (a :class:`MapOutsideWarning` reports them).

    When both CRSs are known (the area's ``crs``; the traces' ``crs``, else
    read from the file they were read from) and differ, :class:`CrsMismatchError`: their
    coordinates cannot be compared, and this module does not reproject."""
    area_crs = getattr(area, "crs", None)
    traces_crs = crs
    if (traces_crs is None and area_crs is not None and network.path is not None
            and _suffix(network.path) in (*_FIONA_DRIVERS, *_GEOJSON) and Path(network.path).exists()):
        traces_crs = read_crs(network.path)
    if area_crs is not None and traces_crs is not None and area_crs != traces_crs:
        raise CrsMismatchError(f"the traces ({network.path}) are in {traces_crs}, the area "
                               f"({getattr(area, 'path', None) or 'given'}) in {area_crs}: reproject one "
                               "of them to the other's CRS first")
    outside = traces_outside(network, area)
    if outside.size:
        shown = ", ".join(str(int(k)) for k in outside[:10]) + (", ..." if outside.size > 10 else "")
        warnings.warn(f"{outside.size} of {network.trace_count} traces lie wholly outside the area "
                      f"(traces {shown})", MapOutsideWarning, stacklevel=2)
    return int(outside.size)


def read_map(traces: PathLike, area: PathLike, *, polylines: str = "trace", tolerance: Optional[float] = None,
             layer: Optional[str] = None, area_layer: Optional[str] = None, set_field: str = "set",
             sets: Optional[Sequence[str]] = None, default_set: str = "observed",
             merge_overlaps: bool = False) -> Tuple[Network, Any]:
    """A field map: its traces (:func:`read_fractures`, as polyline traces by
    default) and its target area (:func:`read_area`, with ``merge_overlaps``),
    checked against each other (:func:`check_map`)."""
    network, crs = _read_fractures(traces, set_field, sets, layer, polylines, default_set, tolerance)
    target = read_area(area, layer=area_layer, merge_overlaps=merge_overlaps)
    check_map(network, target, crs=crs)
    return network, target


# ---------------------------------------------------------------- writing


def feature_records(network: Network, *, window: Any = None,
                    cluster: Optional[npt.ArrayLike] = None) -> List[Dict[str, Any]]:
    """The GeoJSON-like features :func:`write_network` writes, one per fracture.

    ``cluster`` gives each fracture's cluster; by default it is computed in
    ``window`` (or the network's core box, or the box around all fractures).
    """
    if cluster is None:
        from .analysis import connectivity  # needs the extension module

        if window is None and network.core_box is None and len(network):
            low = network.segments.reshape(-1, 2).min(axis=0)
            high = network.segments.reshape(-1, 2).max(axis=0)
            pad = 1e-9 * max(1.0, float(np.abs(network.segments).max()))
            window = ((float(low[0]) - pad, float(low[1]) - pad), (float(high[0]) + pad, float(high[1]) + pad))
        labels = connectivity(network, window).cluster if len(network) else np.empty(0, dtype=np.int64)
    else:
        labels = np.asarray(cluster, dtype=np.int64)
        if labels.shape != (len(network),):
            raise ValueError(f"cluster must give one value per fracture ({len(network)}), not shape {labels.shape}")
    observed = network.observed if network.observed is not None else np.zeros(len(network), dtype=bool)
    lengths = network.lengths()
    azimuths = network.azimuths()
    return [{"type": "Feature",
             "geometry": {"type": "LineString", "coordinates": [[float(v) for v in point] for point in segment]},
             "properties": {"set": network.sets[int(network.set_index[k])], "length": float(lengths[k]),
                            "azimuth": float(azimuths[k]), "observed": bool(observed[k]),
                            "cluster": int(labels[k])}}
            for k, segment in enumerate(network.segments)]


def write_network(network: Network, path: PathLike, *, window: Any = None,
                  cluster: Optional[npt.ArrayLike] = None, crs: Optional[str] = None,
                  layer: Optional[str] = None) -> int:
    """Write the fractures to a GeoPackage (``.gpkg``), Shapefile (``.shp``) or
    GeoJSON (``.geojson``/``.json``) file, replacing it; returns the number of
    features. Missing folders are created."""
    name = os.fspath(path)
    suffix = _suffix(name)
    if suffix not in _FIONA_DRIVERS and suffix not in _GEOJSON:
        raise ValueError(f"cannot tell the format of {name!r}: use .gpkg, .shp, .geojson or .json")
    if not np.isfinite(network.segments).all():
        raise ValueError("a fracture with a non-finite coordinate cannot be written")
    fiona = _fiona() if suffix in _FIONA_DRIVERS else None
    records = feature_records(network, window=window, cluster=cluster)
    target = Path(name)
    if target.parent != Path(""):
        target.parent.mkdir(parents=True, exist_ok=True)
    if fiona is None:
        collection = {"type": "FeatureCollection", "features": records}
        _replace_atomically(target, lambda temporary: temporary.write_text(json.dumps(collection),
                                                                           encoding="utf-8"))
        return len(records)
    width = 80  # the driver's default width of a text field
    if suffix == ".shp":
        for label in (network.sets[k] for k in sorted(set(network.set_index.tolist()))):
            if label == "":
                raise ValueError("a Shapefile cannot hold an empty set name: its empty text reads back as a "
                                 "missing one; name the set, or write a GeoPackage")
            size = len(label.encode("utf-8"))
            if size > 254:
                raise ValueError(f"a Shapefile text field holds at most 254 bytes, and the set name "
                                 f"{label[:30]!r}... takes {size} in UTF-8; shorten it, or write a GeoPackage")
            width = max(width, size)
    schema = {"geometry": "LineString",
              "properties": {"set": "str" if width == 80 else f"str:{width}", "length": "float",
                             "azimuth": "float", "observed": "bool", "cluster": "int"}}
    options: Dict[str, Any] = {"driver": _FIONA_DRIVERS[suffix], "schema": schema}
    if crs is not None:
        options["crs"] = crs
    # Written under a temporary name, the layer would take that name: keep the
    # one the file's own name gives.
    options["layer"] = layer if layer is not None else target.stem
    if suffix == ".shp":
        options["encoding"] = "utf-8"

    def write(temporary: Path) -> None:
        with fiona.open(os.fspath(temporary), "w", **options) as sink:
            sink.writerecords([{"geometry": record["geometry"], "properties": record["properties"]}
                               for record in records])

    _replace_atomically(target, write, parts=_SHAPEFILE_PARTS if suffix == ".shp" else None)
    return len(records)


def _replace_atomically(target: Path, write: Any, parts: Optional[Sequence[str]] = None) -> None:
    """Write a file through ``write(temporary_path)`` beside ``target`` and rename it
    over ``target`` once complete, so an error leaves any existing file whole.
    ``parts`` lists the extensions of a multi-file format (a Shapefile): every
    part written is renamed over its counterpart, and old parts the new file
    does not have are removed, only after the whole write succeeded."""
    folder = target.parent if target.parent != Path("") else Path(".")
    staging = Path(tempfile.mkdtemp(prefix=f".{target.stem}.", suffix=".tmp", dir=folder))
    temporary = staging / target.name
    try:
        write(temporary)
        if parts is None:
            os.replace(temporary, target)
        else:
            written = {extension: temporary.with_suffix(extension) for extension in parts
                       if temporary.with_suffix(extension).exists()}
            for extension, part in written.items():
                os.replace(part, target.with_suffix(extension))
            for extension in parts:
                if extension not in written:
                    target.with_suffix(extension).unlink(missing_ok=True)
    finally:
        for leftover in staging.iterdir():
            leftover.unlink()
        staging.rmdir()
