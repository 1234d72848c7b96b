"""Kestova geometry Python binding"""

# The classes are pybind11 classes, whose metaclass is pybind11's own
# "pybind11_type" (a subclass of type, not importable by name).
class _pybind11_type(type): ...


class Point2D(metaclass=_pybind11_type):
    def __init__(self, x: float, y: float) -> None: ...
    def value(self, axis: int) -> float:
        """Coordinate along an axis (0 = x, 1 = y, 2 = z)"""
    def string(self) -> str: ...
    def __eq__(self, arg0: object) -> bool: ...

class Point3D(metaclass=_pybind11_type):
    def __init__(self, x: float, y: float, z: float) -> None: ...
    def value(self, axis: int) -> float:
        """Coordinate along an axis (0 = x, 1 = y, 2 = z)"""
    def string(self) -> str: ...
    def __eq__(self, arg0: object) -> bool: ...

class BoundingBox2D(metaclass=_pybind11_type):
    def __init__(self, min: Point2D, max: Point2D) -> None:
        """Box from its min and max corners, stored as given"""
    def min(self) -> Point2D: ...
    def max(self) -> Point2D: ...
    def n_volume(self) -> float:
        """Area (2-D) or volume (3-D); not positive for a degenerate or inverted box"""
    def contains(self, point: Point2D) -> bool:
        """Whether the point lies in the closed box"""

class BoundingBox3D(metaclass=_pybind11_type):
    def __init__(self, min: Point3D, max: Point3D) -> None:
        """Box from its min and max corners, stored as given"""
    def min(self) -> Point3D: ...
    def max(self) -> Point3D: ...
    def n_volume(self) -> float:
        """Area (2-D) or volume (3-D); not positive for a degenerate or inverted box"""
