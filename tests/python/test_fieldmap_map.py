"""A map's traces in its area: lengths inside, censoring, targets, observed fractures, a model from a map."""

import math

import numpy as np
import pytest

from kestova_stochastic import fieldmap
from kestova_stochastic.area import PolygonArea
from kestova_stochastic.network import Network

SQUARE = np.array([[0, 0], [10, 0], [10, 10], [0, 10]], dtype=float)
HOLE = np.array([[4, 4], [4, 6], [6, 6], [6, 4]], dtype=float)


def traces(polylines, sets, tolerance=0.001):
    """A network of polyline traces: one set label per polyline."""
    segments, trace, set_index = [], [], []
    for number, (points, label) in enumerate(zip(polylines, sets)):
        for start, end in zip(points[:-1], points[1:]):
            segments.append((start, end))
            trace.append(number)
            set_index.append(label)
    return Network(segments=np.array(segments, dtype=float), set_index=set_index, sets=("A", "B"),
                   trace=trace, tolerance=tolerance)


@pytest.fixture
def square_map():
    """Seven traces in a 10 x 10 square with a 2 x 2 hole in the middle (area 96)."""
    network = traces([
        [(1, 1), (3, 1), (3, 4)],                   # 0 A: inside, 5 long
        [(5, -2), (5, 7)],                          # 1 A: cut by the edge and the hole, 4 + 1 inside
        [(2, 8), (8, 8)],                           # 2 B: inside, 6
        [(1, 7), (9, 7)],                           # 3 B: inside, 8; crosses 1 at (5, 7)
        [(7, 2), (10, 2)],                          # 4 B: stops on the edge: censored, 3
        [(20, 20), (21, 21)],                       # 5 A: outside
        [(2, 5), (4.5, 5), (5.5, 5.2), (5.5, 9)],  # 6 B: 2 + 3 inside, the rest (where it meets 1) in the hole
    ], [0, 0, 1, 1, 1, 0, 1])
    return network, PolygonArea(((SQUARE, HOLE),))


def two_sets(*index):
    return fieldmap.SetAssignment(("A", "B"), np.array(index))


def test_lengths_inside_censoring_and_ends(square_map):
    network, area = square_map
    table = fieldmap.trace_table(network, area)
    assert table.length == pytest.approx([5, 5, 6, 8, 3, 0, 5])
    assert table.censored.tolist() == [False, True, False, False, True, False, True]
    assert table.ends_inside.tolist() == [2, 1, 2, 2, 1, 0, 2]
    assert table.inside.tolist() == [True] * 5 + [False, True]
    azimuths = np.degrees(np.arctan2([2, 0, 6, 8, 3, 1, 3.5], [3, 9, 0, 0, 0, 1, 4]))
    assert table.azimuth == pytest.approx(np.mod(azimuths, 180))
    assert table.area == pytest.approx(96)
    no_snap = fieldmap.trace_table(network, area, tolerance=0.0)
    assert not no_snap.censored[4]  # without a snap distance an end on the edge is not seen as cut


def test_targets_per_set_and_between_sets(square_map):
    network, area = square_map
    targets = fieldmap.map_targets(network, area, two_sets(0, 0, 1, 1, 1, -1, 1))
    assert targets.p20 == pytest.approx({"A": (2 + 1) / (2 * 96), "B": (2 + 2 + 1 + 2) / (2 * 96)})
    assert targets.p21 == pytest.approx({"A": 10 / 96, "B": 22 / 96})
    # 1 and 3 cross; 1 meets 6 only in the hole; 2, 3 and 6 cross each other but are one set
    assert targets.crossings == pytest.approx(1 / 96)
    square = PolygonArea(((SQUARE,),))
    zigzag = traces([[(5, 1), (5, 9)], [(1, 3), (9, 3)], [(1, 8), (6, 8), (4, 9), (6, 9.5)]], [0, 1, 1])
    assert fieldmap.map_targets(zigzag, square, two_sets(0, 1, 1)).crossings == pytest.approx(2 / 100)
    touching = traces([[(5, 1), (5, 9)], [(5.0005, 3), (9, 3)]], [0, 1])  # within the map's 0.001
    assert fieldmap.map_targets(touching, square, two_sets(0, 1)).crossings == pytest.approx(1 / 100)
    assert fieldmap.map_targets(touching, square, two_sets(0, 1), tolerance=1e-4).crossings is None


