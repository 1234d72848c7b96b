import math

import pytest

from kestova_geometry_py_geometry import BoundingBox2D, BoundingBox3D, Point2D, Point3D
from kestova_stochastic_py_stochastic import SpatialDomain2D, SpatialDomain3D

DOCSTRING = (
    "\n                Create a spatial domain composed of:\n\n"
    "                - a core domain (the VOI)\n"
    "                - a buffer zone\n"
    "                - the extended domain (domain + buffer)\n\n"
    "                Arguments:\n"
    "                    domain (BoundingBox): main domain / VOI\n"
    "                    buffer_size (float): buffer thickness\n"
    "            ")


def box2(x0, y0, x1, y1):
    return BoundingBox2D(Point2D(x0, y0), Point2D(x1, y1))


def box3(x0, y0, z0, x1, y1, z1):
    return BoundingBox3D(Point3D(x0, y0, z0), Point3D(x1, y1, z1))


def test_docstring_is_exact():
    # pybind11 shows the signature line first and ends the text with a line feed.
    for cls in (SpatialDomain2D, SpatialDomain3D):
        assert cls.__init__.__doc__.endswith(") -> None\n\n" + DOCSTRING + "\n")


@pytest.mark.parametrize("domain_type, box, buffer, message", [
    (SpatialDomain2D, box2(0, 0, 10, 0), 1.0,
     "[SpatialDomain] - Undefined Spatial Domain (volume == 0)."),
    (SpatialDomain2D, box2(0, 0, 10, 0), -1.0,  # the volume check comes first
     "[SpatialDomain] - Undefined Spatial Domain (volume == 0)."),
    (SpatialDomain2D, box2(10, 10, 0, 0), 0.0,  # inverted box
     "[SpatialDomain] - Undefined Spatial Domain (volume == -100)."),
    (SpatialDomain2D, box2(0, 0, math.nan, 1), 0.0,
     "[SpatialDomain] - Undefined Spatial Domain (volume == nan)."),
    (SpatialDomain2D, box2(0, 0, 10, 10), -1.5,
     "[SpatialDomain] buffer size must be non-negative ( buffer == -1.5)"),
    (SpatialDomain2D, box2(0, 0, 10, 10), math.nan,
     "[SpatialDomain] buffer size must be non-negative ( buffer == nan)"),
    (SpatialDomain3D, box3(0, 0, 0, 1, 1, 0), 1.0,
     "[SpatialDomain] - Undefined Spatial Domain (volume == 0)."),
    (SpatialDomain3D, box3(0, 0, 0, 1, 1, 1), -2.0,
     "[SpatialDomain] buffer size must be non-negative ( buffer == -2)"),
])
def test_invalid_domains_are_refused_with_their_message(domain_type, box, buffer, message):
    with pytest.raises(RuntimeError) as error:
        domain_type(box, buffer)
    assert str(error.value) == message


@pytest.mark.parametrize("domain_type, box", [(SpatialDomain2D, box2(0, 0, 10, 10)),
                                              (SpatialDomain3D, box3(0, 0, 0, 1, 2, 3))])
@pytest.mark.parametrize("buffer", [0, 0.0, 2.5, 7])
def test_valid_domains_are_built(domain_type, box, buffer):
    domain_type(box, buffer)
    domain_type(domain=box, buffer_size=buffer)


def test_wrong_argument_types_raise_type_error():
    with pytest.raises(TypeError):
        SpatialDomain2D(None, 1.0)
    with pytest.raises(TypeError):
        SpatialDomain2D(box3(0, 0, 0, 1, 1, 1), 1.0)
    with pytest.raises(TypeError):
        SpatialDomain2D(box2(0, 0, 1, 1), "wide")
