"""Output files never mix two models and never hold a part of a write."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    DistributionType, FractureSetDescription, FractureSimulationRunner, RandomEngine, SimulationConfigurator,
    SimulationPrinterConfigurator, SpatialDomain2D)

from kestova_stochastic import io


def runner_with_sets(names, beta=1.0, size=10.0):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(size, size)), 1.0))
    for name in names:
        d = FractureSetDescription()
        d.name = name
        d.p20 = 0.3
        d.p21 = 0.8
        d.length.distribution_type = DistributionType("UniformClosed")
        d.length.min_value, d.length.max_value = 0.5, 2.0
        d.azimuth.distribution_type = DistributionType("UniformClosed")
        d.azimuth.min_value, d.azimuth.max_value = 0.0, 180.0
        runner.add_fracture_set_descriptor(d)
    if beta != 1.0:
        runner.add_x_node_monitoring(beta)
    runner.initialize()
    return runner


def config(folder, realizations=3):
    printer = SimulationPrinterConfigurator()
    printer.output_folder = str(folder)
    printer.realisations_print_frequency = 1
    c = SimulationConfigurator()
    c.realizations, c.metropolis_hasting_steps, c.burn_in_steps = realizations, 50, 0
    c.printer = printer
    return c


def test_a_run_of_other_terms_is_refused_before_anything_is_written(tmp_path):
    runner_with_sets(["A"]).run(RandomEngine(), config(tmp_path))
    statistics = (tmp_path / "statistics.txt").read_bytes()
    summary = (tmp_path / "statistics_summary.txt").read_bytes()
    for pattern in tmp_path.glob("pattern_*.txt"):
        pattern.unlink()
    other = runner_with_sets(["A", "B"], beta=0.5)
    with pytest.raises(RuntimeError) as refused:
        other.run(RandomEngine(), config(tmp_path))
    message = str(refused.value)
    assert message.startswith(f"[SimulationPrinter] - the statistics file {tmp_path / 'statistics.txt'} ")
    assert "'A_density ; A_intensity'" in message
    assert "'A_density ; A_intensity ; B_density ; B_intensity ; inter_set_x_nodes'" in message
    assert (tmp_path / "statistics.txt").read_bytes() == statistics
    assert (tmp_path / "statistics_summary.txt").read_bytes() == summary
    assert list(tmp_path.glob("pattern_*.txt")) == []
    # The same terms append as before, under the one header.
    runner_with_sets(["A"]).run(RandomEngine(), config(tmp_path))
    assert io.read_statistics(tmp_path / "statistics.txt").n_realizations == 6


CHILD = textwrap.dedent("""
    import sys
    sys.path[:0] = sys.argv[2].split(":")
    from test_output_integrity import config, runner_with_sets
    from kestova_stochastic_py_stochastic import RandomEngine
    # About 3,000 fractures: pattern files of some 200 kB take a while to write.
    runner = runner_with_sets(["A", "B"], beta=0.5, size=70.0)
    engine = RandomEngine()
    engine.set_seed(int(sys.argv[3]))
    print("running", flush=True)
    while True:
        runner.run(engine, config(sys.argv[1], realizations=200))
""")


def test_files_hold_whole_records_after_a_kill_at_any_moment(tmp_path):
    """SIGKILL a writing child at random moments; every file then reads back whole."""
    folder = tmp_path / "run"
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join([here] + sys.path)
    moments = random.Random(20261216)
    for attempt in range(12):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(folder), path, str(attempt)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert child.stdout is not None
        assert child.stdout.readline() == b"running\n", child.stderr.read() if child.stderr else b""
        time.sleep(moments.uniform(0.05, 0.5))
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert child.returncode == -signal.SIGKILL
        statistics = io.read_statistics(folder / "statistics.txt")
        assert statistics.names == ("A_density", "A_intensity", "B_density", "B_intensity", "inter_set_x_nodes")
        assert statistics.values.shape[1] == 5
        if (folder / "statistics_summary.txt").exists():
            assert io.read_summary(folder / "statistics_summary.txt").names == statistics.names
        patterns = io.pattern_files(folder)
        for _, pattern in patterns:
            io.read_pattern(pattern)
    assert statistics.n_realizations > 0 and patterns


def test_an_empty_statistics_file_left_by_a_killed_run_gets_its_header(tmp_path):
    """A writer killed between creating the statistics file and writing its
    header left it empty; the next run writes the header before appending
    (the header is now written to a temporary file that is then put in place,
    so no run leaves such a file any more)."""
    (tmp_path / "statistics.txt").write_bytes(b"")
    runner_with_sets(["A"]).run(RandomEngine(), config(tmp_path))
    statistics = io.read_statistics(tmp_path / "statistics.txt")
    assert statistics.names == ("A_density", "A_intensity") and statistics.n_realizations == 3
    assert not list(tmp_path.glob(".*.tmp"))


def dead_process_id():
    """The id of a process that has ended (and been reaped)."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_a_run_removes_the_temporary_files_a_killed_run_left_in_its_folder(tmp_path):
    dead, alive = dead_process_id(), os.getpid()
    stale = [f".statistics.txt.{dead}.0.tmp", f".statistics_summary.txt.{dead}.3.tmp",
             f".pattern_12.txt.{dead}.7.tmp"]
    kept = [
        f".statistics_summary.txt.{alive}.9.tmp",  # a live process's write in progress
        f".notes.txt.{dead}.0.tmp",                 # not one of the run's files
        f".pattern_12.csv.{dead}.0.tmp",
        f".statistics.txt.{dead}.x.tmp",            # not the temporary-file pattern
        "statistics.txt.tmp",
    ]
    for name in stale + kept:
        (tmp_path / name).write_text("part")
    (tmp_path / "inner").mkdir()
    (tmp_path / "inner" / stale[0]).write_text("part")  # another folder: not this run's
    runner_with_sets(["A"]).run(RandomEngine(), config(tmp_path))
    for name in stale:
        assert not (tmp_path / name).exists(), name
    for name in kept:
        assert (tmp_path / name).read_text() == "part", name
    assert (tmp_path / "inner" / stale[0]).exists()
    assert io.read_statistics(tmp_path / "statistics.txt").n_realizations == 3
