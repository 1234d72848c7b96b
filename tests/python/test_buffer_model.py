"""A buffer that follows the model (``buffer_follows_model``): the density and
intensity energies count in the whole extended box, every statistic still in
the core box.

Statistical checks compare with Poisson theory or between two independent
runs, with standard errors from batch means over the realizations of each
chain (the realizations of one chain are correlated).
"""

import math
import os
import pickle
import re

import numpy as np
import pytest

import kestova_geometry_py_geometry as geo
import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import calibration as cal
from kestova_stochastic.calibration import Targets, calibrate
from kestova_stochastic.ensemble import EnsembleConfig, run_chain
from kestova_stochastic.model import DistributionModel, DomainModel, FractureSetModel, NetworkModel, build_runner


def uniform(low, high):
    return DistributionModel("UniformClosed", min_value=low, max_value=high)


def engine_with(seed):
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    return engine


def configurator(burn_in, realizations, steps):
    config = ks.SimulationConfigurator()
    config.burn_in_steps = burn_in
    config.realizations = realizations
    config.metropolis_hasting_steps = steps
    return config


def batch_mean(values, batches=20):
    """Mean of a chain's per-realization values and its standard error from batch means."""
    values = np.asarray(values, dtype=np.float64)
    size = len(values) // batches
    means = values[:size * batches].reshape(batches, size).mean(axis=1)
    return float(values.mean()), float(means.std(ddof=1) / math.sqrt(batches))


def per_realization(runner, engine, config, measure):
    """``measure(runner)`` after every realization of a run."""
    values = []
    runner.run(engine, config, progress=False, on_realization=lambda index: values.append(measure(runner)))
    assert len(values) == config.realizations
    return np.asarray(values, dtype=np.float64)


# ---------------------------------------------------------------- Poisson theory


POISSON_P20 = 0.4
CORE_SIDE, POISSON_BUFFER = 10.0, 3.0


def poisson_model(buffer_follows_model):
    fractures = FractureSetModel(name="A", length=uniform(0.5, 1.0), azimuth=uniform(0.0, 180.0), p20=POISSON_P20)
    return NetworkModel(DomainModel(0.0, 0.0, CORE_SIDE, CORE_SIDE, buffer=POISSON_BUFFER), (fractures,),
                        buffer_follows_model=buffer_follows_model)


def starts_per_unit_area(runner):
    """Fractures starting in the core box and in the buffer, each per unit area of its region."""
    in_core = np.asarray(runner.configuration()["start_in_core"], dtype=bool)
    core_area = CORE_SIDE ** 2
    buffer_area = (CORE_SIDE + 2 * POISSON_BUFFER) ** 2 - core_area
    return in_core.sum() / core_area, (~in_core).sum() / buffer_area


# With the setting the buffer holds the Poisson process of intensity p20 like
# the core box; without it, the reference law of intensity 1.
@pytest.mark.parametrize("setting, buffer_intensity", [(True, POISSON_P20), (False, 1.0)])
def test_poisson_starts_per_unit_area_in_buffer_and_core(setting, buffer_intensity):
    runner = build_runner(poisson_model(setting))
    assert runner.buffer_follows_model is setting
    values = per_realization(runner, engine_with(23), configurator(30_000, 400, 1_500), starts_per_unit_area)
    for column, expected in ((0, POISSON_P20), (1, buffer_intensity)):
        mean, se = batch_mean(values[:, column])
        assert abs(mean - expected) <= 3 * se, (column, mean, expected, se)
        # The error is that of a Poisson count over a few hundred realizations, not a wide net.
        assert se < 0.05 * expected


# ---------------------------------------------------------------- independence of the buffer width


LONGEST, SPACING = 1.5, 0.3


def interacting_model(buffer):
    """Two sets with hard-core spacing and crossing inhibition; fractures at most LONGEST long."""
    sets = (
        FractureSetModel(name="A", length=uniform(0.5, LONGEST), azimuth=uniform(0.0, 60.0), p20=0.5,
                         minimal_spacing=SPACING),
        FractureSetModel(name="B", length=uniform(0.5, LONGEST), azimuth=uniform(90.0, 150.0), p20=0.4,
                         minimal_spacing=SPACING),
    )
    return NetworkModel(DomainModel(0.0, 0.0, 6.0, 6.0, buffer=buffer), sets, x_node_beta=0.3,
                        buffer_follows_model=True)


