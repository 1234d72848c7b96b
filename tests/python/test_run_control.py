"""Runs under the caller's control: progress, Ctrl-C, move counts, the
configuration in memory, traces, parameters changed in place and threads."""

import logging
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from scipy import stats

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    DistributionType, FractureSetDescription, FractureSimulationRunner, RandomEngine, SimulationConfigurator,
    SimulationPrinterConfigurator, SpatialDomain2D)

from kestova_stochastic import io
from kestova_stochastic.network import Network, current_network


def fracture_set(name, p20=0.4, **fields):
    d = FractureSetDescription()
    d.name = name
    d.p20 = p20
    d.length.distribution_type = DistributionType("UniformClosed")
    d.length.min_value, d.length.max_value = 0.5, 2.0
    d.azimuth.distribution_type = DistributionType("UniformClosed")
    d.azimuth.min_value, d.azimuth.max_value = 0.0, 170.0
    for key, value in fields.items():
        setattr(d, key, value)
    return d


def make_runner(sets, size=20.0, buffer=1.0, beta=1.0):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(size, size)), buffer))
    for s in sets:
        runner.add_fracture_set_descriptor(s)
    if beta != 1.0:
        runner.add_x_node_monitoring(beta)
    runner.initialize()
    return runner


def two_sets(**fields):
    a = fracture_set("A", p21=0.8, minimal_spacing=0.2, **fields)
    a.add_observed_fracture(Point2D(2, 2), Point2D(5, 3))
    return make_runner([a, fracture_set("B", **fields)], beta=0.5)


def config(realizations=10, steps=1000, burn_in=0, folder=None):
    c = SimulationConfigurator()
    c.realizations, c.metropolis_hasting_steps, c.burn_in_steps = realizations, steps, burn_in
    if folder is not None:
        p = SimulationPrinterConfigurator()
        p.output_folder = str(folder)
        p.realisations_print_frequency = 1
        c.printer = p
    return c


def seeded(seed):
    engine = RandomEngine()
    engine.set_seed(seed)
    return engine


# ---------------------------------------------------------------------------
# Progress


def test_progress_records_cover_the_run_and_end_at_its_last_step():
    runner = two_sets()
    records = []
    runner.run(seeded(1), config(realizations=20, steps=2000, burn_in=5000), progress=records.append)
    assert records, "the callback was never called"
    assert [r.phase for r in records][0] == "burn-in" and records[-1].phase == "realizations"
    last = records[-1]
    assert (last.step, last.total_steps, last.realization, last.realizations) == (45000, 45000, 20, 20)
    assert last.proposed == 45000 and 0 < last.accepted <= last.proposed - last.impossible
    assert len(last.statistics) == len(runner.term_names)
    assert last.statistics == pytest.approx(runner.statistics(), rel=1e-9)
    steps = [r.step for r in records]
    assert steps == sorted(steps)
    assert "realization 20/20" in repr(last)


def test_progress_bar_goes_to_standard_error(capfd):
    two_sets().run(seeded(1), config(realizations=3, steps=2000, burn_in=2000), progress=True)
    err = capfd.readouterr().err
    assert "realizations" in err and "8.00k/8.00k" in err


@pytest.mark.parametrize("progress", [False, None])
def test_no_bar_without_a_terminal_or_when_switched_off(capfd, progress):
    two_sets().run(seeded(1), config(realizations=2), progress=progress)
    assert capfd.readouterr().err == ""


def test_bad_progress_and_callback_arguments_are_type_errors():
    runner = two_sets()
    with pytest.raises(TypeError, match="progress"):
        runner.run(seeded(1), config(), progress="yes")
    with pytest.raises(TypeError, match="on_realization"):
        runner.run(seeded(1), config(), on_realization=3)
    with pytest.raises(ValueError, match="trace_every"):
        runner.run(seeded(1), config(), trace_every=0)


