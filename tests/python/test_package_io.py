"""Readers of the statistics, summary and pattern files (kestova_stochastic.io)."""

import math
import os

import numpy as np
import pytest

from kestova_stochastic import io

# ---------------------------------------------------------------- file writers
# They write the layouts exactly as a run does: values with six significant
# digits (what "%g" writes), segment coordinates in their shortest round-trip
# form (what repr writes), "\n" line ends unless asked otherwise.


def six(value):
    return "%g" % value


def statistics_text(names, rows, header=True):
    text = "# Simulation Statistics\n" + " ; ".join(names) + "\n\n" if header else ""
    return text + "".join(" ; ".join(six(v) for v in row) + "\n" for row in rows)


def summary_text(names, count, means, variances):
    return ("# Summary statistics\n" + " ; ".join(names) + "\n\n"
            + "# Count:\n" + str(count) + "\n"
            + "# Means:\n" + " ; ".join(six(v) for v in means) + "\n"
            + "# Variances:\n" + " ; ".join(six(v) for v in variances) + "\n")


def coordinate(value):
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def pattern_text(segments, set_ids):
    lines = [f"#nb_objects\t{len(segments)}\n"]
    for ((x0, y0), (x1, y1)), set_id in zip(segments, set_ids):
        points = ", ".join(f"{coordinate(x)} {coordinate(y)}" for x, y in ((x0, y0), (x1, y1)))
        lines.append(f"LINESTRING ({points})\t{set_id}\n")
    return "".join(lines)


def write(path, text, newline="\n"):
    path.write_bytes(text.replace("\n", newline).encode("utf-8"))
    return path


SET_A = "3f1c2a90-5b7e-4d21-9a0c-6e8f7b1d2c34"
SET_B = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"


# ---------------------------------------------------------------- statistics


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["LF", "CRLF"])
def test_statistics_values_are_the_six_digit_values_in_order(tmp_path, newline):
    rng = np.random.default_rng(5)
    rows = rng.normal(scale=1e3, size=(7, 3)).tolist() + [[12.0, 34.56789, 1.2345678e6], [1e-7, -0.0, 2.5]]
    path = write(tmp_path / "statistics.txt",
                 statistics_text(["set1_density", "set1_intensity", "inter_set_x_nodes"], rows), newline)
    stats = io.read_statistics(path)
    assert stats.names == ("set1_density", "set1_intensity", "inter_set_x_nodes")
    assert stats.values.shape == (len(rows), 3)
    assert stats.values.dtype == np.float64
    expected = np.array([[float(six(v)) for v in row] for row in rows])
    np.testing.assert_array_equal(stats.values, expected)
    assert stats.n_realizations == len(rows)
    np.testing.assert_array_equal(stats.column("set1_intensity"), expected[:, 1])
    with pytest.raises(KeyError, match="no energy term named 'missing'"):
        stats.column("missing")


def test_statistics_special_values_and_number_forms(tmp_path):
    text = "# Simulation Statistics\na ; b ; c ; d\n\nnan ; inf ; -inf ; 1.23457e+06\n12 ; 34.5679 ; 1e-07 ; -0\n"
    stats = io.read_statistics(write(tmp_path / "s.txt", text))
    assert np.isnan(stats.values[0, 0])
    assert stats.values[0, 1] == math.inf and stats.values[0, 2] == -math.inf
    assert stats.values[0, 3] == 1.23457e6
    np.testing.assert_array_equal(stats.values[1], [12.0, 34.5679, 1e-7, 0.0])


def test_statistics_lines_appended_by_several_runs_are_all_read(tmp_path):
    first = [[1.0, 2.0], [3.0, 4.0]]
    second = [[5.0, 6.0], [7.0, 8.0], [9.0, 10.0]]
    text = statistics_text(["a", "b"], first) + statistics_text(["a", "b"], second, header=False)
    stats = io.read_statistics(write(tmp_path / "s.txt", text))
    np.testing.assert_array_equal(stats.values, np.array(first + second))


def test_statistics_without_terms_has_one_empty_row_per_realization(tmp_path):
    stats = io.read_statistics(write(tmp_path / "s.txt", "# Simulation Statistics\n\n\n\n\n\n"))
    assert stats.names == ()
    assert stats.values.shape == (3, 0)


def test_statistics_with_header_only_has_no_rows(tmp_path):
    stats = io.read_statistics(write(tmp_path / "s.txt", "# Simulation Statistics\nx_density\n\n"))
    assert stats.names == ("x_density",)
    assert stats.values.shape == (0, 1)


