"""GIS files: observed fractures in, realizations out, and back."""

import json
import sys

import fiona
import numpy as np
import pytest

from kestova_stochastic import analysis, gis
from kestova_stochastic.network import Network


@pytest.fixture
def realization():
    segments = np.array([[(0, 0), (1, 2)], [(0, 1), (2, 0)], [(5, 5), (6, 6)], [(0.1, 0.2), (0.3, 1e-7)]])
    return Network(segments=segments, set_index=[0, 1, 1, 0], sets=("NE", "NW"),
                   observed=[True, False, False, False], core_box=((0.0, 0.0), (10.0, 10.0)))


def geojson(path, features):
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return path


def line(coordinates, **properties):
    return {"type": "Feature", "geometry": {"type": "LineString", "coordinates": coordinates},
            "properties": properties}


@pytest.mark.parametrize("name", ["map.gpkg", "map.geojson", "map.shp", "nested/folder/map.json"])
def test_written_realizations_read_back_exactly(realization, tmp_path, name):
    path = tmp_path / name
    assert gis.write_network(realization, path) == len(realization)
    back = gis.read_fractures(path)
    assert np.array_equal(back.segments, realization.segments)  # coordinates keep every bit
    assert back.sets == ("NE", "NW") and back.set_index.tolist() == [0, 1, 1, 0]
    assert back.observed.all()  # what a map holds is observed
    assert back.path == str(path)


def test_attributes_open_in_any_reader(realization, tmp_path):
    gis.write_network(realization, tmp_path / "map.gpkg", crs="EPSG:32631")
    with fiona.open(tmp_path / "map.gpkg") as source:
        assert source.crs.to_string() == "EPSG:32631"
        records = [dict(record["properties"]) for record in source]
    clusters = analysis.connectivity(realization).cluster.tolist()
    assert [r["cluster"] for r in records] == clusters
    assert clusters[0] == clusters[1] != clusters[2]
    assert [r["observed"] for r in records] == [True, False, False, False]
    assert [r["set"] for r in records] == ["NE", "NW", "NW", "NE"]
    assert np.allclose([r["length"] for r in records], realization.lengths())
    assert np.allclose([r["azimuth"] for r in records], realization.azimuths())
    gis.write_network(realization, tmp_path / "map.geojson", cluster=[7, 7, 8, 9])
    content = json.loads((tmp_path / "map.geojson").read_text())
    assert content["type"] == "FeatureCollection"
    assert [f["properties"]["cluster"] for f in content["features"]] == [7, 7, 8, 9]
    assert content["features"][2]["properties"]["azimuth"] == pytest.approx(45.0)


def test_writing_replaces_an_existing_file(realization, tmp_path):
    for count in (4, 2):
        part = Network(segments=realization.segments[:count], set_index=realization.set_index[:count],
                       sets=realization.sets)
        gis.write_network(part, tmp_path / "map.gpkg", window=((0, 0), (10, 10)))
        gis.write_network(part, tmp_path / "map.shp", window=((0, 0), (10, 10)))
    assert len(gis.read_fractures(tmp_path / "map.gpkg")) == 2
    assert len(gis.read_fractures(tmp_path / "map.shp")) == 2


def test_sets_named_by_an_attribute_in_a_given_order(tmp_path):
    path = geojson(tmp_path / "map.geojson", [
        line([[0, 0], [1, 0]], family="B"), line([[0, 1], [1, 1]], family="A"), line([[0, 2], [1, 2]])])
    read = gis.read_fractures(path, set_field="family")
    assert read.sets == ("B", "A", "observed") and read.set_index.tolist() == [0, 1, 2]
    ordered = gis.read_fractures(path, set_field="family", sets=["A", "B", "observed"])
    assert ordered.set_index.tolist() == [1, 0, 2]
    with pytest.raises(gis.GisFormatError, match="set 'B', which is not among the sets given"):
        gis.read_fractures(path, set_field="family", sets=["A"])


