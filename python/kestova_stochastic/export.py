"""Export of a pattern's segments to VTK files (through meshio) for ParaView.

Each segment becomes one line cell between two points of its own (z = 0).
Cell data:

* ``set`` -- the position of the segment's set in ``pattern.sets`` (0, 1, ...),
  so colouring by ``set`` in ParaView shows one colour per fracture set;
* ``length`` -- the segment's length;
* ``azimuth`` -- its azimuth in degrees clockwise from north, in [0, 360).

Two file kinds, chosen by the suffix (or ``file_format``):

* ``.vtk`` -- legacy VTK (format 4.2, read by every ParaView version);
* ``.vtu`` -- VTK XML unstructured grid.

meshio writes both kinds as unstructured grids of line cells; it has no
writer for polydata (.vtp), and ParaView shows either exactly like polydata.
"""

from __future__ import annotations

import os
from pathlib import Path

import meshio
import numpy as np

from .io import Pattern

__all__ = ["to_meshio", "write_vtk"]

_FORMATS = {".vtk": "vtk42", ".vtu": "vtu"}
_FORMAT_NAMES = {"vtk": "vtk42", "vtk42": "vtk42", "vtk51": "vtk", "vtu": "vtu"}


def to_meshio(pattern: Pattern, *, skip_non_finite: bool = False) -> meshio.Mesh:
    """The segments as a meshio mesh of line cells with the cell data described above.

    A segment with a non-finite coordinate (nan, inf) cannot be drawn: it raises
    ``ValueError`` naming its line in the pattern file, unless ``skip_non_finite``
    leaves it out.
    """
    finite = np.isfinite(pattern.segments).all(axis=(1, 2))
    if not finite.all() and not skip_non_finite:
        bad = np.flatnonzero(~finite)
        lines = ", ".join(str(i + 2) for i in bad[:10]) + (" ..." if len(bad) > 10 else "")
        raise ValueError(f"{pattern.path}: {len(bad)} segment(s) with a non-finite coordinate "
                         f"(file line {lines}); pass skip_non_finite=True to leave them out")
    segments = pattern.segments[finite]
    count = len(segments)
    points = np.zeros((2 * count, 3), dtype=np.float64)
    points[:, :2] = segments.reshape(2 * count, 2)
    connectivity = np.arange(2 * count, dtype=np.int64).reshape(count, 2)
    if count == 0:
        # No cell data for no cells: empty data arrays make the legacy files unreadable.
        return meshio.Mesh(points, [("line", connectivity)])
    return meshio.Mesh(
        points,
        [("line", connectivity)],
        cell_data={
            "set": [pattern.set_index[finite].astype(np.int32)],
            "length": [pattern.lengths()[finite]],
            "azimuth": [pattern.azimuths()[finite]],
        },
    )


def write_vtk(
    pattern: Pattern,
    path: str | os.PathLike[str],
    *,
    file_format: str | None = None,
    binary: bool = True,
    skip_non_finite: bool = False,
) -> int:
    """Write the segments to a VTK file; returns the number of line cells written.

    ``file_format`` is "vtk" (legacy 4.2), "vtk51" (legacy 5.1) or "vtu" (XML);
    by default it follows the suffix of ``path`` (.vtk or .vtu). ``binary``
    (the default) writes the arrays in binary form (compressed for .vtu);
    ``binary=False`` writes readable text.
    Missing folders are created.
    """
    target = Path(path)
    if file_format is None:
        fmt = _FORMATS.get(target.suffix.lower())
        if fmt is None:
            raise ValueError(f"cannot tell the VTK kind from {target.name!r}: use a .vtk or .vtu "
                             "suffix, or pass file_format='vtk' / 'vtu'")
    else:
        fmt = _FORMAT_NAMES.get(file_format.lower())
        if fmt is None:
            raise ValueError(f"unknown file_format {file_format!r}; expected one of "
                             f"{', '.join(sorted(_FORMAT_NAMES))}")
    mesh = to_meshio(pattern, skip_non_finite=skip_non_finite)
    if target.parent != Path(""):
        target.parent.mkdir(parents=True, exist_ok=True)
    meshio.write(target, mesh, file_format=fmt, binary=binary)
    return len(mesh.cells[0].data)
