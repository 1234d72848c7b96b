"""Pictures drawn by kestova_stochastic.plot, checked through the matplotlib
objects they create and through the PNG files written without a display."""

import math
import re
import struct
from pathlib import Path

import meshio
import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle

import kestova_geometry_py_geometry as geo
from kestova_stochastic import io, plot

SET_A = "11111111-2222-4333-8444-555555555555"
SET_B = "66666666-7777-4888-9999-aaaaaaaaaaaa"
SET_C = "bbbbbbbb-cccc-4ddd-aeee-ffffffffffff"


def make_pattern(segments, set_ids, tmp_path, name="pattern_0.txt"):
    """A pattern read from a file written in the run's layout."""
    lines = [f"#nb_objects\t{len(segments)}\n"]
    for ((x0, y0), (x1, y1)), set_id in zip(segments, set_ids):
        lines.append(f"LINESTRING ({x0!r} {y0!r}, {x1!r} {y1!r})\t{set_id}\n")
    path = tmp_path / name
    path.write_text("".join(lines))
    return io.read_pattern(path)


@pytest.fixture
def three_sets(tmp_path):
    rng = np.random.default_rng(21)
    segments = rng.uniform(0, 10, size=(30, 2, 2)).tolist()
    set_ids = [SET_A] * 12 + [SET_B] * 10 + [SET_C] * 8
    return make_pattern(segments, set_ids, tmp_path)


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def segment_collections(ax):
    return [c for c in ax.collections if isinstance(c, LineCollection)]


# ---------------------------------------------------------------- network


def test_network_draws_one_collection_per_set_with_its_segments(three_sets):
    ax = plot.plot_network(three_sets, ((0, 0), (10, 10)), 1.5)
    collections = segment_collections(ax)
    assert len(collections) == 3
    for position, collection in enumerate(collections):
        drawn = np.array(collection.get_segments())
        np.testing.assert_array_equal(drawn, three_sets.segments[three_sets.set_index == position])
    colours = {tuple(c.get_colors()[0]) for c in collections}
    assert len(colours) == 3, "every set needs its own colour"
    labels = [c.get_label() for c in collections]
    assert labels == ["set 1 (12)", "set 2 (10)", "set 3 (8)"]


def test_network_draws_core_and_extended_boxes(three_sets):
    ax = plot.plot_network(three_sets, ((1, 2), (9, 7)), 1.5)
    rectangles = {p.get_label(): p for p in ax.patches if isinstance(p, Rectangle)}
    core = rectangles["core box"]
    assert (core.get_x(), core.get_y(), core.get_width(), core.get_height()) == (1, 2, 8, 5)
    extended = rectangles["extended box (buffer 1.5)"]
    assert (extended.get_x(), extended.get_y(), extended.get_width(), extended.get_height()) == (
        -0.5, 0.5, 11, 8)
    x_low, x_high = ax.get_xlim()
    assert x_low <= -0.5 and x_high >= 10.5


def test_network_without_buffer_draws_only_the_core_box(three_sets):
    ax = plot.plot_network(three_sets, ((0, 0), (10, 10)))
    assert [p.get_label() for p in ax.patches if isinstance(p, Rectangle)] == ["core box"]


@pytest.mark.parametrize("alpha", [0.3, 0.0])
def test_network_with_buffer_alpha_fades_the_buffer_and_keeps_the_core_at_full_strength(three_sets, alpha):
    ax = plot.plot_network(three_sets, ((2, 2), (8, 8)), 1.5, buffer_alpha=alpha)
    collections = segment_collections(ax)
    inside = [c for c in collections if not c.get_label().startswith("_")]
    faded = [c for c in collections if c.get_label().startswith("_")]
    # The legend is the one drawn without the option: one entry per set with its count.
    assert [c.get_label() for c in inside] == ["set 1 (12)", "set 2 (10)", "set 3 (8)"]
    assert len(faded) == (3 if alpha > 0 else 0)
    for position, collection in enumerate(inside):
        np.testing.assert_array_equal(np.array(collection.get_segments()),
                                      three_sets.segments[three_sets.set_index == position])
        assert collection.get_alpha() is None
        clip = collection.get_clip_box().get_points()  # in display coordinates
        np.testing.assert_allclose(clip, ax.transData.transform([(2, 2), (8, 8)]))
    for collection in faded:
        assert collection.get_alpha() == alpha
    rectangles = {p.get_label() for p in ax.patches if isinstance(p, Rectangle)}
    assert rectangles == {"core box", "extended box (buffer 1.5)"}


