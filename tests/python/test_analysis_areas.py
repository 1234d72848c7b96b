"""Target areas (polygons with holes, circles), polyline traces and the field
convention of the analysis, on small hand-made maps with known answers."""

import math

import numpy as np
import pytest

from kestova_stochastic import analysis
from kestova_stochastic.area import CircleArea, PolygonArea
from kestova_stochastic.network import Network

BOX = ((0.0, 0.0), (10.0, 10.0))
SQUARE = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 10.0], [0.0, 10.0]])


def traces(*polylines, tolerance=None):
    """A network of polyline traces, each given by its vertices."""
    segments, trace = [], []
    for k, vertices in enumerate(polylines):
        vertices = np.asarray(vertices, dtype=float)
        segments.extend(np.stack([vertices[:-1], vertices[1:]], axis=1))
        trace.extend([k] * (len(vertices) - 1))
    return Network(segments=np.array(segments), set_index=np.zeros(len(segments), dtype=int), sets=("a",),
                   trace=np.array(trace), tolerance=tolerance)


def kinds(topology):
    return {kind: topology.count(kind) for kind in "IYXE"}


# ---------------------------------------------------------------- areas


def test_polygon_area_subtracts_holes_and_reports_its_bounds():
    hole = np.array([[4.0, 4.0], [6.0, 4.0], [6.0, 6.0], [4.0, 6.0], [4.0, 4.0]])  # closing vertex repeated
    other = np.array([[20.0, 0.0], [23.0, 0.0], [20.0, 4.0]])
    area = PolygonArea(((SQUARE, hole), (other,)))
    assert area.area == pytest.approx(100.0 - 4.0 + 6.0)
    assert area.bounds == ((0.0, 0.0), (23.0, 10.0))
    assert len(area.rings) == 3 and len(area.rings[1]) == 4
    assert area.contains([[1.0, 1.0], [5.0, 5.0], [4.0, 5.0], [21.0, 1.0], [15.0, 1.0]]).tolist() == \
        [True, False, True, True, False]
    # Far from the origin (map coordinates), the area keeps its digits.
    shifted = PolygonArea(SQUARE + [3.5e5, 6.7e6])
    assert shifted.area == 100.0