def test_y_nodes_per_ordered_pair_of_sets():
    square = PolygonArea(((SQUARE,),))
    network = traces([
        [(1, 5), (9, 5)],           # 0 A
        [(3, 1), (3, 5)],           # 1 B: ends on 0
        [(6, 9), (6, 5.0005)],      # 2 B: ends within the map's 0.001 of 0
        [(4, 7), (6, 7)],           # 3 A: ends on 2
        [(7, 3), (12, 3)],          # 4 A: leaves the area
        [(8, 2), (8, 8)],           # 5 B: crosses 0, an X node
        [(1.5, 2), (1.5, 5)],       # 6 A: ends on 0
        [(4, 1), (4, 5)],           # 7 in no set: ends on 0
        [(11, 3), (11, 6)],         # 8 B: starts on 4, outside the area
    ], [0, 1, 1, 0, 0, 1, 0, 0, 1])
    assignment = two_sets(0, 1, 1, 0, 0, 1, 0, -1, 1)
    expected = {("A", "A"): 1 / 100, ("A", "B"): 1 / 100, ("B", "A"): 2 / 100}
    assert fieldmap.abutment_targets(network, square, assignment) == pytest.approx(expected)
    # the near end of 2 is a Y only within the snap threshold
    assert fieldmap.abutment_targets(network, square, assignment, tolerance=1e-4) == pytest.approx(
        {("A", "A"): 1 / 100, ("A", "B"): 1 / 100, ("B", "A"): 1 / 100})
    assert fieldmap.map_targets(network, square, assignment).y == {}
    assert fieldmap.map_targets(network, square, assignment, abutments=True).y == pytest.approx(expected)


def test_observed_fractures_are_chords_of_the_stretches_inside_the_box():
    network = traces([
        [(1, 1), (3, 1), (3, 4)],                       # inside: its chord
        [(5, -2), (5, 6)],                              # cut: from the edge
        [(-1, 5), (2, 5), (2, 12), (4, 12), (4, 8)],    # in, out through the top, back in: two fractures
        [(20, 20), (21, 21)],                           # outside: none
    ], [0, 0, 1, 1])
    box = ((0.0, 0.0), (10.0, 10.0))
    observed = fieldmap.observed_fractures(network, box)
    assert observed["A"] == (((1.0, 1.0), (3.0, 4.0)), ((5.0, 0.0), (5.0, 6.0)))
    assert observed["B"] == (((0.0, 5.0), (2.0, 10.0)), ((4.0, 10.0), (4.0, 8.0)))
    chosen = fieldmap.observed_fractures(network, box, assignment=fieldmap.SetAssignment(
        ("N", "S"), np.array([-1, 1, 0, 1])))
    assert chosen == {"N": (((0.0, 5.0), (2.0, 10.0)), ((4.0, 10.0), (4.0, 8.0))), "S": (((5.0, 0.0), (5.0, 6.0)),)}


def synthetic_map(seed=4, count=60):
    """Straight traces of two sets (azimuths about 30 and 120 degrees, log-normal
    lengths) in a 20 x 20 square."""
    rng = np.random.default_rng(seed)
    polylines, sets = [], []
    for label, azimuth in ((0, 30.0), (1, 120.0)):
        for _ in range(count):
            start = rng.uniform(-2, 22, 2)
            length = math.exp(rng.normal(0.5, 0.5))
            theta = rng.vonmises(math.radians(azimuth), 20.0)
            end = start + length * np.array([math.sin(theta), math.cos(theta)])
            middle = 0.5 * (start + end) + rng.normal(0, 0.02, 2)  # a bend
            polylines.append([tuple(start), tuple(middle), tuple(end)])
            sets.append(label)
    area = PolygonArea(((np.array([[0, 0], [20, 0], [20, 20], [0, 20]], float),),))
    return traces(polylines, sets), area