def test_running_means_are_means_of_the_first_k_rows(tmp_path):
    rng = np.random.default_rng(9)
    rows = rng.uniform(0, 100, size=(12, 2)).round(3).tolist()
    stats = io.read_statistics(write(tmp_path / "s.txt", statistics_text(["a", "b"], rows)))
    running = stats.running_means()
    for k in range(1, len(rows) + 1):
        np.testing.assert_allclose(running[k - 1], np.mean(stats.values[:k], axis=0), rtol=1e-12)


# ---------------------------------------------------------------- summary


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["LF", "CRLF"])
def test_summary_is_read_with_names_count_means_and_variances(tmp_path, newline):
    names = ["N1_density", "N1_intensity", "N1_min_spacing"]
    means, variances = [12.3456789, 0.000123456789, 0.0], [4.5e-3, 1234567.0, 0.0]
    path = write(tmp_path / "summary.txt", summary_text(names, 250, means, variances), newline)
    summary = io.read_summary(path)
    assert summary.names == tuple(names)
    assert summary.count == 250
    np.testing.assert_array_equal(summary.means, [float(six(v)) for v in means])
    np.testing.assert_array_equal(summary.variances, [float(six(v)) for v in variances])
    assert summary.mean("N1_intensity") == float(six(means[1]))
    assert summary.variance("N1_intensity") == float(six(variances[1]))


def test_summary_of_an_empty_run_without_terms(tmp_path):
    summary = io.read_summary(write(tmp_path / "s.txt", summary_text([], 0, [], [])))
    assert (summary.names, summary.count, summary.means.shape, summary.variances.shape) == ((), 0, (0,), (0,))


# ---------------------------------------------------------------- pattern


def test_pattern_segments_and_sets_read_back_exactly(tmp_path):
    rng = np.random.default_rng(3)
    segments = rng.uniform(-50, 50, size=(40, 2, 2))
    segments[0] = [[0.1, 1 / 3], [1e16, -2.5e-300]]  # round-trip forms with exponents
    set_ids = [SET_A] * 25 + [SET_B] * 15
    pattern = io.read_pattern(write(tmp_path / "pattern_0.txt", pattern_text(segments, set_ids)))
    assert len(pattern) == 40
    np.testing.assert_array_equal(pattern.segments, segments)
    assert pattern.sets == (SET_A, SET_B)
    np.testing.assert_array_equal(pattern.set_index, [0] * 25 + [1] * 15)
    assert pattern.set_ids == set_ids
    np.testing.assert_array_equal(pattern.segments_of(SET_B), segments[25:])
    assert pattern.segments_of("unknown").shape == (0, 2, 2)


def test_pattern_keeps_non_finite_coordinates(tmp_path):
    segments = [[[math.nan, 0.0], [1.0, math.inf]], [[-math.inf, 2.0], [3.0, 4.0]]]
    pattern = io.read_pattern(write(tmp_path / "p.txt", pattern_text(segments, [SET_A, SET_A])))
    assert np.isnan(pattern.segments[0, 0, 0]) and pattern.segments[0, 1, 1] == math.inf
    assert pattern.segments[1, 0, 0] == -math.inf


def test_empty_pattern(tmp_path):
    pattern = io.read_pattern(write(tmp_path / "p.txt", "#nb_objects\t0\n"))
    assert len(pattern) == 0 and pattern.sets == () and pattern.segments.shape == (0, 2, 2)


@pytest.mark.parametrize(
    "end, azimuth",
    [((0, 1), 0.0), ((1, 1), 45.0), ((1, 0), 90.0), ((1, -1), 135.0), ((0, -1), 180.0),
     ((-1, -1), 225.0), ((-1, 0), 270.0), ((-1, 1), 315.0), ((0.5, math.sqrt(3) / 2), 30.0)],
)
def test_azimuth_is_clockwise_from_north_and_length_is_euclidean(tmp_path, end, azimuth):
    start = (2.0, -3.0)
    scale = 2.5
    stop = (start[0] + scale * end[0], start[1] + scale * end[1])
    pattern = io.read_pattern(write(tmp_path / "p.txt", pattern_text([[start, stop]], [SET_A])))
    assert pattern.azimuths()[0] == pytest.approx(azimuth, abs=1e-9)
    assert pattern.lengths()[0] == pytest.approx(scale * math.hypot(*end), rel=1e-12)


