"""Kestova-Stochastic Python binding"""

from collections.abc import Callable, Sequence
from typing import Any, Union, overload

import numpy.typing as npt

from kestova_geometry_py_geometry import BoundingBox2D, BoundingBox3D, Point2D

# The classes are pybind11 classes, whose metaclass is pybind11's own
# "pybind11_type" (a subclass of type, not importable by name).
class _pybind11_type(type): ...

# Any of the seven distribution records: what DoubleSampler creates and samples.
_DistributionRecord = Union[
    UniformClosed,
    UniformClosedOpen,
    Gaussian,
    TruncatedGaussian,
    VonMises,
    TruncatedLogNormal,
    TruncatedPowerLaw,
]

class StochasticLibrary(metaclass=_pybind11_type):
    # No constructor is bound: calling the class raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    # A plain function attribute of the class, called as StochasticLibrary.initialize().
    @staticmethod
    def initialize() -> None: ...

class SpatialDomain2D(metaclass=_pybind11_type):
    def __init__(self, domain: BoundingBox2D, buffer_size: float) -> None:
        """Create a spatial domain: a core box (the VOI), a buffer zone and the extended box (core + buffer)."""

class SpatialDomain3D(metaclass=_pybind11_type):
    def __init__(self, domain: BoundingBox3D, buffer_size: float) -> None:
        """Create a spatial domain: a core box (the VOI), a buffer zone and the extended box (core + buffer)."""

class DistributionType(metaclass=_pybind11_type):
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, arg0: str, /) -> None: ...
    def get(self) -> str: ...
    def matches(self, arg0: DistributionType, /) -> bool: ...

