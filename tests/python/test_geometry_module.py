import pytest

from kestova_geometry_py_geometry import BoundingBox2D, BoundingBox3D, Point2D, Point3D


def test_points():
    p = Point2D(1.5, -2)
    assert (p.value(0), p.value(1)) == (1.5, -2.0)
    assert p.string() == "(1.5, -2)"
    assert repr(p) == "Point2D(1.5, -2)"
    q = Point3D(x=1, y=2, z=3)
    assert [q.value(axis) for axis in range(3)] == [1.0, 2.0, 3.0]
    with pytest.raises(IndexError):
        p.value(2)


def test_boxes_are_stored_as_given():
    box = BoundingBox2D(Point2D(0, 0), Point2D(10, 5))
    assert box.n_volume() == 50.0
    assert box.contains(Point2D(10, 5)) and box.contains(Point2D(0, 0))
    assert not box.contains(Point2D(10.5, 1))
    assert (box.min().value(0), box.max().value(1)) == (0.0, 5.0)
    assert repr(box) == "<BoundingBox2D min=(0, 0) max=(10, 5)>"
    assert BoundingBox2D(Point2D(10, 10), Point2D(0, 0)).n_volume() < 0
    assert BoundingBox3D(Point3D(0, 0, 0), Point3D(1, 2, 3)).n_volume() == 6.0
