"""Abutments: the term's statistic, its registration, the band moves' exactness.

The statistic is recounted here independently (numpy, every pair of fractures);
the band moves are checked against the uniform moves' chain on an interacting
model and against theory on a Poisson model.
"""

import math

import numpy as np
import pytest
from scipy import stats

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    FractureSimulationRunner, RandomEngine, SimulationConfigurator, SimulationPrinterConfigurator, SpatialDomain2D,
    StochasticLibrary)

from kestova_stochastic import analysis, io
from kestova_stochastic.network import current_network

from test_chain_law import batch_means, fracture_set, law

StochasticLibrary.initialize()

TOLERANCE = 0.2  # a tenth of the mean length of both sets


def set_a(**fields):
    return fracture_set("A", law("UniformClosed", min_value=1.0, max_value=3.0),
                        law("UniformClosed", min_value=10.0, max_value=50.0), **fields)


def set_b(**fields):
    return fracture_set("B", law("UniformClosed", min_value=1.5, max_value=2.5),
                        law("UniformClosed", min_value=100.0, max_value=140.0), **fields)


def make_runner(sets, abutments=(), *, size=12.0, buffer=1.0, beta=1.0):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(size, size)), buffer))
    for s in sets:
        runner.add_fracture_set_descriptor(s)
    if beta != 1.0:
        runner.add_x_node_monitoring(beta)
    for args, options in abutments:
        runner.add_abutment(*args, **options)
    runner.initialize()
    return runner


def configuration(burn_in, realizations, steps, folder=None):
    config = SimulationConfigurator()
    config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = burn_in, realizations, steps
    if folder is not None:
        printer = SimulationPrinterConfigurator()
        printer.output_folder = str(folder)
        printer.print_realisations = False
        config.printer = printer
    return config


def seeded(seed):
    engine = RandomEngine()
    engine.set_seed(seed)
    return engine


def recount(network, abutting, abutted, tolerance):
    """Ends of `abutting` fractures in the closed core box within `tolerance`
    of an `abutted` fracture other than their own that they do not cross."""
    segments = network.segments
    a = np.flatnonzero(network.set_index == network.sets.index(abutting))
    b = np.flatnonzero(network.set_index == network.sets.index(abutted))
    (x0, y0), (x1, y1) = network.core_box
    if len(a) == 0 or len(b) == 0:
        return 0
    p0, p1 = segments[b, 0, :], segments[b, 1, :]
    d = p1 - p0
    total = 0
    for i in a:
        s0, s1 = segments[i]
        # Proper crossings of fracture i with every fracture of B.
        def side(p, q, r):
            return np.sign((q[..., 0] - p[..., 0]) * (r[..., 1] - p[..., 1])
                           - (q[..., 1] - p[..., 1]) * (r[..., 0] - p[..., 0]))
        crossing = (side(s0, s1, p0) * side(s0, s1, p1) < 0) & (side(p0, p1, s0) * side(p0, p1, s1) < 0)
        for end in (s0, s1):
            if not (x0 <= end[0] <= x1 and y0 <= end[1] <= y1):
                continue
            t = np.clip(np.einsum("ij,ij->i", end - p0, d) / np.maximum(np.einsum("ij,ij->i", d, d), 1e-300), 0, 1)
            squared = np.sum((p0 + t[:, None] * d - end) ** 2, axis=1)
            on = (squared <= tolerance ** 2) & ~crossing & (b != i)
            total += int(np.any(on))
    return total


# ----------------------------------------------------------------- registration

def test_terms_come_after_the_specified_ones_under_their_pair_names():
    runner = make_runner([set_a(p20=0.3, minimal_spacing=0.1), set_b(p20=0.3)],
                         [(("A", "B", 2.0, TOLERANCE), {}), (("B", "B", 0.5, TOLERANCE), {"change_ratio": 0.0})],
                         beta=0.5)
    assert runner.term_names == ("A_density", "A_min_spacing", "B_density", "inter_set_x_nodes",
                                 "A_on_B_abutments", "B_on_B_abutments")
    assert [(row["term"], row["gamma"], row["change_ratio"]) for row in runner.abutments] == [
        ("A_on_B_abutments", 2.0, 1.0), ("B_on_B_abutments", 0.5, 0.0)]
    assert "abutments of A on B (gamma: 2" in runner.string()
    assert "abutted-set" not in runner.string()  # the text of runners without that move is unchanged
    runner.set_model_parameter("A_on_B_abutments", 3.0)
    assert runner.model_parameter("A_on_B_abutments") == 3.0
    assert runner.abutments[0]["gamma"] == 3.0


