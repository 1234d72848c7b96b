"""Topology and connectivity of networks whose answers are known: hand-drawn
networks, and random networks checked against an independent exact brute force
(rational arithmetic) and networkx's components."""

import itertools
import math
from fractions import Fraction

import networkx
import numpy as np
import pytest

from kestova_stochastic import analysis
from kestova_stochastic.network import Network

WIDE = ((-10.0, -10.0), (10.0, 10.0))
UNIT = ((0.0, 0.0), (10.0, 10.0))


def network(segments, set_index=None, sets=("A",), core_box=None):
    segments = np.asarray(segments, dtype=np.float64).reshape(-1, 2, 2)
    if set_index is None:
        set_index = np.zeros(len(segments), dtype=np.intp)
    return Network(segments=segments, set_index=set_index, sets=sets, core_box=core_box)


# ---------------------------------------------------------------- hand-drawn networks

# (name, segments, window, I, Y, X, E, branch classes, clusters, largest, percolates x, percolates y)
HAND_DRAWN = [
    ("isolated", [[(0, 0), (1, 0)]], WIDE, 2, 0, 0, 0, {"I-I": 1}, 1, 1, False, False),
    ("tee", [[(-1, 0), (1, 0)], [(0, 0), (0, 1)]], WIDE, 3, 1, 0, 0, {"I-C": 3}, 1, 2, False, False),
    ("cross", [[(-1, 0), (1, 0)], [(0, -1), (0, 1)]], WIDE, 4, 0, 1, 0, {"I-C": 4}, 1, 2, False, False),
    # Three fractures through one point: three crossing pairs, six branches.
    ("star", [[(-1, 0), (1, 0)], [(0, -1), (0, 1)], [(-1, -1), (1, 1)]], WIDE, 6, 0, 3, 0, {"I-C": 6}, 1, 3,
     False, False),
    # Two ends meeting: both ends lie on the other fracture.
    ("shared_end", [[(0, 0), (1, 0)], [(1, 0), (1, 1)]], WIDE, 2, 2, 0, 0, {"I-C": 2}, 1, 2, False, False),
    # A chain from the left side to the right side of the window.
    ("spanning_chain", [[(-1, 5), (6, 5)], [(4, 2), (4, 8)], [(2, 7), (11, 7)]], UNIT, 4, 0, 2, 2,
     {"I-C": 4, "C-C": 1, "C-E": 2}, 1, 3, True, False),
    ("plus_spanning_both", [[(-1, 5), (11, 5)], [(5, -1), (5, 11)]], UNIT, 0, 0, 1, 4, {"C-E": 4}, 1, 2,
     True, True),
    # Ends on the edge, a fracture leaving, one touching the edge from outside, one outside.
    ("window_edge", [[(5, 2), (10, 2)], [(5, 5), (12, 5)], [(10, 8), (12, 8)], [(-3, 9), (-1, 9)]], UNIT,
     4, 0, 0, 1, {"I-I": 1, "I-E": 1}, 3, 1, False, False),
    # A crossing on the window's edge is a node, not an exit.
    ("crossing_on_edge", [[(5, 5), (12, 5)], [(10, 3), (10, 7)]], UNIT, 3, 0, 1, 0, {"I-C": 3}, 1, 2,
     False, False),
    # A crossing outside the window joins nothing inside it.
    ("crossing_outside", [[(5, 5), (12, 5)], [(11, 3), (11, 7)]], UNIT, 1, 0, 0, 1, {"I-E": 1}, 1, 1,
     False, False),
    ("fracture_along_edge", [[(0, 2), (0, 8)]], UNIT, 2, 0, 0, 0, {"I-I": 1}, 1, 1, False, False),
]


@pytest.mark.parametrize("case", HAND_DRAWN, ids=[case[0] for case in HAND_DRAWN])
def test_hand_drawn_networks(case):
    _, segments, window, n_i, n_y, n_x, n_e, branches, clusters, largest, along_x, along_y = case
    result = analysis.analyse(network(segments), window)
    topology, connectivity = result.topology, result.connectivity
    assert (topology.n_i, topology.n_y, topology.n_x, topology.n_e) == (n_i, n_y, n_x, n_e)
    expected = {label: branches.get(label, 0) for label in analysis.BRANCH_CLASSES}
    assert topology.branch_counts == expected
    assert connectivity.n_clusters == clusters
    assert int(connectivity.sizes[0]) == largest
    assert (connectivity.percolates_x, connectivity.percolates_y) == (along_x, along_y)