def test_core_means_do_not_depend_on_a_buffer_wider_than_the_interactions():
    # A fracture of the buffer can meet one of the core box when it starts
    # within the longest fracture plus the spacing of the core box, or, since a
    # fracture of the core box may itself reach out by its length, within twice
    # the longest fracture plus the spacing: both widths exceed that.
    reach = 2 * LONGEST + SPACING
    results = []
    for width, seed in ((reach + 0.2, 5), (reach + 2.2, 6)):
        runner = build_runner(interacting_model(width))
        names = runner.term_names
        values = per_realization(runner, engine_with(seed), configurator(20_000, 200, 1_500),
                                 lambda r: r.statistics())
        results.append({name: batch_mean(values[:, k]) for k, name in enumerate(names)})
    assert names == ("A_density", "A_min_spacing", "B_density", "B_min_spacing", "inter_set_x_nodes")
    for name in ("A_density", "B_density", "inter_set_x_nodes"):
        (m1, se1), (m2, se2) = results[0][name], results[1][name]
        assert m1 > 0 and m2 > 0
        assert abs(m1 - m2) <= 3 * math.hypot(se1, se2), (name, m1, se1, m2, se2)
    for name in ("A_min_spacing", "B_min_spacing"):  # hard-core: never a close pair
        assert results[0][name] == results[1][name] == (0.0, 0.0)


# ---------------------------------------------------------------- what the setting leaves as it was


def printed_run(tmp_path, folder, **runner_options):
    """A seeded run of a small interacting model written into ``tmp_path/folder``; returns the runner."""
    ks.StochasticLibrary.initialize()
    box = geo.BoundingBox2D(geo.Point2D(0.0, 0.0), geo.Point2D(6.0, 5.0))
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(box, 1.5), **runner_options)
    for name, azimuth, p21 in (("A", 20.0, 0.8), ("B", 110.0, 1.0)):
        description = ks.FractureSetDescription()
        description.name = name
        description.length = ks.DoubleDistributionDescription()
        description.length.distribution_type = ks.DistributionType("UniformClosed")
        description.length.min_value, description.length.max_value = 0.5, 2.0
        description.azimuth = ks.DoubleDistributionDescription()
        description.azimuth.distribution_type = ks.DistributionType("UniformClosed")
        description.azimuth.min_value, description.azimuth.max_value = azimuth, azimuth + 40.0
        description.p20, description.p21, description.minimal_spacing = 0.6, p21, 0.2
        description.add_observed_fracture(geo.Point2D(-1.0, 1.0), geo.Point2D(2.0, 1.5))
        runner.add_fracture_set_descriptor(description)
    runner.add_x_node_monitoring(0.5)
    runner.initialize()
    printer = ks.SimulationPrinterConfigurator()
    printer.output_folder = str(tmp_path / folder)
    printer.realisations_print_frequency = 5
    config = configurator(500, 20, 50)
    config.printer = printer
    runner.run(engine_with("buffer files"), config, progress=False)
    return runner


