import math

import pytest

import kestova_stochastic_py_stochastic as ks

METHODS = [
    # method, record class, docstring
    ("sample_uniform_closed", "UniformClosed", "Sample a double from a uniform closed distribution"),
    ("sample_uniform_closed_open", "UniformClosedOpen", "Sample a double from a uniform closed-open distribution"),
    ("sample_gaussian", "Gaussian", "Sample a value from a Gaussian distribution"),
    ("sample_truncated_gaussian", "TruncatedGaussian", "Sample a value from a truncated Gaussian"),
    ("sample_von_mises", "VonMises", "Sample a value from a Von Mises-Fisher"),
    ("sample_truncated_lognormal", "TruncatedLogNormal", "Sample a value from a Truncated Log Normal"),
    ("sample_truncated_powerlaw", "TruncatedPowerLaw", "Sample a value from a Truncated Power Law"),
]


def draws(engine, count=10):
    law = ks.Gaussian()
    return [engine.sample_gaussian(law) for _ in range(count)]


def seeded(*args, **kwargs):
    engine = ks.RandomEngine()
    engine.set_seed(*args, **kwargs)
    return engine


def test_repr_whatever_the_seed():
    engine = ks.RandomEngine()
    assert repr(engine) == "<RandomEngine>"
    engine.set_seed("abc")
    assert repr(engine) == "<RandomEngine>"


@pytest.mark.parametrize("method, doc", [(m, d) for m, _, d in METHODS] + [
    ("sample_log", "Return a logarithmically uniform random value"),
    ("sample_bernoulli", "Sample a boolean with given success probability"),
])
def test_docstrings(method, doc):
    assert getattr(ks.RandomEngine, method).__doc__.rstrip().endswith(doc)


def test_set_seed_overload_docstrings_in_order():
    doc = ks.RandomEngine.set_seed.__doc__
    first = doc.index("number: int")
    second = doc.index("word: str")
    assert first < doc.index("Set RNG seed using integer") < second < doc.index("Set RNG seed using string")


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**63, 2**64 - 1])
def test_integer_seeds_accepted_and_reproducible(seed):
    assert draws(seeded(seed)) == draws(seeded(number=seed))


def test_unseeded_engine_uses_the_default_seed():
    assert draws(ks.RandomEngine()) == draws(seeded(5489))


def test_seeds_select_sequences():
    assert draws(seeded(1)) != draws(seeded(2))
    assert draws(seeded("abc")) == draws(seeded(word="abc"))
    assert draws(seeded("abc")) != draws(seeded("abd"))
    # the integer form and the string form are different seeds
    assert draws(seeded(number=5)) != draws(seeded(word="5"))
    # non-ASCII text is seeded from its UTF-8 bytes
    assert draws(seeded("épi")) == draws(seeded(word="épi"))
    assert draws(seeded("épi")) != draws(seeded("epi"))


def test_reseeding_restarts_the_sequence():
    engine = seeded(77)
    first = draws(engine)
    engine.set_seed(77)
    assert draws(engine) == first


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, None, b"x", [1]])
def test_bad_seeds_refused_and_engine_unchanged(bad):
    engine = seeded(3)
    with pytest.raises(TypeError):
        engine.set_seed(bad)
    assert draws(engine) == draws(seeded(3))


def test_keywords_must_match_the_overload():
    engine = ks.RandomEngine()
    with pytest.raises(TypeError):
        engine.set_seed(number="abc")
    with pytest.raises(TypeError):
        engine.set_seed(word=5)


@pytest.mark.parametrize("method, record_class, doc", METHODS)
def test_each_method_takes_only_its_record(method, record_class, doc):
    engine = ks.RandomEngine()
    value = getattr(engine, method)(getattr(ks, record_class)())
    assert isinstance(value, float) and math.isfinite(value)
    assert isinstance(getattr(engine, method)(law=getattr(ks, record_class)()), float)
    other = "Gaussian" if record_class != "Gaussian" else "VonMises"
    with pytest.raises(TypeError):
        getattr(engine, method)(getattr(ks, other)())
    with pytest.raises(TypeError):
        getattr(engine, method)(0.5)