def test_branch_lengths_and_positions_of_a_chain():
    topology = analysis.topology(network(HAND_DRAWN[5][1]), UNIT)
    # s1: 4 + 2, s2: 3 + 2 + 1, s3: 2 + 6 (clipped at x = 10).
    assert sorted(topology.branch_lengths.round(12)) == [1, 2, 2, 2, 3, 4, 6]
    assert topology.mean_branch_length == pytest.approx(20 / 7)
    exits = topology.node_positions[topology.node_kinds == "E"]
    assert sorted(map(tuple, exits)) == [(0.0, 5.0), (10.0, 7.0)]
    crossings = topology.node_positions[topology.node_kinds == "X"]
    assert sorted(map(tuple, crossings)) == [(4.0, 5.0), (4.0, 7.0)]


@pytest.mark.parametrize("name, c_l, c_b, n_lines, n_branches", [
    ("tee", 1.0, 1.0, 2.0, 3.0),
    ("cross", 1.0, 1.0, 2.0, 4.0),
    ("star", 2.0, 12 / 9, 3.0, 9.0),  # N_B from the node counts, not the six branches
    ("isolated", 0.0, 0.0, 1.0, 1.0),
])
def test_connections_per_line_and_branch(name, c_l, c_b, n_lines, n_branches):
    segments = next(case[1] for case in HAND_DRAWN if case[0] == name)
    topology = analysis.topology(network(segments), WIDE)
    assert topology.n_lines == n_lines
    assert topology.n_branches == n_branches
    assert topology.connections_per_line == pytest.approx(c_l)
    assert topology.connections_per_branch == pytest.approx(c_b)
    assert sum(topology.proportions) == pytest.approx(1.0)


def test_dimensionless_intensities():
    segments = [[(-1, 0), (1, 0)], [(0, -1), (0, 1)]]
    result = analysis.analyse(network(segments), WIDE)
    topology = result.topology
    assert topology.p21 == pytest.approx(4 / 400)
    assert topology.mean_trace_length == pytest.approx(2.0)
    assert topology.p22 == pytest.approx(4 / 400 * 2)
    assert topology.b22 == pytest.approx(4 / 400 * 1)


def test_exact_touching_survives_rounding():
    # The end of the second fracture is (1/3, 1/3) rounded, on the diagonal
    # exactly (both coordinates round alike); one unit in the last place off it,
    # the fractures do not meet.
    third = 1.0 / 3.0
    touching = network([[(0, 0), (3, 3)], [(third, third), (1, 0)]])
    apart = network([[(0, 0), (3, 3)], [(third, math.nextafter(third, 1.0)), (0, 1)]])
    assert (analysis.topology(touching, WIDE).n_y, analysis.topology(apart, WIDE).n_y) == (1, 0)


@pytest.mark.parametrize("tolerance, n_i, n_y, clusters", [(0.0, 4, 0, 2), (0.005, 4, 0, 2), (0.02, 3, 1, 1)])
def test_tolerance_snaps_ends_near_a_fracture(tolerance, n_i, n_y, clusters):
    gap = network([[(-1, 0), (1, 0)], [(0, 0.01), (0, 1)]])
    result = analysis.analyse(gap, WIDE, tolerance=tolerance)
    assert (result.topology.n_i, result.topology.n_y, result.connectivity.n_clusters) == (n_i, n_y, clusters)


def test_set_pairs_in_the_window_and_near_the_box():
    # A-B cross inside the window, A-B touch outside it, A-A cross inside.
    segments = [[(1, 1), (4, 4)], [(1, 4), (4, 1)], [(2, 0.5), (2, 4)],
                [(12, 2), (14, 2)], [(13, 2), (13, 5)], [(9, 2), (12, 2.5)]]
    net = network(segments, set_index=[0, 1, 0, 0, 1, 1], sets=("A", "B"))
    pairs = analysis.set_pair_contacts(net, UNIT)
    assert pairs[("A", "B")] == analysis.SetPairCount(crossings=2, abutments=0)
    assert pairs[("A", "A")] == analysis.SetPairCount(crossings=1, abutments=0)
    assert pairs[("B", "B")].total == 0
    near = analysis.set_pair_contacts(net, UNIT, convention="near_box")
    # The tee at (13, 2) is outside the window and both its fractures start outside it.
    assert near[("A", "B")] == analysis.SetPairCount(crossings=2, abutments=0)
    # Moved into the box, the tee's stem counts near the box wherever the meeting is.
    moved = network(segments[:4] + [[(9.5, 5), (13, 2)]] + segments[5:], set_index=[0, 1, 0, 0, 1, 1],
                    sets=("A", "B"))
    assert analysis.set_pair_contacts(moved, UNIT, convention="near_box")[("A", "B")].total == 3
    assert analysis.inter_set_contacts(moved, UNIT) == 3
    assert analysis.set_pair_contacts(moved, UNIT)[("A", "B")].total == 2


