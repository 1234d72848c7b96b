"""Plain, picklable descriptions of a fracture network model.

The extension objects (``FractureSetDescription``, ``FractureSimulationRunner``,
...) cannot be pickled, so anything that has to travel to another process --
a Dask worker for instance -- is described with the frozen dataclasses of this
module, which hold only numbers, strings and tuples.  :func:`build_runner`
turns such a description into an initialized ``FractureSimulationRunner`` in
the process that calls it.

Example::

    from kestova_stochastic.model import (DistributionModel, DomainModel,
                                          FractureSetModel, NetworkModel)

    model = NetworkModel(
        domain=DomainModel(0.0, 0.0, 10.0, 10.0, buffer=1.0),
        sets=(
            FractureSetModel(
                name="N1",
                length=DistributionModel("UniformClosed", min_value=1.0, max_value=3.0),
                azimuth=DistributionModel("VonMises", mean=30.0, kappa=10.0),
                p20=0.5,
                observed_fractures=(((1.0, 1.0), (2.0, 3.0)),),
            ),
        ),
        x_node_beta=0.5,
    )
"""

from __future__ import annotations

from dataclasses import dataclass, field
from numbers import Real
from typing import Any, Optional, Tuple

__all__ = [
    "AbutmentModel",
    "DISTRIBUTION_KINDS",
    "DistributionModel",
    "DomainModel",
    "FractureSetModel",
    "NetworkModel",
    "build_runner",
]

#: The distribution kinds a :class:`DistributionModel` may name: the record
#: classes of the extension module.
DISTRIBUTION_KINDS: Tuple[str, ...] = (
    "UniformClosed",
    "UniformClosedOpen",
    "Gaussian",
    "TruncatedGaussian",
    "VonMises",
    "TruncatedLogNormal",
    "TruncatedPowerLaw",
)

Point = Tuple[float, float]
Fracture = Tuple[Point, Point]


def _number(owner: str, label: str, value: Any) -> float:
    """``value`` as a float; bools and non-numbers are refused."""
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{owner}.{label} must be a number, not {type(value).__name__}")
    return float(value)


def _optional_number(owner: str, label: str, value: Any) -> Optional[float]:
    return None if value is None else _number(owner, label, value)


