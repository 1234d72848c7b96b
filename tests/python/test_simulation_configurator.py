import gc
import os
import weakref

import pytest

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    FractureSimulationRunner, RandomEngine, SimulationConfigurator, SimulationPrinterConfigurator,
    SpatialDomain2D)

PRINTER_FIELDS = [
    ("print_statistics", True, False),
    ("statistics_filename", "statistics.txt", "s.dat"),
    ("print_statistics_summary", True, False),
    ("statistics_summary_filename", "statistics_summary.txt", "sum.dat"),
    ("print_realisations", True, False),
    ("realisations_prefix", "pattern_", "real_"),
    ("realisations_print_frequency", 100, 7),
    ("output_folder", None, "/tmp/elsewhere"),  # default: working directory
]

COUNT_FIELDS = [
    ("realizations", "Number of realizations to generate"),
    ("metropolis_hasting_steps", "Number of Metropolis-Hastings steps per realization"),
    ("burn_in_steps", "Number of burn-in steps before recording realizations"),
]

COUNTS_TEXT = ("SimulationConfigurator: \n\t --> {} metropolis hasting realizations"
               "\n\t --> {} metropolis hasting steps\n\t --> {} burnin steps")


def printer_text(folder, statistics=True, summary=True, patterns=True,
                 statistics_name="statistics.txt", summary_name="statistics_summary.txt",
                 frequency=100, prefix="pattern_"):
    text = "SimulationPrinterConfigurator - print to folder: " + folder
    if statistics:
        text += "\n\t --> print statistics for each realisation to file: " + statistics_name
    if summary:
        text += "\n\t --> print summary statistics to file: " + summary_name
    if patterns:
        text += f"\n\t --> print pattern every {frequency} realizations behind the prefix: " + prefix
    return text


# --- SimulationPrinterConfigurator -------------------------------------------------------

@pytest.mark.parametrize("field, default, other", PRINTER_FIELDS)
def test_printer_defaults_and_round_trip(field, default, other):
    printer = SimulationPrinterConfigurator()
    if default is None:
        assert printer.output_folder == os.getcwd()
    else:
        assert getattr(printer, field) == default
        assert type(getattr(printer, field)) is type(default)
    setattr(printer, field, other)
    assert getattr(printer, field) == other


def test_printer_folder_is_working_directory_at_construction(tmp_path, monkeypatch):
    before = SimulationPrinterConfigurator()
    monkeypatch.chdir(tmp_path)
    after = SimulationPrinterConfigurator()
    assert after.output_folder == str(tmp_path)
    assert before.output_folder != after.output_folder


def test_printer_member_order():
    names = [name for name in vars(SimulationPrinterConfigurator) if not name.startswith("_")]
    assert names == [field for field, _, _ in PRINTER_FIELDS]


def test_printer_repr():
    printer = SimulationPrinterConfigurator()
    printer.output_folder = "/tmp/run"
    assert repr(printer) == "<SimulationPrinterConfigurator output_folder='/tmp/run'>"
    printer.output_folder = ""
    assert repr(printer) == "<SimulationPrinterConfigurator output_folder=''>"


@pytest.mark.parametrize("bad", [-1, 2**32, 2.0, "5", None])
def test_printer_frequency_is_unsigned_32_bit(bad):
    printer = SimulationPrinterConfigurator()
    with pytest.raises(TypeError):
        printer.realisations_print_frequency = bad
    assert printer.realisations_print_frequency == 100


def test_printer_frequency_bounds_accepted():
    printer = SimulationPrinterConfigurator()
    for value in (0, 2**32 - 1):
        printer.realisations_print_frequency = value
        assert printer.realisations_print_frequency == value


@pytest.mark.parametrize("field, bad", [
    ("print_statistics", "yes"),
    ("print_realisations", [True]),
    ("statistics_filename", 3),
    ("output_folder", None),
])
def test_printer_field_types(field, bad):
    printer = SimulationPrinterConfigurator()
    with pytest.raises(TypeError):
        setattr(printer, field, bad)