@pytest.mark.parametrize("grouping", [{"ranges": {"N": (0, 75), "E": (75, 180)}}, {"k": 2, "names": ["N", "E"]}])
def test_a_model_straight_from_a_map(grouping):
    from kestova_stochastic.model import build_runner

    network, area = synthetic_map()
    found = fieldmap.map_sets(network, area, **grouping)
    assert [laws.name for laws in found.sets] == ["N", "E"]
    inside = found.table.inside
    # every trace inside the area got the set it was drawn in
    assert np.array_equal(found.assignment.index[inside], network.set_index[np.r_[0:len(network):2]][inside])
    for laws, azimuth in zip(found.sets, (30.0, 120.0)):
        assert abs(laws.azimuth.mean - azimuth) < 4 * laws.azimuth.mean_error
        assert laws.length.best_model_law.distribution.kind in ("TruncatedLogNormal", "TruncatedPowerLaw")
        assert laws.p20 == found.targets.p20[laws.name] and laws.p21 == found.targets.p21[laws.name]
    assert found.targets.crossings > 0 and "crossings between sets" in found.summary()
    model = found.network_model(network, buffer=2.0)
    assert (model.domain.xmin, model.domain.ymax, model.domain.buffer) == (0.0, 20.0, 2.0)
    observed = sum(len(fracture_set.observed_fractures) for fracture_set in model.sets)
    assert observed == int(np.count_nonzero(inside))  # one chord per trace, all straight enough to stay one
    runner = build_runner(model)
    assert runner.configuration()["observed"].sum() == observed


def test_map_sets_refusals(square_map):
    network, area = square_map
    with pytest.raises(ValueError, match="give either ranges"):
        fieldmap.map_sets(network, area)
    with pytest.raises(ValueError, match="set 'A' holds 2 traces inside the area: too few"):
        fieldmap.map_sets(network, area, ranges={"A": (0, 40), "B": (40, 180)})
    with pytest.raises(ValueError, match="set 'A': 1 uncensored lengths cannot fit a length law"):
        fieldmap.map_sets(network, area, ranges={"A": (0, 60), "B": (60, 180)})
    far = PolygonArea(((SQUARE + 100,),))
    with pytest.raises(ValueError, match="no trace of the map lies inside the area"):
        fieldmap.map_sets(network, far, k=2)


def test_lengths_and_targets_in_a_circle():
    from kestova_stochastic.area import CircleArea

    network = traces([
        [(-10, 0), (10, 0)],   # through the circle: 10 inside, both ends outside
        [(0, 1), (3, 3.99)],   # its end 0.008 from the circle (radius 5), within the snap distance
        [(1, -1), (2, -1)],    # inside
        [(1, 6), (2, 8)],      # outside
    ], [0, 1, 1, 1], tolerance=0.05)
    circle = CircleArea((0.0, 0.0), 5.0)
    table = fieldmap.trace_table(network, circle)
    assert table.length == pytest.approx([10, math.hypot(3, 2.99), 1, 0], abs=1e-12)
    assert table.censored.tolist() == [True, True, False, False]
    assert table.ends_inside.tolist() == [0, 1, 2, 0]
    targets = fieldmap.map_targets(network, circle, two_sets(0, 1, 1, 1))
    assert targets.p21 == pytest.approx({"A": 10 / (25 * math.pi), "B": (math.hypot(3, 2.99) + 1) / (25 * math.pi)})
    assert targets.p20 == pytest.approx({"B": 3 / (50 * math.pi)})  # set A has no end inside
    assert targets.crossings is None  # trace 1 starts above trace 0: they do not meet