def test_record_fields_reach_the_draw():
    engine = ks.RandomEngine()
    law = ks.Gaussian()
    law.mean, law.standard_deviation = 1e6, 1e-9
    assert abs(engine.sample_gaussian(law) - 1e6) < 1e-6
    power = ks.TruncatedPowerLaw()
    power.alpha, power.min_value, power.max_value = 0.5, 3.0, 3.5
    assert all(3.0 <= engine.sample_truncated_powerlaw(power) <= 3.5 for _ in range(200))
    tail = ks.TruncatedGaussian()
    tail.min_value = 8.0
    assert all(engine.sample_truncated_gaussian(tail) >= 8.0 for _ in range(200))
    closed_open = ks.UniformClosedOpen()
    closed_open.min_value, closed_open.max_value = 1.0, math.nextafter(1.0, 2.0)
    assert all(engine.sample_uniform_closed_open(closed_open) == 1.0 for _ in range(200))


def test_uniform_closed_open_matches_its_cdf():
    # One-sample Kolmogorov-Smirnov test, 0.1% level: sqrt(n) D_n < 1.95.
    engine = seeded("ks")
    law = ks.UniformClosedOpen()
    law.min_value, law.max_value = -2.0, 6.0
    n = 5000
    sample = sorted(engine.sample_uniform_closed_open(law) for _ in range(n))
    d = max(max((x + 2.0) / 8.0 - i / n, (i + 1) / n - (x + 2.0) / 8.0) for i, x in enumerate(sample))
    assert math.sqrt(n) * d < 1.95


@pytest.mark.parametrize("method, record_class, fields, message", [
    ("sample_uniform_closed", "UniformClosed", {"min_value": 2.0}, "[RandomEngine] UniformClosed: min_value > max_value"),
    ("sample_gaussian", "Gaussian", {"standard_deviation": 0.0}, "[RandomEngine] Gaussian: standard_deviation"),
    ("sample_truncated_gaussian", "TruncatedGaussian", {"min_value": 1.0, "max_value": 0.0},
     "[RandomEngine] TruncatedGaussian: min_value >= max_value"),
    ("sample_von_mises", "VonMises", {"concentration": -1.0}, "[RandomEngine] VonMises: concentration"),
    ("sample_truncated_lognormal", "TruncatedLogNormal", {"max_value": -1.0},
     "[RandomEngine] TruncatedLogNormal: min_value >= max_value"),
    ("sample_truncated_powerlaw", "TruncatedPowerLaw", {"alpha": 0.5, "min_value": 1.0},
     "[RandomEngine] TruncatedPowerLaw: alpha <= 1 needs an upper bound (alpha=0.5)"),
])
def test_invalid_records_raise_runtime_error(method, record_class, fields, message):
    record = getattr(ks, record_class)()
    for field, value in fields.items():
        setattr(record, field, value)
    with pytest.raises(RuntimeError, match="^" + message.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        getattr(ks.RandomEngine(), method)(record)


def test_sample_log_and_bernoulli():
    engine = seeded(11)
    logs = [engine.sample_log() for _ in range(2000)]
    assert all(math.isfinite(v) and v <= 0.0 for v in logs)
    assert all(engine.sample_bernoulli(1.0) for _ in range(100))
    assert not any(engine.sample_bernoulli(0.0) for _ in range(100))
    assert engine.sample_bernoulli(probability_of_success=1) is True
    n, p = 4000, 0.25
    hits = sum(engine.sample_bernoulli(p) for _ in range(n))
    assert abs(hits - n * p) < 3.29 * math.sqrt(n * p * (1 - p)) + 1
    with pytest.raises(TypeError):
        engine.sample_bernoulli("0.5")


def test_draw_counts_do_not_depend_on_bernoulli_outcome():
    a, b = seeded(5), seeded(5)
    for _ in range(50):
        a.sample_bernoulli(0.0)
        b.sample_bernoulli(1.0)
    assert draws(a) == draws(b)
