import logging
import math

import pytest

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    DistributionType, FractureSetDescription, FractureSimulationRunner, RandomEngine,
    SimulationConfigurator, SpatialDomain2D, StatisticsMonitor)


def domain(size=10.0, buffer=1.0):
    return SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(size, size)), buffer)


def description(name="S", p20=0.5, **fields):
    d = FractureSetDescription()
    d.name = name
    d.length.distribution_type = DistributionType("UniformClosed")
    d.length.min_value, d.length.max_value = 0.5, 2.0
    d.azimuth.distribution_type = DistributionType("VonMises")
    d.azimuth.mean, d.azimuth.kappa = 30.0, 4.0
    d.p20 = p20
    for key, value in fields.items():
        setattr(d, key, value)
    return d


def quiet_config(realizations=3, steps=50, burn_in=0):
    c = SimulationConfigurator()
    c.realizations, c.metropolis_hasting_steps, c.burn_in_steps = realizations, steps, burn_in
    return c


def term_names(runner, tmp_path):
    """The names line of the statistics file: the runner's terms in order."""
    c = quiet_config(realizations=1, steps=0)
    from kestova_stochastic_py_stochastic import SimulationPrinterConfigurator
    p = SimulationPrinterConfigurator()
    p.output_folder = str(tmp_path)
    p.print_realisations = False
    c.printer = p
    runner.run(RandomEngine(), c)
    lines = (tmp_path / "statistics.txt").read_text().split("\n")
    return lines[1].split(" ; ") if lines[1] else []


def test_description_defaults_text_and_repr():
    d = FractureSetDescription()
    assert (d.name, d.p20, d.p21, d.minimal_spacing) == ("", 0.0, 1.0, 0.0)
    assert (d.birth_ratio, d.death_ratio, d.change_ratio) == (1.0, 1.0, 1.0)
    assert repr(d) == "<FractureSetDescription name=''>"
    assert d.string() == (
        "FractureSetDescription: "
        "\n\t --> length distribution: Distribution - default_distribution\n\t - distribution type: "
        "\n\t --> azimuth distribution: Distribution - default_distribution\n\t - distribution type: "
        "\n\t --> targeted p20: 0\n\t --> minimal spacing: 0"
        "\n\t --> MH move ratio - birth/death/change (1 / 1 / 1)")
    d.name = "N1"
    assert repr(d) == "<FractureSetDescription name='N1'>"


def test_description_text_lists_observations_in_order_and_hides_p21():
    d = FractureSetDescription()
    d.name = "N1"
    d.add_observed_fracture(Point2D(1, 2), Point2D(3, 4.5))
    d.add_observed_fracture(Point2D(0, 0), Point2D(-1, 0.25))
    before = d.string()
    d.p21 = 1.0000005
    assert d.string() == before
    lines = before.split("\n")
    assert lines[1] == "\t --> observation (x,y,z)start: (1, 2) (x,y,z)end: (3, 4.5)"
    assert lines[2] == "\t --> observation (x,y,z)start: (0, 0) (x,y,z)end: (-1, 0.25)"
    assert lines[3].startswith("\t --> length distribution: ")


def test_description_length_is_a_reference_and_assignment_copies():
    d = FractureSetDescription()
    d.length.min_value = 2.0
    assert d.length.min_value == 2.0
    from kestova_stochastic_py_stochastic import DoubleDistributionDescription
    other = DoubleDistributionDescription()
    d.azimuth = other
    other.mean = 10.0
    assert d.azimuth.mean is None


@pytest.mark.parametrize("beta, accepted", [
    (0.0, True), (1.0, True), (0.25, True), (1.0000001, False), (-0.0000001, False), (math.nan, False)])
def test_x_node_monitoring_range(beta, accepted):
    runner = FractureSimulationRunner(domain())
    if accepted:
        runner.add_x_node_monitoring(double=beta)
    else:
        with pytest.raises(RuntimeError, match=r"^\[FractureSimulationRunner\] x node should be inhibitated, "
                                               r"please provise a value in \[0\., 1\.\]\.$"):
            runner.add_x_node_monitoring(beta)


def test_runner_text():
    runner = FractureSimulationRunner(box=domain())
    runner.add_x_node_monitoring(0.25)
    assert runner.string() == ("Fracture Simulation Runner description"
                               "\n\t --> x node monitioring (beta inhibition value): 0.25")
    runner = FractureSimulationRunner(domain())
    runner.add_x_node_monitoring(1.0)
    d = description("A")
    runner.add_fracture_set_descriptor(d)
    assert runner.string() == ("Fracture Simulation Runner description\n\t " + d.string() +
                               "\n\t --> x node monitioring : no inhibition.")


