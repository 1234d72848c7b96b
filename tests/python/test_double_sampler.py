import math

import pytest

import kestova_stochastic_py_stochastic as ks

DEGREE = math.pi / 180.0
NUMBER_FIELDS = ["min_value", "max_value", "mean", "standard_deviation", "kappa", "alpha"]
LABELS = {
    "min_value": "\n\t - min value: ",
    "max_value": "\n\t - max value: ",
    "mean": "\n\t - mean value: ",
    "standard_deviation": "\n\t - std value: ",
    "kappa": "\n\t - kappa (von mises concentration) value: ",
    "alpha": "\n\t - alpha (power law exponent) value: ",
}


def description(kind="", name="length", **fields):
    desc = ks.DoubleDistributionDescription()
    desc.name = name
    desc.distribution_type = ks.DistributionType(kind)
    for field, value in fields.items():
        setattr(desc, field, value)
    return desc


def full(kind):
    return description(kind, min_value=2.0, max_value=40.0, mean=10.0, standard_deviation=3.0, kappa=7.0, alpha=2.5)


def test_registration_order_and_module():
    names = list(vars(ks))
    order = ["RandomEngine", "DoubleDistributionDescription", "Distribution", "DoubleSampler"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    for n in order[1:]:
        assert getattr(ks, n).__module__ == "kestova_stochastic_py_stochastic"


def test_default_description():
    desc = ks.DoubleDistributionDescription()
    assert desc.name == "default_distribution"
    assert desc.distribution_type.get() == ""
    assert all(getattr(desc, field) is None for field in NUMBER_FIELDS)
    assert desc.string() == "Distribution - default_distribution\n\t - distribution type: "
    assert repr(desc) == "<DoubleDistributionDescription name=default_distribution>"
    with pytest.raises(TypeError):
        ks.DoubleDistributionDescription("x")


def test_text_gains_lines_in_field_order():
    desc = ks.DoubleDistributionDescription()
    desc.kappa = 2
    desc.mean = 0.5
    assert desc.string() == ("Distribution - default_distribution\n\t - distribution type: "
                             "\n\t - mean value: 0.5\n\t - kappa (von mises concentration) value: 2")
    desc.min_value = 3
    assert "\n\t - min value: 3" in desc.string()
    desc.min_value = None
    assert desc.min_value is None
    assert "min value" not in desc.string()


@pytest.mark.parametrize("field", NUMBER_FIELDS)
def test_each_number_field(field):
    desc = description("Gaussian", name="az")
    setattr(desc, field, 1234567)
    assert getattr(desc, field) == 1234567.0 and type(getattr(desc, field)) is float
    assert desc.string() == "Distribution - az\n\t - distribution type: Gaussian" + LABELS[field] + "1.23457e+06"
    with pytest.raises(TypeError):
        setattr(desc, field, "1")
    assert getattr(desc, field) == 1234567.0
    setattr(desc, field, None)
    assert desc.string() == "Distribution - az\n\t - distribution type: Gaussian"


def test_property_docstrings():
    cls = ks.DoubleDistributionDescription
    assert cls.kappa.__doc__ == "Set up kappa which is the concentration parameter for Von Mises Distribution law"
    assert cls.alpha.__doc__ == "Set up alpha which is the exponent parameter for power law Distribution law"
    for field in ["name", "distribution_type", "min_value", "max_value", "mean", "standard_deviation"]:
        assert not getattr(cls, field).__doc__
    assert cls.string.__doc__.rstrip().endswith("Return a detailed description of the Distribution law")


def test_name_and_kind_attributes():
    desc = ks.DoubleDistributionDescription()
    desc.name = "set 1 length"
    assert repr(desc) == "<DoubleDistributionDescription name=set 1 length>"
    kind = ks.DistributionType("VonMises")
    desc.distribution_type = kind
    assert desc.distribution_type.get() == "VonMises"
    with pytest.raises(TypeError):
        desc.distribution_type = "VonMises"
    with pytest.raises(TypeError):
        desc.name = 3


def test_sampler_class_and_distribution_class():
    with pytest.raises(TypeError):
        ks.Distribution()
    with pytest.raises(TypeError):
        ks.DoubleSampler()
    assert [m for m in vars(ks.Distribution) if not m.startswith("_")] == []
    docs = {
        "create_distribution": "Create a distribution from a description",
        "create_rad_angle_distribution_from_degree":
            "Create a angle distribution in radian from a description provided in degree",
        "sample": "Sample a value from a distribution using a RandomEngine",
    }
    for method, doc in docs.items():
        assert getattr(ks.DoubleSampler, method).__doc__.rstrip().endswith(doc)


MAPPING = [
    # kind, fields of create_distribution, fields of the degree form
    ("UniformClosed", {"min_value": 2.0, "max_value": 40.0}, {"min_value": 2 * DEGREE, "max_value": 40 * DEGREE}),
    ("UniformClosedOpen", {"min_value": 2.0, "max_value": 40.0},
     {"min_value": 2 * DEGREE, "max_value": 40 * DEGREE}),
    ("Gaussian", {"mean": 10.0, "standard_deviation": 3.0}, {"mean": 10 * DEGREE, "standard_deviation": 3 * DEGREE}),
    ("TruncatedGaussian", {"mean": 10.0, "standard_deviation": 3.0, "min_value": 2.0, "max_value": 40.0},
     {"mean": 10 * DEGREE, "standard_deviation": 3 * DEGREE, "min_value": 2 * DEGREE, "max_value": 40 * DEGREE}),
    ("VonMises", {"mean": 10.0, "concentration": 7.0}, {"mean": 10 * DEGREE, "concentration": 7.0}),
    ("TruncatedLogNormal", {"mean": 10.0, "standard_deviation": 3.0, "min_value": 2.0, "max_value": 40.0},
     {"mean": 10 + math.log(DEGREE), "standard_deviation": 3.0, "min_value": 2 * DEGREE, "max_value": 40 * DEGREE}),
    ("TruncatedPowerLaw", {"alpha": 2.5, "min_value": 2.0, "max_value": 40.0},
     {"alpha": 2.5, "min_value": 2 * DEGREE, "max_value": 40 * DEGREE}),
]


@pytest.mark.parametrize("kind, plain, radians", MAPPING)
def test_create_returns_the_concrete_record(kind, plain, radians):
    desc = full(kind)
    record = ks.DoubleSampler.create_distribution(desc)
    assert type(record) is getattr(ks, kind)
    assert {f: getattr(record, f) for f in plain} == plain
    angle = ks.DoubleSampler.create_rad_angle_distribution_from_degree(desc=desc)
    assert type(angle) is getattr(ks, kind)
    for field, value in radians.items():
        assert getattr(angle, field) == pytest.approx(value, rel=1e-15)


def test_returned_records_are_new_independent_objects():
    desc = full("Gaussian")
    first = ks.DoubleSampler.create_distribution(desc)
    second = ks.DoubleSampler.create_distribution(desc)
    assert first is not second
    first.mean = -1.0
    assert second.mean == 10.0
    assert desc.mean == 10.0


def test_absent_bounds_stay_none():
    desc = description("TruncatedPowerLaw", alpha=3)
    record = ks.DoubleSampler.create_distribution(desc)
    assert record.min_value is None and record.max_value is None
    assert record.string() == "TruncatedPowerLaw(alpha=3) in [ε,+inf]"


@pytest.mark.parametrize("kind, missing", [
    ("UniformClosed", "max_value"),
    ("Gaussian", "standard_deviation"),
    ("VonMises", "kappa"),
    ("TruncatedLogNormal", "mean"),
    ("TruncatedPowerLaw", "alpha"),
])
def test_missing_field_is_named(kind, missing):
    desc = full(kind)
    setattr(desc, missing, None)
    expected = f"[DoubleSampler] - distribution 'length' of type {kind} needs {missing}"
    for create in (ks.DoubleSampler.create_distribution, ks.DoubleSampler.create_rad_angle_distribution_from_degree):
        with pytest.raises(RuntimeError) as error:
            create(desc)
        assert str(error.value) == expected


@pytest.mark.parametrize("kind, start", [
    ("", "[DoubleSampler] - distribution 'length' has no distribution type; accepted types: UniformClosed, "),
    ("Uniform", "[DoubleSampler] - distribution 'length' has unknown distribution type 'Uniform'; accepted types: "),
])
def test_unknown_kinds_are_refused(kind, start):
    with pytest.raises(RuntimeError) as error:
        ks.DoubleSampler.create_distribution(full(kind))
    assert str(error.value).startswith(start)
    assert str(error.value).endswith("TruncatedLogNormal, TruncatedPowerLaw")


ENGINE_METHOD = {
    "UniformClosed": "sample_uniform_closed",
    "UniformClosedOpen": "sample_uniform_closed_open",
    "Gaussian": "sample_gaussian",
    "TruncatedGaussian": "sample_truncated_gaussian",
    "VonMises": "sample_von_mises",
    "TruncatedLogNormal": "sample_truncated_lognormal",
    "TruncatedPowerLaw": "sample_truncated_powerlaw",
}


@pytest.mark.parametrize("kind", list(ENGINE_METHOD))
def test_sample_draws_from_any_record_like_the_engine(kind):
    record = ks.DoubleSampler.create_distribution(full(kind))
    via_sampler, via_engine = ks.RandomEngine(), ks.RandomEngine()
    via_sampler.set_seed(kind)
    via_engine.set_seed(kind)
    for _ in range(20):
        assert ks.DoubleSampler.sample(engine=via_sampler, dist=record) == \
            getattr(via_engine, ENGINE_METHOD[kind])(record)
    # a record built by hand is accepted as well
    assert isinstance(ks.DoubleSampler.sample(via_sampler, getattr(ks, kind)()), float)


@pytest.mark.parametrize("bad", [None, 1.0, "Gaussian", ks.DistributionType("Gaussian"),
                                 ks.DoubleDistributionDescription()])
def test_sample_refuses_other_objects(bad):
    with pytest.raises(TypeError):
        ks.DoubleSampler.sample(ks.RandomEngine(), bad)


def test_sample_reports_invalid_records():
    record = ks.TruncatedPowerLaw()
    record.alpha = 0.5
    with pytest.raises(RuntimeError, match=r"alpha <= 1 needs an upper bound"):
        ks.DoubleSampler.sample(ks.RandomEngine(), record)
    with pytest.raises(TypeError):
        ks.DoubleSampler.sample(None, ks.Gaussian())
