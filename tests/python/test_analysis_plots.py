"""Pictures of the analysis: ternary diagram, clusters, traces with burn-in."""

import math

import numpy as np
import pytest
from matplotlib.collections import LineCollection, PathCollection
from matplotlib.patches import Polygon

from kestova_stochastic import analysis, plot
from kestova_stochastic.network import Network

SQRT3_2 = math.sqrt(3) / 2


def proportions_at(px, py):
    """(I, Y, X) proportions of a point of the ternary diagram."""
    x = py / SQRT3_2
    y = px - x / 2
    return 1 - x - y, y, x


@pytest.mark.parametrize("counts, point", [
    ((1, 0, 0), (0.0, 0.0)), ((0, 1, 0), (1.0, 0.0)), ((0, 0, 1), (0.5, SQRT3_2)),
    ((2, 2, 0), (0.5, 0.0)), ((1, 1, 1), (0.5, SQRT3_2 / 3)),
])
def test_ternary_points(counts, point):
    assert plot.ternary_point(*counts) == pytest.approx(point)
    assert proportions_at(*point) == pytest.approx(np.array(counts) / sum(counts))


@pytest.mark.parametrize("counts", [(0, 0, 0), (-1, 2, 0), (math.nan, 1, 1)])
def test_ternary_point_refuses_bad_counts(counts):
    with pytest.raises(ValueError, match="non-negative finite counts"):
        plot.ternary_point(*counts)


def test_ternary_diagram_places_each_topology_and_draws_cl_lines():
    cross = Network(segments=np.array([[(-1, 0), (1, 0)], [(0, -1), (0, 1)]], dtype=float), set_index=[0, 0],
                    sets=("A",))
    tee = Network(segments=np.array([[(-1, 0), (1, 0)], [(0, 0), (0, 1)]], dtype=float), set_index=[0, 0],
                  sets=("A",))
    window = ((-5, -5), (5, 5))
    topologies = [analysis.topology(cross, window), analysis.topology(tee, window)]
    ax = plot.plot_ternary(topologies, labels=["cross", "tee"], contours=(1.0, 2.0))
    points = [c.get_offsets()[0] for c in ax.collections if isinstance(c, PathCollection)]
    assert np.allclose(points, [plot.ternary_point(4, 0, 1), plot.ternary_point(3, 1, 0)])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["cross", "tee"]
    dashed = [line for line in ax.lines if line.get_linestyle() == "--"]
    assert len(dashed) == 2
    for line, value in zip(dashed, (1.0, 2.0)):
        for px, py in line.get_xydata()[::50]:
            i, y, x = proportions_at(px, py)
            assert 4 * (y + x) / (i + y) == pytest.approx(value)
    # Counts given as rows work the same; rows without nodes are left out.
    ax = plot.plot_ternary(np.array([[4, 0, 1], [0, 0, 0]]))
    assert len([c for c in ax.collections if isinstance(c, PathCollection)]) == 1


def test_clusters_are_drawn_in_their_colours_and_small_ones_in_grey():
    segments = np.array([[(1, 1), (4, 4)], [(1, 4), (4, 1)], [(2, 0.5), (2, 4)],  # one cluster of three
                         [(6, 6), (8, 6)], [(7, 5), (7, 7)],                        # one of two
                         [(9, 1), (9, 2)],                                          # alone
                         [(20, 20), (21, 21)]])                                     # outside
    net = Network(segments=segments, set_index=np.zeros(7, dtype=np.intp), sets=("A",),
                  core_box=((0.0, 0.0), (10.0, 10.0)))
    ax = plot.plot_clusters(net, largest=2)
    collections = [c for c in ax.collections if isinstance(c, LineCollection)]
    drawn = {c.get_label(): len(c.get_segments()) for c in collections}
    assert drawn == {"other clusters (1)": 1, "cluster 0 (3 fractures)": 3, "cluster 1 (2 fractures)": 2}
    assert ax.patches[0].get_width() == 10.0
    given = analysis.connectivity(net)
    assert len(plot.plot_clusters(net, given, largest=0).collections) == 1
    with pytest.raises(ValueError, match="describes 7 fractures, the network holds 2"):
        plot.plot_clusters(Network(segments=segments[:2], set_index=[0, 0], sets=("A",)), given)


def test_traces_mark_the_burn_in_and_the_discarded_realizations(tmp_path):
    chains = np.random.default_rng(0).normal(size=(3, 20, 2))
    fig = plot.plot_traces(chains, discard=4, burn_in_steps=1000, steps_per_realization=100)
    top, bottom = fig.axes
    assert len(top.lines) == 3 + 1  # three chains and the discard line
    assert np.allclose(top.lines[0].get_xdata(), 1000 + 100 * np.arange(1, 21))
    spans = [p for p in top.patches if isinstance(p, Polygon)]
    extents = sorted((p.get_xy()[:, 0].min(), p.get_xy()[:, 0].max()) for p in spans)
    assert extents == [(0.0, 1000.0), (1000.0, 1450.0)]
    assert bottom.get_xlabel() == "Metropolis-Hastings step"
    assert plot.save_figure(fig, tmp_path / "traces.png").endswith("traces.png")
    plain = plot.plot_traces(chains[0], names=["statistic 1"])
    assert len(plain.axes) == 1 and plain.axes[0].get_xlabel() == "realization"
    with pytest.raises(KeyError, match="no statistic named 'x'"):
        plot.plot_traces(chains, names=["x"])
    with pytest.raises(ValueError, match="must be >= 0"):
        plot.plot_traces(chains, discard=-1)
