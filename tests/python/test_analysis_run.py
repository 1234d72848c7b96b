"""The analysis of pattern files written by real runs reproduces the run's own
statistics for the same configuration: crossing pairs near the core box, the
density and the intensity terms."""

from dataclasses import replace

import pytest

import kestova_stochastic_py_stochastic as ks
from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic import analysis, diagnostics, io

CORE = ((0.0, 0.0), (20.0, 15.0))


def law(kind, **numbers):
    description = ks.DoubleDistributionDescription()
    description.distribution_type = ks.DistributionType(kind)
    for name, value in numbers.items():
        setattr(description, name, value)
    return description


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """A two-set run with every realization's pattern file (print frequency 1)."""
    folder = tmp_path_factory.mktemp("run")
    (x0, y0), (x1, y1) = CORE
    runner = ks.FractureSimulationRunner(
        ks.SpatialDomain2D(BoundingBox2D(Point2D(x0, y0), Point2D(x1, y1)), 1.5))
    first = ks.FractureSetDescription()
    first.name = "N1"
    first.length = law("UniformClosed", min_value=1.0, max_value=6.0)
    first.azimuth = law("VonMises", mean=30.0, kappa=4.0)
    first.p20 = 0.6
    first.p21 = 0.8
    # An observed fracture ending exactly on another one: a tee, counted exactly.
    first.add_observed_fracture(Point2D(2.0, 2.0), Point2D(8.0, 2.0))
    second = ks.FractureSetDescription()
    second.name = "N2"
    second.length = law("UniformClosed", min_value=1.0, max_value=5.0)
    second.azimuth = law("VonMises", mean=120.0, kappa=4.0)
    second.p20 = 0.5
    second.add_observed_fracture(Point2D(5.0, 2.0), Point2D(5.0, 7.0))
    runner.add_fracture_set_descriptor(first)
    runner.add_fracture_set_descriptor(second)
    runner.add_x_node_monitoring(0.5)
    runner.initialize()
    engine = ks.RandomEngine()
    engine.set_seed(314)
    printer = ks.SimulationPrinterConfigurator()
    printer.output_folder = str(folder)
    printer.realisations_print_frequency = 1
    config = ks.SimulationConfigurator()
    config.burn_in_steps = 3000
    config.realizations = 25
    config.metropolis_hasting_steps = 300
    config.printer = printer
    runner.run(engine, config)
    return folder


def named(pattern):
    assert len(pattern.sets) == 2  # both sets hold fractures (each has an observed one)
    return replace(pattern, sets=("N1", "N2"))


def test_every_realization_reproduces_the_run_statistics(run):
    statistics = io.read_statistics(run / "statistics.txt")
    files = io.pattern_files(run)
    assert [index for index, _ in files] == list(range(25))
    crossings = []
    for index, path in files:
        pattern = named(io.read_pattern(path))
        row = dict(zip(statistics.names, statistics.values[index]))
        crossings.append(analysis.inter_set_contacts(pattern, CORE))
        assert crossings[-1] == row["inter_set_x_nodes"], path
        table = analysis.intensities(pattern, CORE)
        assert table["N1"].count_start == row["N1_density"]
        assert table["N2"].count_start == row["N2_density"]
        # The intensity term's statistic: the length inside the core box (written with six digits).
        assert table["N1"].length_in_window == pytest.approx(row["N1_intensity"], rel=1e-5)
    assert max(crossings) > 3  # the comparison saw crossings
    # The same pairs split by kind: the tee of the observed fractures is an abutment.
    last = named(io.read_pattern(files[-1][1]))
    pairs = analysis.set_pair_contacts(last, CORE, convention="near_box")[("N1", "N2")]
    assert pairs.total == crossings[-1] and pairs.abutments >= 1


def test_diagnostics_read_the_run_file(run):
    statistics = io.read_statistics(run / "statistics.txt")
    result = diagnostics.diagnose(run / "statistics.txt", steps_per_realization=300)
    assert result.names == statistics.names
    assert result.n_chains == 1 and result.n_realizations == 25
    for k, name in enumerate(statistics.names):
        assert result[name].mean == pytest.approx(statistics.values[:, k].mean())
    assert len(result.reasons) == 2
