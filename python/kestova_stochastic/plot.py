"""Pictures of a run: the network, rose diagrams, length histograms, statistics traces.

Every function draws on matplotlib objects and returns them; none needs a
display or pyplot. Without an ``ax``/``fig`` argument a new
:class:`matplotlib.figure.Figure` is made, which :func:`save_figure` (or
``fig.savefig``) writes to a file. Inside Jupyter or a pyplot session, pass axes
made by pyplot instead.

Sets are identified by the ids a pattern file carries. ``labels`` gives them
readable names: a mapping from set id to name, or a sequence of names taken in
the order of ``pattern.sets`` (the order the sets were created, provided every
set has at least one segment in the file); a set without a label is called
"set 1", "set 2"... by its position. Colours come from matplotlib's
"tab10" cycle, one per set in that order, unless ``colors`` maps set ids (or
positions) to colours.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Mapping, Sequence
from numbers import Real
from typing import Any, Union

import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes
from matplotlib.collections import LineCollection
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle

from .io import Pattern, Statistics, Summary

__all__ = [
    "plot_network",
    "plot_rose",
    "rose_diagram",
    "plot_length_histograms",
    "plot_statistics",
    "save_figure",
    "box_corners",
    "plot_ternary",
    "ternary_point",
    "plot_clusters",
    "plot_traces",
    "plot_field_map",
    "plot_map_and_realization",
]

Labels = Union[Mapping[str, str], Sequence[str], None]
Colors = Union[Mapping[str, Any], Sequence[Any], None]
_TAB10 = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"]


def _coordinate(point: Any, axis: int) -> float:
    """A coordinate of a point given as a pair or as a geometry-module point."""
    if hasattr(point, "value"):
        return float(point.value(axis))
    return float(point[axis])


def box_corners(box: Any) -> tuple[tuple[float, float], tuple[float, float]]:
    """((xmin, ymin), (xmax, ymax)) of a box given as a pair of corners or as a
    geometry-module ``BoundingBox2D`` (anything with ``min()`` and ``max()``)."""
    if not isinstance(box, (np.ndarray, Sequence)) and callable(getattr(box, "min", None)):
        low, high = box.min(), box.max()
    else:
        low, high = box
    corners = ((_coordinate(low, 0), _coordinate(low, 1)), (_coordinate(high, 0), _coordinate(high, 1)))
    if not all(math.isfinite(v) for corner in corners for v in corner):
        raise ValueError(f"the box corners must be finite numbers, got {corners}")
    if corners[1][0] <= corners[0][0] or corners[1][1] <= corners[0][1]:
        raise ValueError(f"the box must have max > min on both axes, got {corners}")
    return corners


_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")


def _set_label(pattern: Pattern, position: int, labels: Labels) -> str:
    set_id = pattern.sets[position]
    if isinstance(labels, Mapping):
        if set_id in labels:
            return str(labels[set_id])
    elif labels is not None and position < len(labels):
        return str(labels[position])
    # A runner's network names its sets; a pattern file only knows their uuids.
    if set_id and not _UUID.match(set_id):
        return set_id
    return f"set {position + 1}"


def _set_color(pattern: Pattern, position: int, colors: Colors) -> Any:
    if isinstance(colors, Mapping):
        if pattern.sets[position] in colors:
            return colors[pattern.sets[position]]
    elif colors is not None and position < len(colors):
        return colors[position]
    return _TAB10[position % len(_TAB10)]


def _finite_segments(segments: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    keep = np.isfinite(segments).all(axis=(1, 2))
    finite: npt.NDArray[np.float64] = segments[keep]
    return finite


def _as_segments(observed: Any) -> npt.NDArray[np.float64]:
    """Observed fractures as an (n, 2, 2) array, from an array or a sequence of
    (start, end) pairs whose points are pairs or geometry-module points."""
    if isinstance(observed, np.ndarray):
        array = np.asarray(observed, dtype=np.float64)
    else:
        array = np.array([[[_coordinate(p, 0), _coordinate(p, 1)] for p in pair] for pair in observed],
                         dtype=np.float64)
    if array.size == 0:
        return np.empty((0, 2, 2), dtype=np.float64)
    if array.ndim != 3 or array.shape[1:] != (2, 2):
        raise ValueError(f"observed fractures must be (start, end) pairs of 2-D points, got shape {array.shape}")
    return array


def plot_network(
    pattern: Pattern,
    domain: Any = None,
    buffer_size: float = 0.0,
    *,
    observed: Any = None,
    labels: Labels = None,
    colors: Colors = None,
    ax: Axes | None = None,
    title: str | None = None,
    linewidth: float = 1.0,
    buffer_alpha: float | None = None,
) -> Axes:
    """Draw the segments of a pattern, one colour per set.

    ``domain`` is the core box (see :func:`box_corners`), drawn as a solid
    rectangle; with ``buffer_size`` > 0 the extended box (core grown by the
    buffer on every side) is drawn dashed and sets the view. ``observed`` are
    the observed fractures, drawn thick and black on top (a pattern file does not
    mark them). Segments with a non-finite coordinate are not drawn.

    ``buffer_alpha`` (needs ``domain``), in [0, 1]: the parts of the segments
    outside the core box are drawn with this opacity and the parts inside at
    full strength, so that the core box's network stands out from the buffer
    (0 clips the segments to the core box).
    """
    corners = box_corners(domain) if domain is not None else None
    b = float(buffer_size)
    if not (math.isfinite(b) and b >= 0):
        raise ValueError(f"buffer_size must be a finite number >= 0, got {buffer_size}")
    if buffer_alpha is not None:
        if isinstance(buffer_alpha, bool) or not isinstance(buffer_alpha, Real) or not 0.0 <= buffer_alpha <= 1.0:
            raise ValueError(f"buffer_alpha must be a number in [0, 1], got {buffer_alpha!r}")
        if corners is None:
            raise ValueError("buffer_alpha needs the core box: pass domain")
    observed_segments = _finite_segments(_as_segments(observed)) if observed is not None else None
    own_figure = ax is None
    if ax is None:
        # Room on the right for the legend, so it covers no segment.
        figure = Figure(figsize=(9, 7))
        figure.subplots_adjust(left=0.08, right=0.74, bottom=0.08, top=0.93)
        ax = figure.add_subplot()
    for position in range(len(pattern.sets)):
        segments = _finite_segments(pattern.segments[pattern.set_index == position])
        color = _set_color(pattern, position, colors)
        label = f"{_set_label(pattern, position, labels)} ({len(segments)})"
        if buffer_alpha is None:
            ax.add_collection(LineCollection(list(segments), colors=[color], linewidths=linewidth, label=label))
            continue
        # The whole segments faded, then the same segments clipped to the core box at full strength.
        assert corners is not None
        (x0, y0), (x1, y1) = corners
        if buffer_alpha > 0:
            ax.add_collection(LineCollection(list(segments), colors=[color], linewidths=linewidth,
                                             alpha=float(buffer_alpha)))
        inside = LineCollection(list(segments), colors=[color], linewidths=linewidth, label=label)
        ax.add_collection(inside)
        inside.set_clip_path(Rectangle((x0, y0), x1 - x0, y1 - y0, transform=ax.transData))
    if observed_segments is not None:
        ax.add_collection(LineCollection(list(observed_segments), colors="black",
                                         linewidths=2.5 * linewidth, zorder=3,
                                         label=f"observed ({len(observed_segments)})"))
    if corners is not None:
        (x0, y0), (x1, y1) = corners
        ax.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, edgecolor="black",
                               linewidth=1.5, label="core box", zorder=4))
        if b > 0:
            ax.add_patch(Rectangle((x0 - b, y0 - b), x1 - x0 + 2 * b, y1 - y0 + 2 * b, fill=False,
                                   edgecolor="grey", linestyle="--", linewidth=1.0,
                                   label=f"extended box (buffer {b:g})", zorder=4))
        margin = 0.02 * max(x1 - x0, y1 - y0) + b
        ax.set_xlim(x0 - margin, x1 + margin)
        ax.set_ylim(y0 - margin, y1 + margin)
    else:
        ax.autoscale_view()
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    if title is not None:
        ax.set_title(title)
    if ax.get_legend_handles_labels()[0]:
        if own_figure:
            ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small")
        else:
            ax.legend(loc="best", fontsize="small", framealpha=0.8)
    return ax


def rose_diagram(
    ax: Axes,
    azimuths: npt.ArrayLike,
    *,
    bins: int = 36,
    symmetric: bool = True,
    color: Any = None,
    title: str | None = None,
) -> Axes:
    """Draw a rose diagram of azimuths (degrees clockwise from north) on a polar axes.

    With ``symmetric`` a fracture counts for both of its directions (az and
    az + 180), which is how undirected lines are usually shown; ``bins`` is
    the number of sectors over the full circle.
    """
    if ax.name != "polar":
        raise ValueError("a rose diagram needs a polar axes (projection='polar')")
    if bins < 1:
        raise ValueError(f"bins must be at least 1, got {bins}")
    values = np.asarray(azimuths, dtype=np.float64).ravel()
    values = np.mod(values[np.isfinite(values)], 360.0)
    if symmetric:
        values = np.concatenate([values, np.mod(values + 180.0, 360.0)])
    counts, edges = np.histogram(values, bins=bins, range=(0.0, 360.0))
    width = np.radians(360.0 / bins)
    ax.set_theta_zero_location("N")
    ax.set_theta_direction(-1)
    ax.bar(np.radians(edges[:-1]), counts, width=width, align="edge", color=color,
           edgecolor="black", linewidth=0.5)
    if title is not None:
        ax.set_title(title)
    return ax


def plot_rose(
    pattern: Pattern,
    *,
    bins: int = 36,
    symmetric: bool = True,
    labels: Labels = None,
    colors: Colors = None,
    fig: Figure | None = None,
) -> Figure:
    """One rose diagram of the segment azimuths per set, side by side."""
    if fig is None:
        fig = Figure(figsize=(4.0 * max(1, len(pattern.sets)), 4.4))
    azimuths = pattern.azimuths()
    count = max(1, len(pattern.sets))
    for position in range(len(pattern.sets)):
        ax = fig.add_subplot(1, count, position + 1, projection="polar")
        rose_diagram(ax, azimuths[pattern.set_index == position], bins=bins, symmetric=symmetric,
                     color=_set_color(pattern, position, colors),
                     title=_set_label(pattern, position, labels))
    if not pattern.sets:
        ax = fig.add_subplot(1, 1, 1, projection="polar")
        ax.set_title("no segments")
    fig.tight_layout()
    return fig


def plot_length_histograms(
    pattern: Pattern,
    *,
    bins: int | Sequence[float] = 20,
    labels: Labels = None,
    colors: Colors = None,
    ax: Axes | None = None,
) -> Axes:
    """Histograms of the segment lengths, one per set, over shared bins."""
    if ax is None:
        ax = Figure(figsize=(7, 4.5)).add_subplot()
    lengths = pattern.lengths()
    finite = np.isfinite(lengths)
    if isinstance(bins, int):
        if bins < 1:
            raise ValueError(f"bins must be at least 1, got {bins}")
        if finite.any():
            low, high = float(lengths[finite].min()), float(lengths[finite].max())
            edges = np.linspace(low, high if high > low else low + 1.0, bins + 1)
        else:
            edges = np.linspace(0.0, 1.0, bins + 1)
    else:
        edges = np.asarray(bins, dtype=np.float64)
    for position in range(len(pattern.sets)):
        chosen = lengths[finite & (pattern.set_index == position)]
        ax.hist(chosen, bins=edges, histtype="stepfilled", alpha=0.45,
                color=_set_color(pattern, position, colors), edgecolor=_set_color(pattern, position, colors),
                label=f"{_set_label(pattern, position, labels)} ({len(chosen)})")
    ax.set_xlabel("length")
    ax.set_ylabel("number of segments")
    if pattern.sets:
        ax.legend(fontsize="small")
    return ax


def plot_statistics(
    statistics: Statistics,
    *,
    summary: Summary | None = None,
    names: Sequence[str] | None = None,
    fig: Figure | None = None,
) -> Figure:
    """The trace of every term statistic over the realizations with its running mean.

    One panel per term (``names`` selects and orders them). With a ``summary``,
    its mean of each term is drawn as a dotted line, so the traces can be
    checked against the run's own summary.
    """
    chosen = list(statistics.names if names is None else names)
    for name in chosen:
        if name not in statistics.names:
            raise KeyError(f"{statistics.path}: no energy term named {name!r}")
    rows = max(1, len(chosen))
    if fig is None:
        fig = Figure(figsize=(8, 2.4 * rows))
    axes = fig.subplots(rows, 1, sharex=True, squeeze=False)[:, 0]
    realization = np.arange(statistics.n_realizations)
    running = statistics.running_means()
    for ax, name in zip(axes, chosen):
        column = statistics.names.index(name)
        ax.plot(realization, statistics.values[:, column], linewidth=0.8, alpha=0.6, label="value")
        ax.plot(realization, running[:, column], linewidth=2.0, color="black", label="running mean")
        if summary is not None and name in summary.names:
            ax.axhline(summary.mean(name), color="tab:red", linestyle=":", linewidth=1.5,
                       label=f"summary mean ({summary.count} realizations)")
        ax.set_ylabel(name)
    if chosen:
        axes[0].legend(loc="best", fontsize="small")  # the same three lines in every panel
    else:
        axes[0].set_title("no energy terms")
    axes[-1].set_xlabel("realization")
    fig.tight_layout()
    return fig


def save_figure(figure: Figure | Axes, path: str | os.PathLike[str], *, dpi: int = 120) -> str:
    """Write a figure (or the figure of an axes) to a file; the format follows
    the file suffix (png, svg, pdf...). Missing folders are created."""
    fig = figure.get_figure() if isinstance(figure, Axes) else figure
    if fig is None:
        raise ValueError("the axes belong to no figure")
    target = os.fspath(path)
    folder = os.path.dirname(target)
    if folder:
        os.makedirs(folder, exist_ok=True)
    fig.savefig(target, dpi=dpi)
    return target


# ---------------------------------------------------------------- analysis pictures

_SQRT3_2 = math.sqrt(3.0) / 2.0
#: C_L values drawn as contours on the ternary diagram.
TERNARY_CL_CONTOURS = (0.5, 1.0, 1.5, 2.0, 3.0)


def ternary_point(i: float, y: float, x: float) -> tuple[float, float]:
    """Plane position of the proportions (I, Y, X) (any non-negative counts, not
    all zero) in the ternary diagram: I at (0, 0), Y at (1, 0), X at (1/2, sqrt(3)/2)."""
    total = i + y + x
    if not (total > 0 and min(i, y, x) >= 0 and math.isfinite(total)):
        raise ValueError(f"ternary proportions need non-negative finite counts, not all zero: {(i, y, x)}")
    return ((y + x / 2.0) / total, x * _SQRT3_2 / total)


def _ternary_counts(topologies: Any) -> npt.NDArray[np.float64]:
    """(k, 3) I, Y, X counts from a Topology, a sequence of them, or an array."""
    if hasattr(topologies, "n_i"):
        topologies = [topologies]
    rows = [(t.n_i, t.n_y, t.n_x) if hasattr(t, "n_i") else tuple(t) for t in topologies]
    counts = np.asarray(rows, dtype=np.float64).reshape(-1, 3) if rows else np.empty((0, 3))
    return counts


def plot_ternary(
    topologies: Any,
    *,
    labels: Sequence[str] | None = None,
    contours: Sequence[float] = TERNARY_CL_CONTOURS,
    ax: Axes | None = None,
    title: str | None = None,
) -> Axes:
    """The I-Y-X ternary diagram of node proportions (Sanderson & Nixon 2015).

    ``topologies`` is an analysis ``Topology``, a sequence of them (several
    realizations or windows), or an array of (I, Y, X) counts per row. The
    lines of equal connections per line C_L = 4 (Y + X) / (I + Y) (in
    proportions) are drawn for the ``contours`` values. Rows without nodes are
    left out.
    """
    counts = _ternary_counts(topologies)
    if ax is None:
        ax = Figure(figsize=(6.4, 5.8)).add_subplot()
    corners = np.array([[0.0, 0.0], [1.0, 0.0], [0.5, _SQRT3_2], [0.0, 0.0]])
    ax.plot(corners[:, 0], corners[:, 1], color="black", linewidth=1.0)
    for name, (cx, cy), offset in (("I", (0.0, 0.0), (-0.04, -0.05)), ("Y", (1.0, 0.0), (0.02, -0.05)),
                                   ("X", (0.5, _SQRT3_2), (-0.015, 0.03))):
        ax.text(cx + offset[0], cy + offset[1], name, fontsize="large", fontweight="bold")
    x_share = np.linspace(0.0, 1.0, 401)
    for value in contours:
        # C_L = c: I = 1 - c (1 - X) / 4 and Y = c (1 - X) / 4 - X, where both are >= 0.
        i_share = 1.0 - value * (1.0 - x_share) / 4.0
        y_share = value * (1.0 - x_share) / 4.0 - x_share
        keep = (i_share >= 0) & (y_share >= 0)
        if not keep.any():
            continue
        px = y_share[keep] + x_share[keep] / 2.0
        py = x_share[keep] * _SQRT3_2
        ax.plot(px, py, color="grey", linewidth=0.7, linestyle="--")
        ax.text(px[0], py[0] - 0.035, f"{value:g}", color="grey", fontsize="small", ha="center")
    ax.text(0.5, -0.1, "dashed: connections per line C_L", color="grey", fontsize="small", ha="center")
    shown = counts[counts.sum(axis=1) > 0]
    if len(shown):
        points = np.array([ternary_point(*row) for row in shown])
        for k, (px, py) in enumerate(points):
            label = labels[k] if labels is not None and k < len(labels) else None
            ax.scatter([px], [py], s=40, zorder=3, label=label, color=_TAB10[k % len(_TAB10)])
        if labels is not None:
            ax.legend(loc="upper right", fontsize="small")
    ax.set_xlim(-0.08, 1.08)
    ax.set_ylim(-0.13, _SQRT3_2 + 0.08)
    ax.set_aspect("equal")
    ax.axis("off")
    if title is not None:
        ax.set_title(title)
    return ax


def plot_clusters(
    network: Pattern,
    connectivity: Any = None,
    *,
    window: Any = None,
    largest: int = 10,
    ax: Axes | None = None,
    title: str | None = None,
    linewidth: float = 1.0,
) -> Axes:
    """The network coloured by cluster: the ``largest`` clusters in their own
    colours (cluster 0, the largest, first), the other clusters in light grey,
    fractures outside the window not drawn. ``connectivity`` is the result of
    ``analysis.connectivity`` for the network; without it, it is computed in
    ``window`` (default: the network's core box). The window is drawn."""
    if connectivity is None:
        from .analysis import connectivity as compute  # needs the extension module

        connectivity = compute(network, window)
    cluster = np.asarray(connectivity.cluster)
    if cluster.shape != (len(network),):
        raise ValueError(f"the connectivity describes {cluster.shape[0]} fractures, the network holds {len(network)}")
    if largest < 0:
        raise ValueError(f"largest must be >= 0, got {largest}")
    if ax is None:
        figure = Figure(figsize=(9, 7))
        figure.subplots_adjust(left=0.08, right=0.74, bottom=0.08, top=0.93)
        ax = figure.add_subplot()
    small = (cluster >= largest) & (cluster >= 0)
    ax.add_collection(LineCollection(list(network.segments[small]), colors="#c8c8c8", linewidths=linewidth,
                                     label=f"other clusters ({int(np.unique(cluster[small]).size)})"))
    palette = _TAB10 + ["#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173"]
    sizes = np.asarray(connectivity.sizes)
    for k in range(min(largest, sizes.size)):
        ax.add_collection(LineCollection(list(network.segments[cluster == k]), colors=palette[k % len(palette)],
                                         linewidths=1.6 * linewidth, zorder=2,
                                         label=f"cluster {k} ({int(sizes[k])} fractures)"))
    (x0, y0), (x1, y1) = connectivity.window
    ax.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, edgecolor="black", linewidth=1.5,
                           label="window", zorder=4))
    margin = 0.02 * max(x1 - x0, y1 - y0)
    ax.set_xlim(x0 - margin, x1 + margin)
    ax.set_ylim(y0 - margin, y1 + margin)
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    if title is not None:
        ax.set_title(title)
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small")
    return ax


