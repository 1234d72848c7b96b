"""The fracture simulation checked against what theory says the chain must do."""
import math
import re

import numpy as np
import pytest

from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic_py_stochastic import (
    DistributionType, FractureSetDescription, FractureSimulationRunner, RandomEngine,
    SimulationConfigurator, SimulationPrinterConfigurator, SpatialDomain2D)

LINE = re.compile(r"^LINESTRING \((\S+) (\S+), (\S+) (\S+)\)\t(\S+)$")


def read_pattern(path):
    """Segments (n, 4) and set ids of a pattern file."""
    lines = path.read_text().split("\n")
    assert lines[0].startswith("#nb_objects\t") and lines[-1] == ""
    count = int(lines[0].split("\t")[1])
    rows = [LINE.match(line) for line in lines[1:-1]]
    assert len(rows) == count and all(rows)
    segments = np.array([[float(v) for v in row.groups()[:4]] for row in rows]).reshape(-1, 4)
    return segments, [row.group(5) for row in rows]


def segment_distances(a, b):
    """Exact distance between every segment of a (n, 4) and every segment of b (m, 4)."""
    p, r = a[:, None, 0:2], a[:, None, 2:4] - a[:, None, 0:2]
    q, s = b[None, :, 0:2], b[None, :, 2:4] - b[None, :, 0:2]

    def point_to_segment(point, start, direction):
        length2 = np.sum(direction * direction, axis=-1)
        t = np.clip(np.sum((point - start) * direction, axis=-1) / np.where(length2 > 0, length2, 1), 0, 1)
        return np.linalg.norm(point - (start + t[..., None] * direction), axis=-1)

    def cross(u, v):
        return u[..., 0] * v[..., 1] - u[..., 1] * v[..., 0]

    d = np.minimum.reduce([point_to_segment(np.broadcast_to(p, (len(a), len(b), 2)), q, s),
                           point_to_segment(np.broadcast_to(p + r, (len(a), len(b), 2)), q, s),
                           point_to_segment(np.broadcast_to(q, (len(a), len(b), 2)), p, r),
                           point_to_segment(np.broadcast_to(q + s, (len(a), len(b), 2)), p, r)])
    denominator = cross(r, s)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = cross(q - p, s) / denominator
        u = cross(q - p, r) / denominator
    crossing = (denominator != 0) & (t >= 0) & (t <= 1) & (u >= 0) & (u <= 1)
    return np.where(crossing, 0.0, d)


def make_description(name, p20, length=(0.5, 1.5), azimuth=(0.0, 180.0), **fields):
    d = FractureSetDescription()
    d.name = name
    d.length.distribution_type = DistributionType("UniformClosed")
    d.length.min_value, d.length.max_value = length
    d.azimuth.distribution_type = DistributionType("UniformClosed")
    d.azimuth.min_value, d.azimuth.max_value = azimuth
    d.p20 = p20
    for key, value in fields.items():
        setattr(d, key, value)
    return d


def configure(realizations, steps, burn_in, folder=None, frequency=1):
    config = SimulationConfigurator()
    config.realizations, config.metropolis_hasting_steps, config.burn_in_steps = realizations, steps, burn_in
    if folder is not None:
        printer = SimulationPrinterConfigurator()
        printer.output_folder = str(folder)
        printer.realisations_print_frequency = frequency
        config.printer = printer
    return config


def seeded(seed):
    engine = RandomEngine()
    engine.set_seed(seed)
    return engine


@pytest.mark.parametrize("p20, seed", [(0.05, 11), (0.2, 12)])
def test_density_only_count_in_core_box_is_poisson(p20, seed):
    # With only a density term and birth/death moves, the fractures starting in
    # the core box form a Poisson process of intensity p20 (fractures starting in
    # the buffer carry no energy and follow the unit-intensity reference law).
    side, buffer = 20.0, 2.0
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), buffer))
    runner.add_fracture_set_descriptor(make_description("S", p20, change_ratio=0.0))
    runner.initialize()
    realizations, steps = 400, 1000
    monitor = runner.run(seeded(seed), configure(realizations, steps, burn_in=20000))
    mean_count, variance = p20 * side * side, p20 * side * side

    # Realizations 1000 steps apart are close to independent (the count relaxes in
    # about twice the number of objects, ~400 steps here); allow a lag-one
    # correlation of up to 0.3 in the effective sample size.
    effective = realizations * (1 - 0.3) / (1 + 0.3)
    assert abs(monitor.means[0] - mean_count) < 5 * math.sqrt(variance / effective)
    # Variance of a sample variance of a Poisson(l) law: (l + 2 l^2) / n.
    assert abs(monitor.variances[0] - variance) < 5 * math.sqrt((mean_count + 2 * mean_count ** 2) / effective)