@pytest.mark.parametrize("polylines, expected", [
    ("split", [[[0, 0], [1, 0]], [[1, 0], [1, 2]]]),
    ("chord", [[[0, 0], [1, 2]]]),
])
def test_line_strings_of_more_than_two_vertices(tmp_path, polylines, expected):
    path = geojson(tmp_path / "map.geojson", [line([[0, 0, 5], [1, 0, 5], [1, 2, 5]])])  # z dropped
    assert gis.read_fractures(path, polylines=polylines).segments.tolist() == expected
    with pytest.raises(gis.GisFormatError, match="feature 1: a line string of 3 vertices is not a straight"):
        gis.read_fractures(path)


def test_multi_line_strings_give_one_fracture_per_part(tmp_path):
    feature = {"type": "Feature", "properties": {"set": "S"},
               "geometry": {"type": "MultiLineString", "coordinates": [[[0, 0], [1, 0]], [[2, 2], [3, 3]]]}}
    read = gis.read_fractures(geojson(tmp_path / "map.geojson", [feature]))
    assert read.segments.tolist() == [[[0, 0], [1, 0]], [[2, 2], [3, 3]]] and read.sets == ("S",)


@pytest.mark.parametrize("features, message", [
    ([{"type": "Feature", "properties": {}, "geometry": {"type": "Point", "coordinates": [0, 0]}}],
     "feature 1: a Point geometry, not a line string"),
    ([line([[0, 0], [1, 1]]), line([[2, 2], [2, 2]])], "feature 2: a fracture of zero length"),
    ([line([[0, 0]])], "needs at least two vertices"),
    ([line([[0, 0], ["a", 1]])], "not pairs of numbers"),
    ([{"type": "Feature", "properties": {}, "geometry": None}], "feature 1: no geometry"),
])
def test_features_that_are_not_fractures_are_refused(tmp_path, features, message):
    with pytest.raises(gis.GisFormatError, match=message):
        gis.read_fractures(geojson(tmp_path / "map.geojson", features))


def test_csv_with_and_without_sets(tmp_path):
    path = tmp_path / "traces.csv"
    path.write_text("x0,y0,x1,y1,set\n0,0,1,1,N1\n2,2,3,1.5,N2\n4,4,5,5,\n")
    read = gis.read_fractures(path)
    assert read.segments.tolist() == [[[0, 0], [1, 1]], [[2, 2], [3, 1.5]], [[4, 4], [5, 5]]]
    assert read.sets == ("N1", "N2", "observed")
    bad = tmp_path / "bad.csv"
    bad.write_text("x0,y0,x1,y1\n0,0,1,1\n0,zero,1,1\n")
    with pytest.raises(gis.GisFormatError, match="bad.csv, line 3: x0, y0, x1, y1 must be numbers"):
        gis.read_fractures(bad)
    bad.write_text("x,y\n0,0\n")
    with pytest.raises(gis.GisFormatError, match="missing: x0, y0, x1, y1"):
        gis.read_fractures(bad)


@pytest.mark.parametrize("call, error, message", [
    (lambda p, n: gis.read_fractures(p / "map.kml"), FileNotFoundError, "no such file"),
    (lambda p, n: gis.read_fractures(p / "map.txt"), ValueError, "cannot tell the format"),
    (lambda p, n: gis.read_fractures(p / "x.geojson", polylines="merge"), ValueError, "polylines must be one of"),
    (lambda p, n: gis.write_network(n, p / "map.kml"), ValueError, "cannot tell the format"),
    (lambda p, n: gis.write_network(n, p / "map.geojson", cluster=[1, 2]), ValueError, "one value per fracture"),
])
def test_bad_paths_and_arguments(realization, tmp_path, call, error, message):
    (tmp_path / "map.txt").write_text("")
    with pytest.raises(error, match=message):
        call(tmp_path, realization)


def test_not_geojson_is_refused(tmp_path):
    (tmp_path / "a.geojson").write_text("{")
    with pytest.raises(gis.GisFormatError, match="not JSON"):
        gis.read_fractures(tmp_path / "a.geojson")
    (tmp_path / "b.geojson").write_text('{"type": "Point"}')
    with pytest.raises(gis.GisFormatError, match="is a FeatureCollection"):
        gis.read_fractures(tmp_path / "b.geojson")