def plot_traces(
    source: Any,
    *,
    names: Sequence[str] | None = None,
    discard: int = 0,
    burn_in_steps: int | None = None,
    steps_per_realization: int | None = None,
    fig: Figure | None = None,
) -> Figure:
    """Statistics traces, one panel per statistic, every chain of the source
    (anything ``diagnostics.chains_of`` reads), with burn-in marked.

    With ``steps_per_realization`` the axis counts Metropolis-Hastings steps:
    realization k is drawn at burn_in_steps + (k + 1) x steps_per_realization,
    and the burn-in (never recorded) is shaded. The ``discard`` first
    realizations, left out by ``diagnostics.diagnose(discard=...)``, are shaded
    too, up to a dashed line.
    """
    from .diagnostics import chains_of

    labels, values = chains_of(source)
    chosen = list(labels if names is None else names)
    for name in chosen:
        if name not in labels:
            raise KeyError(f"no statistic named {name!r} (statistics: {', '.join(labels)})")
    if discard < 0 or (burn_in_steps is not None and burn_in_steps < 0):
        raise ValueError("discard and burn_in_steps must be >= 0")
    if steps_per_realization is not None and steps_per_realization < 1:
        raise ValueError(f"steps_per_realization must be >= 1, got {steps_per_realization}")
    realizations = np.arange(values.shape[1], dtype=np.float64)
    offset = float(burn_in_steps or 0)
    if steps_per_realization is not None:
        position = offset + (realizations + 1.0) * steps_per_realization
        cut = offset + discard * steps_per_realization + 0.5 * steps_per_realization
        axis_label = "Metropolis-Hastings step"
    else:
        position = realizations
        cut = discard - 0.5
        axis_label = "realization"
    rows = max(1, len(chosen))
    if fig is None:
        fig = Figure(figsize=(8, 2.4 * rows))
    axes = fig.subplots(rows, 1, sharex=True, squeeze=False)[:, 0]
    for ax, name in zip(axes, chosen):
        column = labels.index(name)
        for chain in range(values.shape[0]):
            ax.plot(position, values[chain, :, column], linewidth=0.8, alpha=0.7,
                    label=f"chain {chain}" if values.shape[0] > 1 else "value")
        if steps_per_realization is not None and offset > 0:
            ax.axvspan(0.0, offset, color="tab:red", alpha=0.12, label=f"burn-in ({offset:,.0f} steps)")
        if discard > 0:
            start = offset if steps_per_realization is not None else -0.5
            ax.axvspan(start, cut, color="tab:orange", alpha=0.15, label=f"discarded ({discard})")
            ax.axvline(cut, color="tab:orange", linestyle="--", linewidth=1.2)
        ax.set_ylabel(name)
    if chosen:
        axes[0].legend(loc="best", fontsize="small")
    else:
        axes[0].set_title("no statistics")
    axes[-1].set_xlabel(axis_label)
    if steps_per_realization is not None and offset > 0:
        axes[-1].set_xlim(0.0, float(position[-1]) if len(position) else offset)
    fig.tight_layout()
    return fig