@pytest.mark.parametrize("fields, beta, expected", [
    ({}, 1.0, ["S_density"]),
    ({"p21": 1.0000005}, 1.0, ["S_density"]),
    ({"p21": 0.9999995}, 1.0, ["S_density"]),
    ({"p21": 2.0}, 1.0, ["S_density", "S_intensity"]),
    ({"minimal_spacing": 0.2, "p21": 0.5}, 1.0, ["S_density", "S_intensity", "S_min_spacing"]),
    ({}, 0.5, ["S_density", "inter_set_x_nodes"]),
    ({}, 0.9999995, ["S_density"]),
])
def test_terms_built_from_one_description(tmp_path, fields, beta, expected):
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", **fields))
    runner.add_x_node_monitoring(beta)
    runner.initialize()
    assert term_names(runner, tmp_path) == expected


def test_term_order_for_two_sets(tmp_path):
    runner = FractureSimulationRunner(domain())
    for name in ("A", "B"):
        runner.add_fracture_set_descriptor(description(name, p21=0.8, minimal_spacing=0.1))
    runner.add_x_node_monitoring(0.3)
    runner.initialize()
    assert term_names(runner, tmp_path) == ["A_density", "A_intensity", "A_min_spacing",
                                            "B_density", "B_intensity", "B_min_spacing", "inter_set_x_nodes"]


@pytest.mark.parametrize("fields, message", [
    ({"birth_ratio": 0.0, "death_ratio": 0.0}, r"^BIRTH\+DEATH ratio must be positive$"),
    ({"birth_ratio": -1.0, "death_ratio": 0.5}, r"^BIRTH\+DEATH ratio must be positive$"),
    ({"birth_ratio": 0.0, "death_ratio": 1.0},
     r"^\[BirthDeathMove\]-the ratio of birth over mover should be in \]0,1\[\. \(here = 0\)$"),
    ({"p20": -1.0}, r"^\[Gibbs energy term\] - The model parameter cannot be negative\.$"),
    ({"p21": math.nan}, r"^\[Gibbs energy term\] - The model parameter cannot be negative\.$"),
    ({"minimal_spacing": -3.0}, r"^\[FractureSimulationRunner\] - the minimal spacing of set 'S' must be a number "
                                r">= 0 \(here -3\)\.$"),
    ({"minimal_spacing": math.nan}, r"minimal spacing of set 'S' must be a number >= 0 \(here nan\)"),
])
def test_initialize_refuses_bad_descriptions(fields, message):
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", **fields))
    with pytest.raises(RuntimeError, match=message):
        runner.initialize()


def test_initialize_refuses_an_unknown_distribution_kind():
    runner = FractureSimulationRunner(domain())
    d = description("S")
    d.length.distribution_type = DistributionType("Weibull")
    runner.add_fracture_set_descriptor(d)
    with pytest.raises(RuntimeError, match="Weibull"):
        runner.initialize()


def test_run_before_initialize_is_refused():
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S"))
    with pytest.raises(RuntimeError, match="initialize"):
        runner.run(RandomEngine(), quiet_config())


def test_runner_without_sets_fails_in_the_kernel_on_its_first_step():
    runner = FractureSimulationRunner(domain())
    runner.initialize()
    monitor = runner.run(RandomEngine(), quiet_config(realizations=2, steps=0))
    assert (monitor.statiscal_count(), monitor.means) == (2, [])
    with pytest.raises(RuntimeError, match=r"^\[MCMC Proposal Kernel\] - no move are defined in the Kernel\.$"):
        runner.run(RandomEngine(), quiet_config(realizations=1, steps=1))


def test_two_sets_with_one_name_are_refused_before_anything_is_built():
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S"))
    runner.add_fracture_set_descriptor(description("T"))
    runner.add_fracture_set_descriptor(description("S"))
    with pytest.raises(RuntimeError, match=r"^\[FractureSimulationRunner\] - two fracture sets are named 'S'"):
        runner.initialize()
    with pytest.raises(RuntimeError, match="initialize"):  # nothing was built: still not initialized
        runner.run(RandomEngine(), quiet_config())


def test_a_second_initialize_is_refused_and_changes_nothing(tmp_path):
    for sets in ([], ["S"], ["S", "T"]):
        runner = FractureSimulationRunner(domain())
        for name in sets:
            runner.add_fracture_set_descriptor(description(name))
        runner.initialize()
        names = runner.term_names
        with pytest.raises(RuntimeError, match=r"^\[FractureSimulationRunner\] - initialize\(\) has already run on "
                                               r"this runner: .* make a new runner for another\.$"):
            runner.initialize()
        assert runner.term_names == names
        if sets:  # the one model still runs, its statistics those of its own sets
            engine = RandomEngine()
            engine.set_seed(3)
            runner.run(engine, quiet_config(realizations=1, steps=200))
            counts = runner.statistics()[:len(sets)]
            assert all(count > 0 for count in counts), counts


def law(kind, **numbers):
    d = FractureSetDescription().length
    d.distribution_type = DistributionType(kind)
    for key, value in numbers.items():
        setattr(d, key, value)
    return d


