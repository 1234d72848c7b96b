"""The grid layout of the runner's spatial index: the same chain as the R-tree
for models whose energies are integer counts, switching layouts between runs,
refused values and the default cell size picked from the model."""

import math
import threading

import numpy as np
import pytest

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    DistributionType, FractureSetDescription, FractureSimulationRunner, RandomEngine, SimulationConfigurator,
    SpatialDomain2D)


def length_law(description, kind, **fields):
    description.length.distribution_type = DistributionType(kind)
    for key, value in fields.items():
        setattr(description.length, key, value)


def fracture_set(name, p20, *, length=("UniformClosed", {"min_value": 0.5, "max_value": 2.0}), **fields):
    d = FractureSetDescription()
    d.name = name
    d.p20 = p20
    length_law(d, length[0], **length[1])
    d.azimuth.distribution_type = DistributionType("UniformClosed")
    d.azimuth.min_value, d.azimuth.max_value = 0.0, 170.0
    for key, value in fields.items():
        setattr(d, key, value)
    return d


def new_runner(sets, *, size=10.0, buffer=1.0):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(size, size)), buffer))
    for s in sets:
        runner.add_fracture_set_descriptor(s)
    return runner


NOT_SET = object()


def two_set_model(cell_size_before_initialize=NOT_SET):
    """Two sets with density, spacing and crossing terms (and one intensity
    term): energy changes are counts of fractures or of pairs (or the length of
    the fracture that comes or goes), never floating sums over neighbours, so
    the order in which neighbour queries visit fractures cannot change a draw.
    Some 500 fractures in all, observed ones included."""
    a = fracture_set("A", 0.9, p21=0.8, minimal_spacing=0.3)
    a.add_observed_fracture(Point2D(2, 2), Point2D(5, 3))
    a.add_observed_fracture(Point2D(10, 10), Point2D(11.5, 9))
    b = fracture_set("B", 0.6, minimal_spacing=0.1, length=("TruncatedLogNormal",
                                                             {"mean": 0.0, "standard_deviation": 0.5}))
    runner = new_runner([a, b], size=24.0)
    runner.add_x_node_monitoring(0.3)
    if cell_size_before_initialize is not NOT_SET:
        runner.use_grid_index(cell_size=cell_size_before_initialize)
    runner.initialize()
    return runner


def seeded(seed):
    engine = RandomEngine()
    engine.set_seed(seed)
    return engine


def config(realizations=6, steps=2000, burn_in=8000):
    c = SimulationConfigurator()
    c.realizations, c.metropolis_hasting_steps, c.burn_in_steps = realizations, steps, burn_in
    return c


def outcome(runner, seed):
    """Everything a seeded run shows: statistics, trace, move counts and the
    final configuration."""
    monitor = runner.run(seeded(seed), config(), trace_every=500)
    return {
        "means": monitor.means, "variances": monitor.variances, "trace": runner.trace(),
        "acceptance": runner.acceptance(), "configuration": runner.configuration(),
        "statistics": runner.statistics(),
    }


def assert_same_outcome(got, expected):
    assert got["means"] == expected["means"]
    assert got["variances"] == expected["variances"]
    assert got["statistics"] == expected["statistics"]
    assert got["acceptance"] == expected["acceptance"]
    np.testing.assert_array_equal(got["trace"]["steps"], expected["trace"]["steps"])
    np.testing.assert_array_equal(got["trace"]["values"], expected["trace"]["values"])
    for key in ("segments", "set_index", "observed", "start_in_core"):
        np.testing.assert_array_equal(got["configuration"][key], expected["configuration"][key])


@pytest.fixture(scope="module")
def tree_outcome():
    runner = two_set_model()
    assert runner.grid_cell_size == 0.0
    return outcome(runner, 11)


# Cells much smaller than the fractures (they go up to coarser cells), the
# model's default (about a fracture), and cells holding many fractures.
@pytest.mark.parametrize("cell_size", [0.15, None, 6.0])
@pytest.mark.parametrize("before_initialize", [False, True], ids=["after_initialize", "before_initialize"])
def test_a_grid_gives_the_tree_chain_for_integer_energies(tree_outcome, cell_size, before_initialize):
    if before_initialize:
        runner = two_set_model(cell_size_before_initialize=cell_size)
    else:
        runner = two_set_model()
        runner.use_grid_index(cell_size=cell_size)
    expected_size = runner.default_grid_cell_size() if cell_size is None else cell_size
    assert runner.grid_cell_size == expected_size
    got = outcome(runner, 11)
    assert runner.grid_cell_size == expected_size  # runs keep the layout
    assert_same_outcome(got, tree_outcome)
    # The counts the chain kept up to date through the grid's queries are the recounted ones.
    assert got["trace"]["values"][-1].tolist() == pytest.approx(got["statistics"], rel=1e-9)