def test_hooks_change_no_draw():
    plain = two_sets().run(seeded(5), config(realizations=15, steps=700, burn_in=3000))
    hooked = two_sets().run(seeded(5), config(realizations=15, steps=700, burn_in=3000), progress=lambda r: None,
                            on_realization=lambda i: None, trace_every=13, release_gil=True)
    assert hooked.means == plain.means and hooked.variances == plain.variances


# ---------------------------------------------------------------------------
# Interruption


def interrupt_after(seconds):
    """SIGINT from another process, as a terminal sends it: a thread of this
    one could not run while a run holds the interpreter lock."""
    return subprocess.Popen(["/bin/sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])


@pytest.mark.parametrize("release_gil", [False, True])
def test_ctrl_c_stops_a_run_and_a_second_run_continues(tmp_path, release_gil):
    runner = two_sets()
    sender = interrupt_after(0.3)
    try:
        # Minutes of steps: a run that lost the interruption ends (and fails
        # the test) instead of running for hours.
        with pytest.raises(KeyboardInterrupt):
            runner.run(seeded(2), config(realizations=6_000, steps=10_000, folder=tmp_path),
                       release_gil=release_gil)
    finally:
        sender.wait()
    assert not runner.running
    # Whole lines only, and the chain kept its transitions.
    statistics = io.read_statistics(tmp_path / "statistics.txt")
    assert statistics.n_realizations > 0
    reached = runner.statistics()
    assert reached[0] > 1  # more than the observed fracture
    monitor = runner.run(seeded(3), config(realizations=1, steps=0))
    assert monitor.means == pytest.approx(reached, rel=1e-12)


class _InterruptingStandardError:
    """A standard error whose isatty is the first Python code to run after a
    Ctrl-C, and so raises the KeyboardInterrupt (as in a console or a test
    runner whose standard error is a Python object)."""

    def __init__(self, real):
        self.real = real

    def isatty(self):
        raise KeyboardInterrupt

    def write(self, text):
        return self.real.write(text)

    def flush(self):
        self.real.flush()


def test_ctrl_c_seen_first_while_a_run_starts_reaches_the_caller(monkeypatch):
    """The run asks its standard error whether it is a terminal (to show a bar
    by default): an interruption raised there ends the call before a step,
    instead of being taken for a standard error without a terminal."""
    runner = two_sets()
    before = runner.statistics()
    monkeypatch.setattr(sys, "stderr", _InterruptingStandardError(sys.stderr))
    with pytest.raises(KeyboardInterrupt):  # a short run: one that lost the interruption ends all the same
        runner.run(seeded(2), config(realizations=3, steps=100))
    monkeypatch.undo()
    assert not runner.running
    assert runner.statistics() == before
    engine = seeded(2)  # the runner and a new engine run as usual
    assert runner.run(engine, config(realizations=1, steps=10)).means is not None


class _FirstRecordInterrupts(logging.Handler):
    """A handler that is the first Python code to run after a Ctrl-C."""

    def __init__(self):
        super().__init__()
        self.records = 0

    def emit(self, record):
        self.records += 1
        if self.records == 1:
            raise KeyboardInterrupt


def test_ctrl_c_seen_first_by_logging_is_handed_on_not_lost():
    """Logging never fails the C++ call that logs (a record logging cannot take
    goes to standard error), but an interruption its handler raised is raised
    again as soon as Python code runs, rather than dropped."""
    runner = two_sets()
    monitor = runner.run(seeded(4), config(realizations=2, steps=50))
    logger = logging.getLogger("kestova_stochastic_py_stochastic")
    handler = _FirstRecordInterrupts()
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        with pytest.raises(KeyboardInterrupt):
            runner.check_statistics(monitor)  # one record per term
            for _ in range(1000):  # Python code, where the interpreter raises it at the latest
                pass
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert handler.records >= 1


# ---------------------------------------------------------------------------
# Move acceptance


def acceptance_of(runner, move):
    rows = [row for row in runner.acceptance() if row["move"] == move]
    return rows[0]["proposed"], rows[0]["impossible"], rows[0]["accepted"]


def test_hard_core_density_makes_every_proposal_impossible():
    """p20 = 0 and no buffer: no fracture may start anywhere, so every birth
    is impossible and no death has anything to remove."""
    runner = make_runner([fracture_set("S", p20=0.0, change_ratio=1.0)], buffer=0.0)
    runner.run(seeded(1), config(realizations=1, steps=3000))
    rows = {row["move"]: row for row in runner.acceptance()}
    births, deaths, changes = rows["birth"], rows["death"], rows["change"]
    assert births["proposed"] + deaths["proposed"] + changes["proposed"] == 3000
    for row in (births, deaths, changes):
        assert row["accepted"] == 0 and row["impossible"] == row["proposed"] > 0


def test_poisson_acceptance_rates_match_their_exact_expectations():
    """Density term only, no buffer: the count n is Poisson(mu), mu = p20 * area,
    a birth is accepted with probability min(1, mu / (n + 1)), a death of one of
    n fractures with min(1, n / mu), and births and deaths balance."""
    p20, size = 0.15, 20.0
    mu = p20 * size * size
    runner = make_runner([fracture_set("S", p20=p20, change_ratio=0.0)], size=size, buffer=0.0)
    engine = seeded(4)
    runner.run(engine, config(realizations=0, burn_in=20_000))
    n = np.arange(0, 400)
    weights = stats.poisson(mu).pmf(n)
    expected_birth = float(np.sum(weights * np.minimum(1.0, mu / (n + 1))))
    expected_death = float(np.sum(weights[1:] * np.minimum(1.0, n[1:] / mu)))
    births, deaths, balance = [], [], []
    for _ in range(25):  # batches: the acceptance of successive steps is correlated through n
        runner.run(engine, config(realizations=1, steps=20_000))
        proposed_b, _, accepted_b = acceptance_of(runner, "birth")
        proposed_d, impossible_d, accepted_d = acceptance_of(runner, "death")
        births.append(accepted_b / proposed_b)
        deaths.append(accepted_d / proposed_d)
        balance.append((accepted_b - accepted_d) / 20_000)
        assert proposed_b + proposed_d == 20_000
    for rates, expected in ((births, expected_birth), (deaths, expected_death)):
        error = np.std(rates, ddof=1) / math.sqrt(len(rates))
        assert abs(np.mean(rates) - expected) < 4 * error + 1e-3, (np.mean(rates), expected)
    assert abs(np.mean(balance)) < 4 * np.std(balance, ddof=1) / math.sqrt(len(balance)) + 1e-4


# ---------------------------------------------------------------------------
# Results in memory


def test_configuration_arrays_name_every_set_in_creation_order(tmp_path):
    empty = fracture_set("Empty", p20=0.0)
    a = fracture_set("A")
    a.add_observed_fracture(Point2D(1, 1), Point2D(2, 2))
    runner = make_runner([a, empty], buffer=0.0)
    assert runner.term_names == ("A_density", "Empty_density")
    runner.run(seeded(7), config(realizations=1, steps=3000, folder=tmp_path))
    network = current_network(runner)
    assert network.sets == ("A", "Empty")
    assert network.segments.shape == (len(network), 2, 2) and len(network) > 10
    assert np.all(network.set_index == 0)  # nothing may start in the hard-core set's domain
    assert network.observed[0] and not network.observed[1:].any()
    assert tuple(network.segments[0].ravel()) == (1.0, 1.0, 2.0, 2.0)
    assert network.core_box == ((0.0, 0.0), (20.0, 20.0)) and network.buffer_size == 0.0
    assert network.start_in_core.all()
    # The pattern file of the same state holds the same segments.
    pattern = io.read_pattern(tmp_path / "pattern_0.txt")
    assert isinstance(pattern, Network)
    np.testing.assert_array_equal(pattern.segments, network.segments)


def test_realizations_collected_in_memory_match_the_pattern_files(tmp_path):
    runner = two_sets()
    collected = []
    runner.run(seeded(8), config(realizations=4, steps=500, folder=tmp_path),
               on_realization=lambda index: collected.append((index, current_network(runner))))
    assert [index for index, _ in collected] == [0, 1, 2, 3]
    for index, network in collected:
        pattern = io.read_pattern(tmp_path / f"pattern_{index}.txt")
        np.testing.assert_array_equal(pattern.segments, network.segments)


def test_a_callback_that_raises_ends_the_run_with_its_error():
    def fail(index):
        raise ValueError(f"stop at {index}")
    with pytest.raises(ValueError, match="stop at 0"):
        two_sets().run(seeded(1), config(), on_realization=fail)


def test_trace_follows_the_recount_and_marks_the_burn_in():
    runner = two_sets()
    runner.run(seeded(9), config(realizations=5, steps=1000, burn_in=2000), trace_every=100)
    trace = runner.trace()
    assert trace["names"] == runner.term_names
    assert trace["every"] == 100 and trace["burn_in_steps"] == 2000
    assert list(trace["steps"]) == list(range(0, 7001, 100))
    assert trace["values"].shape == (71, len(runner.term_names))
    np.testing.assert_allclose(trace["values"][-1], runner.statistics(), rtol=1e-9)


def test_parameters_change_in_place_with_the_terms_message():
    runner = two_sets()
    runner.run(seeded(1), config(realizations=1))
    before = runner.statistics()
    runner.set_model_parameter("A_density", 0.7)
    assert runner.model_parameter("A_density") == 0.7
    assert "targeted p20: 0.7" in runner.string()
    assert runner.statistics() == before
    with pytest.raises(RuntimeError, match=r"^\[Gibbs energy term\] - The model parameter cannot be negative\.$"):
        runner.set_model_parameter("A_density", math.nan)
    with pytest.raises(RuntimeError, match="no energy term is named 'X'"):
        runner.model_parameter("X")


# ---------------------------------------------------------------------------
# Threads


def test_two_runs_in_two_threads_give_the_sequential_results():
    def model():
        return two_sets()
    sequential = [model().run(seeded(seed), config(realizations=10, steps=2000)).means for seed in (1, 2)]
    results = {}

    def work(seed):
        results[seed] = model().run(seeded(seed), config(realizations=10, steps=2000), release_gil=True).means
    threads = [threading.Thread(target=work, args=(seed,)) for seed in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [results[1], results[2]] == sequential


def test_a_running_runner_and_its_engine_refuse_other_users():
    runner = two_sets()
    engine = seeded(1)
    started = threading.Event()
    finish = threading.Event()
    errors = []

    def progress(record):
        started.set()
        finish.wait(10)

    def work():
        try:
            runner.run(engine, config(realizations=2, steps=5000), progress=progress, release_gil=True)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
    thread = threading.Thread(target=work)
    thread.start()
    assert started.wait(10)
    try:
        assert runner.running
        with pytest.raises(RuntimeError, match="runner is running"):
            runner.initialize()
        with pytest.raises(RuntimeError, match="running on another thread"):
            runner.configuration()
        with pytest.raises(RuntimeError, match="engine is in use by a run"):
            engine.sample_log()
        with pytest.raises(RuntimeError, match="engine is in use by a run"):
            two_sets().run(engine, config())
        with pytest.raises(RuntimeError, match="runner is running"):
            runner.run(seeded(2), config())
    finally:
        finish.set()
        thread.join()
    assert errors == []
    assert not runner.running
    engine.sample_log()  # free again


def test_a_refused_run_never_breaks_the_run_that_holds_the_runner():
    """Two threads call run on one runner back to back, each run reading the
    runner from its own callback. Each call either runs (in a gap left by the
    other thread) or is refused with the busy message, and never takes the
    busy record from the run that holds it: that run's own read would then be
    refused as from another thread, or the refused call would reach the chain
    and be refused there. Before the record was owned by its run, this loop
    broke a run within a few hundred calls."""
    runner = make_runner([fracture_set("A", p20=0.2)], size=5.0)
    failures, refusals, runs = [], [], []
    done = threading.Event()

    def read_own_runner(index):
        runner.trace()

    def call(engine, steps):
        try:
            runner.run(engine, config(realizations=2, steps=steps), on_realization=read_own_runner,
                       release_gil=True)
            runs.append(steps)
        except RuntimeError as error:
            (refusals if "the runner is running: wait" in str(error) else failures).append(str(error))

    def first():
        engine = seeded(1)
        try:
            for _ in range(400):
                call(engine, 20)
        finally:
            done.set()

    def second():
        engine = seeded(2)
        while not done.is_set():
            call(engine, 5)
    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert refusals and runs, "the threads never met"
    assert set(refusals) == {
        "[FractureSimulationRunner] - the runner is running: wait for its run to end before changing it."}
    assert not runner.running


@pytest.mark.parametrize("run_first", [False, True])
def test_a_runner_without_a_trace_gives_no_rows_of_every_term(run_first):
    runner = two_sets()
    if run_first:
        runner.run(seeded(1), config(realizations=1))  # no trace_every: nothing recorded
    trace = runner.trace()
    assert trace["values"].shape == (0, len(runner.term_names))
    assert trace["steps"].shape == (0,)


def test_a_callback_may_read_its_runner_but_not_draw_from_its_engine():
    runner = two_sets()
    engine = seeded(1)
    seen = []

    def on_realization(index):
        seen.append(len(runner.configuration()["segments"]))
        with pytest.raises(RuntimeError, match="engine is in use"):
            engine.sample_log()
    runner.run(engine, config(realizations=3), on_realization=on_realization, release_gil=True)
    assert len(seen) == 3 and all(count > 1 for count in seen)


# ---------------------------------------------------------------------------
# What the package makes of it


def test_trace_record_marks_burn_in_and_feeds_the_diagnostics():
    from kestova_stochastic import diagnose
    from kestova_stochastic.runs import trace_of
    runner = two_sets()
    runner.run(seeded(9), config(realizations=4, steps=5000, burn_in=4000), trace_every=50)
    trace = trace_of(runner)
    assert trace.names == runner.term_names
    assert trace.burn_in.sum() == 4000 // 50 + 1  # the starting state and the burn-in rows
    np.testing.assert_array_equal(trace.after_burn_in(), trace.values[81:])
    np.testing.assert_array_equal(trace.column("A_density"), trace.values[:, 0])
    diagnostics = diagnose(runner)
    assert diagnostics.names == runner.term_names and diagnostics.n_realizations == 400
    with pytest.raises(KeyError, match="no statistic 'X'"):
        trace.column("X")
    runner.run(seeded(1), config(realizations=1))
    with pytest.raises(ValueError, match="recorded no trace"):
        trace_of(runner)


def test_acceptance_table_lists_every_set_and_move_with_its_rate():
    from kestova_stochastic.runs import acceptance_table
    runner = two_sets()
    runner.run(seeded(3), config(realizations=2, steps=3000))
    table = acceptance_table(runner).splitlines()
    assert table[0].split() == ["set", "move", "proposed", "impossible", "accepted", "accepted", "%"]
    rows = {(line.split()[0], line.split()[1]): line.split()[2:] for line in table[1:]}
    assert set(rows) == {(s, m) for s in ("A", "B") for m in ("birth", "death", "change")}
    for row in runner.acceptance():
        proposed, impossible, accepted, rate = rows[(row["set"], row["move"])]
        assert (int(proposed), int(impossible), int(accepted)) == (row["proposed"], row["impossible"],
                                                                  row["accepted"])
        assert float(rate) == pytest.approx(100 * row["accepted"] / row["proposed"], abs=0.05)


def test_plots_name_the_sets_of_a_runners_network():
    from kestova_stochastic import plot
    runner = two_sets()
    runner.run(seeded(3), config(realizations=1, steps=3000))
    axes = plot.plot_network(current_network(runner), ((0, 0), (20, 20)), 1.0)
    legend = [text.get_text().split(" (")[0] for text in axes.get_legend().get_texts()]
    assert legend[:2] == ["A", "B"]