def test_network_with_buffer_alpha_zero_draws_nothing_outside_the_core_box(tmp_path):
    # One red segment wholly in the buffer and one crossing the core box's left edge.
    pattern = make_pattern([((-1.8, 1.0), (-1.8, 9.0)), ((-1.5, 5.0), (5.0, 5.0))], [SET_A, SET_A], tmp_path)
    figure = Figure(figsize=(4, 4), dpi=50)
    ax = figure.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    plot.plot_network(pattern, ((0, 0), (10, 10)), 2.0, ax=ax, colors=["red"], linewidth=3.0, buffer_alpha=0.0)
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    image = np.asarray(canvas.buffer_rgba())[:, :, :3].astype(int)
    red = (image[:, :, 0] > 200) & (image[:, :, 1] < 80) & (image[:, :, 2] < 80)
    columns = np.nonzero(red.any(axis=0))[0]
    x_of = lambda x: ax.transData.transform((x, 0))[0]  # noqa: E731
    assert columns.size > 0, "the part inside the core box is drawn"
    assert columns.min() >= x_of(0.0) - 2, "nothing red left of the core box"
    assert columns.max() >= x_of(4.5)


@pytest.mark.parametrize("alpha, domain, message", [
    (1.5, ((0, 0), (10, 10)), "buffer_alpha"),
    (-0.1, ((0, 0), (10, 10)), "buffer_alpha"),
    (math.nan, ((0, 0), (10, 10)), "buffer_alpha"),
    (True, ((0, 0), (10, 10)), "buffer_alpha"),
    (0.5, None, "needs the core box"),
])
def test_bad_buffer_alpha_is_refused(three_sets, alpha, domain, message):
    with pytest.raises(ValueError, match=message):
        plot.plot_network(three_sets, domain, 1.0, ax=Figure().add_subplot(), buffer_alpha=alpha)


@pytest.mark.parametrize(
    "domain",
    [((0, 0), (10, 10)), [[0, 0], [10, 10]], np.array([[0.0, 0.0], [10.0, 10.0]]),
     ((geo.Point2D(0, 0), geo.Point2D(10, 10))), geo.BoundingBox2D(geo.Point2D(0, 0), geo.Point2D(10, 10))],
    ids=["tuples", "lists", "array", "geometry points", "geometry box"])
def test_box_forms_accepted(domain):
    assert plot.box_corners(domain) == ((0.0, 0.0), (10.0, 10.0))


@pytest.mark.parametrize(
    "domain, buffer_size, message",
    [(((0, 0), (0, 10)), 0.0, "max > min"),
     (((5, 5), (1, 1)), 0.0, "max > min"),
     (((0, 0), (math.nan, 10)), 0.0, "finite"),
     (((0, 0), (10, 10)), -1.0, "buffer_size"),
     (((0, 0), (10, 10)), math.nan, "buffer_size"),
     (((0, 0), (10, 10)), math.inf, "buffer_size")])
def test_bad_domain_or_buffer_is_refused_before_drawing(three_sets, domain, buffer_size, message):
    ax = Figure().add_subplot()
    with pytest.raises(ValueError, match=message):
        plot.plot_network(three_sets, domain, buffer_size, ax=ax)
    assert not ax.collections and not ax.patches


