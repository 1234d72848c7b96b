"""VTK export of pattern files (kestova_stochastic.export), read back with meshio."""

import math

import meshio
import numpy as np
import pytest

from kestova_stochastic import export, io

SET_A = "0a0a0a0a-1b1b-4c2c-8d3d-4e4e4e4e4e4e"
SET_B = "5f5f5f5f-6a6a-4b7b-9c8c-9d9d9d9d9d9d"


def make_pattern(tmp_path, segments, set_ids):
    lines = [f"#nb_objects\t{len(segments)}\n"]
    for ((x0, y0), (x1, y1)), set_id in zip(segments, set_ids):
        lines.append(f"LINESTRING ({x0!r} {y0!r}, {x1!r} {y1!r})\t{set_id}\n")
    path = tmp_path / "pattern_0.txt"
    path.write_text("".join(lines))
    return io.read_pattern(path)


@pytest.fixture
def pattern(tmp_path):
    rng = np.random.default_rng(17)
    segments = rng.uniform(-20, 20, size=(45, 2, 2)).tolist()
    return make_pattern(tmp_path, segments, [SET_A] * 30 + [SET_B] * 15)


FORMATS = [  # file name, file_format argument, binary
    ("network.vtk", None, True),
    ("network.vtk", None, False),
    ("network.vtu", None, True),
    ("network.vtu", None, False),
    ("legacy51.vtk", "vtk51", True),
    ("as_legacy.data", "vtk", True),
    ("as_xml.data", "vtu", False),
]


@pytest.mark.parametrize("name, file_format, binary", FORMATS)
def test_written_file_reads_back_with_the_same_cells_and_data(pattern, tmp_path, name, file_format, binary):
    target = tmp_path / "vtk" / name  # the folder does not exist yet
    written = export.write_vtk(pattern, target, file_format=file_format, binary=binary)
    assert written == len(pattern) == 45
    kind = {"vtk51": "vtk", "vtk": "vtk", "vtu": "vtu", None: None}[file_format]
    mesh = meshio.read(target, file_format=kind)
    assert [block.type for block in mesh.cells] == ["line"]
    lines = mesh.cells[0].data
    assert len(lines) == len(pattern)
    # Binary arrays are exact; meshio's XML text form keeps 12 significant digits.
    rtol = 1e-11 if (not binary and (name.endswith(".vtu") or file_format == "vtu")) else 0.0
    # every cell joins the two end points of its segment, in the plane z = 0
    ends = mesh.points[lines]
    np.testing.assert_allclose(ends[:, :, :2], pattern.segments, rtol=rtol, atol=0)
    np.testing.assert_array_equal(ends[:, :, 2], 0.0)
    np.testing.assert_array_equal(mesh.cell_data["set"][0], pattern.set_index)
    np.testing.assert_allclose(mesh.cell_data["length"][0], pattern.lengths(), rtol=rtol, atol=0)
    np.testing.assert_allclose(mesh.cell_data["azimuth"][0], pattern.azimuths(), rtol=rtol, atol=0)


def test_set_cell_data_follows_the_order_of_the_sets(tmp_path):
    segments = [[[0.0, 0.0], [1.0, 0.0]]] * 5
    pattern = make_pattern(tmp_path, segments, [SET_B, SET_B, SET_A, SET_A, SET_A])
    export.write_vtk(pattern, tmp_path / "sets.vtk")
    mesh = meshio.read(tmp_path / "sets.vtk")
    assert pattern.sets == (SET_B, SET_A)
    np.testing.assert_array_equal(mesh.cell_data["set"][0], [0, 0, 1, 1, 1])


def test_legacy_file_is_unstructured_grid_of_line_cells(pattern, tmp_path):
    export.write_vtk(pattern, tmp_path / "n.vtk", binary=False)
    text = (tmp_path / "n.vtk").read_text()
    assert text.startswith("# vtk DataFile Version 4.2\n")
    assert "DATASET UNSTRUCTURED_GRID" in text
    cell_types = text.split("CELL_TYPES 45\n")[1].split()[:45]
    assert set(cell_types) == {"3"}  # VTK_LINE


def test_empty_pattern_gives_a_readable_file_without_cells(tmp_path):
    empty = make_pattern(tmp_path, [], [])
    assert export.write_vtk(empty, tmp_path / "empty.vtk") == 0
    mesh = meshio.read(tmp_path / "empty.vtk")
    assert len(mesh.points) == 0 and sum(len(block.data) for block in mesh.cells) == 0


def test_non_finite_segments_are_refused_or_skipped(tmp_path):
    segments = [[[0.0, 0.0], [1.0, 1.0]], [[math.nan, 0.0], [1.0, 2.0]],
                [[2.0, 2.0], [3.0, 3.0]], [[0.0, -math.inf], [1.0, 2.0]]]
    pattern = make_pattern(tmp_path, segments, [SET_A, SET_A, SET_B, SET_B])
    with pytest.raises(ValueError, match=r"2 segment\(s\) with a non-finite coordinate \(file line 3, 5\)"):
        export.write_vtk(pattern, tmp_path / "bad.vtk")
    assert not (tmp_path / "bad.vtk").exists()
    assert export.write_vtk(pattern, tmp_path / "kept.vtk", skip_non_finite=True) == 2
    mesh = meshio.read(tmp_path / "kept.vtk")
    np.testing.assert_array_equal(mesh.points[mesh.cells[0].data][:, :, :2], [segments[0], segments[2]])
    np.testing.assert_array_equal(mesh.cell_data["set"][0], [0, 1])


@pytest.mark.parametrize("name, file_format, message", [
    ("network.vtp", None, "use a .vtk or .vtu suffix"),
    ("network", None, "use a .vtk or .vtu suffix"),
    ("network.vtk", "stl", "unknown file_format 'stl'"),
])
def test_unknown_kinds_are_refused(pattern, tmp_path, name, file_format, message):
    with pytest.raises(ValueError, match=message):
        export.write_vtk(pattern, tmp_path / name, file_format=file_format)
    assert not (tmp_path / name).exists()


def test_to_meshio_builds_two_points_per_segment(pattern):
    mesh = export.to_meshio(pattern)
    assert mesh.points.shape == (2 * len(pattern), 3)
    np.testing.assert_array_equal(mesh.cells[0].data, np.arange(2 * len(pattern)).reshape(-1, 2))