#: Colours of the node kinds on a field map.
NODE_COLORS = {"I": "#2ca02c", "Y": "#d62728", "X": "#1f77b4", "E": "#7f7f7f"}


def _draw_area(ax: Axes, area: Any) -> None:
    """The boundary of a target area: every ring of a polygon area, or a circle."""
    from matplotlib.patches import Circle

    if hasattr(area, "polygons"):
        first = True
        for rings in area.polygons:
            for ring in rings:
                points = np.asarray(ring, dtype=np.float64)
                closed = np.vstack([points, points[:1]])
                ax.plot(closed[:, 0], closed[:, 1], color="black", linewidth=1.2, zorder=4,
                        label="area" if first else None)
                first = False
    else:
        centre = (float(area.centre[0]), float(area.centre[1]))
        ax.add_patch(Circle(centre, float(area.radius), fill=False, edgecolor="black", linewidth=1.2,
                            zorder=4, label="area"))


def plot_field_map(
    network: Any,
    area: Any = None,
    *,
    nodes: Any = None,
    assignment: Any = None,
    ax: Axes | None = None,
    title: str | None = None,
    linewidth: float = 1.0,
    zoom_to_traces: bool = False,
) -> Axes:
    """Draw a field map: its traces (one colour per set: the network's sets, or
    those of ``assignment``, a :class:`~kestova_stochastic.fieldmap.SetAssignment`
    with one entry per trace; traces in no set grey), the boundary of ``area``
    (a polygon area with its holes, or a circle) and ``nodes`` -- an analysis
    ``Topology``, or a mapping from node kind (``"I"``, ``"Y"``, ``"X"``,
    ``"E"``...) to an (m, 2) array of points -- as coloured dots, with their
    counts in the legend. ``zoom_to_traces`` shows the traces' extent rather
    than the whole area (for a map that covers a corner of it)."""
    own_figure = ax is None
    if ax is None:
        figure = Figure(figsize=(9, 7))
        figure.subplots_adjust(left=0.12, right=0.76, bottom=0.12, top=0.93)
        ax = figure.add_subplot()
    segments = np.asarray(network.segments, dtype=np.float64)
    if assignment is not None:
        names = tuple(assignment.names)
        per_trace = np.asarray(assignment.index)
        piece_set = per_trace[network.trace_index]
    else:
        names = tuple(network.sets)
        piece_set = np.asarray(network.set_index)
    traces = np.asarray(network.trace_index)
    for position, name in enumerate(names):
        chosen = piece_set == position
        count = len(np.unique(traces[chosen]))
        ax.add_collection(LineCollection(list(_finite_segments(segments[chosen])), linewidths=linewidth,
                                         colors=[_TAB10[position % len(_TAB10)]], label=f"{name} ({count})"))
    loose = piece_set < 0
    if np.any(loose):
        ax.add_collection(LineCollection(list(_finite_segments(segments[loose])), linewidths=linewidth,
                                         colors=["#bbbbbb"], label=f"no set ({len(np.unique(traces[loose]))})"))
    if area is not None:
        _draw_area(ax, area)
    if nodes is not None and hasattr(nodes, "node_kinds"):  # an analysis Topology
        kinds = np.asarray(nodes.node_kinds)
        nodes = {kind: np.asarray(nodes.node_positions)[kinds == kind] for kind in ("I", "Y", "X", "E")}
    for kind, points in (nodes or {}).items():
        xy = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        ax.scatter(xy[:, 0], xy[:, 1], s=14, color=NODE_COLORS.get(kind, "black"), zorder=5,
                   label=f"{kind} ({len(xy)})")
    finite = _finite_segments(segments).reshape(-1, 2)
    if zoom_to_traces and len(finite):
        low, high = finite.min(axis=0), finite.max(axis=0)
        margin = 0.04 * float(max(high - low))
        ax.set_xlim(low[0] - margin, high[0] + margin)
        ax.set_ylim(low[1] - margin, high[1] + margin)
    else:
        ax.autoscale_view()
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.tick_params(axis="x", labelrotation=30)
    if title is not None:
        ax.set_title(title)
    if ax.get_legend_handles_labels()[0]:
        if own_figure:
            ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small")
        else:
            ax.legend(loc="best", fontsize="small", framealpha=0.8)
    return ax


