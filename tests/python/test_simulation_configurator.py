import gc
import os
import weakref

import pytest

from kestova_stochastic_py_stochastic import SimulationConfigurator, SimulationPrinterConfigurator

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


def test_view_follows_in_place_replacement():
    config = SimulationConfigurator()
    config.printer = SimulationPrinterConfigurator()
    view = config.printer
    replacement = SimulationPrinterConfigurator()
    replacement.output_folder = "replaced"
    config.printer = replacement
    assert view.output_folder == "replaced"
    assert replacement.output_folder == "replaced"