def test_switching_layouts_between_runs_keeps_the_configuration_and_the_chain():
    straight = two_set_model()
    engine = seeded(3)
    straight.run(engine, config())
    expected = straight.run(engine, config())

    switched = two_set_model()
    engine = seeded(3)
    switched.run(engine, config())
    before = switched.configuration()
    statistics = switched.statistics()
    acceptance = switched.acceptance(cumulative=True)
    for cell_size in (0.5, 3.0, 0.0):  # a grid, another grid, back to the tree
        switched.use_grid_index(cell_size=cell_size)
        assert switched.grid_cell_size == cell_size
        after = switched.configuration()
        for key in ("segments", "set_index", "observed", "start_in_core"):
            np.testing.assert_array_equal(after[key], before[key])
        assert switched.statistics() == statistics
        assert switched.acceptance(cumulative=True) == acceptance
    switched.use_grid_index(cell_size=1.0)
    second = switched.run(engine, config())
    assert (second.means, second.variances) == (expected.means, expected.variances)
    np.testing.assert_array_equal(switched.configuration()["segments"], straight.configuration()["segments"])


@pytest.mark.parametrize("value", [-1.0, -1e-300, math.nan, math.inf, -math.inf, 1e300])
def test_bad_cell_sizes_are_refused_and_change_nothing(value):
    runner = two_set_model()
    runner.use_grid_index(cell_size=2.0)
    before = runner.configuration()["segments"]
    with pytest.raises(RuntimeError, match=r"^\[ObjectNeighborhood\] The grid's cell size must be a finite number > 0 "
                                           r"\(0: the tree\): "):
        runner.use_grid_index(cell_size=value)
    assert runner.grid_cell_size == 2.0
    np.testing.assert_array_equal(runner.configuration()["segments"], before)
    runner.run(seeded(1), config(realizations=1, steps=200, burn_in=0))  # still usable


def test_cell_size_is_keyword_only_and_a_number():
    runner = two_set_model()
    for call in (lambda: runner.use_grid_index(1.0), lambda: runner.use_grid_index(cell_size="1.0")):
        with pytest.raises(TypeError, match=r"cell_size: (typing\.)?Optional\[float\]|cell_size: float \| None"):
            call()
    assert runner.grid_cell_size == 0.0


def test_a_running_runner_refuses_a_layout_change():
    runner = two_set_model()
    refusals = []

    def on_realization(index):
        try:
            runner.use_grid_index(cell_size=1.0)
        except RuntimeError as error:
            refusals.append(str(error))
    runner.run(seeded(1), config(realizations=2, steps=100, burn_in=0), on_realization=on_realization)
    assert refusals == ["[FractureSimulationRunner] - the runner is running: wait for its run to end before "
                        "changing it."] * 2
    assert runner.grid_cell_size == 0.0


def test_a_run_on_another_thread_refuses_a_layout_change():
    runner = two_set_model()
    started, finish = threading.Event(), threading.Event()
    errors = []

    def progress(record):
        started.set()
        finish.wait(10)

    def work():
        try:
            runner.run(seeded(1), config(realizations=1, steps=3000, burn_in=0), progress=progress, release_gil=True)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
    thread = threading.Thread(target=work)
    thread.start()
    assert started.wait(10)
    try:
        with pytest.raises(RuntimeError, match="runner is running"):
            runner.use_grid_index(cell_size=1.0)
        assert runner.grid_cell_size == 0.0
    finally:
        finish.set()
        thread.join()
    assert errors == []
    runner.use_grid_index(cell_size=1.0)
    assert runner.grid_cell_size == 1.0


# ---------------------------------------------------------------------------
# The default cell size