# --- SimulationConfigurator --------------------------------------------------------------

def test_configurator_defaults_repr_and_string():
    config = SimulationConfigurator()
    assert (config.realizations, config.metropolis_hasting_steps, config.burn_in_steps) == (1000, 1000, 1000)
    assert config.printer is None
    assert repr(config) == "<SimulationConfigurator realizations=1000>"
    assert config.string() == COUNTS_TEXT.format(1000, 1000, 1000)


@pytest.mark.parametrize("field, doc", COUNT_FIELDS + [("printer", "Optional SimulationPrinter for output")])
def test_configurator_attribute_docstrings(field, doc):
    assert getattr(SimulationConfigurator, field).__doc__ == doc


def test_configurator_string_docstring():
    assert SimulationConfigurator.string.__doc__.rstrip().endswith(
        "Return a detailed description of the object set simulation configurator")


@pytest.mark.parametrize("field", [field for field, _ in COUNT_FIELDS])
@pytest.mark.parametrize("value", [0, 1, 2**32 - 1])
def test_configurator_counts_accept_unsigned_32_bit(field, value):
    config = SimulationConfigurator()
    setattr(config, field, value)
    assert getattr(config, field) == value


@pytest.mark.parametrize("field", [field for field, _ in COUNT_FIELDS])
@pytest.mark.parametrize("bad", [-1, 2**32, 1.5, "10", None])
def test_configurator_counts_refuse_other_values(field, bad):
    config = SimulationConfigurator()
    with pytest.raises(TypeError):
        setattr(config, field, bad)
    assert getattr(config, field) == 1000


def test_configurator_counts_in_texts():
    config = SimulationConfigurator()
    config.realizations = 3
    config.metropolis_hasting_steps = 0
    config.burn_in_steps = 2**32 - 1
    assert repr(config) == "<SimulationConfigurator realizations=3>"
    assert config.string() == COUNTS_TEXT.format(3, 0, 2**32 - 1)


def test_configurator_string_with_default_printer():
    config = SimulationConfigurator()
    printer = SimulationPrinterConfigurator()
    printer.output_folder = "/tmp/run"
    config.printer = printer
    assert config.string() == (COUNTS_TEXT.format(1000, 1000, 1000) + "\n\t --> Simulation Printer: \n"
                               + printer_text("/tmp/run"))


@pytest.mark.parametrize("statistics, summary, patterns", [
    (False, False, True),
    (False, False, False),
    (True, False, False),
    (False, True, False),
    (True, True, False),
])
def test_configurator_string_lists_enabled_outputs(statistics, summary, patterns):
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    config.printer.output_folder = "/out"
    config.printer.print_statistics = statistics
    config.printer.print_statistics_summary = summary
    config.printer.print_realisations = patterns
    config.printer.realisations_print_frequency = 25
    assert config.string() == (COUNTS_TEXT.format(1000, 1000, 1000) + "\n\t --> Simulation Printer: \n"
                               + printer_text("/out", statistics, summary, patterns, frequency=25))


def test_assigning_printer_stores_a_copy():
    config = SimulationConfigurator()
    printer = SimulationPrinterConfigurator()
    printer.output_folder = "/tmp/first"
    config.printer = printer
    printer.output_folder = "x"
    printer.print_statistics = False
    assert config.printer.output_folder == "/tmp/first"
    assert config.printer.print_statistics is True
    assert config.printer is not printer


def test_reading_printer_gives_a_reference_into_the_configurator():
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    config.printer.output_folder = "x"
    config.printer.realisations_print_frequency = 3
    view = config.printer
    view.statistics_filename = "through_view.txt"
    assert config.printer.output_folder == "x"
    assert config.printer.realisations_print_frequency == 3
    assert config.printer.statistics_filename == "through_view.txt"


