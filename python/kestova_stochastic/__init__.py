"""Companion package of the kestova_stochastic_py_stochastic extension module.

* :mod:`kestova_stochastic.io` reads the statistics, summary and pattern files
  that a simulation run writes into numpy arrays (needs numpy);
* :mod:`kestova_stochastic.plot` draws networks, rose diagrams, length
  histograms and statistics traces (needs matplotlib);
* :mod:`kestova_stochastic.export` writes a pattern's segments to VTK files that
  ParaView opens (needs meshio);
* :mod:`kestova_stochastic.analysis` measures a network: intensities (P10, P20,
  P21), topology (I, Y, X nodes and branches), clusters and percolation in a
  box, a polygon or a circle, in the window or the field convention (needs the
  extension module);
* :mod:`kestova_stochastic.area` holds the target areas besides the box:
  :class:`~kestova_stochastic.area.PolygonArea` and
  :class:`~kestova_stochastic.area.CircleArea`;
* :mod:`kestova_stochastic.diagnostics` tells whether a chain has mixed:
  autocorrelation times, effective sample sizes, Monte Carlo errors, split R-hat;
* :mod:`kestova_stochastic.network` is the in-memory network record that the
  runner hands out (:func:`~kestova_stochastic.network.current_network`), the
  pattern reader returns and plots, exports and the analysis take;
* :mod:`kestova_stochastic.runs` reads what a run leaves in memory: statistics
  traces and the move acceptance table;
* :mod:`kestova_stochastic.gis` reads observed fractures from GeoPackage,
  Shapefile, GeoJSON or CSV files and writes realizations to GeoPackage or
  GeoJSON (fiona for GeoPackage and Shapefile); it reads field maps: polyline
  traces and the target area they were mapped in;
* :mod:`kestova_stochastic.fieldmap` takes a model's sets, length and azimuth
  laws, calibration targets and observed fractures from a field map (needs
  scipy).

The simulation itself is in the extension module::

    import kestova_stochastic_py_stochastic as ks
"""

from .diagnostics import ChainDiagnostics, diagnose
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
from .network import Network, current_network
from .runs import Trace, acceptance_table, trace_of

__version__ = "0.1.0"

__all__ = [
    "ChainDiagnostics",
    "diagnose",
    "MalformedFileError",
    "Network",
    "Trace",
    "acceptance_table",
    "current_network",
    "trace_of",
    "Pattern",
    "Statistics",
    "Summary",
    "pattern_files",
    "read_pattern",
    "read_statistics",
    "read_summary",
]