def test_pattern_files_are_listed_by_realization_index(tmp_path):
    for index in (100, 0, 20, 3):
        write(tmp_path / f"pattern_{index}.txt", "#nb_objects\t0\n")
    for other in ("pattern_x.txt", "pattern_5.csv", "statistics.txt", "other_7.txt"):
        write(tmp_path / other, "")
    (tmp_path / "pattern_9.txt").mkdir()
    found = io.pattern_files(tmp_path)
    assert [index for index, _ in found] == [0, 3, 20, 100]
    assert [path.name for _, path in found] == ["pattern_0.txt", "pattern_3.txt", "pattern_20.txt",
                                                "pattern_100.txt"]
    write(tmp_path / "run_b_4.txt", "")
    assert [index for index, _ in io.pattern_files(tmp_path, prefix="run_b_")] == [4]


# ---------------------------------------------------------------- malformed files

GOOD_STATISTICS = "# Simulation Statistics\na ; b\n\n1 ; 2\n3 ; 4\n"
GOOD_SUMMARY = "# Summary statistics\na ; b\n\n# Count:\n2\n# Means:\n2 ; 3\n# Variances:\n2 ; 2\n"
GOOD_PATTERN = f"#nb_objects\t2\nLINESTRING (0 0, 1 1)\t{SET_A}\nLINESTRING (2 2, 3 3)\t{SET_B}\n"

MALFORMED = [
    # reader, content, line named in the error, words of the explanation
    ("statistics", "", 1, "ends early"),
    ("statistics", "# Simulation statistics\na\n\n1\n", 1, "expected '# Simulation Statistics'"),
    ("statistics", "# Simulation Statistics\n", 2, "term names"),
    ("statistics", "# Simulation Statistics\na ; b\n1 ; 2\n", 3, "expected ''"),
    ("statistics", GOOD_STATISTICS + "5 ; 6 ; 7\n", 6, "expected 2 values"),
    ("statistics", GOOD_STATISTICS + "5\n", 6, "found 1"),
    ("statistics", GOOD_STATISTICS + "5;6\n", 6, "expected 2 values"),
    ("statistics", GOOD_STATISTICS + "\n", 6, "found 0"),
    ("statistics", GOOD_STATISTICS.replace("3 ; 4", "3 ; abc"), 5, "'abc' is not a number"),
    ("statistics", GOOD_STATISTICS.replace("3 ; 4", "3 ; 1_0"), 5, "'1_0' is not a number"),
    ("statistics", GOOD_STATISTICS.replace("3 ; 4", "3 ;  4"), 5, "' 4' is not a number"),
    ("summary", "", 1, "ends early"),
    ("summary", GOOD_SUMMARY.replace("# Summary statistics", "# Summary"), 1, "expected '# Summary statistics'"),
    ("summary", GOOD_SUMMARY.replace("# Count:", "# count:"), 4, "expected '# Count:'"),
    ("summary", GOOD_SUMMARY.replace("\n2\n# Means", "\n-2\n# Means"), 5, "not a non-negative integer"),
    ("summary", GOOD_SUMMARY.replace("\n2\n# Means", "\n2.5\n# Means"), 5, "not a non-negative integer"),
    ("summary", GOOD_SUMMARY.replace("2 ; 3", "2 ; 3 ; 4"), 7, "expected 2 means"),
    ("summary", GOOD_SUMMARY.replace("# Variances:\n2 ; 2\n", "# Variances:\n"), 9, "ends early"),
    ("summary", GOOD_SUMMARY.replace("# Variances:\n2 ; 2", "# Variances:\n2 ; x"), 9, "'x' is not a number"),
    ("summary", GOOD_SUMMARY.split("# Means")[0], 6, "ends early"),
    ("summary", GOOD_SUMMARY + "# Count:\n3\n", 10, "unexpected content"),
    ("pattern", "", 1, "empty"),
    ("pattern", GOOD_PATTERN.replace("#nb_objects\t2", "#nb_objects 2"), 1, "#nb_objects"),
    ("pattern", GOOD_PATTERN.replace("#nb_objects\t2", "#nb_objects\ttwo"), 1, "#nb_objects"),
    ("pattern", GOOD_PATTERN.replace("#nb_objects\t2", "#nb_objects\t3"), 4, "announces 3 objects but the file lists 2"),
    ("pattern", GOOD_PATTERN.replace("#nb_objects\t2", "#nb_objects\t1"), 3, "announces 1 objects but the file lists 2"),
    ("pattern", GOOD_PATTERN.replace("(2 2, 3 3)", "(2 2, 3 3, 4 4)"), 3, "LINESTRING (x0 y0, x1 y1)"),
    ("pattern", GOOD_PATTERN.replace("(2 2, 3 3)", "(2 2 3 3)"), 3, "LINESTRING (x0 y0, x1 y1)"),
    ("pattern", GOOD_PATTERN.replace("(0 0, 1 1)", "(0 zero, 1 1)"), 2, "LINESTRING (x0 y0, x1 y1)"),
    ("pattern", GOOD_PATTERN.replace(f"\t{SET_B}", ""), 3, "<set id>"),
    ("pattern", GOOD_PATTERN.replace(f"\t{SET_B}", f" {SET_B}"), 3, "<set id>"),
    ("pattern", GOOD_PATTERN.replace(f"\t{SET_B}", f"\t{SET_B} extra"), 3, "<set id>"),
]
READERS = {"statistics": io.read_statistics, "summary": io.read_summary, "pattern": io.read_pattern}


