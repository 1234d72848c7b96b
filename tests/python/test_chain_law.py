"""The chain samples the law its births define, change moves included.

Checked against theory where the law is known exactly (a Poisson model: each
realization holds independent fractures with exactly the declared length and
azimuth laws), and, for a model with spacing and crossing terms, against the
same model run with births and deaths only.
"""

import math

import numpy as np
import pytest
from scipy import stats

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    DistributionType, FractureSetDescription, FractureSimulationRunner, RandomEngine, SimulationConfigurator,
    SimulationPrinterConfigurator, SpatialDomain2D)

from kestova_stochastic import io


def law(kind, **numbers):
    d = FractureSetDescription().length
    d.distribution_type = DistributionType(kind)
    for key, value in numbers.items():
        setattr(d, key, value)
    return d


def fracture_set(name, length, azimuth, **fields):
    d = FractureSetDescription()
    d.name = name
    d.length = length
    d.azimuth = azimuth
    for key, value in fields.items():
        setattr(d, key, value)
    return d


def run(sets, folder, seed, *, size=30.0, buffer=1.0, beta=1.0, burn_in=400_000, realizations=1, steps=1,
        patterns=True):
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(size, size)), buffer))
    for s in sets:
        runner.add_fracture_set_descriptor(s)
    if beta != 1.0:
        runner.add_x_node_monitoring(beta)
    runner.initialize()
    engine = RandomEngine()
    engine.set_seed(seed)
    printer = SimulationPrinterConfigurator()
    printer.output_folder = str(folder)
    printer.print_realisations = patterns
    printer.realisations_print_frequency = 1
    config = SimulationConfigurator()
    config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = burn_in, realizations, steps
    config.printer = printer
    runner.run(engine, config)
    return io.read_statistics(folder / "statistics.txt")


def directions(segments):
    delta = segments[:, 1, :] - segments[:, 0, :]
    return np.arctan2(delta[:, 0], delta[:, 1])  # clockwise from north, radians


POWER_LAW_ALPHA, POWER_LAW_MIN, POWER_LAW_MAX = 2.5, 1.0, 10.0
VON_MISES_MEAN, VON_MISES_KAPPA = math.radians(40.0), 4.0


def power_law_cdf(x):
    beta = 1.0 - POWER_LAW_ALPHA
    return (x ** beta - POWER_LAW_MIN ** beta) / (POWER_LAW_MAX ** beta - POWER_LAW_MIN ** beta)


def test_poisson_fractures_follow_their_declared_laws_with_change_moves(tmp_path):
    """Density terms only, change moves weighted 4 to 2: the marks of the
    fractures of a realization are independent draws of the declared laws."""
    power = fracture_set("P", law("TruncatedPowerLaw", alpha=POWER_LAW_ALPHA, min_value=POWER_LAW_MIN,
                                   max_value=POWER_LAW_MAX),
                         law("VonMises", mean=40.0, kappa=VON_MISES_KAPPA), p20=0.3, change_ratio=4.0)
    uniform = fracture_set("U", law("UniformClosed", min_value=1.0, max_value=3.0),
                           law("UniformClosed", min_value=100.0, max_value=160.0), p20=0.3, change_ratio=4.0)
    lengths = {0: [], 1: []}
    angles = {0: [], 1: []}
    # Four independent chains; the last realization of each, far from its start.
    for seed in range(4):
        folder = tmp_path / f"chain{seed}"
        run([power, uniform], folder, seed, realizations=20, steps=20_000)
        for index, path in io.pattern_files(folder):
            pattern = io.read_pattern(path)
            for position in range(len(pattern.sets)):
                segments = pattern.segments[pattern.set_index == position]
                length = pattern.lengths()[pattern.set_index == position]
                bounds = (POWER_LAW_MIN, POWER_LAW_MAX) if position == 0 else (1.0, 3.0)
                # Every fracture of every realization within its law's support.
                assert np.all((length >= bounds[0] - 1e-9) & (length <= bounds[1] + 1e-9)), (index, position)
                if position == 1:
                    angle = np.degrees(directions(segments))
                    assert np.all((angle >= 100.0 - 1e-7) & (angle <= 160.0 + 1e-7)), index
                if index == 19:
                    lengths[position].append(length)
                    angles[position].append(directions(segments))
    # Sets are listed in creation order, observed first: P then U.
    p_lengths, u_lengths = np.concatenate(lengths[0]), np.concatenate(lengths[1])
    p_angles, u_angles = np.concatenate(angles[0]), np.concatenate(angles[1])
    assert len(p_lengths) > 1000 and len(u_lengths) > 1000
    # Kolmogorov-Smirnov at the 0.1 % level (critical value 1.95 / sqrt(n)).
    assert stats.kstest(p_lengths, power_law_cdf).pvalue > 1e-3
    assert stats.kstest(u_lengths, stats.uniform(1.0, 2.0).cdf).pvalue > 1e-3
    wrapped = np.mod(p_angles - VON_MISES_MEAN + math.pi, 2 * math.pi) - math.pi
    assert stats.kstest(wrapped, stats.vonmises(VON_MISES_KAPPA).cdf).pvalue > 1e-3
    assert stats.kstest(np.degrees(u_angles), stats.uniform(100.0, 60.0).cdf).pvalue > 1e-3


def batch_means(values, batches=20):
    """Mean of each column and its standard error from batch means, which
    accounts for the autocorrelation between successive realizations."""
    usable = len(values) // batches * batches
    means = values[:usable].reshape(batches, -1, values.shape[1]).mean(axis=1)
    return values.mean(axis=0), means.std(axis=0, ddof=1) / math.sqrt(batches)


def test_change_moves_leave_the_stationary_statistics_of_an_interacting_model_unchanged(tmp_path):
    """Spacing, intensity and crossing terms: the chain with change moves and
    the chain with births and deaths only have the same stationary means."""
    def model(change_ratio):
        return [
            fracture_set("A", law("TruncatedPowerLaw", alpha=3.0, min_value=0.5, max_value=10.0),
                         law("VonMises", mean=30.0, kappa=6.0), p20=0.4, p21=0.7, minimal_spacing=0.3,
                         change_ratio=change_ratio),
            fracture_set("B", law("TruncatedLogNormal", mean=0.5, standard_deviation=0.4, min_value=0.5,
                                  max_value=6.0),
                         law("UniformClosed", min_value=100.0, max_value=170.0), p20=0.3, change_ratio=change_ratio),
        ]
    results = {}
    for change_ratio, seed in ((0.0, 1), (8.0, 2)):
        statistics = run(model(change_ratio), tmp_path / f"change{change_ratio}", seed, size=20.0, beta=0.3,
                         burn_in=200_000, realizations=400, steps=2_500, patterns=False)
        assert statistics.names == ("A_density", "A_intensity", "A_min_spacing", "B_density", "inter_set_x_nodes")
        results[change_ratio] = batch_means(statistics.values)
    (mean_0, error_0), (mean_2, error_2) = results[0.0], results[8.0]
    # The hard-core spacing holds in both: no close pair ever.
    assert mean_0[2] == mean_2[2] == 0.0
    for column in (0, 1, 3, 4):
        difference = abs(mean_0[column] - mean_2[column])
        assert difference < 3.0 * math.hypot(error_0[column], error_2[column]), (column, mean_0, mean_2)