@pytest.mark.parametrize("polygons, message", [
    ([[0.0, 0.0], [1.0, 0.0], [1.0, math.nan]], "not a finite"),
    ([[0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [1.0, 0.0]], "3 distinct vertices"),
    ([[0.0, 0.0], [2.0, 2.0], [2.0, 0.0], [0.0, 2.0]], "crosses or touches itself"),
    (((SQUARE, np.array([[8.0, 8.0], [12.0, 8.0], [12.0, 12.0]])),), "cross or touch"),
    (((SQUARE, np.array([[20.0, 20.0], [22.0, 20.0], [22.0, 22.0]])),), "outside its exterior"),
    (((SQUARE,), (SQUARE / 4 + 1,)), "overlaps polygon"),
    (((SQUARE,), (SQUARE + 5,)), "cross or touch"),
    # Overlaps whose edges never cross: along shared edge lines, and the same
    # region twice (in either orientation).
    (((SQUARE,), (SQUARE + [5.0, 0.0],)), "polygon 0 overlaps polygon 1"),
    (((SQUARE,), (np.array([[2.0, 0.0], [8.0, 0.0], [8.0, 10.0], [2.0, 10.0]]),)), "overlaps polygon"),
    (((SQUARE,), (SQUARE,)), "polygon 0 overlaps polygon 1"),
    (((SQUARE,), (SQUARE[::-1],)), "overlaps polygon"),
])
def test_invalid_polygons_are_refused_naming_the_problem(polygons, message):
    with pytest.raises(ValueError, match=message):
        PolygonArea(polygons)


@pytest.mark.parametrize("polygons, expected", [
    (((SQUARE,), (SQUARE + [10.0, 0.0],)), 200.0),         # one edge shared
    (((SQUARE,), (SQUARE / 2 + [10.0, 2.5],)), 125.0),     # part of an edge shared
    (((SQUARE, SQUARE / 5 + 4),), 96.0),                   # with its hole
    (((SQUARE, SQUARE / 5 + 4), (SQUARE / 5 + 4,)), 100.0),  # and the hole's filling
    (((SQUARE,), (SQUARE + [10.0, 10.0],)), 200.0),        # one corner shared
])
def test_polygons_that_only_touch_are_accepted(polygons, expected):
    assert PolygonArea(polygons).area == pytest.approx(expected)


@pytest.mark.parametrize("centre, radius", [((0.0, 0.0), 0.0), ((0.0, 0.0), -1.0), ((math.inf, 0.0), 1.0),
                                            ((0.0, 0.0), 1e-170)])
def test_bad_circles_are_refused(centre, radius):
    with pytest.raises(ValueError):
        CircleArea(centre, radius)


# ---------------------------------------------------------------- traces


def test_a_polyline_is_one_fracture_whose_vertices_are_not_nodes():
    zigzag = [[1.0, 1.0], [3.0, 4.0], [5.0, 1.0], [7.0, 4.0]]
    net = traces(zigzag)
    for convention in analysis.CONVENTIONS:
        t = analysis.topology(net, BOX, convention=convention)
        assert kinds(t) == {"I": 2, "Y": 0, "X": 0, "E": 0}
        assert t.branch_counts["I-I"] == 1
        assert t.p21 == pytest.approx(3 * math.hypot(2.0, 3.0) / 100.0)
    assert analysis.intensities(net, BOX).all.count_start == 1


@pytest.mark.parametrize("zigzag, crossings", [
    # A vertex of the zigzag lies on the line: one crossing, not two ends on it.
    ([[1.0, 1.0], [3.0, 5.0], [5.0, 1.0]], 0),
    ([[1.0, 1.0], [3.0, 5.0], [5.0, 9.0]], 1),
    # Two separate crossings of one pair of traces.
    ([[1.0, 1.0], [3.0, 9.0], [5.0, 1.0]], 2),
])
def test_a_crossing_counts_once_per_meeting_of_two_traces(zigzag, crossings):
    net = traces(zigzag, [[0.5, 5.0], [9.5, 5.0]])
    for convention in analysis.CONVENTIONS:
        t = analysis.topology(net, BOX, convention=convention)
        touching = 1 if crossings == 0 else 0  # the first zigzag only touches the line at its vertex
        assert t.n_x == crossings + touching, convention
        assert t.n_y == 0 and t.n_i == 4
        assert len(t.branch_segments) == 2 + 2 * (crossings + touching)


def test_a_trace_leaving_and_reentering_the_area_becomes_two_clipped_traces():
    hole = np.array([[4.0, 4.0], [6.0, 4.0], [6.0, 6.0], [4.0, 6.0]])
    area = PolygonArea(((SQUARE, hole),))
    net = traces([[2.0, 5.0], [5.0, 5.5], [8.0, 5.0]], [[5.0, -2.0], [5.0, 3.0]])
    clipped = analysis.clip_traces(net, area)
    assert clipped.network.trace_count == 3
    assert clipped.source.tolist() == [0, 0, 1]
    assert clipped.ends_cut.tolist() == [1, 1, 1]
    assert clipped.lengths[2] == pytest.approx(3.0)
    assert clipped.lengths[0] == pytest.approx(clipped.lengths[1])
    assert np.all(clipped.network.segments[:, :, 1] <= 10.0)
    t = analysis.topology(net, area, convention="field", tolerance=0.001)
    assert kinds(t) == {"I": 3, "Y": 0, "X": 0, "E": 3}
    assert t.n_fractures == 3
    assert t.area == pytest.approx(96.0)
    assert t.branch_counts["I-E"] == 3


def test_the_window_convention_on_traces_agrees_with_the_segment_analysis():
    # One-piece traces in a polygon equal to the box go through the trace
    # analysis; the box goes through the segment analysis: same counts.
    rng = np.random.default_rng(5)
    starts = rng.uniform(-1.0, 11.0, (150, 2))
    angles = rng.uniform(0.0, 2 * np.pi, 150)
    ends = starts + rng.uniform(0.5, 4.0, (150, 1)) * np.stack([np.cos(angles), np.sin(angles)], axis=1)
    segments = np.stack([starts, ends], axis=1)
    segments[1, 0] = segments[0, 0] + 0.5 * (segments[0, 1] - segments[0, 0])  # an exact abutment
    net = Network(segments=segments, set_index=rng.integers(0, 2, 150), sets=("a", "b"))
    by_box = analysis.analyse(net, BOX)
    by_polygon = analysis.analyse(net, PolygonArea(SQUARE))
    assert kinds(by_polygon.topology) == kinds(by_box.topology)
    assert by_polygon.topology.branch_counts == by_box.topology.branch_counts
    assert by_polygon.topology.set_pairs == by_box.topology.set_pairs
    assert analysis.set_pair_contacts(net, PolygonArea(SQUARE)) == analysis.set_pair_contacts(net, BOX)
    assert by_polygon.topology.p21 == pytest.approx(by_box.topology.p21)
    assert sorted(by_polygon.connectivity.sizes.tolist()) == sorted(by_box.connectivity.sizes.tolist())
    for row_polygon, row_box in zip(by_polygon.intensities.rows, by_box.intensities.rows):
        assert row_polygon.count_start == row_box.count_start
        assert row_polygon.count_intersecting == row_box.count_intersecting
        assert row_polygon.p21 == pytest.approx(row_box.p21)


# ---------------------------------------------------------------- the field convention

S = 0.01  # snap threshold of the fixtures below


@pytest.mark.parametrize("name, polylines, field, window", [
    # Two ends meeting only each other: a V, two I nodes (the window convention: two Y).
    ("V", [[[2.0, 2.0], [5.0, 5.0]], [[8.0, 2.0], [5.0, 5.0]]],
     {"I": 4, "Y": 0, "X": 0, "E": 0}, {"I": 2, "Y": 2, "X": 0, "E": 0}),
    # Four ends at one point: one X node.
    ("four ends", [[[5.0, 5.0], [5.0, 8.0]], [[5.0, 5.0], [8.0, 5.0]], [[5.0, 5.0], [5.0, 2.0]],
                   [[5.0, 5.0], [2.0, 5.0]]],
     {"I": 4, "Y": 0, "X": 1, "E": 0}, {"I": 4, "Y": 4, "X": 0, "E": 0}),
    # Two traces abutting a third at one point from both sides: four branch ends, one X.
    ("two abutments", [[[2.0, 5.0], [8.0, 5.0]], [[5.0, 5.0], [5.0, 8.0]], [[5.0, 5.0], [5.0, 2.0]]],
     {"I": 4, "Y": 0, "X": 1, "E": 0}, {"I": 4, "Y": 2, "X": 0, "E": 0}),
    # An end within s of another trace is Y (strictly), 1.5 s away it is I.
    ("snapped", [[[2.0, 5.0], [8.0, 5.0]], [[5.0, 5.0 + 0.5 * S], [5.0, 8.0]], [[7.0, 5.0 + 1.5 * S], [7.0, 8.0]]],
     {"I": 5, "Y": 1, "X": 0, "E": 0}, {"I": 5, "Y": 1, "X": 0, "E": 0}),
    # An end within s of the boundary is E even where it meets another trace
    # (here the vertex of a V-shaped trace, itself no node).
    ("E wins", [[[5.0, 2.0], [5.0, 10.0 - 0.4 * S]], [[3.0, 8.0], [5.0, 10.0 - 0.2 * S], [7.0, 8.0]]],
     {"I": 3, "Y": 0, "X": 0, "E": 1}, {"I": 3, "Y": 1, "X": 0, "E": 0}),
    # Traces not longer than 2 s are artefacts: dropped in the field convention.
    ("artefact", [[[2.0, 2.0], [8.0, 2.0]], [[5.0, 2.0], [5.0, 2.0 + 1.5 * S]]],
     {"I": 2, "Y": 0, "X": 0, "E": 0}, {"I": 3, "Y": 1, "X": 0, "E": 0}),
])
def test_field_rules_one_by_one(name, polylines, field, window):
    net = traces(*polylines, tolerance=S)
    assert kinds(analysis.topology(net, BOX, convention="field")) == field, name
    assert kinds(analysis.topology(net, BOX, convention="window")) == window, name


def test_field_figures_follow_from_the_counts_and_the_clipped_lengths():
    # A cross, a tee and a free trace in a 10 x 10 box, a trace leaving it.
    net = traces([[1.0, 5.0], [9.0, 5.0]], [[5.0, 1.0], [5.0, 9.0]], [[2.0, 5.0], [2.0, 8.0]],
                 [[7.0, 7.0], [8.0, 8.0]], [[8.0, 2.0], [12.0, 2.0]], tolerance=S)
    t = analysis.topology(net, BOX, convention="field")
    assert kinds(t) == {"I": 8, "Y": 1, "X": 1, "E": 1}
    n_t, n_b = (8 + 1) / 2, (8 + 3 * 1 + 4 * 1) / 2
    total = 8.0 + 8.0 + 3.0 + math.sqrt(2.0) + 2.0
    assert t.n_traces == n_t and t.n_branches == n_b
    assert t.p20 == pytest.approx(n_t / 100.0)
    assert t.b20 == pytest.approx(n_b / 100.0)
    assert t.connections_per_line == pytest.approx(2 * (1 + 1) / n_t)
    assert t.connections_per_branch == pytest.approx((3 + 4) / n_b)
    assert t.p21 == pytest.approx(total / 100.0)
    assert t.p22 == pytest.approx(total / 100.0 * total / 5)
    assert t.b22 == pytest.approx(total / 100.0 * total / n_b)
    # Branches: the cross gives four, the tee splits the horizontal trace once more.
    assert t.branch_counts == {"I-I": 1, "I-C": 5, "C-C": 1, "I-E": 1, "C-E": 0, "E-E": 0}


def test_the_tolerance_defaults_to_the_networks_own():
    snapped = [[[2.0, 5.0], [8.0, 5.0]], [[5.0, 5.0 + 0.5 * S], [5.0, 8.0]]]
    assert analysis.topology(traces(*snapped, tolerance=S), BOX).n_y == 1
    assert analysis.topology(traces(*snapped), BOX).n_y == 0  # no tolerance known: 0
    assert analysis.topology(traces(*snapped, tolerance=S), BOX, tolerance=0.0).n_y == 0
    with pytest.raises(ValueError, match="unknown convention"):
        analysis.topology(traces(*snapped), BOX, convention="outcrop")


# ---------------------------------------------------------------- circles


def test_mauldon_estimators_from_ends_inside_and_cuts_of_the_circle():
    circle = CircleArea((0.0, 0.0), 2.0)
    net = traces([[-3.0, 0.5], [3.0, 0.5]],       # two cuts
                 [[-0.5, -1.0], [0.5, -1.0]],     # two ends inside
                 [[1.0, 1.0], [0.5, 1.2], [5.0, 5.0]], tolerance=S)  # an end inside, a cut
    found = analysis.mauldon(net, circle)
    assert (found.ends, found.cuts) == (3, 3)
    assert found.mean_trace_length == pytest.approx(math.pi * 2.0 / 2 * 3 / 3)
    assert found.density == pytest.approx(3 / (2 * math.pi * 4.0))
    assert found.intensity == pytest.approx(3 / 8)
    t = analysis.topology(net, circle, convention="field")
    assert t.area == pytest.approx(4 * math.pi)
    # The third trace leaves the circle on its second piece: p + u d with |p + u d| = 2.
    p, d = np.array([0.5, 1.2]), np.array([4.5, 3.8])
    a, b, c = d @ d, 2 * p @ d, p @ p - 4.0
    u = (-b + math.sqrt(b * b - 4 * a * c)) / (2 * a)
    inside = 2 * math.sqrt(4 - 0.25) + 1.0 + math.hypot(0.5, 0.2) + u * math.sqrt(a)
    assert t.p21 == pytest.approx(inside / (4 * math.pi))
    with pytest.raises(TypeError, match="CircleArea"):
        analysis.mauldon(net, BOX)


# ---------------------------------------------------------------- tiny coordinates


def test_tiny_coordinates_are_decided_exactly_or_refused_with_the_reason():
    e = 1e-165
    net = Network(segments=np.array([[[0.0, 0.0], [2 * e, 2 * e]], [[0.0, 2 * e], [2 * e, 0.0]]]),
                  set_index=np.zeros(2, dtype=int), sets=("a",))
    for window in (((-1e-150, -1e-150), (1e-150, 1e-150)), ((-1e-140, -1e-140), (1e-140, 1e-140))):
        for convention in analysis.CONVENTIONS:
            t = analysis.topology(net, window, convention=convention)
            assert t.n_x == 1 and t.n_i == 4
            assert t.node_positions[t.node_kinds == "X"][0] == pytest.approx([e, e], rel=1e-12)
    with pytest.raises(ValueError, match="rounds to 0"):
        analysis.topology(net, ((0.0, 0.0), (1e-169, 1e-169)))
    # Tiny differences next to coordinates of order 1: refused, not missed.
    with pytest.raises(RuntimeError, match="range of magnitudes"):
        analysis.topology(net, BOX)