X_NODE_MESSAGE = (r"^\[FractureSimulationRunner\] x node should be inhibitated, please provise a value in "
                  r"\[0\., 1\.\]\.$")
GAMMA_MESSAGE = (r"^\[FractureSimulationRunner\] - the abutment gamma of 'A' on 'B' must be a finite number > 0, "
                 r"not {}\.$")


@pytest.mark.parametrize("term, value, message", [
    ("inter_set_x_nodes", 1.5, X_NODE_MESSAGE),
    ("inter_set_x_nodes", -0.1, X_NODE_MESSAGE),
    ("inter_set_x_nodes", math.nan, X_NODE_MESSAGE),
    ("A_on_B_abutments", 0.0, GAMMA_MESSAGE.format("0")),
    ("A_on_B_abutments", math.inf, GAMMA_MESSAGE.format("inf")),
    ("A_on_B_abutments", -2.0, GAMMA_MESSAGE.format("-2")),
])
def test_parameters_set_in_place_keep_the_range_of_the_call_that_asked_for_the_term(term, value, message):
    # A crossing gamma above 1 (attraction) or an abutment gamma of 0 or
    # infinity is a model the runner refuses when it is described; changing
    # the parameter in place must not reach it either, and changes nothing.
    runner = make_runner([set_a(p20=0.3), set_b(p20=0.3)], [(("A", "B", 2.0, TOLERANCE), {})], beta=0.5)
    before = {name: runner.model_parameter(name) for name in runner.term_names}
    with pytest.raises(RuntimeError, match=message):
        runner.set_model_parameter(term, value)
    assert {name: runner.model_parameter(name) for name in runner.term_names} == before
    assert runner.abutments[0]["gamma"] == 2.0
    for name, edge in (("inter_set_x_nodes", 0.0), ("inter_set_x_nodes", 1.0), ("A_on_B_abutments", 1e-9)):
        runner.set_model_parameter(name, edge)
        assert runner.model_parameter(name) == edge


def test_the_abutted_sets_move_is_listed_and_described():
    runner = make_runner([set_a(p20=0.3), set_b(p20=0.3)], [(("A", "B", 2.0, TOLERANCE), {"abutted_ratio": 2.5})])
    assert runner.abutments[0]["abutted_ratio"] == 2.5
    assert "band share: 0.5, abutted-set birth/death ratio: 2.5)" in runner.string()


@pytest.mark.parametrize("args, options, message", [
    (("A", "B", 0.0, 0.2), {}, "gamma of 'A' on 'B' must be a finite number > 0"),
    (("A", "B", math.inf, 0.2), {}, "gamma"),
    (("A", "B", 2.0, 0.0), {}, "tolerance of 'A' on 'B' must be a finite number > 0"),
    (("A", "B", 2.0, math.nan), {}, "tolerance"),
    (("A", "B", 2.0, 0.2), {"change_ratio": -1.0}, "ratios of 'A' on 'B' must be finite numbers >= 0"),
    (("A", "B", 2.0, 0.2), {"death_ratio": 0.0}, "must be both positive or both 0"),
    (("A", "B", 2.0, 0.2), {"band_share": 0.0}, r"band share of 'A' on 'B' must lie in \]0, 1\]"),
    (("A", "B", 2.0, 0.2), {"band_share": 1.5}, "band share"),
    (("A", "B", 2.0, 0.2), {"abutted_ratio": -0.5}, "ratios of 'A' on 'B' must be finite numbers >= 0"),
    (("A", "B", 2.0, 0.2), {"abutted_ratio": math.inf}, "ratios"),
])
def test_bad_abutments_are_refused_when_asked(args, options, message):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(5, 5)), 1.0))
    with pytest.raises(RuntimeError, match=message):
        runner.add_abutment(*args, **options)
    assert runner.abutments == []


def test_unknown_sets_twice_asked_pairs_and_late_requests_are_refused():
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(5, 5)), 1.0))
    runner.add_fracture_set_descriptor(set_a(p20=0.3))
    runner.add_abutment("A", "C", 2.0, 0.2)
    with pytest.raises(RuntimeError, match="already asked for"):
        runner.add_abutment("A", "C", 3.0, 0.1)
    with pytest.raises(RuntimeError, match="name the unknown fracture set 'C'"):
        runner.initialize()
    runner = make_runner([set_a(p20=0.3)])
    with pytest.raises(RuntimeError, match="before initialize"):
        runner.add_abutment("A", "A", 2.0, 0.2)
    with pytest.raises(TypeError):
        runner.add_abutment("A", "A", 2.0, 0.2, 1.0)  # the ratios are keyword-only