def test_networkx_graph_of_the_chain():
    net = network(HAND_DRAWN[5][1] + [[(8, 1), (9, 1)]], set_index=[0, 0, 0, 0])
    graph = analysis.connectivity(net, UNIT).to_networkx(net)
    assert sorted(graph.edges) == [(0, 1), (1, 2)]
    assert graph.nodes[3] == {"cluster": 1, "set": "A", "length": 1.0}
    assert all(data["crossing"] for _, _, data in graph.edges(data=True))


@pytest.mark.parametrize("call, message", [
    (lambda net: analysis.analyse(net), "does not know its core box: pass the window"),
    (lambda net: analysis.analyse(net, ((0, 0), (0, 1))), "max > min"),
    (lambda net: analysis.analyse(net, ((0, 0), (math.inf, 1))), "finite"),
    (lambda net: analysis.analyse(net, "box"), "a window is"),
    (lambda net: analysis.analyse(net, WIDE, tolerance=-1), "tolerance must be a finite number >= 0"),
    (lambda net: analysis.analyse(net, WIDE, tolerance=math.nan), "tolerance must be a finite number >= 0"),
    (lambda net: analysis.set_pair_contacts(net, WIDE, convention="box"), "unknown convention"),
])
def test_bad_arguments_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call(network([[(0, 0), (1, 0)]]))


@pytest.mark.parametrize("segments, message", [
    ([[(0, 0), (1, 0)], [(2, 2), (2, 2)]], "segment 1 has zero length"),
    ([[(0, 0), (math.nan, 0)]], "segment 0 has a non-finite coordinate"),
])
def test_bad_segments_are_refused(segments, message):
    with pytest.raises(ValueError, match=message):
        analysis.analyse(network(segments), WIDE)


def test_core_box_is_the_default_window_and_an_empty_network_has_no_nodes():
    result = analysis.analyse(network(np.empty((0, 2, 2)), sets=(), core_box=UNIT))
    assert result.topology.window == UNIT
    assert (result.topology.n_i, result.connectivity.n_clusters) == (0, 0)
    assert math.isnan(result.topology.connections_per_line)
    assert math.isnan(result.connectivity.largest_share)


# ---------------------------------------------------------------- random networks, brute force


def exact_orientation(a, b, c):
    ax, ay, bx, by, cx, cy = map(Fraction, (*a, *b, *c))
    value = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
    return (value > 0) - (value < 0)


def exact_on_segment(p, s0, s1):
    return (min(s0[0], s1[0]) <= p[0] <= max(s0[0], s1[0]) and min(s0[1], s1[1]) <= p[1] <= max(s0[1], s1[1])
            and exact_orientation(s0, s1, p) == 0)


def exact_crossing_point(a0, a1, b0, b1):
    (ax, ay), (bx, by) = map(lambda p: (Fraction(p[0]), Fraction(p[1])), (a0, a1))
    (cx, cy), (dx, dy) = map(lambda p: (Fraction(p[0]), Fraction(p[1])), (b0, b1))
    n = (dx - cx) * (ay - cy) - (dy - cy) * (ax - cx)
    m = (dx - cx) * (by - cy) - (dy - cy) * (bx - cx)
    t = n / (n - m)
    return (ax + t * (bx - ax), ay + t * (by - ay))


def inside(p, window):
    (x0, y0), (x1, y1) = window
    return x0 <= p[0] <= x1 and y0 <= p[1] <= y1