def test_geojson_needs_no_fiona(realization, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "fiona", None)  # import fiona now fails
    gis.write_network(realization, tmp_path / "map.geojson")
    assert len(gis.read_fractures(tmp_path / "map.geojson")) == len(realization)
    with pytest.raises(ImportError, match="need fiona"):
        gis.write_network(realization, tmp_path / "map.gpkg")


@pytest.mark.parametrize("name", ["map.gpkg", "map.shp"])
def test_a_failed_write_leaves_the_old_file_whole(realization, tmp_path, name):
    path = tmp_path / name
    gis.write_network(realization, path, cluster=[0, 0, 1, 2])
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(fiona.errors.CRSError):
        gis.write_network(realization, path, cluster=[0, 0, 1, 2], crs="not a crs")
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # nothing removed, nothing left behind
    assert np.array_equal(gis.read_fractures(path).segments, realization.segments)


def test_a_shapefile_written_over_drops_parts_the_new_one_lacks(realization, tmp_path):
    gis.write_network(realization, tmp_path / "map.shp", cluster=[0, 0, 1, 2], crs="EPSG:32631")
    assert (tmp_path / "map.prj").exists()
    gis.write_network(realization, tmp_path / "map.shp", cluster=[0, 0, 1, 2])
    assert not (tmp_path / "map.prj").exists()  # a stale CRS would be read with the new file


@pytest.mark.parametrize("label", ["名", "Åland ß", "N" * 100, "é" * 127], ids=["cjk", "latin", "100", "254 bytes"])
def test_shapefile_set_names_come_back_unchanged(realization, tmp_path, label):
    network = Network(segments=realization.segments, set_index=realization.set_index, sets=(label, "NW"))
    gis.write_network(network, tmp_path / "map.shp", cluster=[0, 0, 1, 2])
    assert gis.read_fractures(tmp_path / "map.shp").sets == (label, "NW")


@pytest.mark.parametrize("label, reason", [
    ("", "cannot hold an empty set name"),
    ("x" * 300, "at most 254 bytes, and the set name 'xxx"),
    ("é" * 128, "takes 256 in UTF-8"),
], ids=["empty", "300 characters", "256 bytes"])
def test_shapefile_set_names_the_format_cannot_hold_are_refused(realization, tmp_path, label, reason):
    network = Network(segments=realization.segments, set_index=realization.set_index, sets=(label, "NW"))
    with pytest.raises(ValueError, match=reason):
        gis.write_network(network, tmp_path / "map.shp", cluster=[0, 0, 1, 2])
    assert list(tmp_path.iterdir()) == []
    gis.write_network(network, tmp_path / "map.gpkg", cluster=[0, 0, 1, 2])  # a GeoPackage holds any name
    assert gis.read_fractures(tmp_path / "map.gpkg").sets == (label, "NW")


@pytest.mark.parametrize("feature, message", [
    (None, "feature 2: a feature is a JSON object, not null"),
    ([[0, 0], [1, 1]], "feature 2: a feature is a JSON object, not a list"),
    ("line", "feature 2: a feature is a JSON object, not a string"),
    (7, r"feature 2: a feature is a JSON object, not a number \(7\)"),
    ({"type": "Feature", "geometry": [[0, 0], [1, 1]]}, "feature 2: the geometry is a JSON object, not a list"),
    ({"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}, "properties": 3},
     "feature 2: the properties are a JSON object"),
])
def test_malformed_geojson_features_are_format_errors(tmp_path, feature, message):
    path = geojson(tmp_path / "map.geojson", [line([[0, 0], [1, 0]]), feature])
    with pytest.raises(gis.GisFormatError, match=message):
        gis.read_fractures(path)
    path.write_text(json.dumps({"type": "FeatureCollection", "features": {"a": 1}}))
    with pytest.raises(gis.GisFormatError, match="'features' is a list"):
        gis.read_fractures(path)
