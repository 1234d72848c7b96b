"""Readers for the files a simulation run writes.

Three layouts, all plain text with one record per line:

* statistics file -- ``# Simulation Statistics``, the names line (term names
  joined by `` ; ``), an empty line, then one line of values per realization
  (`` ; ``-joined, six significant digits). Several runs may append to one file,
  so the header only appears once at the top.
* summary file -- ``# Summary statistics``, the names line, an empty line, then
  ``# Count:``, the count, ``# Means:``, the means, ``# Variances:``, the variances.
* pattern file -- ``#nb_objects<TAB>N`` then N lines
  ``LINESTRING (x0 y0, x1 y1)<TAB><set uuid>``, listed set by set in the order
  the sets were created.

Numbers may be ``nan``, ``inf`` or ``-inf``. Files written on Windows end their
lines with CR LF; both line ends are accepted. Any departure from the layout
raises :class:`MalformedFileError`, whose message names the file and the line.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Sequence, Union

import numpy as np
import numpy.typing as npt

from .network import Network

PathLike = Union[str, "os.PathLike[str]"]

STATISTICS_HEADER = "# Simulation Statistics"
SUMMARY_HEADER = "# Summary statistics"
PATTERN_HEADER = "#nb_objects"
SEPARATOR = " ; "

__all__ = [
    "MalformedFileError",
    "Statistics",
    "Summary",
    "Pattern",
    "read_statistics",
    "read_summary",
    "read_pattern",
    "pattern_files",
]

# A number as the run writes it: decimal or exponent form (also the shortest
# round-trip form of the segment coordinates), or nan / inf with an optional sign.
_NUMBER = r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?(?:nan|inf)"
_NUMBER_RE = re.compile(rf"(?:{_NUMBER})\Z")
_COUNT_RE = re.compile(r"\d+\Z")
_SEGMENT_RE = re.compile(
    rf"LINESTRING \(({_NUMBER}) ({_NUMBER}), ({_NUMBER}) ({_NUMBER})\)\t([^\s]+)\Z"
)


class MalformedFileError(ValueError):
    """A file does not follow the layout the run writes.

    ``path`` is the file, ``line`` the 1-based line number of the problem (None
    when it concerns the whole file) and ``reason`` the bare explanation.
    """

    def __init__(self, path: PathLike, line: int | None, reason: str) -> None:
        self.path = os.fspath(path)
        self.line = line
        self.reason = reason
        where = f"{self.path}, line {line}" if line is not None else self.path
        super().__init__(f"{where}: {reason}")


@dataclass(frozen=True)
class Statistics:
    """The content of a statistics file.

    ``names`` are the energy-term names in column order; ``values`` has one row
    per realization and one column per term (shape ``(realizations, terms)``).
    """

    path: str
    names: tuple[str, ...]
    values: npt.NDArray[np.float64]

    @property
    def n_realizations(self) -> int:
        return int(self.values.shape[0])

    def column(self, name: str) -> npt.NDArray[np.float64]:
        """The values of one term over the realizations."""
        return self.values[:, _column_index(self.names, name, self.path)]

    def running_means(self) -> npt.NDArray[np.float64]:
        """Mean of the first k realizations, for every k (same shape as ``values``)."""
        counts = np.arange(1, self.n_realizations + 1, dtype=np.float64)[:, None]
        return np.cumsum(self.values, axis=0) / counts


@dataclass(frozen=True)
class Summary:
    """The content of a summary file: count, means and sample variances per term."""

    path: str
    names: tuple[str, ...]
    count: int
    means: npt.NDArray[np.float64]
    variances: npt.NDArray[np.float64]

    def mean(self, name: str) -> float:
        return float(self.means[_column_index(self.names, name, self.path)])

    def variance(self, name: str) -> float:
        return float(self.variances[_column_index(self.names, name, self.path)])


#: A pattern file's content is a :class:`~kestova_stochastic.network.Network`
#: whose ``sets`` are the set uuids in file order (sets without fractures are
#: absent), with ``path`` set and no observed flags or core box.
Pattern = Network


def _column_index(names: Sequence[str], name: str, path: str) -> int:
    try:
        return list(names).index(name)
    except ValueError:
        raise KeyError(f"{path}: no energy term named {name!r} (terms: {', '.join(names) or 'none'})") from None


def _read_lines(path: PathLike) -> tuple[str, list[str]]:
    """The file's lines without their line ends (LF or CR LF)."""
    name = os.fspath(path)
    raw = Path(name).read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        line = raw.count(b"\n", 0, error.start) + 1
        raise MalformedFileError(name, line, "the text is not valid UTF-8") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the line end of the last line, not an extra empty line
    return name, [line[:-1] if line.endswith("\r") else line for line in lines]


def _parse_values(path: str, line_number: int, text: str, expected: int, what: str) -> list[float]:
    tokens = text.split(SEPARATOR) if text else []
    if len(tokens) != expected:
        raise MalformedFileError(
            path, line_number,
            f"expected {expected} {what} separated by '{SEPARATOR}', found {len(tokens)}: {text!r}")
    values = []
    for token in tokens:
        if not _NUMBER_RE.match(token):
            raise MalformedFileError(path, line_number, f"{token!r} is not a number")
        values.append(float(token))
    return values