def anonymous(path):
    """A file's bytes with each set uuid replaced by its order of first appearance."""
    data = path.read_bytes()
    found = []
    for uuid in re.findall(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", data):
        if uuid not in found:
            found.append(uuid)
    for index, uuid in enumerate(found):
        data = data.replace(uuid, b"<set %d>" % index)
    return data


def test_without_the_setting_files_and_text_are_unchanged_and_with_it_only_the_values_move(tmp_path):
    default = printed_run(tmp_path, "default")
    off = printed_run(tmp_path, "off", buffer_follows_model=False)
    on = printed_run(tmp_path, "on", buffer_follows_model=True)
    files = sorted(os.listdir(tmp_path / "default"))
    assert "statistics.txt" in files and "pattern_15.txt" in files
    assert files == sorted(os.listdir(tmp_path / "off")) == sorted(os.listdir(tmp_path / "on"))
    # Set uuids are new in every runner: pattern files are compared with them numbered.
    for name in files:
        assert anonymous(tmp_path / "default" / name) == anonymous(tmp_path / "off" / name), name
    assert default.string() == off.string() and default.buffer_follows_model is off.buffer_follows_model is False
    assert on.string() == default.string() + (
        "\n\t --> buffer follows the model: density and intensity energies count in the extended box, "
        "statistics in the core box.")
    # The same terms and layout, other draws: the buffer's energy changed the chain.
    heads = [(tmp_path / folder / "statistics.txt").read_text().split("\n")[:3] for folder in ("default", "on")]
    assert heads[0] == heads[1]
    assert on.term_names == default.term_names
    assert (tmp_path / "on" / "statistics.txt").read_bytes() != (tmp_path / "default" / "statistics.txt").read_bytes()


def test_the_setting_is_keyword_only_and_a_bool():
    ks.StochasticLibrary.initialize()
    domain = ks.SpatialDomain2D(geo.BoundingBox2D(geo.Point2D(0.0, 0.0), geo.Point2D(1.0, 1.0)), 0.5)
    with pytest.raises(TypeError):
        ks.FractureSimulationRunner(domain, True)
    with pytest.raises(TypeError):
        ks.FractureSimulationRunner(domain, buffer_follows_model="yes")
    with pytest.raises(TypeError):
        NetworkModel(DomainModel(0.0, 0.0, 1.0, 1.0), (), 1.0, True)
    for value in ("yes", 1, None):
        with pytest.raises(TypeError, match="buffer_follows_model must be a bool"):
            NetworkModel(DomainModel(0.0, 0.0, 1.0, 1.0), buffer_follows_model=value)


# ---------------------------------------------------------------- models, ensembles, calibration


def test_models_carry_the_setting_to_runners_chains_and_calibration_actors(tmp_path):
    model = poisson_model(True)
    copy = pickle.loads(pickle.dumps(model))
    assert copy == model and copy.buffer_follows_model is True
    assert poisson_model(False) != model
    assert build_runner(model).buffer_follows_model is True
    assert build_runner(poisson_model(False)).buffer_follows_model is False
    assert cal.ChainActor(model, 3).runner.buffer_follows_model is True
    # A chain of an ensemble is the direct run of a runner with the setting.
    config = EnsembleConfig(realizations=30, metropolis_hasting_steps=200, burn_in_steps=2_000)
    chain = run_chain(model, 9, config)
    direct = build_runner(model).run(engine_with(9), configurator(2_000, 30, 200), progress=False)
    assert chain.error is None
    assert chain.means == tuple(direct.means)
    assert chain.means != run_chain(poisson_model(False), 9, config).means


def test_calibration_with_the_setting_reaches_the_poisson_density():
    # Starts and length in the buffer follow the same parameter: the mean core
    # density of a Poisson model at p20 = gamma is still gamma.
    runner = build_runner(poisson_model(True))
    tolerance = 0.03
    result = calibrate(runner, engine_with(4), Targets(p20={"A": 0.25}), tolerance=tolerance, progress=False)
    item = result["A P20"]
    gamma = result.parameters["A_density"]
    assert abs(item.achieved - 0.25) <= tolerance * 0.25
    assert abs(item.achieved - gamma) <= 3 * item.mcse
    assert runner.buffer_follows_model is True and runner.model_parameter("A_density") == gamma


# ---------------------------------------------------------------- the README's section


def test_readme_section_runs_after_the_tutorial_and_prints_what_it_shows(tmp_path, monkeypatch):
    from readme_sections import blocks, run_printing, run_tutorial, section

    text = section("A buffer that follows the model")
    code, shown = blocks(text), blocks(text, "text")
    assert len(code) == 1 and len(shown) == 1
    monkeypatch.chdir(tmp_path)
    scope = run_tutorial()
    assert run_printing(code[0], scope) == shown[0]
    assert (tmp_path / "network_buffer_follows_model.png").stat().st_size > 0
    # The twin reports the core box like the tutorial's runner does.
    assert scope["twin"].term_names == scope["runner"].term_names