@pytest.mark.parametrize("kind, content, line, explanation", MALFORMED)
def test_malformed_files_name_the_file_and_the_line(tmp_path, kind, content, line, explanation):
    path = write(tmp_path / f"{kind}.txt", content)
    with pytest.raises(io.MalformedFileError) as caught:
        READERS[kind](path)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.path, error.line) == (str(path), line)
    assert str(error).startswith(f"{path}, line {line}: ")
    assert explanation in str(error)


@pytest.mark.parametrize("kind", sorted(READERS))
def test_invalid_utf8_is_reported_with_its_line(tmp_path, kind):
    good = {"statistics": GOOD_STATISTICS, "summary": GOOD_SUMMARY, "pattern": GOOD_PATTERN}[kind]
    raw = good.encode().replace(b"\n", b"\n\xff\xfe", 1)
    path = tmp_path / "bad.txt"
    path.write_bytes(raw)
    with pytest.raises(io.MalformedFileError, match=r"line 2: the text is not valid UTF-8"):
        READERS[kind](path)


@pytest.mark.parametrize("kind", sorted(READERS))
def test_missing_file_raises_file_not_found(tmp_path, kind):
    with pytest.raises(FileNotFoundError):
        READERS[kind](tmp_path / "absent.txt")


@pytest.mark.parametrize("kind", sorted(READERS))
def test_readers_accept_str_and_path(tmp_path, kind):
    good = {"statistics": GOOD_STATISTICS, "summary": GOOD_SUMMARY, "pattern": GOOD_PATTERN}[kind]
    path = write(tmp_path / "good.txt", good)
    from_path, from_str = READERS[kind](path), READERS[kind](os.fspath(path))
    assert from_path.path == from_str.path == str(path)


# ---------------------------------------------------------------- round trip through a real run

import kestova_geometry_py_geometry as geo  # noqa: E402
import kestova_stochastic_py_stochastic as ks  # noqa: E402

CORE = ((0.0, 0.0), (20.0, 12.0))
BUFFER = 2.0


def uniform_law(low, high):
    law = ks.DoubleDistributionDescription()
    law.distribution_type = ks.DistributionType("UniformClosed")
    law.min_value, law.max_value = low, high
    return law


def fracture_set(name, p20, p21, spacing, observed, lengths, azimuths):
    description = ks.FractureSetDescription()
    description.name = name
    description.p20, description.p21, description.minimal_spacing = p20, p21, spacing
    description.length = uniform_law(*lengths)
    description.azimuth = uniform_law(*azimuths)
    for start, end in observed:
        description.add_observed_fracture(geo.Point2D(*start), geo.Point2D(*end))
    return description


def length_inside(segment, box):
    """Length of the part of a segment inside a box: clipping of p0 + t (p1 - p0),
    t in [0, 1], axis by axis; an axis with |delta| < 1e-6 counts as parallel."""
    (x0, y0), (x1, y1) = segment
    (xmin, ymin), (xmax, ymax) = box
    t0, t1 = 0.0, 1.0
    for p, d, low, high in ((x0, x1 - x0, xmin, xmax), (y0, y1 - y0, ymin, ymax)):
        if abs(d) < 1e-6:
            if low - p > 0 or high - p < 0:
                return 0.0
            continue
        a, b = sorted(((low - p) / d, (high - p) / d))
        t0, t1 = max(a, t0), min(b, t1)
        if t1 < t0:
            return 0.0
    if t0 >= t1:
        return 0.0
    return math.hypot((t1 - t0) * (x1 - x0), (t1 - t0) * (y1 - y0))


