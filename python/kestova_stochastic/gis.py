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
from its first to its last vertex. Z and M values are dropped.

Writing (:func:`write_network`) puts one line-string feature per fracture with
the attributes ``set`` (the set label), ``length``, ``azimuth`` (degrees
clockwise from north), ``observed`` and ``cluster`` (the fracture's cluster in
the window, by :func:`kestova_stochastic.analysis.connectivity`; -1 outside
it): to GeoPackage (fiona) and GeoJSON (no dependency), so QGIS opens them.
The coordinates are written as they are, with an optional ``crs`` (for
example ``"EPSG:32631"``) for GeoPackage and Shapefile; GeoJSON files carry
none (RFC 7946 assumes longitudes and latitudes: set the project's CRS in
QGIS for map coordinates).
"""

from __future__ import annotations

import csv
import importlib
import json
import math
import os
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from .network import Network

__all__ = ["GisFormatError", "read_fractures", "write_network", "feature_records"]

PathLike = Union[str, "os.PathLike[str]"]
_FIONA_DRIVERS = {".gpkg": "GPKG", ".shp": "ESRI Shapefile"}
_GEOJSON = (".geojson", ".json")
_POLYLINES = ("error", "split", "chord")
# The files of one shapefile, replaced together (and no other file of the same stem).
_SHAPEFILE_PARTS = (".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx")
Piece = Tuple[Tuple[float, float], Tuple[float, float]]
Row = Tuple[Piece, str]


class GisFormatError(ValueError):
    """A GIS file whose content cannot be read as fractures; the message names the
    file and the feature (or the CSV line)."""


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


def _network(rows: List[Row], sets: Optional[Sequence[str]],
             path: str) -> Network:
    order: Dict[str, int] = {}
    if sets is not None:
        for label in sets:
            order.setdefault(str(label), len(order))
    segments = np.empty((len(rows), 2, 2), dtype=np.float64)
    set_index = np.empty(len(rows), dtype=np.intp)
    for k, (piece, label) in enumerate(rows):
        if sets is not None and label not in order:
            raise GisFormatError(f"{path}: a fracture of set {label!r}, which is not among the sets given "
                                 f"({', '.join(order)})")
        segments[k] = piece
        set_index[k] = order.setdefault(label, len(order))
    return Network(segments=segments, set_index=set_index, sets=tuple(order), observed=np.ones(len(rows), bool),
                   path=path)


def _from_features(features: Iterable[Mapping[str, Any]], path: str, set_field: str, default_set: str,
                   polylines: str) -> List[Row]:
    rows: List[Row] = []
    for number, feature in enumerate(features, start=1):
        where = f"{path}, feature {number}"
        geometry = feature.get("geometry")
        if geometry is None:
            raise GisFormatError(f"{where}: no geometry")
        properties = feature.get("properties") or {}
        label = properties.get(set_field)
        label = default_set if label is None else str(label)
        for part in _parts(geometry, where):
            rows.extend((piece, label) for piece in _pieces(part, polylines, where))
    return rows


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
            rows.extend((piece, default_set if label in (None, "") else str(label))
                        for piece in _pieces([(x0, y0), (x1, y1)], "error", where))
    return rows


def read_fractures(path: PathLike, *, set_field: str = "set", sets: Optional[Sequence[str]] = None,
                   layer: Optional[str] = None, polylines: str = "error",
                   default_set: str = "observed") -> Network:
    """Observed fractures from a GeoPackage, Shapefile, GeoJSON or CSV file (see
    the module documentation)."""
    if polylines not in _POLYLINES:
        raise ValueError(f"polylines must be one of {', '.join(_POLYLINES)}, not {polylines!r}")
    name = os.fspath(path)
    suffix = _suffix(name)
    if not Path(name).exists():
        raise FileNotFoundError(f"no such file: {name}")
    if suffix in _FIONA_DRIVERS:
        fiona = _fiona()
        with fiona.open(name, layer=layer) as source:
            features = [{"geometry": None if record["geometry"] is None else
                         {"type": record["geometry"]["type"], "coordinates": record["geometry"]["coordinates"]},
                         "properties": dict(record["properties"])} for record in source]
        rows = _from_features(features, name, set_field, default_set, polylines)
    elif suffix in _GEOJSON:
        try:
            content = json.loads(Path(name).read_text(encoding="utf-8"))
        except json.JSONDecodeError as error:
            raise GisFormatError(f"{name}: not JSON ({error})") from None
        if not isinstance(content, dict) or content.get("type") not in ("FeatureCollection", "Feature"):
            raise GisFormatError(f"{name}: a GeoJSON file of fractures is a FeatureCollection")
        features = content.get("features", []) if content["type"] == "FeatureCollection" else [content]
        rows = _from_features(features, name, set_field, default_set, polylines)
    elif suffix == ".csv":
        rows = _read_csv(name, set_field, default_set)
    else:
        raise ValueError(f"cannot tell the format of {name!r}: use .gpkg, .shp, .geojson, .json or .csv")
    return _network(rows, sets, name)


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
        target.write_text(json.dumps(collection), encoding="utf-8")
        return len(records)
    if target.exists():
        if suffix == ".shp":
            for extension in _SHAPEFILE_PARTS:
                target.with_suffix(extension).unlink(missing_ok=True)
        else:
            target.unlink()
    schema = {"geometry": "LineString",
              "properties": {"set": "str", "length": "float", "azimuth": "float", "observed": "bool",
                             "cluster": "int"}}
    options: Dict[str, Any] = {"driver": _FIONA_DRIVERS[suffix], "schema": schema}
    if crs is not None:
        options["crs"] = crs
    if layer is not None:
        options["layer"] = layer
    with fiona.open(name, "w", **options) as sink:
        sink.writerecords([{"geometry": record["geometry"], "properties": record["properties"]}
                           for record in records])
    return len(records)