@pytest.mark.parametrize(
    "observed",
    [[((1, 1), (2, 3)), ((4, 4), (5, 1))],
     np.array([[[1, 1], [2, 3]], [[4, 4], [5, 1]]], dtype=float),
     [(geo.Point2D(1, 1), geo.Point2D(2, 3)), (geo.Point2D(4, 4), geo.Point2D(5, 1))]],
    ids=["pairs", "array", "geometry points"])
def test_observed_fractures_are_drawn_on_top_in_black(three_sets, observed):
    ax = plot.plot_network(three_sets, ((0, 0), (10, 10)), observed=observed)
    collections = segment_collections(ax)
    assert len(collections) == 4
    drawn = collections[-1]
    assert drawn.get_label() == "observed (2)"
    np.testing.assert_array_equal(np.array(drawn.get_segments()), [[[1, 1], [2, 3]], [[4, 4], [5, 1]]])
    np.testing.assert_array_equal(drawn.get_colors()[0], [0, 0, 0, 1])
    assert drawn.get_zorder() > collections[0].get_zorder()


def test_observed_fractures_of_the_wrong_shape_are_refused(three_sets):
    with pytest.raises(ValueError, match="start, end"):
        plot.plot_network(three_sets, observed=np.zeros((3, 3, 2)))


def test_labels_and_colours_by_set_id_or_by_position(three_sets):
    by_id = plot.plot_network(three_sets, labels={SET_B: "north", SET_A: "east"},
                              colors={SET_C: "#123456"})
    assert [c.get_label() for c in segment_collections(by_id)] == ["east (12)", "north (10)", "set 3 (8)"]
    np.testing.assert_allclose(segment_collections(by_id)[2].get_colors()[0][:3],
                               [0x12 / 255, 0x34 / 255, 0x56 / 255])
    by_position = plot.plot_network(three_sets, labels=["N1", "N2"], colors=["red", "green", "blue"])
    assert [c.get_label() for c in segment_collections(by_position)] == ["N1 (12)", "N2 (10)", "set 3 (8)"]
    np.testing.assert_array_equal(segment_collections(by_position)[1].get_colors()[0], [0, 128 / 255, 0, 1])


def test_non_finite_segments_are_left_out(tmp_path):
    pattern = make_pattern([[[0.0, 0.0], [1.0, 1.0]], [[math.nan, 0.0], [1.0, 2.0]], [[0.0, 0.0], [math.inf, 3.0]]],
                           [SET_A] * 3, tmp_path)
    ax = plot.plot_network(pattern)
    collection = segment_collections(ax)[0]
    np.testing.assert_array_equal(np.array(collection.get_segments()), [[[0, 0], [1, 1]]])
    assert collection.get_label() == "set 1 (1)"


@pytest.mark.parametrize("dpi", [40, 75])
def test_network_png_is_written_without_a_display(three_sets, tmp_path, dpi):
    ax = plot.plot_network(three_sets, ((0, 0), (10, 10)), 1.0, title="network")
    target = plot.save_figure(ax, tmp_path / "pictures" / "nested" / "network.png", dpi=dpi)
    width, height = png_size(tmp_path / "pictures" / "nested" / "network.png")
    assert target == str(tmp_path / "pictures" / "nested" / "network.png")
    assert (width, height) == (9 * dpi, 7 * dpi)  # the figure is 9 x 7 inches


def test_drawing_on_given_axes_uses_them(three_sets):
    fig = Figure()
    ax = fig.add_subplot(1, 2, 2)
    assert plot.plot_network(three_sets, ax=ax) is ax
    assert len(segment_collections(ax)) == 3


# ---------------------------------------------------------------- rose diagrams


def bar_heights(ax):
    return np.array([bar.get_height() for bar in ax.patches])