def brute_force(segments, window):
    """I, Y, X counts, meeting pairs and the pairs meeting in the window, with
    rational arithmetic on every pair."""
    ends_on_other = set()
    crossings = 0
    pairs, pairs_in_window = set(), set()
    for i, j in itertools.combinations(range(len(segments)), 2):
        a0, a1 = segments[i]
        b0, b1 = segments[j]
        sides = [exact_orientation(b0, b1, a0), exact_orientation(b0, b1, a1),
                 exact_orientation(a0, a1, b0), exact_orientation(a0, a1, b1)]
        if sides[0] * sides[1] < 0 and sides[2] * sides[3] < 0:
            pairs.add((i, j))
            if inside(exact_crossing_point(a0, a1, b0, b1), window):
                crossings += 1
                pairs_in_window.add((i, j))
            continue
        for owner, end, point, s0, s1 in ((i, 0, a0, b0, b1), (i, 1, a1, b0, b1), (j, 0, b0, a0, a1),
                                          (j, 1, b1, a0, a1)):
            if exact_on_segment(point, s0, s1):
                pairs.add((i, j))
                ends_on_other.add((owner, end))
                if inside(point, window):
                    pairs_in_window.add((i, j))
    ends_inside = {(i, e) for i in range(len(segments)) for e in (0, 1) if inside(segments[i][e], window)}
    n_y = len(ends_inside & ends_on_other)
    return len(ends_inside) - n_y, n_y, crossings, pairs, pairs_in_window


def random_network(seed, count, grid):
    """Random segments; with grid, on integer points, horizontal, vertical or
    diagonal, so that tees, shared ends, collinear overlaps and crossings at
    ends happen often."""
    rng = np.random.default_rng(seed)
    if grid:
        starts = rng.integers(0, 12, (count, 2)).astype(np.float64)
        steps = np.array([(1, 0), (0, 1), (1, 1), (1, -1)], dtype=np.float64)[rng.integers(0, 4, count)]
        segments = np.stack([starts, starts + steps * rng.integers(1, 5, count)[:, None]], axis=1)
    else:
        starts = rng.uniform(0, 20, (count, 2))
        angles = rng.uniform(0, 2 * np.pi, count)
        lengths = rng.uniform(0.5, 4.0, count)
        segments = np.stack([starts, starts + lengths[:, None] * np.stack([np.cos(angles), np.sin(angles)], 1)], 1)
    return network(segments, set_index=rng.integers(0, 2, count), sets=("A", "B"))


@pytest.mark.parametrize("seed, count, grid, window", [
    (1, 150, False, ((2.0, 3.0), (17.0, 15.5))),
    (2, 60, True, ((2.0, 2.0), (9.0, 10.0))),
    (3, 60, True, ((-1.0, -6.0), (20.0, 20.0))),
])
def test_random_networks_match_an_exact_brute_force(seed, count, grid, window):
    net = random_network(seed, count, grid)
    segments = [tuple(map(tuple, s)) for s in net.segments.tolist()]
    n_i, n_y, n_x, pairs, pairs_in_window = brute_force(segments, window)
    result = analysis.analyse(net, window)
    assert (result.topology.n_i, result.topology.n_y, result.topology.n_x) == (n_i, n_y, n_x)
    assert n_y + n_x > 10  # the network is not trivially sparse
    found = {tuple(p) for p in analysis._ks.network_contacts(net.segments)["pairs"].tolist()}
    assert found == pairs
    assert {tuple(e) for e in result.connectivity.edges.tolist()} == pairs_in_window
    # Clusters are networkx's connected components of the fractures in the window.
    members = [i for i in range(len(net)) if result.connectivity.cluster[i] >= 0]
    graph = networkx.Graph()
    graph.add_nodes_from(members)
    graph.add_edges_from(pairs_in_window)
    expected = sorted(sorted(c) for c in networkx.connected_components(graph))
    labels = result.connectivity.cluster
    clusters = sorted(sorted(np.flatnonzero(labels == k).tolist()) for k in range(result.connectivity.n_clusters))
    assert clusters == expected
    assert sorted(result.connectivity.sizes.tolist(), reverse=True) == result.connectivity.sizes.tolist()
    # Every fracture piece in the window is one branch or more, and the branch
    # lengths add up to the length in the window.
    assert result.topology.branch_lengths.sum() == pytest.approx(
        result.intensities.all.length_in_window, rel=1e-12)


def test_branches_of_a_generic_network_match_the_node_counts():
    # Without coinciding nodes every branch end is a node end: 2 N_B = I + 3Y + 4X + E.
    net = random_network(5, 300, False)
    topology = analysis.topology(net, ((1.0, 1.0), (19.0, 19.0)))
    assert 2 * len(topology.branch_segments) == topology.n_i + 3 * topology.n_y + 4 * topology.n_x + topology.n_e
    with_e = {label: count for label, count in topology.branch_counts.items() if "E" in label}
    ends_at_exits = with_e["I-E"] + with_e["C-E"] + 2 * with_e["E-E"]
    assert ends_at_exits == topology.n_e