class UniformClosed(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def min_value(self) -> float: ...
    @min_value.setter
    def min_value(self, value: float) -> None: ...
    @property
    def max_value(self) -> float: ...
    @max_value.setter
    def max_value(self, value: float) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class UniformClosedOpen(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def min_value(self) -> float: ...
    @min_value.setter
    def min_value(self, value: float) -> None: ...
    @property
    def max_value(self) -> float: ...
    @max_value.setter
    def max_value(self, value: float) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class Gaussian(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def mean(self) -> float: ...
    @mean.setter
    def mean(self, value: float) -> None: ...
    @property
    def standard_deviation(self) -> float: ...
    @standard_deviation.setter
    def standard_deviation(self, value: float) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class TruncatedGaussian(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def mean(self) -> float: ...
    @mean.setter
    def mean(self, value: float) -> None: ...
    @property
    def standard_deviation(self) -> float: ...
    @standard_deviation.setter
    def standard_deviation(self, value: float) -> None: ...
    @property
    def min_value(self) -> float | None: ...
    @min_value.setter
    def min_value(self, value: float | None) -> None: ...
    @property
    def max_value(self) -> float | None: ...
    @max_value.setter
    def max_value(self, value: float | None) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class VonMises(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def mean(self) -> float: ...
    @mean.setter
    def mean(self, value: float) -> None: ...
    @property
    def concentration(self) -> float: ...
    @concentration.setter
    def concentration(self, value: float) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class TruncatedLogNormal(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def mean(self) -> float:
        """Mean value of the underlying normal distribution"""
    @mean.setter
    def mean(self, value: float) -> None: ...
    @property
    def standard_deviation(self) -> float:
        """Standard deviation value of the underlying normal distribution"""
    @standard_deviation.setter
    def standard_deviation(self, value: float) -> None: ...
    @property
    def min_value(self) -> float | None: ...
    @min_value.setter
    def min_value(self, value: float | None) -> None: ...
    @property
    def max_value(self) -> float | None: ...
    @max_value.setter
    def max_value(self, value: float | None) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class TruncatedPowerLaw(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def alpha(self) -> float:
        """Alpha value of the power law"""
    @alpha.setter
    def alpha(self, value: float) -> None: ...
    @property
    def min_value(self) -> float | None: ...
    @min_value.setter
    def min_value(self, value: float | None) -> None: ...
    @property
    def max_value(self) -> float | None: ...
    @max_value.setter
    def max_value(self, value: float | None) -> None: ...
    def is_valid(self) -> bool: ...
    @staticmethod
    def distribution_type_static() -> DistributionType: ...
    def distribution_type(self) -> DistributionType: ...
    def string(self) -> str: ...

class RandomEngine(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @overload
    def set_seed(self, number: int) -> None:
        """Set RNG seed using integer"""
    @overload
    def set_seed(self, word: str) -> None:
        """Set RNG seed using string"""
    def sample_uniform_closed(self, law: UniformClosed) -> float:
        """Sample a double from a uniform closed distribution"""
    def sample_uniform_closed_open(self, law: UniformClosedOpen) -> float:
        """Sample a double from a uniform closed-open distribution"""
    def sample_gaussian(self, law: Gaussian) -> float:
        """Sample a value from a Gaussian distribution"""
    def sample_truncated_gaussian(self, law: TruncatedGaussian) -> float:
        """Sample a value from a truncated Gaussian"""
    def sample_von_mises(self, law: VonMises) -> float:
        """Sample a value from a Von Mises-Fisher"""
    def sample_truncated_lognormal(self, law: TruncatedLogNormal) -> float:
        """Sample a value from a Truncated Log Normal"""
    def sample_truncated_powerlaw(self, law: TruncatedPowerLaw) -> float:
        """Sample a value from a Truncated Power Law"""
    def sample_log(self) -> float:
        """Return a logarithmically uniform random value"""
    def sample_bernoulli(self, probability_of_success: float) -> bool:
        """Sample a boolean with given success probability"""

class DoubleDistributionDescription(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def name(self) -> str: ...
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def distribution_type(self) -> DistributionType: ...
    @distribution_type.setter
    def distribution_type(self, value: DistributionType) -> None: ...
    @property
    def min_value(self) -> float | None: ...
    @min_value.setter
    def min_value(self, value: float | None) -> None: ...
    @property
    def max_value(self) -> float | None: ...
    @max_value.setter
    def max_value(self, value: float | None) -> None: ...
    @property
    def mean(self) -> float | None: ...
    @mean.setter
    def mean(self, value: float | None) -> None: ...
    @property
    def standard_deviation(self) -> float | None: ...
    @standard_deviation.setter
    def standard_deviation(self, value: float | None) -> None: ...
    @property
    def kappa(self) -> float | None:
        """Set up kappa which is the concentration parameter for Von Mises Distribution law"""
    @kappa.setter
    def kappa(self, value: float | None) -> None: ...
    @property
    def alpha(self) -> float | None:
        """Set up alpha which is the exponent parameter for power law Distribution law"""
    @alpha.setter
    def alpha(self, value: float | None) -> None: ...
    def string(self) -> str:
        """Return a detailed description of the Distribution law"""

class Distribution(metaclass=_pybind11_type):
    """The variant of the seven distribution records; values cross into Python
    as an object of the record class the variant holds."""

    # No constructor is bound: calling the class raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...

class DoubleSampler(metaclass=_pybind11_type):
    # No constructor is bound: calling the class raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @staticmethod
    def create_distribution(desc: DoubleDistributionDescription) -> _DistributionRecord:
        """Create a distribution from a description"""
    @staticmethod
    def create_rad_angle_distribution_from_degree(desc: DoubleDistributionDescription) -> _DistributionRecord:
        """Create a angle distribution in radian from a description provided in degree"""
    @staticmethod
    def sample(engine: RandomEngine, dist: _DistributionRecord) -> float:
        """Sample a value from a distribution using a RandomEngine"""

class StatisticsMonitor(metaclass=_pybind11_type):
    def __init__(self, nb_energy_terms: int) -> None:
        """Create a StatisticsMonitor for a given number of energy terms"""
    def add_realization(self, values: Sequence[float]) -> None:
        """Add a realization (vector of doubles) to update statistics"""
    def statiscal_count(self) -> int:
        """Return the number of realizations added"""
    @property
    def means(self) -> list[float]:
        """Return the computed mean values for each energy term"""
    @property
    def variances(self) -> list[float]:
        """Return the computed variances for each energy term"""

class SimulationPrinterConfigurator(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def print_statistics(self) -> bool: ...
    @print_statistics.setter
    def print_statistics(self, value: bool) -> None: ...
    @property
    def statistics_filename(self) -> str: ...
    @statistics_filename.setter
    def statistics_filename(self, value: str) -> None: ...
    @property
    def print_statistics_summary(self) -> bool: ...
    @print_statistics_summary.setter
    def print_statistics_summary(self, value: bool) -> None: ...
    @property
    def statistics_summary_filename(self) -> str: ...
    @statistics_summary_filename.setter
    def statistics_summary_filename(self, value: str) -> None: ...
    @property
    def print_realisations(self) -> bool: ...
    @print_realisations.setter
    def print_realisations(self, value: bool) -> None: ...
    @property
    def realisations_prefix(self) -> str: ...
    @realisations_prefix.setter
    def realisations_prefix(self, value: str) -> None: ...
    @property
    def realisations_print_frequency(self) -> int: ...
    @realisations_print_frequency.setter
    def realisations_print_frequency(self, value: int) -> None: ...
    @property
    def output_folder(self) -> str: ...
    @output_folder.setter
    def output_folder(self, value: str) -> None: ...

class SimulationConfigurator(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def realizations(self) -> int:
        """Number of realizations to generate"""
    @realizations.setter
    def realizations(self, value: int) -> None: ...
    @property
    def metropolis_hasting_steps(self) -> int:
        """Number of Metropolis-Hastings steps per realization"""
    @metropolis_hasting_steps.setter
    def metropolis_hasting_steps(self, value: int) -> None: ...
    @property
    def burn_in_steps(self) -> int:
        """Number of burn-in steps before recording realizations"""
    @burn_in_steps.setter
    def burn_in_steps(self, value: int) -> None: ...
    @property
    def printer(self) -> SimulationPrinterConfigurator | None:
        """Optional SimulationPrinter for output"""
    @printer.setter
    def printer(self, value: SimulationPrinterConfigurator | None) -> None: ...
    def string(self) -> str:
        """Return a detailed description of the object set simulation configurator"""

class FractureSetDescription(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    @property
    def name(self) -> str: ...
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def length(self) -> DoubleDistributionDescription: ...
    @length.setter
    def length(self, value: DoubleDistributionDescription) -> None: ...
    @property
    def azimuth(self) -> DoubleDistributionDescription: ...
    @azimuth.setter
    def azimuth(self, value: DoubleDistributionDescription) -> None: ...
    @property
    def p20(self) -> float: ...
    @p20.setter
    def p20(self, value: float) -> None: ...
    @property
    def p21(self) -> float: ...
    @p21.setter
    def p21(self, value: float) -> None: ...
    def add_observed_fracture(self, arg0: Point2D, arg1: Point2D, /) -> None: ...
    @property
    def minimal_spacing(self) -> float: ...
    @minimal_spacing.setter
    def minimal_spacing(self, value: float) -> None: ...
    @property
    def birth_ratio(self) -> float: ...
    @birth_ratio.setter
    def birth_ratio(self, value: float) -> None: ...
    @property
    def death_ratio(self) -> float: ...
    @death_ratio.setter
    def death_ratio(self, value: float) -> None: ...
    @property
    def change_ratio(self) -> float: ...
    @change_ratio.setter
    def change_ratio(self, value: float) -> None: ...
    def string(self) -> str:
        """Return a detailed description of the fracture set"""

class FractureSimulationRunner(metaclass=_pybind11_type):
    def __init__(self, box: SpatialDomain2D, *, buffer_follows_model: bool = False) -> None: ...
    def add_x_node_monitoring(self, double: float) -> None:
        """Add a monitoring value for x node, value should be in[0.,1.]."""
    def add_abutment(
        self,
        abutting: str,
        abutted: str,
        gamma: float,
        tolerance: float,
        *,
        birth_ratio: float = 1.0,
        death_ratio: float = 1.0,
        change_ratio: float = 1.0,
        band_share: float = 0.5,
        abutted_ratio: float = 0.0,
    ) -> None:
        """Ask (before initialize) for abutments of the set `abutting` on the set `abutted` (the same set allowed): the energy term '<abutting>_on_<abutted>_abutments' (ends of abutting fractures in the core box lying within `tolerance` of an abutted fracture, gamma per end) and moves that put ends in the tolerance bands, weighted like a set's moves; band_share is their share of band proposals. abutted_ratio > 0 adds a birth-death move of the abutted set, of that weight, whose births put fractures across the abutting set's ends (the same band share)."""
    @property
    def abutments(self) -> list[dict[str, Any]]:
        """The abutments asked for, in order, as dicts (abutting, abutted, gamma, tolerance, ratios, band_share, abutted_ratio, term)."""
    def add_fracture_set_descriptor(self, descriptor: FractureSetDescription) -> None:
        """Add a fracture set configuration to the simulation."""
    def initialize(self) -> None:
        """Initialize internal samplers, energy terms, and proposal kernels."""
    def check_statistics(self, statistic_monitoring: StatisticsMonitor) -> None:
        """Check computed statistics after simulation."""
    def string(self) -> str:
        """Return a detailed description of the simulation configurator."""
    def run(
        self,
        engine: RandomEngine,
        config: SimulationConfigurator,
        *,
        progress: bool | Callable[[RunProgress], object] | None = None,
        on_realization: Callable[[int], object] | None = None,
        release_gil: bool = False,
        trace_every: int | None = None,
    ) -> StatisticsMonitor:
        """Run the simulation and return statistics monitoring results."""
    @property
    def term_names(self) -> tuple[str, ...]:
        """Names of the energy terms, in the order of the statistics (empty before initialize)."""
    def statistics(self) -> list[float]:
        """Every energy term's statistic of the current configuration, recounted, in term order."""
    def configuration(self) -> dict[str, Any]:
        """The current configuration as numpy arrays: segments (n, 2, 2), set_index, observed, start_in_core, with set_names (creation order, empty sets included), core_box and buffer_size."""
    def acceptance(self, *, cumulative: bool = False) -> list[dict[str, Any]]:
        """Proposals, impossible proposals and acceptances per set and move (birth, death, change), for the last run or, with cumulative=True, since initialize."""
    def trace(self) -> dict[str, Any]:
        """The statistics trace of the last run made with trace_every: steps, values (one column per term), every, burn_in_steps and names."""
    def set_model_parameter(self, term: str, value: float) -> None:
        """Replace the model parameter (gamma) of the named energy term, keeping the configuration and the chain. A value outside the range the term was asked for with (inter_set_x_nodes in [0, 1], an abutment gamma finite and > 0) is refused with that call's message, and nothing changes."""
    def model_parameter(self, term: str) -> float:
        """The model parameter (gamma) of the named energy term."""
    def use_grid_index(self, *, cell_size: float | None = None) -> None:
        """Lay the spatial index behind the neighbour queries out as a grid of square cells of side cell_size (None: default_grid_cell_size(); 0: back to the R-tree, the default layout), before or after initialize and between runs; the configuration and the chain stay. The grid speeds up networks of many short fractures; it changes the order in which neighbour queries visit fractures, hence the seeded results of models that depend on it (the abutment band moves), not those of density, intensity, spacing and crossing terms. A cell size that is not a finite number >= 0 is refused."""
    def default_grid_cell_size(self) -> float:
        """The cell side use_grid_index takes when given none: the largest of the largest mean fracture length over the sets, twice the largest minimal spacing and twice the largest abutment tolerance, at most the larger side of the extended box. Needs the fracture sets added."""
    @property
    def grid_cell_size(self) -> float:
        """The cell side of the grid the spatial index uses; 0 for the R-tree."""
    @property
    def running(self) -> bool:
        """True while a run of this runner is in progress."""
    @property
    def buffer_follows_model(self) -> bool:
        """True when the density and intensity energies count in the whole extended box (the buffer follows the model); statistics count in the core box either way."""

class RunProgress(metaclass=_pybind11_type):
    # No constructor is bound: runs make these records.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @property
    def phase(self) -> str: ...
    @property
    def step(self) -> int: ...
    @property
    def total_steps(self) -> int: ...
    @property
    def realization(self) -> int: ...
    @property
    def realizations(self) -> int: ...
    @property
    def elapsed(self) -> float: ...
    @property
    def proposed(self) -> int: ...
    @property
    def impossible(self) -> int: ...
    @property
    def accepted(self) -> int: ...
    @property
    def statistics(self) -> list[float]: ...

# Network analysis: numpy arrays in, dicts of numpy arrays out (see each docstring).
def window_clip(segments: npt.ArrayLike, window: tuple[float, float, float, float]) -> dict[str, Any]:
    """What the closed window (xmin, ymin, xmax, ymax) holds of each segment ((n, 2, 2) array), decided exactly."""
def network_contacts(segments: npt.ArrayLike, tolerance: float = 0.0) -> dict[str, Any]:
    """Every pair of segments (an (n, 2, 2) array) that meet, decided exactly (candidates from a grid)."""
def probe_contacts(probes: npt.ArrayLike, segments: npt.ArrayLike, tolerance: float = 0.0) -> dict[str, Any]:
    """Every (probe, segment) pair that meets (or lies within the tolerance)."""
def network_topology(
    segments: npt.ArrayLike, window: tuple[float, float, float, float], tolerance: float = 0.0
) -> dict[str, Any]:
    """Topology of a network of segments ((n, 2, 2) array) in the closed window (xmin, ymin, xmax, ymax)."""
def trace_topology(
    segments: npt.ArrayLike,
    trace: npt.ArrayLike,
    rings: Sequence[npt.ArrayLike],
    circle: tuple[float, float, float] | None = None,
    tolerance: float = 0.0,
    field: bool = False,
    ring_polygon: list[int] = ...,
) -> dict[str, Any]:
    """Topology of traces (pieces, the trace of each piece) clipped to an area (rings or a circle)."""