def _parse_names(text: str) -> tuple[str, ...]:
    return tuple(text.split(SEPARATOR)) if text else ()


def _expect_line(path: str, lines: list[str], index: int, expected: str) -> None:
    if index >= len(lines):
        raise MalformedFileError(path, index + 1, f"the file ends early; expected {expected!r}")
    if lines[index] != expected:
        raise MalformedFileError(path, index + 1, f"expected {expected!r}, found {lines[index]!r}")


def read_statistics(path: PathLike) -> Statistics:
    """Read a statistics file (one row of term statistics per realization)."""
    name, lines = _read_lines(path)
    _expect_line(name, lines, 0, STATISTICS_HEADER)
    if len(lines) < 2:
        raise MalformedFileError(name, 2, "the file ends early; expected the line of term names")
    names = _parse_names(lines[1])
    _expect_line(name, lines, 2, "")
    rows = [_parse_values(name, number + 1, lines[number], len(names), "values")
            for number in range(3, len(lines))]
    values = np.array(rows, dtype=np.float64).reshape(len(rows), len(names))
    return Statistics(path=name, names=names, values=values)


def read_summary(path: PathLike) -> Summary:
    """Read a summary file (count, means and variances of the term statistics)."""
    name, lines = _read_lines(path)
    _expect_line(name, lines, 0, SUMMARY_HEADER)
    if len(lines) < 2:
        raise MalformedFileError(name, 2, "the file ends early; expected the line of term names")
    names = _parse_names(lines[1])
    _expect_line(name, lines, 2, "")
    _expect_line(name, lines, 3, "# Count:")
    if len(lines) < 5:
        raise MalformedFileError(name, 5, "the file ends early; expected the count")
    if not _COUNT_RE.match(lines[4]):
        raise MalformedFileError(name, 5, f"the count {lines[4]!r} is not a non-negative integer")
    count = int(lines[4])
    _expect_line(name, lines, 5, "# Means:")
    if len(lines) < 7:
        raise MalformedFileError(name, 7, "the file ends early; expected the means")
    means = _parse_values(name, 7, lines[6], len(names), "means")
    _expect_line(name, lines, 7, "# Variances:")
    if len(lines) < 9:
        raise MalformedFileError(name, 9, "the file ends early; expected the variances")
    variances = _parse_values(name, 9, lines[8], len(names), "variances")
    if len(lines) > 9:
        raise MalformedFileError(name, 10, f"unexpected content after the variances: {lines[9]!r}")
    return Summary(path=name, names=names, count=count,
                   means=np.array(means, dtype=np.float64),
                   variances=np.array(variances, dtype=np.float64))


def read_pattern(path: PathLike) -> Pattern:
    """Read a pattern file (the segments of one realization and their set ids)."""
    name, lines = _read_lines(path)
    if not lines:
        raise MalformedFileError(name, 1, f"the file is empty; expected '{PATTERN_HEADER}\\t<count>'")
    header, _, count_text = lines[0].partition("\t")
    if header != PATTERN_HEADER or not _COUNT_RE.match(count_text):
        raise MalformedFileError(name, 1, f"expected '{PATTERN_HEADER}\\t<count>', found {lines[0]!r}")
    count = int(count_text)
    if len(lines) - 1 != count:
        line = len(lines) + 1 if len(lines) - 1 < count else count + 2
        raise MalformedFileError(
            name, line, f"the header announces {count} objects but the file lists {len(lines) - 1}")
    segments = np.empty((count, 2, 2), dtype=np.float64)
    set_index = np.empty(count, dtype=np.intp)
    positions: dict[str, int] = {}
    for row in range(count):
        match = _SEGMENT_RE.match(lines[row + 1])
        if match is None:
            raise MalformedFileError(
                name, row + 2,
                f"expected 'LINESTRING (x0 y0, x1 y1)<TAB><set id>', found {lines[row + 1]!r}")
        x0, y0, x1, y1, set_id = match.groups()
        segments[row] = ((float(x0), float(y0)), (float(x1), float(y1)))
        set_index[row] = positions.setdefault(set_id, len(positions))
    return Network(segments=segments, set_index=set_index, sets=tuple(positions), path=name)


_PATTERN_INDEX_RE = re.compile(r"(\d+)\.txt\Z")


def pattern_files(folder: PathLike, prefix: str = "pattern_") -> list[tuple[int, Path]]:
    """The pattern files of a run folder as (realization index, path), by index.

    Matches ``<prefix><index>.txt``, the names the run gives them.
    """
    found: list[tuple[int, Path]] = []
    for entry in _iter_files(Path(folder)):
        if not entry.name.startswith(prefix):
            continue
        match = _PATTERN_INDEX_RE.match(entry.name[len(prefix):])
        if match:
            found.append((int(match.group(1)), entry))
    return sorted(found)


def _iter_files(folder: Path) -> Iterator[Path]:
    return (entry for entry in folder.iterdir() if entry.is_file())