@pytest.mark.parametrize("bins", [4, 12, 36])
@pytest.mark.parametrize("symmetric", [True, False])
def test_rose_counts_follow_the_azimuth_histogram(bins, symmetric):
    rng = np.random.default_rng(bins)
    azimuths = rng.uniform(-360, 720, size=200)
    ax = Figure().add_subplot(projection="polar")
    plot.rose_diagram(ax, azimuths, bins=bins, symmetric=symmetric)
    folded = np.mod(azimuths, 360.0)
    if symmetric:
        folded = np.concatenate([folded, np.mod(folded + 180.0, 360.0)])
    expected, _ = np.histogram(folded, bins=bins, range=(0, 360))
    np.testing.assert_array_equal(bar_heights(ax), expected)
    assert bar_heights(ax).sum() == (400 if symmetric else 200)


def test_rose_is_clockwise_from_north():
    ax = Figure().add_subplot(projection="polar")
    plot.rose_diagram(ax, [10.0, 10.0, 100.0], bins=4, symmetric=False)
    assert ax.get_theta_offset() == pytest.approx(math.pi / 2)  # zero at north
    assert ax.get_theta_direction() == -1  # clockwise
    np.testing.assert_array_equal(bar_heights(ax), [2, 1, 0, 0])
    starts = [bar.get_x() for bar in ax.patches]
    np.testing.assert_allclose(starts, np.radians([0, 90, 180, 270]))


def test_rose_ignores_non_finite_azimuths():
    ax = Figure().add_subplot(projection="polar")
    plot.rose_diagram(ax, [math.nan, 45.0, math.inf], bins=8, symmetric=False)
    assert bar_heights(ax).sum() == 1


@pytest.mark.parametrize("make_axes, bins, message", [
    (lambda: Figure().add_subplot(), 36, "polar"),
    (lambda: Figure().add_subplot(projection="polar"), 0, "bins"),
])
def test_rose_refuses_bad_axes_or_bins(make_axes, bins, message):
    with pytest.raises(ValueError, match=message):
        plot.rose_diagram(make_axes(), [1.0], bins=bins)


def test_plot_rose_makes_one_polar_panel_per_set(three_sets, tmp_path):
    fig = plot.plot_rose(three_sets, bins=18, labels={SET_C: "C"})
    assert len(fig.axes) == 3
    azimuths = three_sets.azimuths()
    for position, ax in enumerate(fig.axes):
        assert ax.name == "polar"
        assert bar_heights(ax).sum() == 2 * np.count_nonzero(three_sets.set_index == position)
    assert [ax.get_title() for ax in fig.axes] == ["set 1", "set 2", "C"]
    expected, _ = np.histogram(np.concatenate([azimuths[:12], np.mod(azimuths[:12] + 180, 360)]),
                               bins=18, range=(0, 360))
    np.testing.assert_array_equal(bar_heights(fig.axes[0]), expected)
    plot.save_figure(fig, tmp_path / "rose.png")
    assert png_size(tmp_path / "rose.png")[0] > 0


def test_plot_rose_of_an_empty_pattern_still_draws(tmp_path):
    fig = plot.plot_rose(make_pattern([], [], tmp_path))
    assert len(fig.axes) == 1 and fig.axes[0].get_title() == "no segments"


# ---------------------------------------------------------------- length histograms


def test_length_histograms_one_per_set_over_shared_bins(three_sets):
    ax = plot.plot_length_histograms(three_sets, bins=8)
    assert [text.get_text() for text in ax.get_legend().get_texts()] == ["set 1 (12)", "set 2 (10)", "set 3 (8)"]
    assert len(ax.patches) == 3
    # each step outline spans the shared range of all lengths
    lengths = three_sets.lengths()
    for patch in ax.patches:
        xs = patch.get_xy()[:, 0]
        assert xs.min() == pytest.approx(lengths.min()) and xs.max() == pytest.approx(lengths.max())


def test_length_histograms_with_explicit_bin_edges(three_sets):
    ax = plot.plot_length_histograms(three_sets, bins=[0, 5, 10, 15])
    for patch in ax.patches:
        xs = patch.get_xy()[:, 0]
        assert (xs.min(), xs.max()) == (0, 15)


