"""What a run leaves in memory: statistics traces and move acceptance.

* :func:`trace_of` turns ``runner.trace()`` -- every term's statistic every
  ``trace_every`` steps of the last run, kept up to date by the chain at the
  cost of a step -- into a :class:`Trace`, which the chain diagnostics read;
* :func:`acceptance_table` prints ``runner.acceptance()``: per set and kind of
  move, how many proposals were made, how many were impossible (nothing to
  remove or change, or a hard-core term, or a change leaving the laws) and how
  many were accepted.

Example::

    monitor = runner.run(engine, config, trace_every=100)
    trace = trace_of(runner)
    print(trace.column("NE_density")[~trace.burn_in][:5])
    print(acceptance_table(runner))
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping, Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["Trace", "acceptance_table", "trace_of"]


@dataclass(frozen=True)
class Trace:
    """Every term's statistic every ``every`` steps of one run.

    ``steps[r]`` is the number of steps of the run after which row ``r`` of
    ``values`` (one column per term, in ``names`` order) was recorded; row 0 is
    the state the run started from. The first ``burn_in_steps`` steps are the
    burn-in: ``burn_in`` marks their rows.
    """

    steps: npt.NDArray[np.uint64]
    values: npt.NDArray[np.float64]
    names: tuple[str, ...]
    every: int
    burn_in_steps: int

    @property
    def burn_in(self) -> npt.NDArray[np.bool_]:
        """True for the rows recorded during burn-in (the starting state included)."""
        marks: npt.NDArray[np.bool_] = self.steps <= self.burn_in_steps
        return marks

    def column(self, name: str) -> npt.NDArray[np.float64]:
        if name not in self.names:
            raise KeyError(f"no statistic {name!r} in the trace (statistics: {', '.join(self.names)})")
        column: npt.NDArray[np.float64] = self.values[:, self.names.index(name)]
        return column

    def after_burn_in(self) -> npt.NDArray[np.float64]:
        """The rows recorded after burn-in, shape (rows, terms)."""
        rows: npt.NDArray[np.float64] = self.values[~self.burn_in]
        return rows


def trace_of(runner: Any) -> Trace:
    """The trace of the runner's last run made with ``trace_every``; a clear
    error when that run recorded none."""
    data = runner.trace()
    if len(data["steps"]) == 0:
        raise ValueError("the runner's last run recorded no trace: run it with trace_every=k")
    return Trace(steps=np.asarray(data["steps"], dtype=np.uint64),
                 values=np.asarray(data["values"], dtype=np.float64), names=tuple(data["names"]),
                 every=int(data["every"]), burn_in_steps=int(data["burn_in_steps"]))


def acceptance_table(source: Any, *, cumulative: bool = False) -> str:
    """A text table of move acceptance: a runner (its last run, or everything
    since ``initialize`` with ``cumulative``) or the rows ``runner.acceptance()``
    returns."""
    rows: Sequence[Mapping[str, Any]] = (source.acceptance(cumulative=cumulative)
                                         if hasattr(source, "acceptance") else source)
    header = ("set", "move", "proposed", "impossible", "accepted", "accepted %")
    lines = [header]
    for row in rows:
        if row["proposed"] == 0:
            continue
        rate = 100.0 * row["accepted"] / row["proposed"]
        lines.append((str(row["set"]), str(row["move"]), str(row["proposed"]), str(row["impossible"]),
                      str(row["accepted"]), f"{rate:.1f}"))
    widths = [max(len(line[k]) for line in lines) for k in range(len(header))]
    return "\n".join("  ".join(cell.ljust(w) if k < 2 else cell.rjust(w) for k, (cell, w) in
                               enumerate(zip(line, widths))) for line in lines)
