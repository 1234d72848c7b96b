import importlib
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import kestova_geometry_py_geometry as geometry
import kestova_stochastic_py_stochastic as stochastic

REGISTERED_IN_ORDER = [
    "StochasticLibrary", "SpatialDomain2D", "SpatialDomain3D",
    "DistributionType", "UniformClosed", "UniformClosedOpen", "Gaussian", "TruncatedGaussian",
    "VonMises", "TruncatedLogNormal", "TruncatedPowerLaw",
    "RandomEngine",
    "DoubleDistributionDescription", "Distribution", "DoubleSampler",
    "StatisticsMonitor",
    "SimulationPrinterConfigurator", "SimulationConfigurator",
    "FractureSetDescription", "FractureSimulationRunner",
    # Beside the classes above, after them: the record of a run's progress.
    "RunProgress",
]


def test_docstring():
    assert stochastic.__doc__ == "Kestova-Stochastic Python binding"


def test_classes_are_registered_in_the_fixed_order_under_the_module_name():
    names = [name for name, value in vars(stochastic).items() if isinstance(value, type)]
    assert names == REGISTERED_IN_ORDER
    for name in REGISTERED_IN_ORDER:
        assert getattr(stochastic, name).__module__ == "kestova_stochastic_py_stochastic"


def test_reimport_returns_the_same_module_and_classes():
    first = stochastic
    classes = {name: getattr(first, name) for name in REGISTERED_IN_ORDER}
    del sys.modules["kestova_stochastic_py_stochastic"]
    again = importlib.import_module("kestova_stochastic_py_stochastic")
    assert again is first
    for name, cls in classes.items():
        assert getattr(again, name) is cls


def test_a_failing_module_body_raises_import_error_caused_by_the_original_error():
    # In a fresh interpreter where the geometry module cannot be imported, the
    # module body stops at its import of it.
    script = textwrap.dedent("""
        import sys
        sys.modules["kestova_geometry_py_geometry"] = None
        try:
            import kestova_stochastic_py_stochastic
        except ImportError as error:
            cause = error.__cause__
            print(type(error).__name__, repr(str(error)), type(cause).__name__, error.__context__ is cause)
            print("kestova_geometry_py_geometry" in str(cause))
        else:
            print("imported")
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=os.environ, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError 'initialization failed' ModuleNotFoundError True", "True"]


def test_stochastic_library_has_no_constructor_and_a_plain_initialize():
    with pytest.raises(TypeError):
        stochastic.StochasticLibrary()
    assert stochastic.StochasticLibrary.initialize.__doc__.startswith("initialize() -> None")
    assert stochastic.StochasticLibrary.initialize() is None
    assert stochastic.StochasticLibrary.initialize() is None  # calling twice is harmless
    assert "initialize" in vars(stochastic.StochasticLibrary)
    assert not isinstance(vars(stochastic.StochasticLibrary)["initialize"], staticmethod)


def test_importing_the_module_registers_the_geometry_types():
    assert "kestova_geometry_py_geometry" in sys.modules


def test_log_records_reach_python_logging(caplog):
    law = stochastic.UniformClosed()
    law.min_value, law.max_value = 1, 0
    with caplog.at_level(logging.INFO, logger="kestova_stochastic_py_stochastic"):
        assert law.is_valid() is False
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("kestova_stochastic_py_stochastic", "ERROR",
         "[Uniform Closed] - check range boundaries definintion [1,0].")]
