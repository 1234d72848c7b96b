import logging
import math

import pytest

import kestova_stochastic_py_stochastic as ks

LOGGER = "kestova_stochastic_py_stochastic"

RECORDS = [
    # class name, fields in order with their defaults
    ("UniformClosed", [("min_value", 0.0), ("max_value", 1.0)]),
    ("UniformClosedOpen", [("min_value", 0.0), ("max_value", 1.0)]),
    ("Gaussian", [("mean", 0.0), ("standard_deviation", 1.0)]),
    ("TruncatedGaussian", [("mean", 0.0), ("standard_deviation", 1.0), ("min_value", None), ("max_value", None)]),
    ("VonMises", [("mean", 0.0), ("concentration", 1.0)]),
    ("TruncatedLogNormal", [("mean", 0.0), ("standard_deviation", 1.0), ("min_value", None), ("max_value", None)]),
    ("TruncatedPowerLaw", [("alpha", 2.0), ("min_value", None), ("max_value", None)]),
]
OPTIONAL_FIELDS = [(name, field) for name, fields in RECORDS for field, default in fields if default is None]
FLOAT_FIELDS = [(name, field) for name, fields in RECORDS for field, default in fields if default is not None]


def test_classes_registered_in_order():
    names = ["DistributionType"] + [name for name, _ in RECORDS]
    positions = [list(vars(ks)).index(name) for name in names]
    assert positions == sorted(positions)
    for name in names:
        assert getattr(ks, name).__module__ == "kestova_stochastic_py_stochastic"


@pytest.mark.parametrize("name, fields", RECORDS)
def test_defaults_and_kind_name(name, fields):
    cls = getattr(ks, name)
    record = cls()
    for field, default in fields:
        value = getattr(record, field)
        assert value == default and type(value) is type(default), field
    assert cls.distribution_type_static().get() == name
    assert record.distribution_type_static().get() == name
    assert record.distribution_type().get() == name
    assert record.distribution_type().matches(ks.DistributionType(name))


@pytest.mark.parametrize("name, fields", RECORDS)
def test_members_and_docstrings(name, fields):
    cls = getattr(ks, name)
    documented = {
        ("TruncatedLogNormal", "mean"): "Mean value of the underlying normal distribution",
        ("TruncatedLogNormal", "standard_deviation"): "Standard deviation value of the underlying normal distribution",
        ("TruncatedPowerLaw", "alpha"): "Alpha value of the power law",
    }
    for field, _ in fields:
        prop = getattr(cls, field)
        assert isinstance(prop, property) and prop.fset is not None
        assert (prop.__doc__ or "") == documented.get((name, field), "")
    for method, returns in [("is_valid", "bool"), ("distribution_type", "DistributionType"), ("string", "str")]:
        # only the signature line: methods carry no docstring
        assert getattr(cls, method).__doc__.strip().endswith(returns), method
    # no __repr__ of their own: the default object representation
    assert repr(cls()).startswith(f"<kestova_stochastic_py_stochastic.{name} object at ")
    with pytest.raises(TypeError):
        cls(1.0)


@pytest.mark.parametrize("name, field", FLOAT_FIELDS)
def test_float_fields_convert_numbers_and_refuse_others(name, field):
    record = getattr(ks, name)()
    setattr(record, field, 2)
    assert getattr(record, field) == 2.0 and type(getattr(record, field)) is float
    setattr(record, field, -0.25)
    assert getattr(record, field) == -0.25
    for bad in ["3", None, [1.0]]:
        with pytest.raises(TypeError):
            setattr(record, field, bad)
        assert getattr(record, field) == -0.25


@pytest.mark.parametrize("name, field", OPTIONAL_FIELDS)
def test_optional_fields_take_numbers_or_none(name, field):
    record = getattr(ks, name)()
    setattr(record, field, 1)
    assert getattr(record, field) == 1.0 and type(getattr(record, field)) is float
    with pytest.raises(TypeError):
        setattr(record, field, "x")
    assert getattr(record, field) == 1.0
    setattr(record, field, None)
    assert getattr(record, field) is None


def test_distribution_type_constructors_and_matches():
    assert ks.DistributionType().get() == ""
    assert ks.DistributionType("UniformClosedOpen").matches(ks.UniformClosedOpen.distribution_type_static())
    assert not ks.DistributionType("uniformclosed").matches(ks.UniformClosed.distribution_type_static())
    assert not ks.DistributionType("UniformClosed ").matches(ks.UniformClosed.distribution_type_static())
    assert ks.DistributionType("ε").get() == "ε"
    with pytest.raises(TypeError):
        ks.DistributionType(3)
    with pytest.raises(TypeError):
        ks.DistributionType("a").matches("a")