def _text(owner: str, label: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{owner}.{label} must be a str, not {type(value).__name__}")
    return value


def _point(owner: str, label: str, value: Any) -> Point:
    try:
        coordinates = tuple(value)
    except TypeError:
        raise TypeError(f"{owner}.{label} must be a pair (x, y), not {type(value).__name__}") from None
    if len(coordinates) != 2:
        raise ValueError(f"{owner}.{label} must be a pair (x, y), got {len(coordinates)} values")
    return (_number(owner, label + "[0]", coordinates[0]), _number(owner, label + "[1]", coordinates[1]))


@dataclass(frozen=True)
class DistributionModel:
    """A distribution description: the kind of law and its optional numbers.

    ``kind`` names one of :data:`DISTRIBUTION_KINDS`.  The numbers keep the
    meaning they have in ``DoubleDistributionDescription``; an azimuth is given
    in degrees.
    """

    kind: str
    name: str = "default_distribution"
    min_value: Optional[float] = None
    max_value: Optional[float] = None
    mean: Optional[float] = None
    standard_deviation: Optional[float] = None
    kappa: Optional[float] = None
    alpha: Optional[float] = None

    def __post_init__(self) -> None:
        owner = "DistributionModel"
        kind = _text(owner, "kind", self.kind)
        if kind not in DISTRIBUTION_KINDS:
            raise ValueError(f"{owner}.kind must be one of {', '.join(DISTRIBUTION_KINDS)}; got {kind!r}")
        _text(owner, "name", self.name)
        for label in ("min_value", "max_value", "mean", "standard_deviation", "kappa", "alpha"):
            object.__setattr__(self, label, _optional_number(owner, label, getattr(self, label)))


@dataclass(frozen=True)
class DomainModel:
    """The simulation window: core box from (xmin, ymin) to (xmax, ymax) and a buffer."""

    xmin: float
    ymin: float
    xmax: float
    ymax: float
    buffer: float = 0.0

    def __post_init__(self) -> None:
        for label in ("xmin", "ymin", "xmax", "ymax", "buffer"):
            object.__setattr__(self, label, _number("DomainModel", label, getattr(self, label)))


@dataclass(frozen=True)
class FractureSetModel:
    """Every field of a fracture set description, observed fractures included.

    ``observed_fractures`` is a sequence of ``((x0, y0), (x1, y1))`` pairs, start
    first; it is stored as a tuple of tuples.  Defaults are those of a new
    ``FractureSetDescription``.
    """

    name: str
    length: DistributionModel
    azimuth: DistributionModel
    p20: float = 0.0
    p21: float = 1.0
    minimal_spacing: float = 0.0
    birth_ratio: float = 1.0
    death_ratio: float = 1.0
    change_ratio: float = 1.0
    observed_fractures: Tuple[Fracture, ...] = ()

    def __post_init__(self) -> None:
        owner = "FractureSetModel"
        _text(owner, "name", self.name)
        for label in ("length", "azimuth"):
            if not isinstance(getattr(self, label), DistributionModel):
                raise TypeError(f"{owner}.{label} must be a DistributionModel, "
                                f"not {type(getattr(self, label)).__name__}")
        for label in ("p20", "p21", "minimal_spacing", "birth_ratio", "death_ratio", "change_ratio"):
            object.__setattr__(self, label, _number(owner, label, getattr(self, label)))
        fractures = []
        for index, fracture in enumerate(self.observed_fractures):
            label = f"observed_fractures[{index}]"
            try:
                ends = tuple(fracture)
            except TypeError:
                raise TypeError(f"{owner}.{label} must be a pair of points") from None
            if len(ends) != 2:
                raise ValueError(f"{owner}.{label} must be a pair of points, got {len(ends)} values")
            fractures.append((_point(owner, label + "[0]", ends[0]), _point(owner, label + "[1]", ends[1])))
        object.__setattr__(self, "observed_fractures", tuple(fractures))


@dataclass(frozen=True)
class AbutmentModel:
    """Abutments of the fractures of set ``abutting`` on those of set ``abutted``
    (the same set allowed), as ``runner.add_abutment`` takes them: the term
    ``"<abutting>_on_<abutted>_abutments"`` with parameter ``gamma`` (above 1
    favours abutments) and ``tolerance``, the weights of the band moves and
    ``abutted_ratio``, the weight of the abutted set's move across abutting ends.
    The runner checks the values.
    """

    abutting: str
    abutted: str
    gamma: float
    tolerance: float
    birth_ratio: float = 1.0
    death_ratio: float = 1.0
    change_ratio: float = 1.0
    band_share: float = 0.5
    abutted_ratio: float = 0.0

    def __post_init__(self) -> None:
        owner = "AbutmentModel"
        _text(owner, "abutting", self.abutting)
        _text(owner, "abutted", self.abutted)
        for label in ("gamma", "tolerance", "birth_ratio", "death_ratio", "change_ratio", "band_share",
                      "abutted_ratio"):
            object.__setattr__(self, label, _number(owner, label, getattr(self, label)))

    @property
    def term_name(self) -> str:
        """The energy term's name."""
        return f"{self.abutting}_on_{self.abutted}_abutments"


@dataclass(frozen=True)
class NetworkModel:
    """A whole model: domain, fracture sets in order, the crossing inhibition
    and, beside them, abutments.

    ``x_node_beta`` is the crossing inhibition between sets, in [0, 1]; 1 means
    no inhibition (no crossing term). ``abutments`` (empty by default) lists
    :class:`AbutmentModel` records in the order their terms come.
    ``buffer_follows_model`` (keyword only) is the runner's setting of the same
    name: the density and intensity terms then count in the whole extended box
    with the same p20 and p21, instead of leaving the buffer to the reference
    law; statistics still count in the core box.
    """

    domain: DomainModel
    sets: Tuple[FractureSetModel, ...] = field(default_factory=tuple)
    x_node_beta: float = 1.0
    abutments: Tuple[AbutmentModel, ...] = field(default_factory=tuple)
    buffer_follows_model: bool = field(default=False, kw_only=True)

    def __post_init__(self) -> None:
        if not isinstance(self.domain, DomainModel):
            raise TypeError(f"NetworkModel.domain must be a DomainModel, not {type(self.domain).__name__}")
        sets = tuple(self.sets)
        for index, fracture_set in enumerate(sets):
            if not isinstance(fracture_set, FractureSetModel):
                raise TypeError(f"NetworkModel.sets[{index}] must be a FractureSetModel, "
                                f"not {type(fracture_set).__name__}")
        object.__setattr__(self, "sets", sets)
        object.__setattr__(self, "x_node_beta", _number("NetworkModel", "x_node_beta", self.x_node_beta))
        if not isinstance(self.buffer_follows_model, bool):
            raise TypeError(f"NetworkModel.buffer_follows_model must be a bool, "
                            f"not {type(self.buffer_follows_model).__name__}")
        abutments = tuple(self.abutments)
        for index, abutment in enumerate(abutments):
            if not isinstance(abutment, AbutmentModel):
                raise TypeError(f"NetworkModel.abutments[{index}] must be an AbutmentModel, "
                                f"not {type(abutment).__name__}")
        object.__setattr__(self, "abutments", abutments)


def _distribution_description(module: Any, distribution: DistributionModel) -> Any:
    description = module.DoubleDistributionDescription()
    description.name = distribution.name
    description.distribution_type = getattr(module, distribution.kind).distribution_type_static()
    description.min_value = distribution.min_value
    description.max_value = distribution.max_value
    description.mean = distribution.mean
    description.standard_deviation = distribution.standard_deviation
    description.kappa = distribution.kappa
    description.alpha = distribution.alpha
    return description


_library_ready = False


def _modules() -> Tuple[Any, Any]:
    """The two extension modules, with the stochastic library initialized once per process."""
    global _library_ready
    import kestova_geometry_py_geometry as geometry
    import kestova_stochastic_py_stochastic as stochastic

    if not _library_ready:
        stochastic.StochasticLibrary.initialize()
        _library_ready = True
    return geometry, stochastic


def build_runner(model: NetworkModel, initialize: bool = True) -> Any:
    """Build the ``FractureSimulationRunner`` that ``model`` describes, in this process.

    The runner gets the spatial domain (and the buffer setting), one
    ``FractureSetDescription`` per set (in order, observed fractures
    included), the crossing inhibition and the abutments; with
    ``initialize`` (the default) its engine is then assembled.  Errors of the
    engine (a degenerate domain, a negative p20, ...) propagate as the
    extension raises them (``RuntimeError``).  Which energy terms the model
    has, and their order in the statistics, is the runner's to say: read
    ``runner.term_names`` after ``initialize``.
    """
    if not isinstance(model, NetworkModel):
        raise TypeError(f"model must be a NetworkModel, not {type(model).__name__}")
    geometry, stochastic = _modules()
    domain = model.domain
    box = geometry.BoundingBox2D(geometry.Point2D(domain.xmin, domain.ymin),
                                 geometry.Point2D(domain.xmax, domain.ymax))
    spatial_domain = stochastic.SpatialDomain2D(box, domain.buffer)
    if model.buffer_follows_model:
        runner = stochastic.FractureSimulationRunner(spatial_domain, buffer_follows_model=True)
    else:
        runner = stochastic.FractureSimulationRunner(spatial_domain)
    for fracture_set in model.sets:
        description = stochastic.FractureSetDescription()
        description.name = fracture_set.name
        description.length = _distribution_description(stochastic, fracture_set.length)
        description.azimuth = _distribution_description(stochastic, fracture_set.azimuth)
        description.p20 = fracture_set.p20
        description.p21 = fracture_set.p21
        description.minimal_spacing = fracture_set.minimal_spacing
        description.birth_ratio = fracture_set.birth_ratio
        description.death_ratio = fracture_set.death_ratio
        description.change_ratio = fracture_set.change_ratio
        for start, end in fracture_set.observed_fractures:
            description.add_observed_fracture(geometry.Point2D(*start), geometry.Point2D(*end))
        runner.add_fracture_set_descriptor(description)
    # 1.0 is the runner's own default, so only a different value needs the call
    # (which also validates it).
    if model.x_node_beta != 1.0:
        runner.add_x_node_monitoring(model.x_node_beta)
    for abutment in model.abutments:
        runner.add_abutment(abutment.abutting, abutment.abutted, abutment.gamma, abutment.tolerance,
                            birth_ratio=abutment.birth_ratio, death_ratio=abutment.death_ratio,
                            change_ratio=abutment.change_ratio, band_share=abutment.band_share,
                            abutted_ratio=abutment.abutted_ratio)
    if initialize:
        runner.initialize()
    return runner