UNIFORM = ("UniformClosed", {"min_value": 0.5, "max_value": 2.0})  # mean 1.25
POWER_LAW = ("TruncatedPowerLaw", {"alpha": 2.0, "min_value": 1.0, "max_value": 10.0})  # mean ln(10) / 0.9
GAUSSIAN = ("TruncatedGaussian", {"mean": 3.0, "standard_deviation": 0.5, "min_value": 0.0})
LOGNORMAL = ("TruncatedLogNormal", {"mean": math.log(2.0), "standard_deviation": 0.25})  # mean 2 exp(1/32)


@pytest.mark.parametrize("sets, tolerances, size, expected", [
    pytest.param([("A", UNIFORM, 0.0)], [], 10.0, 1.25, id="uniform_mean"),
    pytest.param([("A", UNIFORM, 0.0), ("B", POWER_LAW, 0.0)], [], 10.0, math.log(10.0) / 0.9,
                 id="largest_mean_over_sets"),
    pytest.param([("A", GAUSSIAN, 0.0)], [], 10.0, 3.0, id="truncated_gaussian_mean"),
    pytest.param([("A", LOGNORMAL, 0.0)], [], 10.0, 2.0 * math.exp(1 / 32), id="lognormal_mean"),
    pytest.param([("A", ("Gaussian", {"mean": 4.0, "standard_deviation": 0.5}), 0.0)], [], 10.0, 4.0,
                 id="gaussian_mean"),
    pytest.param([("A", UNIFORM, 0.2), ("B", UNIFORM, 1.5)], [], 10.0, 3.0, id="twice_the_largest_spacing"),
    pytest.param([("A", UNIFORM, 0.0), ("B", UNIFORM, 0.5)], [("A", "B", 0.4), ("B", "B", 2.0)], 10.0, 4.0,
                 id="twice_the_largest_tolerance"),
    pytest.param([("A", ("UniformClosed", {"min_value": 20.0, "max_value": 40.0}), 0.0)], [], 10.0, 12.0,
                 id="clipped_to_the_extended_box"),
    pytest.param([("A", UNIFORM, 9.0)], [], 10.0, 12.0, id="spacing_clipped_to_the_extended_box"),
    # A tail without upper bound whose mean is infinite still gives a finite side.
    pytest.param([("A", ("TruncatedPowerLaw", {"alpha": 1.5, "min_value": 1.0}), 0.0)], [], 30.0, 32.0,
                 id="heavy_tail_clipped"),
])
def test_default_cell_size_rule(sets, tolerances, size, expected):
    runner = new_runner([fracture_set(name, 0.5, length=law, minimal_spacing=spacing)
                         for name, law, spacing in sets], size=size)
    for abutting, abutted, tolerance in tolerances:
        runner.add_abutment(abutting, abutted, 1.5, tolerance)
    assert runner.default_grid_cell_size() == pytest.approx(expected, rel=1e-3)
    runner.use_grid_index()
    assert runner.grid_cell_size == runner.default_grid_cell_size()
    runner.initialize()  # the rule needs no initialize, and initialize keeps the layout
    assert runner.grid_cell_size == runner.default_grid_cell_size()


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda: new_runner([]), r"picked from the fracture sets: add them first", id="no_sets"),
    pytest.param(lambda: new_runner([fracture_set("A", 0.5, length=("Weibull", {}))]), "Weibull",
                 id="unknown_length_law"),
    pytest.param(lambda: new_runner([fracture_set("A", 0.5, length=("TruncatedPowerLaw",
                                                                    {"alpha": 2.0, "min_value": -1.0}))]),
                 r"length law of set 'A' .* cannot be drawn from", id="length_law_not_drawable"),
    pytest.param(lambda: new_runner([fracture_set("A", 0.5, length=("UniformClosed",
                                                                    {"min_value": 0.0, "max_value": 0.0}))]),
                 r"no grid cell size can be picked from this model .*: give one", id="no_positive_side"),
])
def test_a_default_cell_size_that_cannot_be_picked_is_refused(make, message):
    runner = make()
    with pytest.raises(RuntimeError, match=message):
        runner.default_grid_cell_size()
    with pytest.raises(RuntimeError, match=message):
        runner.use_grid_index()
    assert runner.grid_cell_size == 0.0
    runner.use_grid_index(cell_size=1.0)  # an explicit size needs nothing of the model
    assert runner.grid_cell_size == 1.0