def test_printer_reference_keeps_its_configurator_alive():
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    config.printer.output_folder = "kept"
    owner = weakref.ref(config)
    view = config.printer
    del config
    gc.collect()
    assert owner() is not None
    assert view.output_folder == "kept"
    view.output_folder = "still usable"
    assert owner().printer.output_folder == "still usable"
    del view
    gc.collect()
    assert owner() is None


def test_assigning_none_empties_printer():
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    assert config.printer is not None
    config.printer = None
    assert config.printer is None
    assert config.string() == COUNTS_TEXT.format(1000, 1000, 1000)
    config.printer = None  # emptying an empty printer is harmless
    assert config.printer is None


def test_replacing_printer_replaces_held_copy():
    config = SimulationConfigurator()
    first = SimulationPrinterConfigurator()
    first.output_folder = "first"
    second = SimulationPrinterConfigurator()
    second.output_folder = "second"
    config.printer = first
    config.printer = second
    assert config.printer.output_folder == "second"
    assert first.output_folder == "first"


@pytest.mark.parametrize("bad", [SimulationConfigurator(), "printer", 1])
def test_printer_refuses_other_types(bad):
    config = SimulationConfigurator()
    with pytest.raises(TypeError):
        config.printer = bad
    assert config.printer is None


def test_configurator_has_no_other_constructor():
    with pytest.raises(TypeError):
        SimulationConfigurator(10)
    with pytest.raises(TypeError):
        SimulationPrinterConfigurator("/tmp")


def test_view_survives_emptying_the_printer():
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    long_folder = "/tmp/" + "f" * 200
    config.printer.output_folder = long_folder
    view = config.printer
    config.printer = None
    assert config.printer is None
    # The old view is now an independent copy holding the last values.
    assert view.output_folder == long_folder
    view.output_folder = "/tmp/" + "g" * 300
    view.statistics_filename = "s" * 100
    assert view.output_folder == "/tmp/" + "g" * 300
    config.printer = SimulationPrinterConfigurator()
    assert config.printer.output_folder == os.getcwd()
    assert config.printer is not view
    del config
    gc.collect()
    assert view.statistics_filename == "s" * 100


def test_views_of_successive_printers_stay_valid_and_apart():
    config = SimulationConfigurator()
    views = []
    for i in range(3):
        config.printer = SimulationPrinterConfigurator()
        config.printer.output_folder = f"/tmp/run{i}" * 20
        views.append(config.printer)
        config.printer = None
        views.append(SimulationPrinterConfigurator())  # allocations after the emptying
    views = views[::2]
    gc.collect()
    assert [view.output_folder for view in views] == [f"/tmp/run{i}" * 20 for i in range(3)]
    views[0].output_folder = "changed"
    assert [view.output_folder for view in views[1:]] == [f"/tmp/run{i}" * 20 for i in (1, 2)]
    assert config.printer is None


def test_view_follows_in_place_replacement():
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    view = config.printer
    replacement = SimulationPrinterConfigurator()
    replacement.output_folder = "replaced"
    config.printer = replacement
    assert view.output_folder == "replaced"
    assert replacement.output_folder == "replaced"


# --- the configuration driving a run -----------------------------------------------------
# A fracture runner without fracture sets has no energy term and no move: with no
# step to run, every realization measures an empty statistics vector.

NOT_INITIALIZED = "[SimulationRunner] - the runner is not initialized: call initialize() before run()."
ZERO_FREQUENCY = ("[SimulationRunner] - realisations_print_frequency must be at least 1 "
                  "when print_realisations is on.")
NO_MOVE = "[MCMC Proposal Kernel] - no move are defined in the Kernel."


def empty_runner(initialized=True):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(10, 10)), 1.0))
    if initialized:
        runner.initialize()
    return runner