def make(name, **fields):
    record = getattr(ks, name)()
    for field, value in fields.items():
        setattr(record, field, value)
    return record


@pytest.mark.parametrize("record, text", [
    (make("UniformClosed"), "UniformClosed[0,1]"),
    (make("UniformClosed", min_value=-1.5, max_value=1234567), "UniformClosed[-1.5,1.23457e+06]"),
    (make("UniformClosedOpen", max_value=34.56789), "UniformClosedOpen[0,34.5679]"),
    (make("Gaussian"), "Gaussian(0,1)"),
    (make("TruncatedGaussian"), "TruncatedGaussian(0,1) in [-inf,+inf]"),
    (make("TruncatedGaussian", min_value=1.5), "TruncatedGaussian(0,1) in [1.500000,+inf]"),
    (make("VonMises", concentration=50), "VonMises(mean=0,kappa=50)"),
    (make("TruncatedLogNormal"), "TruncatedLogNormal(0,1) in [0.,+inf]"),
    (make("TruncatedLogNormal", min_value=2, max_value=3.5), "TruncatedLogNormal(0,1) in [2.000000,3.500000]"),
    (make("TruncatedPowerLaw"), "TruncatedPowerLaw(alpha=2) in [ε,+inf]"),
    (make("TruncatedPowerLaw", min_value=1.5), "TruncatedPowerLaw(alpha=2) in [1.500000,+inf]"),
    (make("TruncatedPowerLaw", alpha=1e-7, max_value=10), "TruncatedPowerLaw(alpha=1e-07) in [ε,10.000000]"),
])
def test_text_forms(record, text):
    assert record.string() == text


@pytest.mark.parametrize("record, valid, level, message", [
    (make("UniformClosed", min_value=3, max_value=3), True, logging.WARNING,
     "[Uniform Closed] - check range boundaries definintion [3,3]."),
    (make("UniformClosedOpen", min_value=3, max_value=3), False, logging.ERROR,
     "[Uniform ClosedOpen] - check range boundaries definintion [3,3]."),
    (make("UniformClosed", min_value=1, max_value=0), False, logging.ERROR,
     "[Uniform Closed] - check range boundaries definintion [1,0]."),
    (make("UniformClosed", min_value=math.nan), False, logging.ERROR,
     "[Uniform Closed] - check range boundaries definintion [nan,1]."),
    (make("TruncatedLogNormal"), True, None, None),
    (make("TruncatedLogNormal", standard_deviation=0), False, logging.ERROR,
     "[Truncated TruncatedLogNormal] - check mean and standard deviation N(0,0)."),
    (make("TruncatedLogNormal", min_value=5), True, None, None),
    (make("TruncatedLogNormal", max_value=-1), False, logging.ERROR,
     "[Truncated TruncatedLogNormal] - check range boundaries definintion [0,-1]."),
    (make("TruncatedPowerLaw"), True, None, None),
    (make("TruncatedPowerLaw", alpha=0), False, logging.ERROR,
     "[TruncatedPowerLaw] - exponent alpha must be > 0: alpha=0"),
    (make("TruncatedPowerLaw", alpha=math.inf), False, logging.ERROR,
     "[TruncatedPowerLaw] - exponent alpha must be > 0: alpha=inf"),
    (make("TruncatedPowerLaw", min_value=0), False, logging.ERROR,
     "[TruncatedPowerLaw] - min_value must be positive: 0"),
    (make("TruncatedPowerLaw", min_value=3, max_value=3), False, logging.ERROR,
     "[TruncatedPowerLaw] - min_value >= max_value: [3,3]"),
    (make("TruncatedPowerLaw", min_value=math.nan), True, None, None),
    (make("Gaussian", standard_deviation=-1), False, logging.ERROR,
     "[Gaussian] - check mean and standard deviation N(0,-1)."),
    (make("TruncatedGaussian", min_value=2, max_value=1), False, logging.ERROR,
     "[TruncatedGaussian] - check range boundaries definition [2,1]."),
    (make("VonMises", concentration=-0.5), False, logging.ERROR,
     "[VonMises] - check mean and concentration VM(0,-0.5)."),
    (make("VonMises", concentration=0), True, None, None),
])
def test_is_valid_logs_one_record(caplog, record, valid, level, message):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert record.is_valid() is valid
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert records == ([] if level is None else [(level, message)])