def plot_map_and_realization(
    network: Any,
    area: Any,
    realization: Any,
    *,
    assignment: Any = None,
    fig: Figure | None = None,
    titles: Sequence[str] = ("field map", "realization conditioned on it"),
) -> Figure:
    """The field map (:func:`plot_field_map`) and a realization of a model
    conditioned on it (a :class:`~kestova_stochastic.network.Network` with its
    core box, observed fractures in black) side by side, on the same scale,
    the area's boundary on both."""
    if fig is None:
        fig = Figure(figsize=(13, 6))
    left, right = fig.subplots(1, 2, sharex=True, sharey=True)
    plot_field_map(network, area, assignment=assignment, ax=left, title=titles[0])
    observed = realization.observed if realization.observed is not None else np.zeros(len(realization), bool)
    free = ~observed
    for position, name in enumerate(realization.sets):
        chosen = free & (realization.set_index == position)
        right.add_collection(LineCollection(list(_finite_segments(realization.segments[chosen])), linewidths=1.0,
                                            colors=[_TAB10[position % len(_TAB10)]],
                                            label=f"{name} ({int(chosen.sum())})"))
    right.add_collection(LineCollection(list(_finite_segments(realization.segments[observed])), linewidths=1.6,
                                        colors=["black"], label=f"observed ({int(observed.sum())})", zorder=3))
    _draw_area(right, area)
    if realization.core_box is not None:
        (x0, y0), (x1, y1) = realization.core_box
        right.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, edgecolor="grey", linestyle="--",
                                  linewidth=1.0, label="core box", zorder=4))
        margin = 0.03 * max(x1 - x0, y1 - y0)
        right.set_xlim(x0 - margin, x1 + margin)
        right.set_ylim(y0 - margin, y1 + margin)
    right.set_aspect("equal")
    right.set_xlabel("x")
    right.set_title(titles[1])
    right.ticklabel_format(useOffset=False, style="plain")
    right.tick_params(axis="x", labelrotation=30)
    right.legend(loc="best", fontsize="small", framealpha=0.8)
    fig.tight_layout()
    return fig