def test_observed_fractures_do_not_change_the_law_of_the_free_ones():
    # Observed fractures are part of every configuration but are never proposed
    # for removal, so the free fractures starting in the core box must still be
    # Poisson with mean p20 x area; the density statistic counts both.
    side, p20, seed = 10.0, 0.1, 21
    observed = [((1.0 + 0.8 * i, 1.0), (1.0 + 0.8 * i, 2.0)) for i in range(10)]
    description = make_description("S", p20, change_ratio=0.0)
    for start, end in observed:
        description.add_observed_fracture(Point2D(*start), Point2D(*end))
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), 0.0))
    runner.add_fracture_set_descriptor(description)
    runner.initialize()
    realizations = 2000
    monitor = runner.run(seeded(seed), configure(realizations, 200, burn_in=5000))
    expected_free = p20 * side * side
    # The count relaxes in about twice the number of free objects (~20 steps):
    # 200 steps apart, realizations are effectively independent.
    assert abs(monitor.means[0] - len(observed) - expected_free) < 5 * math.sqrt(expected_free / realizations)
    assert abs(monitor.variances[0] - expected_free) < 5 * math.sqrt(
        (expected_free + 2 * expected_free ** 2) / realizations)


def near_core(segments, side):
    starts = segments[:, 0:2]
    return np.all((starts >= 0) & (starts <= side), axis=1)


def test_hard_core_spacing_and_crossing_inhibition_hold_in_every_realization(tmp_path):
    side = 15.0
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), 1.0))
    runner.add_fracture_set_descriptor(make_description("A", 0.4, length=(1.0, 3.0), azimuth=(0.0, 30.0),
                                                        minimal_spacing=0.4))
    runner.add_fracture_set_descriptor(make_description("B", 0.4, length=(1.0, 3.0), azimuth=(80.0, 110.0),
                                                        minimal_spacing=0.3))
    runner.add_x_node_monitoring(0.0)
    runner.initialize()
    runner.run(seeded(5), configure(20, 500, burn_in=5000, folder=tmp_path))

    patterns = sorted(tmp_path.glob("pattern_*.txt"))
    assert len(patterns) == 20
    checked_pairs = 0
    for pattern in patterns:
        segments, set_ids = read_pattern(pattern)
        set_ids = np.array(set_ids)
        names = sorted(set(set_ids))
        assert len(names) == 2
        inside = near_core(segments, side)
        distances = segment_distances(segments, segments)
        same_set = set_ids[:, None] == set_ids[None, :]
        counted = (inside[:, None] | inside[None, :]) & ~np.eye(len(segments), dtype=bool)
        spacing = np.where(set_ids == set_ids[0], 0.4, 0.3)[:, None]
        # No two fractures of one set within its minimal spacing near the core box.
        assert not np.any(counted & same_set & (distances <= spacing))
        # No crossing (distance 0) between the sets near the core box.
        assert not np.any(counted & ~same_set & (distances == 0.0))
        checked_pairs += int(np.sum(counted))
    assert checked_pairs > 1000  # the networks were not trivially empty


def test_observed_fractures_stay_unchanged_in_every_pattern_file(tmp_path):
    side = 10.0
    observed = [((1.0, 1.0), (4.0, 3.5)), ((0.1, 9.0), (12.0, 9.5)), ((5.5, 5.5), (5.5, 7.25))]
    description = make_description("A", 0.3, minimal_spacing=0.2)
    for start, end in observed:
        description.add_observed_fracture(Point2D(*start), Point2D(*end))
    runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), 1.0))
    runner.add_fracture_set_descriptor(description)
    runner.initialize()
    runner.run(seeded(8), configure(10, 300, burn_in=1000, folder=tmp_path))

    expected = np.array([[*start, *end] for start, end in observed])
    for pattern in sorted(tmp_path.glob("pattern_*.txt")):
        segments, _ = read_pattern(pattern)
        assert len(segments) > len(observed)
        # Observed fractures are listed first, exactly as given.
        np.testing.assert_array_equal(segments[:len(observed)], expected)


def test_same_seed_reproduces_statistics_and_coordinates(tmp_path):
    def run(folder, seed):
        runner = FractureSimulationRunner(SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(10, 10)), 1.0))
        runner.add_fracture_set_descriptor(make_description("A", 0.3, minimal_spacing=0.2, p21=0.8))
        runner.add_fracture_set_descriptor(make_description("B", 0.2, azimuth=(60.0, 90.0)))
        runner.add_x_node_monitoring(0.5)
        runner.initialize()
        monitor = runner.run(seeded(seed), configure(5, 200, burn_in=500, folder=folder))
        return monitor.means, monitor.variances

    first = run(tmp_path / "first", "same seed")
    second = run(tmp_path / "second", "same seed")
    other = run(tmp_path / "other", "another seed")
    assert first == second
    assert first != other

    def contents(folder):
        return {p.name: read_pattern(p)[0] for p in folder.glob("pattern_*.txt")}

    a, b = contents(tmp_path / "first"), contents(tmp_path / "second")
    assert a.keys() == b.keys() and len(a) == 5
    for name in a:
        np.testing.assert_array_equal(a[name], b[name])
    assert (tmp_path / "first" / "statistics.txt").read_text() == (tmp_path / "second" / "statistics.txt").read_text()