def test_length_histograms_refuse_zero_bins(three_sets):
    with pytest.raises(ValueError, match="bins"):
        plot.plot_length_histograms(three_sets, bins=0)


# ---------------------------------------------------------------- statistics traces


@pytest.fixture
def statistics_and_summary(tmp_path):
    rng = np.random.default_rng(4)
    values = rng.poisson(12, size=(25, 2)).astype(float)
    values[:, 1] *= 0.5
    names = ["N1_density", "N1_intensity"]
    stats_path = tmp_path / "statistics.txt"
    stats_path.write_text("# Simulation Statistics\n" + " ; ".join(names) + "\n\n"
                          + "".join(" ; ".join("%g" % v for v in row) + "\n" for row in values))
    summary_path = tmp_path / "statistics_summary.txt"
    summary_path.write_text("# Summary statistics\n" + " ; ".join(names) + "\n\n# Count:\n25\n# Means:\n"
                            + " ; ".join("%g" % v for v in values.mean(axis=0)) + "\n# Variances:\n"
                            + " ; ".join("%g" % v for v in values.var(axis=0, ddof=1)) + "\n")
    return io.read_statistics(stats_path), io.read_summary(summary_path)


def test_statistics_panels_show_trace_running_mean_and_summary_mean(statistics_and_summary, tmp_path):
    stats, summary = statistics_and_summary
    fig = plot.plot_statistics(stats, summary=summary)
    assert len(fig.axes) == 2
    for column, ax in enumerate(fig.axes):
        trace, running, summary_line = ax.get_lines()
        np.testing.assert_array_equal(trace.get_ydata(), stats.values[:, column])
        expected_running = [stats.values[:k, column].mean() for k in range(1, 26)]
        np.testing.assert_allclose(running.get_ydata(), expected_running, rtol=1e-12)
        np.testing.assert_array_equal(summary_line.get_ydata(), [summary.means[column]] * 2)
        assert ax.get_ylabel() == stats.names[column]
    plot.save_figure(fig, tmp_path / "statistics.png", dpi=50)
    assert png_size(tmp_path / "statistics.png") == (8 * 50, round(2 * 2.4 * 50))  # 2.4 inches a panel


def test_statistics_panels_for_chosen_names(statistics_and_summary):
    stats, _ = statistics_and_summary
    fig = plot.plot_statistics(stats, names=["N1_intensity"])
    assert [ax.get_ylabel() for ax in fig.axes] == ["N1_intensity"]
    assert len(fig.axes[0].get_lines()) == 2
    with pytest.raises(KeyError, match="N1_missing"):
        plot.plot_statistics(stats, names=["N1_missing"])



# ---------------------------------------------------------------- the tutorial

README = Path(__file__).resolve().parents[2] / "README.md"


def tutorial_text():
    """The README's tutorial section, up to the next second-level heading."""
    text = README.read_text()
    start = text.index("## Tutorial")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def test_tutorial_code_runs_and_makes_what_it_shows(tmp_path, monkeypatch):
    text = tutorial_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) == 5
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "tutorial"}
    for block in blocks:
        exec(compile(block, str(README), "exec"), scope)
    names = ("NE_density", "NE_min_spacing", "NW_density", "NW_intensity", "inter_set_x_nodes")
    assert scope["statistics"].names == names
    assert str(names) in text  # the output the tutorial shows
    assert scope["statistics"].values.shape == (40, 5)
    assert [index for index, _ in scope["io"].pattern_files("run")] == [0, 10, 20, 30]
    for picture in ("network.png", "rose.png", "lengths.png", "statistics.png"):
        assert png_size(tmp_path / picture)[0] > 0
    assert len(meshio.read(tmp_path / "network.vtu").cells[0].data) == len(scope["pattern"])
    for shown in re.findall(r"!\[[^]]*\]\(([^)]+)\)", text):
        assert png_size(README.parent / shown)[0] > 0
