"""Intensities: P20, P21, trace lengths and P10, by hand and against stereology."""

import math

import numpy as np
import pytest

from kestova_stochastic import analysis
from kestova_stochastic.network import Network

WINDOW = ((0.0, 0.0), (10.0, 5.0))  # area 50


@pytest.fixture
def two_sets():
    segments = np.array([
        [(1, 1), (4, 1)],      # A: inside, length 3
        [(2, 2), (2, 4)],      # A: inside, length 2
        [(8, 3), (14, 3)],     # A: starts inside, 2 of 6 inside
        [(-2, 4), (1, 4)],     # B: starts outside, 1 of 3 inside
        [(20, 20), (21, 21)],  # B: outside
        [(5, 0), (5, -2)],     # B: starts on the edge, touches the window at one point
    ], dtype=np.float64)
    return Network(segments=segments, set_index=[0, 0, 0, 1, 1, 1], sets=("A", "B"), core_box=WINDOW)


def test_intensities_per_set_and_for_all(two_sets):
    result = analysis.intensities(two_sets)
    assert result.window == WINDOW and result.area == 50.0
    a, b, everything = result["A"], result["B"], result.all
    assert (a.count_start, a.count_intersecting, b.count_start, b.count_intersecting) == (3, 3, 1, 2)
    assert (a.p20, a.p20_intersecting) == (3 / 50, 3 / 50)
    assert (b.p20, b.p20_intersecting) == (1 / 50, 2 / 50)
    assert a.length_in_window == pytest.approx(7.0) and a.p21 == pytest.approx(7 / 50)
    assert b.length_in_window == pytest.approx(1.0)
    assert (a.mean_length, a.median_length) == (pytest.approx(11 / 3), 3.0)
    assert (b.mean_length, b.median_length) == (2.0, 2.0)
    assert everything.count_start == 4 and everything.p21 == pytest.approx(8 / 50)
    assert everything.mean_length == pytest.approx(13 / 4)
    assert "P20 (crossing)" in result.table().splitlines()[0]
    with pytest.raises(KeyError, match="no set 'C'"):
        result["C"]


def test_a_set_without_fractures_in_the_window_has_no_lengths(two_sets):
    result = analysis.intensities(two_sets, ((15.0, 15.0), (25.0, 25.0)))
    assert result["A"].count_start == 0 and math.isnan(result["A"].mean_length)
    assert result["B"].count_start == 1 and result["B"].p21 == pytest.approx(math.sqrt(2) / 100)


def test_scanlines_given_as_segments_count_each_fracture_once(two_sets):
    scanlines = [[(2, 0), (2, 5)],      # meets both A fractures at x = 2 (one of them along its length)
                 [(0.5, -1), (0.5, 9)],  # clipped to the window: meets the B fracture at (0.5, 4)
                 [(30, 0), (31, 0)]]     # outside the window: length 0, meets nothing
    result = analysis.p10(two_sets, scanlines)
    assert result.hits.tolist() == [[2, 0], [0, 1], [0, 0]]
    assert result.lengths.tolist() == [5.0, 5.0, 0.0]
    assert result.per_set() == {"A": 0.2, "B": 0.1}
    assert result.all == pytest.approx(0.3)


def test_parallel_scanlines_cover_the_window_at_the_spacing():
    lines = analysis.parallel_scanlines(WINDOW, 1.0, 0.0)  # north-south lines, one unit apart
    xs = sorted(lines[:, 0, 0])
    assert np.allclose(np.diff(xs), 1.0)
    assert len(lines) == 11 and np.allclose(xs, np.arange(0.0, 11.0))  # through the centre x = 5
    assert np.allclose(np.abs(lines[:, 1, 1] - lines[:, 0, 1]), 5.0)
    east_west = analysis.parallel_scanlines(WINDOW, 1.0, 90.0)
    assert np.allclose(sorted(east_west[:, 0, 1]), np.arange(0.5, 5.0))  # through the centre y = 2.5


def test_p10_of_parallel_fractures_across_perpendicular_scanlines():
    # Twenty east-west fractures one unit apart, scanned north-south: P10 = 1 per unit length.
    segments = np.array([[(0.0, y + 0.5), (10.0, y + 0.5)] for y in range(20)])
    net = Network(segments=segments, set_index=np.zeros(20, dtype=np.intp), sets=("A",))
    result = analysis.p10(net, spacing=2.5, azimuth=0.0, window=((0.0, 0.0), (10.0, 20.0)))
    assert result.all == pytest.approx(1.0)
    assert np.allclose(result.per_scanline(), 1.0)


def test_p10_of_isotropic_fractures_follows_stereology():
    """For isotropic fractures, P10 along any line = (2 / pi) P21. Scanlines 5
    apart (beyond the longest fracture) meet independent fractures: the total
    count is Poisson-like, relative standard deviation 1 / sqrt(hits)."""
    rng = np.random.default_rng(11)
    count = 60_000
    starts = rng.uniform(-5.0, 205.0, (count, 2))
    angles = rng.uniform(0.0, 2 * np.pi, count)
    lengths = rng.uniform(0.5, 4.0, count)
    ends = starts + lengths[:, None] * np.stack([np.sin(angles), np.cos(angles)], axis=1)
    net = Network(segments=np.stack([starts, ends], axis=1), set_index=np.zeros(count, dtype=np.intp), sets=("A",))
    window = ((0.0, 0.0), (200.0, 200.0))
    p21 = analysis.intensities(net, window).all.p21
    result = analysis.p10(net, spacing=5.0, azimuth=30.0, window=window)
    hits = int(result.hits.sum())
    assert hits > 5_000
    assert result.all == pytest.approx(2 / np.pi * p21, rel=4 / math.sqrt(hits))


@pytest.mark.parametrize("arguments, message", [
    ({}, "needs scanlines, or a spacing and an azimuth"),
    ({"spacing": 1.0}, "needs scanlines, or a spacing and an azimuth"),
    ({"scanlines": [[(0, 0), (1, 1)]], "spacing": 1.0, "azimuth": 0.0}, "either scanlines or"),
    ({"scanlines": [(0, 0), (1, 1)]}, r"shape \(k, 2, 2\)"),
    ({"scanlines": [[(0, 0), (math.nan, 1)]]}, "finite coordinates"),
    ({"spacing": 0.0, "azimuth": 0.0}, "spacing must be a finite number > 0"),
    ({"spacing": 1.0, "azimuth": math.inf}, "azimuth must be a finite number"),
])
def test_p10_refuses_bad_scanlines(two_sets, arguments, message):
    with pytest.raises(ValueError, match=message):
        analysis.p10(two_sets, **arguments)


def test_intensities_need_a_window_without_a_core_box(two_sets):
    from dataclasses import replace

    with pytest.raises(ValueError, match="does not know its core box"):
        analysis.intensities(replace(two_sets, core_box=None))