@pytest.mark.parametrize("length, probability", [
    (law("Gaussian", mean=1.0, standard_deviation=2.0), "0.308538"),
    (law("UniformClosed", min_value=-2.0, max_value=3.0), "0.4"),
    # (Phi(0) - Phi(-1)) / (1 - Phi(-1))
    (law("TruncatedGaussian", mean=0.0, standard_deviation=1.0, min_value=-1.0), "0.405713"),
])
def test_length_laws_that_draw_negative_lengths_are_refused(length, probability):
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", length=length))
    with pytest.raises(RuntimeError, match=rf"^\[FractureSimulationRunner\] - the length law of set 'S' \(.*\) draws "
                                           rf"a negative length with probability {probability}: use .*min_value >= 0"):
        runner.initialize()


@pytest.mark.parametrize("length", [
    law("Gaussian", mean=10.0, standard_deviation=1.0),  # P(L < 0) = 7.6e-24
    law("UniformClosed", min_value=0.0, max_value=3.0),
    law("TruncatedGaussian", mean=0.0, standard_deviation=1.0, min_value=0.0),
    law("TruncatedPowerLaw", alpha=2.0, min_value=0.5),
])
def test_length_laws_of_non_negative_lengths_are_accepted(length):
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", length=length))
    runner.initialize()


def test_an_azimuth_law_too_wide_to_weigh_is_refused_only_with_change_moves():
    wide = law("TruncatedPowerLaw", alpha=1.5, min_value=1.0)
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", azimuth=wide))
    with pytest.raises(RuntimeError, match=r"azimuth law of set 'S' .* more than 100000 turns"):
        runner.initialize()
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", azimuth=wide, change_ratio=0.0))
    runner.initialize()


def test_observed_fractures_that_break_the_model_are_kept_with_a_warning(caplog, tmp_path):
    d = description("S", minimal_spacing=0.5)
    d.add_observed_fracture(Point2D(1, 1), Point2D(3, 1))
    d.add_observed_fracture(Point2D(1, 1.2), Point2D(3, 1.2))    # 0.2 from the first
    d.add_observed_fracture(Point2D(1, 5), Point2D(3, 5))         # far from both
    d.add_observed_fracture(Point2D(20, 20), Point2D(21, 22))     # outside the extended box [-1, 11]^2
    d.add_observed_fracture(Point2D(-5, 8), Point2D(15, 8.5))     # both ends outside, crosses the box
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(d)
    with caplog.at_level(logging.WARNING, logger="kestova_stochastic_py_stochastic"):
        runner.initialize()
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [
        "[FractureSimulationRunner] - observed fracture 3 of set 'S' (LINESTRING (20 20, 21 22)) lies wholly "
        "outside the extended box; it is kept fixed.",
        "[FractureSimulationRunner] - observed fractures 0 and 1 of set 'S' are 0.2 apart, closer than its minimal "
        "spacing 0.5; both are kept fixed.",
    ]
    # Kept: every observed fracture is in the network.
    c = quiet_config(realizations=1, steps=0)
    from kestova_stochastic_py_stochastic import SimulationPrinterConfigurator
    p = SimulationPrinterConfigurator()
    p.output_folder = str(tmp_path)
    p.realisations_print_frequency = 1
    c.printer = p
    runner.run(RandomEngine(), c)
    assert (tmp_path / "pattern_0.txt").read_text().startswith("#nb_objects\t5\n")


def test_check_statistics_logs_one_line_per_term(caplog):
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S", p21=0.5))
    runner.initialize()
    engine = RandomEngine()
    engine.set_seed(3)
    monitor = runner.run(engine, quiet_config())
    with caplog.at_level(logging.INFO, logger="kestova_stochastic_py_stochastic"):
        runner.check_statistics(statistic_monitoring=monitor)
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [f"[MH test] Statistic value {monitor.means[0]:.6g} for energy term: S_density",
                        f"[MH test] Statistic value {monitor.means[1]:.6g} for energy term: S_intensity"]


def test_check_statistics_without_terms_logs_nothing(caplog):
    runner = FractureSimulationRunner(domain())
    runner.initialize()
    with caplog.at_level(logging.INFO, logger="kestova_stochastic_py_stochastic"):
        runner.check_statistics(StatisticsMonitor(0))
    assert caplog.records == []


def test_check_statistics_refuses_a_monitor_of_another_size():
    runner = FractureSimulationRunner(domain())
    runner.add_fracture_set_descriptor(description("S"))
    runner.initialize()
    with pytest.raises(RuntimeError, match="1 energy terms"):
        runner.check_statistics(StatisticsMonitor(0))


def test_wrong_argument_types_raise_type_error():
    with pytest.raises(TypeError):
        FractureSimulationRunner(BoundingBox2D(Point2D(0, 0), Point2D(1, 1)))
    runner = FractureSimulationRunner(domain())
    with pytest.raises(TypeError):
        runner.add_fracture_set_descriptor("S")
    with pytest.raises(TypeError):
        runner.run(RandomEngine(), None)