def run_config(realizations, steps=0, burn_in=0, folder=None):
    config = SimulationConfigurator()
    config.realizations = realizations
    config.metropolis_hasting_steps = steps
    config.burn_in_steps = burn_in
    if folder is not None:
        config.printer = SimulationPrinterConfigurator()
        config.printer.output_folder = str(folder)
    return config


def engine():
    e = RandomEngine()
    e.set_seed(7)
    return e


def test_run_without_terms_writes_empty_lines(tmp_path):
    monitor = empty_runner().run(engine(), run_config(3, folder=tmp_path))
    assert monitor.statiscal_count() == 3
    assert monitor.means == [] and monitor.variances == []
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "pattern_0.txt", "statistics.txt", "statistics_summary.txt"]
    assert (tmp_path / "statistics.txt").read_bytes() == b"# Simulation Statistics\n\n\n\n\n\n"
    assert (tmp_path / "statistics_summary.txt").read_bytes() == (
        b"# Summary statistics\n\n\n# Count:\n3\n# Means:\n\n# Variances:\n\n")
    assert (tmp_path / "pattern_0.txt").read_bytes() == b"#nb_objects\t0\n"


def test_second_run_appends_under_one_header(tmp_path):
    runner = empty_runner()
    config = run_config(2, folder=tmp_path)
    config.printer.print_realisations = False
    runner.run(engine(), config)
    runner.run(engine(), config)
    assert (tmp_path / "statistics.txt").read_bytes() == b"# Simulation Statistics\n\n\n" + b"\n" * 4
    assert (tmp_path / "statistics_summary.txt").read_bytes().count(b"# Count:\n2\n") == 1


def test_zero_realizations_write_only_the_summary(tmp_path):
    monitor = empty_runner().run(engine(), run_config(0, folder=tmp_path))
    assert monitor.statiscal_count() == 0
    assert [p.name for p in tmp_path.iterdir()] == ["statistics_summary.txt"]


def test_missing_folders_are_created(tmp_path):
    folder = tmp_path / "a" / "b" / "c"
    empty_runner().run(engine(), run_config(1, folder=folder))
    assert (folder / "statistics.txt").is_file()


def test_bare_names_with_empty_folder_land_in_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    config = run_config(1, folder="")
    config.printer.statistics_filename = "stats.txt"
    empty_runner().run(engine(), config)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "pattern_0.txt", "statistics_summary.txt", "stats.txt"]


def test_uninitialized_runner_is_refused(tmp_path):
    with pytest.raises(RuntimeError) as info:
        empty_runner(initialized=False).run(engine(), run_config(0, folder=tmp_path / "out"))
    assert str(info.value) == NOT_INITIALIZED
    assert not (tmp_path / "out").exists()


def test_zero_frequency_is_refused_before_burn_in(tmp_path):
    runner = empty_runner()
    config = run_config(1, burn_in=5, folder=tmp_path / "out")  # a step would fail: no move
    config.printer.realisations_print_frequency = 0
    with pytest.raises(RuntimeError) as info:
        runner.run(engine(), config)
    assert str(info.value) == ZERO_FREQUENCY
    assert not (tmp_path / "out").exists()
    config.printer = None
    with pytest.raises(RuntimeError) as info:
        runner.run(engine(), config)
    assert str(info.value) == NO_MOVE


def test_folder_under_a_regular_file_raises_runtime_error(tmp_path):
    (tmp_path / "plain_file").write_text("x")
    folder = tmp_path / "plain_file" / "out"
    with pytest.raises(RuntimeError) as info:
        empty_runner().run(engine(), run_config(1, folder=folder))
    assert str(folder) in str(info.value)
    assert (tmp_path / "plain_file").read_text() == "x"


def test_statistics_file_that_is_a_folder_cannot_be_opened(tmp_path):
    (tmp_path / "statistics.txt").mkdir()
    with pytest.raises(RuntimeError) as info:
        empty_runner().run(engine(), run_config(1, folder=tmp_path))
    assert str(info.value) == "Cannot open file: " + str(tmp_path / "statistics.txt")
