"""Field maps in GIS files: polyline traces, target areas, and maps checked against their area."""

import json
import warnings

import fiona
import numpy as np
import pytest

from kestova_stochastic import gis

SQUARE = [[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]
HOLE = [[4, 4], [4, 6], [6, 6], [6, 4], [4, 4]]
FAR = [[20, 0], [22, 0], [22, 3], [20, 0]]


def collection(path, features, crs=None):
    content = {"type": "FeatureCollection", "features": features}
    if crs is not None:
        content["crs"] = {"type": "name", "properties": {"name": crs}}
    path.write_text(json.dumps(content))
    return path


def feature(kind, coordinates, **properties):
    return {"type": "Feature", "geometry": {"type": kind, "coordinates": coordinates}, "properties": properties}


def test_polyline_traces_keep_their_pieces_together(tmp_path):
    path = collection(tmp_path / "traces.geojson", [
        feature("LineString", [[0, 0], [1, 0], [1, 0], [1, 2]], set="A"),  # a repeated vertex
        feature("MultiLineString", [[[5, 5], [6, 6]], [[7, 7], [8, 7], [8, 9]]], set="B"),
        feature("LineString", [[2, 2], [3, 3]], set="A"),
    ])
    network = gis.read_fractures(path, polylines="trace", tolerance=0.001)
    assert network.segments.tolist() == [[[0, 0], [1, 0]], [[1, 0], [1, 2]], [[5, 5], [6, 6]],
                                         [[7, 7], [8, 7]], [[8, 7], [8, 9]], [[2, 2], [3, 3]]]
    assert network.trace.tolist() == [0, 0, 1, 2, 2, 3] and network.trace_count == 4
    assert network.set_index.tolist() == [0, 0, 1, 1, 1, 0] and network.tolerance == 0.001
    assert gis.read_fractures(path, polylines="chord").trace is None  # the other modes stay as they were
    collection(path, [feature("LineString", [[1, 1], [1, 1], [1, 1]])])
    with pytest.raises(gis.GisFormatError, match="feature 1: a trace of zero length"):
        gis.read_fractures(path, polylines="trace")


def test_an_empty_map_is_reported(tmp_path):
    path = collection(tmp_path / "traces.geojson", [])
    with pytest.warns(UserWarning, match="holds no fractures"):
        assert len(gis.read_fractures(path, polylines="trace")) == 0
    with pytest.raises(gis.GisFormatError, match="no polygon, so no target area"):
        gis.read_area(collection(tmp_path / "area.geojson", []))


@pytest.mark.parametrize("suffix", [".geojson", ".gpkg", ".shp"])
def test_areas_with_holes_and_several_polygons(tmp_path, suffix):
    features = [feature("Polygon", [SQUARE, HOLE]), feature("MultiPolygon", [[FAR]])]
    path = tmp_path / f"area{suffix}"
    if suffix == ".geojson":
        collection(path, features, crs="urn:ogc:def:crs:EPSG::3067")
    else:
        schema = {"geometry": "Unknown", "properties": {}}
        with fiona.open(path, "w", driver="GPKG" if suffix == ".gpkg" else "ESRI Shapefile", schema=schema,
                        crs="EPSG:3067") as sink:
            sink.writerecords([{"geometry": f["geometry"], "properties": {}} for f in features])
    area = gis.read_area(path)
    assert area.crs == "EPSG:3067" and area.path == str(path)
    assert len(area.polygons) == 2 and len(area.polygons[0]) == 2  # exterior and hole
    assert area.area == pytest.approx(100 - 4 + 3)
    assert np.allclose(np.asarray(area.bounds, float).ravel(), [0, 0, 22, 10])


@pytest.mark.parametrize("geometry, message", [
    (feature("Polygon", [[[0, 0], [2, 2], [2, 0], [0, 2], [0, 0]]]), "area.geojson: an invalid area .*crosses"),
    (feature("Polygon", [SQUARE, [[8, 8], [12, 8], [12, 9], [8, 9], [8, 8]]]), "an invalid area .*cross"),
    (feature("Polygon", [[[0, 0], [1, 1], [2, 2], [0, 0]]]), "ring 1: a ring needs three vertices not on one line"),
    (feature("LineString", [[0, 0], [1, 1]]), "feature 1: a LineString geometry, not a polygon"),
    (feature("Polygon", []), "a polygon needs an exterior ring"),
    (feature("Polygon", [[[0, 0], [1, "a"], [1, 1]]]), "not pairs of numbers"),
])
def test_areas_that_are_not_valid_are_refused(tmp_path, geometry, message):
    with pytest.raises(gis.GisFormatError, match=message):
        gis.read_area(collection(tmp_path / "area.geojson", [geometry]))


# Overlapping pieces, each valid alone, and the union's area by inclusion and
# exclusion: the second square covers a quarter of the first's hole.
PIECES = [
    ([feature("Polygon", [[[0, 0], [1, 0], [1, 1], [0, 1]]]), feature("Polygon", [[[0.5, 0], [1.5, 0], [1.5, 1],
                                                                                  [0.5, 1]]])],
     1.0 + 1.0 - 0.5, 1, [(1.25, 0.5), (0.25, 0.5)], [(1.6, 0.5)]),
    ([feature("MultiPolygon", [[SQUARE, HOLE], [[[5, 5], [8, 5], [8, 8], [5, 8]]]])],
     (100 - 4) + 9 - (9 - 1), 1, [(5.5, 5.5)], [(4.5, 4.5), (5.5, 4.5)]),
    ([feature("Polygon", [[[0, 0], [2, 0], [2, 2], [0, 2]]]), feature("Polygon", [[[1, 1], [3, 1], [3, 3], [1, 3]]]),
      feature("Polygon", [[[10, 10], [11, 10], [11, 11]]])],
     4 + 4 - 1 + 0.5, 2, [(2.5, 2.5), (10.9, 10.5)], [(2.5, 0.5), (10.1, 10.5)]),
]


@pytest.mark.parametrize("features, expected, parts, inside, outside", PIECES)
def test_overlapping_polygons_are_merged_only_when_asked(tmp_path, features, expected, parts, inside, outside):
    path = collection(tmp_path / "area.geojson", features)
    with pytest.raises(gis.GisFormatError, match="repair it in the GIS first, or read it with merge_overlaps=True"):
        gis.read_area(path)
    with pytest.warns(gis.AreaMergedWarning, match=f"{len(features) if len(features) > 1 else 2} polygons overlap"):
        area = gis.read_area(path, merge_overlaps=True)
    assert area.area == pytest.approx(expected, rel=1e-12)
    assert len(area.polygons) == parts
    assert area.contains(inside).all() and not area.contains(outside).any()


def test_a_polygon_invalid_on_its_own_is_refused_even_with_merging(tmp_path):
    bow_tie = feature("Polygon", [[[0, 0], [2, 2], [2, 0], [0, 2], [0, 0]]])
    path = collection(tmp_path / "area.geojson", [bow_tie, feature("Polygon", [[[1, 0], [3, 0], [3, 1], [1, 1]]])])
    for merge in (False, True):
        with pytest.raises(gis.GisFormatError) as refused:
            gis.read_area(path, merge_overlaps=merge)
        assert "repair it in the GIS first" in str(refused.value) and "merge_overlaps" not in str(refused.value)


def test_touching_polygons_need_no_merging(tmp_path):
    path = collection(tmp_path / "area.geojson", [feature("Polygon", [[[0, 0], [1, 0], [1, 1], [0, 1]]]),
                                                  feature("Polygon", [[[1, 0], [2, 0], [2, 1], [1, 1]]])])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        area = gis.read_area(path, merge_overlaps=True)
    assert len(area.polygons) == 2 and area.area == pytest.approx(2.0)


def test_a_geopackage_with_several_line_layers_needs_a_layer(tmp_path):
    path = tmp_path / "map.gpkg"
    for layer, kind, geometry in (("faults", "LineString", [[0, 0], [1, 1]]),
                                  ("joints", "LineString", [[0, 1], [1, 0]]),
                                  ("outcrop", "Polygon", [SQUARE])):
        with fiona.open(path, "w", driver="GPKG", layer=layer, schema={"geometry": kind, "properties": {}}) as sink:
            sink.write({"geometry": {"type": kind, "coordinates": geometry}, "properties": {}})
    with pytest.raises(gis.GisFormatError, match=r"2 layers could hold fractures \(faults, joints\); pass layer="):
        gis.read_fractures(path)
    assert gis.read_fractures(path, layer="joints").segments.tolist() == [[[0, 1], [1, 0]]]
    assert gis.read_area(path).area == pytest.approx(100)  # the only polygon layer needs no name


@pytest.fixture
def square_map(tmp_path):
    area = collection(tmp_path / "area.geojson", [feature("Polygon", [SQUARE, HOLE])],
                      crs="urn:ogc:def:crs:EPSG::3067")
    traces = collection(tmp_path / "traces.geojson", [
        feature("LineString", [[1, 1], [2, 2], [3, 1]]),     # inside
        feature("LineString", [[-5, 5], [-1, 5], [-1, 6]]),  # outside
        feature("LineString", [[-2, 1], [1, -2]]),           # outside, its box overlaps the area's
        feature("LineString", [[-1, 5], [11, 5]]),           # no vertex inside, crosses the area
        feature("LineString", [[4.5, 4.5], [5.5, 5.5]]),     # in the hole: outside
    ], crs="urn:ogc:def:crs:EPSG::3067")
    return traces, area


def test_traces_wholly_outside_the_area_are_counted_and_reported(square_map):
    traces, area = square_map
    with pytest.warns(gis.MapOutsideWarning, match=r"3 of 5 traces lie wholly outside the area \(traces 1, 2, 4\)"):
        network, target = gis.read_map(traces, area, tolerance=0.001)
    assert network.trace_count == 5 and network.tolerance == 0.001
    assert gis.traces_outside(network, target).tolist() == [1, 2, 4]


@pytest.mark.parametrize("traces_crs, area_crs, refused", [
    ("urn:ogc:def:crs:EPSG::3067", "EPSG:4326", True),
    ("EPSG:3067", "urn:ogc:def:crs:EPSG::3067", False),  # one CRS, written two ways
    (None, "EPSG:4326", False),  # unknown for the traces: nothing to compare
])
def test_traces_and_area_in_different_crs_are_refused(tmp_path, traces_crs, area_crs, refused):
    traces = collection(tmp_path / "traces.geojson", [feature("LineString", [[1, 1], [2, 2]])], crs=traces_crs)
    area = collection(tmp_path / "area.geojson", [feature("Polygon", [SQUARE])], crs=area_crs)
    if refused:
        with pytest.raises(gis.CrsMismatchError, match="are in EPSG:3067, the area .* in EPSG:4326"):
            gis.read_map(traces, area)
        network = gis.read_fractures(traces)
        with pytest.raises(gis.CrsMismatchError):  # checked from the traces' file as well
            gis.check_map(network, gis.read_area(area))
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            network, _ = gis.read_map(traces, area)
        assert network.trace_count == 1
