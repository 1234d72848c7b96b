import math
import statistics

import pytest

from kestova_stochastic_py_stochastic import StatisticsMonitor

MISMATCH = "[StatisticsMonitor] - Mismatch between realization size and expected number of statistics."


@pytest.mark.parametrize("member, doc", [
    ("__init__", "Create a StatisticsMonitor for a given number of energy terms"),
    ("add_realization", "Add a realization (vector of doubles) to update statistics"),
    ("statiscal_count", "Return the number of realizations added"),
])
def test_method_docstrings(member, doc):
    assert getattr(StatisticsMonitor, member).__doc__.rstrip().endswith(doc)


@pytest.mark.parametrize("member, doc", [
    ("means", "Return the computed mean values for each energy term"),
    ("variances", "Return the computed variances for each energy term"),
])
def test_properties_are_read_only_with_docstrings(member, doc):
    prop = getattr(StatisticsMonitor, member)
    assert isinstance(prop, property)
    assert prop.fset is None
    assert prop.__doc__ == doc
    with pytest.raises(AttributeError):
        setattr(StatisticsMonitor(1), member, [1.0])


def test_keyword_arguments():
    monitor = StatisticsMonitor(nb_energy_terms=2)
    monitor.add_realization(values=[1.0, 2.0])
    assert monitor.statiscal_count() == 1
    assert monitor.means == [1.0, 2.0]


@pytest.mark.parametrize("size", [0, 1, 5])
def test_new_monitor_is_zero(size):
    monitor = StatisticsMonitor(size)
    assert monitor.statiscal_count() == 0
    assert monitor.means == [0.0] * size
    assert monitor.variances == [0.0] * size
    assert repr(monitor) == "<StatisticsMonitor count=0>"


def test_size_zero_accepts_empty_realizations():
    monitor = StatisticsMonitor(0)
    monitor.add_realization([])
    assert monitor.statiscal_count() == 1
    assert monitor.means == []
    assert monitor.variances == []


@pytest.mark.parametrize("values", [
    [1.0, 3.0, 5.0],
    [1.0, 2.0, 3.0],
    [2.5, 2.5, 2.5, 2.5],
    [10.0, 0.0, 5.0, 5.0, -7.25],
])
def test_running_values_match_mean_and_sample_variance(values):
    monitor = StatisticsMonitor(1)
    for count, value in enumerate(values, start=1):
        monitor.add_realization([value])
        seen = values[:count]
        assert monitor.statiscal_count() == count
        assert monitor.means[0] == pytest.approx(statistics.fmean(seen), rel=1e-12, abs=1e-12)
        expected_variance = statistics.variance(seen) if count > 1 else 0.0
        assert monitor.variances[0] == pytest.approx(expected_variance, rel=1e-12, abs=1e-12)
    assert repr(monitor) == f"<StatisticsMonitor count={len(values)}>"


def test_welford_numbers_one_three_five():
    monitor = StatisticsMonitor(1)
    expected = [(1.0, 0.0), (2.0, 2.0), (3.0, 4.0)]
    for value, (mean, variance) in zip([1.0, 3.0, 5.0], expected):
        monitor.add_realization([value])
        assert monitor.means == [mean]
        assert monitor.variances == [variance]
    assert monitor.statiscal_count() == 3
    assert repr(monitor) == "<StatisticsMonitor count=3>"


def test_accepts_any_float_sequence():
    monitor = StatisticsMonitor(3)
    monitor.add_realization((1, 2.5, True))
    assert monitor.means == [1.0, 2.5, 1.0]


@pytest.mark.parametrize("values", [[], [1.0], [1.0, 2.0, 3.0]])
def test_size_mismatch_raises_and_leaves_monitor_unchanged(values):
    monitor = StatisticsMonitor(2)
    monitor.add_realization([1.0, 2.0])
    monitor.add_realization([3.0, 8.0])
    with pytest.raises(RuntimeError) as info:
        monitor.add_realization(values)
    assert str(info.value) == MISMATCH
    assert monitor.statiscal_count() == 2
    assert monitor.means == [2.0, 5.0]
    assert monitor.variances == [2.0, 18.0]


def test_lists_are_copies():
    monitor = StatisticsMonitor(2)
    monitor.add_realization([1.0, 2.0])
    means = monitor.means
    means[0] = 99.0
    means.append(3.0)
    variances = monitor.variances
    variances[1] = -1.0
    assert monitor.means == [1.0, 2.0]
    assert monitor.variances == [0.0, 0.0]
    assert monitor.means is not monitor.means


def test_nan_propagates():
    monitor = StatisticsMonitor(1)
    monitor.add_realization([1.0])
    monitor.add_realization([math.nan])
    assert math.isnan(monitor.means[0])
    assert math.isnan(monitor.variances[0])


@pytest.mark.parametrize("bad", [-1, 2**32, 1.5, "3", None])
def test_size_must_be_unsigned_32_bit_int(bad):
    with pytest.raises(TypeError):
        StatisticsMonitor(bad)


@pytest.mark.parametrize("bad", [["a"], [None], 3.0, [[1.0]]])
def test_values_must_be_float_sequence(bad):
    monitor = StatisticsMonitor(1)
    with pytest.raises(TypeError):
        monitor.add_realization(bad)
    assert monitor.statiscal_count() == 0