# ------------------------------------------------------- statistic and audit

@pytest.mark.parametrize("abutting, abutted", [("A", "B"), ("B", "B")])
def test_the_statistic_is_the_independent_recount_of_every_realization(abutting, abutted):
    observed = set_b(p20=0.4)
    observed.add_observed_fracture(Point2D(2.0, 6.0), Point2D(9.0, 6.0))  # a long fixed band
    runner = make_runner([set_a(p20=0.4, minimal_spacing=0.05), observed],
                         [((abutting, abutted, 2.0, TOLERANCE), {"band_share": 0.8})], beta=0.5)
    position = runner.term_names.index(f"{abutting}_on_{abutted}_abutments")
    counts = []

    def check(index):
        network = current_network(runner)
        counts.append(runner.statistics()[position])
        assert counts[-1] == recount(network, abutting, abutted, TOLERANCE), index

    runner.run(seeded(5), configuration(2000, 15, 1500), on_realization=check, trace_every=500)
    # Energy audit: the statistics kept along the chain equal the recount.
    np.testing.assert_array_equal(runner.trace()["values"][-1], runner.statistics())
    assert min(counts) > 0  # abutments were there to count


def test_analysis_counts_every_abutment_as_a_y_node():
    runner = make_runner([set_a(p20=0.5)], [(("A", "A", 3.0, TOLERANCE), {})])
    network_tolerances = []
    pairs = []

    def check(index):
        network = current_network(runner)
        network_tolerances.append(network.tolerance)
        topology = analysis.topology(network, tolerance=network.tolerance)
        pairs.append((topology.count("Y"), runner.statistics()[1]))

    runner.run(seeded(8), configuration(3000, 8, 1000), on_realization=check)
    assert network_tolerances == [TOLERANCE] * 8
    assert all(y == statistic for y, statistic in pairs), pairs
    assert min(s for _, s in pairs) > 0
    # Without abutments the network does not know a tolerance.
    assert current_network(make_runner([set_a(p20=0.5)])).tolerance is None


# ------------------------------------------------------------ the chain's law

@pytest.mark.parametrize("moves, seed", [("band", 4), ("band and abutted-set", 5), ("abutted-set", 6)])
def test_band_moves_leave_the_stationary_means_of_an_interacting_model_unchanged(tmp_path, moves, seed):
    """Spacing, crossings, observed fractures, abutments favoured (A on B) and
    inhibited (B on B): the chain with abutment moves (A's band moves, B's
    births across A's ends, or both; B on B has B's band moves and its births
    across its own ends) and the one whose abutment moves are switched off
    agree on every statistic's mean."""
    def sets():
        b = set_b(p20=0.35, change_ratio=1.0)
        b.add_observed_fracture(Point2D(1.0, 5.0), Point2D(9.0, 5.5))
        return [set_a(p20=0.35, minimal_spacing=0.1, change_ratio=1.0), b]

    def abutments(on):
        ratios = {} if on and "band" in on else {"birth_ratio": 0.0, "death_ratio": 0.0, "change_ratio": 0.0}
        if on and "abutted-set" in on:
            ratios = dict(ratios, abutted_ratio=1.5)
        return [(("A", "B", 4.0, TOLERANCE), dict(ratios, band_share=0.7)),
                (("B", "B", 0.3, TOLERANCE), ratios)]

    results = {}
    for on, chain_seed in ((None, 3), (moves, seed)):
        folder = tmp_path / str(on)
        runner = make_runner(sets(), abutments(on), size=10.0, beta=0.5)
        runner.run(seeded(chain_seed), configuration(30_000, 300, 600, folder))
        statistics = io.read_statistics(folder / "statistics.txt")
        assert statistics.names == ("A_density", "A_min_spacing", "B_density", "inter_set_x_nodes",
                                    "A_on_B_abutments", "B_on_B_abutments")
        results[on] = batch_means(statistics.values)
    (mean_off, error_off), (mean_on, error_on) = results[None], results[moves]
    assert mean_off[1] == mean_on[1] == 0.0  # the hard-core spacing holds
    assert mean_on[4] > 5.0  # abutments are common enough to weigh
    for column in (0, 2, 3, 4, 5):
        difference = abs(mean_off[column] - mean_on[column])
        assert difference < 3.0 * math.hypot(error_off[column], error_on[column]), (column, mean_off, mean_on)


