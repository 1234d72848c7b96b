"""Companion package of the kestova_stochastic_py_stochastic extension module.

* :mod:`kestova_stochastic.io` reads the statistics, summary and pattern files
  that a simulation run writes into numpy arrays (needs numpy);
* :mod:`kestova_stochastic.plot` draws networks, rose diagrams, length
  histograms and statistics traces (needs matplotlib);
* :mod:`kestova_stochastic.export` writes a pattern's segments to VTK files that
  ParaView opens (needs meshio).

The simulation itself is in the extension module::

    import kestova_stochastic_py_stochastic as ks
"""

from .io import (
    MalformedFileError,
    Pattern,
    Statistics,
    Summary,
    pattern_files,
    read_pattern,
    read_statistics,
    read_summary,
)

__version__ = "0.1.0"

__all__ = [
    "MalformedFileError",
    "Pattern",
    "Statistics",
    "Summary",
    "pattern_files",
    "read_pattern",
    "read_statistics",
    "read_summary",
]