def in_box(point, box, grow=0.0):
    (xmin, ymin), (xmax, ymax) = box
    return xmin - grow <= point[0] <= xmax + grow and ymin - grow <= point[1] <= ymax + grow


def six_digit_bound(values):
    """Largest change that writing with six significant digits makes to each value."""
    return 5e-6 * np.abs(values)


def test_run_files_read_back_as_the_monitor_returned(tmp_path):
    ks.StochasticLibrary.initialize()
    box = geo.BoundingBox2D(geo.Point2D(*CORE[0]), geo.Point2D(*CORE[1]))
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(box, BUFFER))
    observed = {
        # coordinates without a short decimal form, and one fracture starting in the buffer
        "A": [((0.1, 1 / 3), (5.25, 2.0)), ((-1.5, 11.0), (3.0, 13.5))],
        "B": [((10.0, 5.0), (14.0, 6.0))],
    }
    runner.add_fracture_set_descriptor(fracture_set("A", 0.3, 1.5, 0.2, observed["A"], (1.0, 4.0), (0.0, 90.0)))
    runner.add_fracture_set_descriptor(fracture_set("B", 0.2, 0.8, 0.0, observed["B"], (2.0, 6.0), (90.0, 180.0)))
    runner.add_x_node_monitoring(0.5)
    runner.initialize()
    engine = ks.RandomEngine()
    engine.set_seed(2024)
    folder = tmp_path / "out" / "run"  # missing folders are created by the run
    printer = ks.SimulationPrinterConfigurator()
    printer.output_folder = str(folder)
    printer.realisations_print_frequency = 5
    config = ks.SimulationConfigurator()
    config.realizations, config.metropolis_hasting_steps, config.burn_in_steps = 20, 150, 300
    config.printer = printer
    monitor = runner.run(engine, config)

    # Names in term order: per set density, intensity (p21 != 1), spacing (> 0); crossings last.
    names = ("A_density", "A_intensity", "A_min_spacing", "B_density", "B_intensity", "inter_set_x_nodes")
    stats = io.read_statistics(folder / "statistics.txt")
    summary = io.read_summary(folder / "statistics_summary.txt")
    assert stats.names == summary.names == names
    assert stats.n_realizations == summary.count == monitor.statiscal_count() == 20

    means, variances = np.array(monitor.means), np.array(monitor.variances)
    assert np.all(np.abs(summary.means - means) <= six_digit_bound(means))
    assert np.all(np.abs(summary.variances - variances) <= six_digit_bound(variances))

    # The file's rows are the monitor's inputs, up to the six-digit rounding of each value.
    n = stats.n_realizations
    delta = six_digit_bound(stats.values).max(axis=0) / (1 - 5e-6)
    assert np.all(np.abs(stats.values.mean(axis=0) - means) <= delta + 1e-12 * np.abs(means))
    spread = np.abs(stats.values - stats.values.mean(axis=0)).sum(axis=0)
    variance_bound = (4 * delta * spread + n * (2 * delta) ** 2) / (n - 1)
    row_variances = stats.values.var(axis=0, ddof=1)
    assert np.all(np.abs(row_variances - variances) <= variance_bound + 1e-9 * variances)

    # A hard-core spacing term never accepts a close pair; the observed fractures hold none.
    np.testing.assert_array_equal(stats.column("A_min_spacing"), 0.0)

    patterns = io.pattern_files(folder)
    assert [index for index, _ in patterns] == [0, 5, 10, 15]
    extended = ((CORE[0][0] - BUFFER, CORE[0][1] - BUFFER), (CORE[1][0] + BUFFER, CORE[1][1] + BUFFER))
    for index, path in patterns:
        pattern = io.read_pattern(path)
        assert len(pattern.sets) == 2  # both sets hold observed fractures, A created first
        for position, name in enumerate("AB"):
            segments = pattern.segments[pattern.set_index == position]
            # observed fractures come first in their set, coordinates exact
            np.testing.assert_array_equal(segments[:len(observed[name])], np.array(observed[name]))
            # every free fracture keeps at least one end in the extended box
            for start, end in segments[len(observed[name]):]:
                assert in_box(start, extended) or in_box(end, extended), (start, end)
            # the pattern is the state the statistics row of the same realization measured
            density = sum(in_box(start, CORE) for start, _ in segments)
            assert stats.values[index, names.index(f"{name}_density")] == density
            intensity = sum(length_inside(segment, CORE) for segment in segments)
            assert stats.values[index, names.index(f"{name}_intensity")] == pytest.approx(
                intensity, rel=5e-6, abs=1e-9)