@pytest.mark.parametrize("abutted_ratio", [0.0, 2.0])
def test_with_a_neutral_gamma_band_moves_keep_the_declared_laws_and_the_poisson_mean(abutted_ratio):
    """gamma = 1 and density terms only: a Poisson process, whatever the band
    moves (and, with abutted_ratio > 0, the abutted sets' births across ends)
    propose. Lengths and azimuths of a realization follow their laws; the
    number of fractures starting in the core box has mean p20 x area."""
    p20, size = 0.4, 10.0
    runner = make_runner([set_a(p20=p20), set_b(p20=p20)],
                         [(("A", "B", 1.0, TOLERANCE), {"birth_ratio": 2.0, "death_ratio": 2.0, "change_ratio": 2.0,
                                                       "band_share": 0.9, "abutted_ratio": abutted_ratio}),
                          (("B", "B", 1.0, TOLERANCE), {"band_share": 1.0, "abutted_ratio": abutted_ratio})],
                         size=size)
    lengths, azimuths, counts = {"A": [], "B": []}, {"A": [], "B": []}, []

    def collect(index):
        network = current_network(runner)
        counts.append(runner.statistics()[:2])
        if index % 20 == 19:  # spaced draws for the KS tests
            for name in ("A", "B"):
                chosen = network.set_index == network.sets.index(name)
                lengths[name].append(network.lengths()[chosen])
                azimuths[name].append(network.azimuths()[chosen])

    runner.run(seeded(11), configuration(20_000, 400, 400), on_realization=collect)
    laws = {"A": ((1.0, 2.0), (10.0, 40.0)), "B": ((1.5, 1.0), (100.0, 40.0))}
    for name, (length_law, azimuth_law) in laws.items():
        assert stats.kstest(np.concatenate(lengths[name]), stats.uniform(*length_law).cdf).pvalue > 1e-3
        assert stats.kstest(np.concatenate(azimuths[name]), stats.uniform(*azimuth_law).cdf).pvalue > 1e-3
    mean, error = batch_means(np.array(counts))
    expected = p20 * size * size
    for column in range(2):
        assert abs(mean[column] - expected) < 3.0 * error[column], (mean, error, expected)
    moves = {(row["set"], row["move"]): row for row in runner.acceptance(cumulative=True)}
    assert moves[("A", "birth")]["accepted"] > 0 and moves[("B", "change")]["accepted"] > 0


# Hand-made configurations of observed fractures (core box 0..12, tolerance 0.2):
# B is the horizontal fracture (2, 6) - (10, 6).
@pytest.mark.parametrize("a_fractures, expected", [
    ([((5.0, 6.1), (5.0, 8.0))], 1),            # T: the start 0.1 above B
    ([((5.0, 5.95), (5.0, 3.0))], 1),           # just short of B, below it
    ([((5.0, 6.0), (5.0, 8.0))], 1),            # exactly on B (the pair touches)
    ([((5.0, 6.1), (5.0, 6.15))], 2),           # both ends on B, counted once each
    ([((5.0, 6.3), (5.0, 8.0))], 0),            # beyond the tolerance
    ([((5.0, 5.9), (5.0, 8.0))], 0),            # crosses B: its start just past it is no abutment
    ([((10.15, 6.0), (11.0, 6.0))], 1),         # in the round cap of B's band, collinear
    ([((1.0, 6.0), (2.0, 6.0))], 1),            # collinear, end to end: its end is exactly on B's start
    ([((5.0, 6.1), (5.0, 8.0)), ((5.0, 6.1), (7.0, 8.0))], 2),  # two abutting fractures sharing a point
    ([((5.0, 6.1), (5.0, 8.0)), ((5.0, 6.1), (5.0, 4.0))], 1),  # the second crosses B: only the first abuts
    ([((-0.1, 6.0), (-3.0, 6.0))], 0),          # near a B fracture, but outside the core box
])
def test_which_ends_abut(a_fractures, expected):
    a = set_a(p20=0.3)
    b = set_b(p20=0.3)
    for start, end in a_fractures:
        a.add_observed_fracture(Point2D(*start), Point2D(*end))
    b.add_observed_fracture(Point2D(2.0, 6.0), Point2D(10.0, 6.0))
    b.add_observed_fracture(Point2D(-3.0, 6.1), Point2D(-0.5, 6.1))  # outside the core box, in the buffer
    runner = make_runner([a, b], [(("A", "B", 2.0, TOLERANCE), {})], buffer=4.0)
    assert runner.statistics()[-1] == expected
