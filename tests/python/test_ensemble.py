"""Ensembles of independent chains on Dask: models, pooling, per-realization statistics,
traces, clusters of threads or processes, failures, interruption, progress."""

import contextlib
import importlib.util
import io
import json
import logging
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import replace
from pathlib import Path

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kestova_geometry_py_geometry as geo
import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import diagnostics, ensemble
from kestova_stochastic.ensemble import (ChainError, ChainResult, EnsembleConfig, EnsembleError, EnsembleResult,
                                         pool_moments, pool_statistics, run_chain, run_ensemble,
                                         seed_folder_name)
from kestova_stochastic.model import (DistributionModel, DomainModel, FractureSetModel, NetworkModel,
                                      build_runner)

PYTHON = "/usr/bin/python3"

# One network, written once as plain numbers; the tests build it both through the
# package's model and directly through the extension API, so the two code paths
# are compared rather than one path with itself.
NETWORK = {
    "domain": (0.0, 0.0, 10.0, 10.0, 1.0),
    "x_node_beta": 0.5,
    "sets": [
        {"name": "N1", "length": ("UniformClosed", {"min_value": 0.5, "max_value": 2.0}),
         "azimuth": ("VonMises", {"mean": 30.0, "kappa": 4.0}),
         "p20": 0.3, "p21": 1.5, "minimal_spacing": 0.05,
         "birth_ratio": 1.0, "death_ratio": 1.0, "change_ratio": 0.5,
         "observed": [((1.0, 1.0), (2.0, 3.0))]},
        {"name": "N2", "length": ("TruncatedPowerLaw", {"alpha": 2.5, "min_value": 0.5, "max_value": 4.0}),
         "azimuth": ("UniformClosed", {"min_value": 100.0, "max_value": 140.0}),
         "p20": 0.2, "p21": 1.0, "minimal_spacing": 0.0,
         "birth_ratio": 2.0, "death_ratio": 1.0, "change_ratio": 1.0,
         "observed": [((5.0, 5.0), (7.0, 5.0)), ((3.0, 8.0), (3.0, 9.5))]},
    ],
}
EXPECTED_TERMS = ("N1_density", "N1_intensity", "N1_min_spacing", "N2_density", "inter_set_x_nodes")

SMALL = {"realizations": 12, "metropolis_hasting_steps": 60, "burn_in_steps": 150}


def network_model(network=NETWORK, **changes):
    def distribution(spec):
        kind, numbers = spec
        return DistributionModel(kind, **numbers)

    sets = tuple(
        FractureSetModel(name=s["name"], length=distribution(s["length"]), azimuth=distribution(s["azimuth"]),
                         p20=s["p20"], p21=s["p21"], minimal_spacing=s["minimal_spacing"],
                         birth_ratio=s["birth_ratio"], death_ratio=s["death_ratio"],
                         change_ratio=s["change_ratio"], observed_fractures=s["observed"])
        for s in network["sets"])
    model = NetworkModel(domain=DomainModel(*network["domain"]), sets=sets, x_node_beta=network["x_node_beta"])
    if changes:
        model = replace(model, **changes)
    return model


def direct_runner(network=NETWORK):
    """The same network built with the extension API alone."""
    ks.StochasticLibrary.initialize()
    xmin, ymin, xmax, ymax, buffer = network["domain"]
    box = geo.BoundingBox2D(geo.Point2D(xmin, ymin), geo.Point2D(xmax, ymax))
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(box, buffer))
    for s in network["sets"]:
        description = ks.FractureSetDescription()
        description.name = s["name"]
        for attribute in ("length", "azimuth"):
            kind, numbers = s[attribute]
            law = ks.DoubleDistributionDescription()
            law.distribution_type = getattr(ks, kind).distribution_type_static()
            for field, value in numbers.items():
                setattr(law, field, value)
            setattr(description, attribute, law)
        for field in ("p20", "p21", "minimal_spacing", "birth_ratio", "death_ratio", "change_ratio"):
            setattr(description, field, s[field])
        for start, end in s["observed"]:
            description.add_observed_fracture(geo.Point2D(*start), geo.Point2D(*end))
        runner.add_fracture_set_descriptor(description)
    runner.add_x_node_monitoring(network["x_node_beta"])
    return runner


def direct_chain(seed, realizations, metropolis_hasting_steps, burn_in_steps, network=NETWORK, trace_every=None):
    """One chain run in this process through the extension API: (count, means, variances),
    and the runner for what else it holds (its trace)."""
    runner = direct_runner(network)
    runner.initialize()
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    config = ks.SimulationConfigurator()
    config.realizations = realizations
    config.metropolis_hasting_steps = metropolis_hasting_steps
    config.burn_in_steps = burn_in_steps
    monitor = runner.run(engine, config, progress=False, trace_every=trace_every)
    return (monitor.statiscal_count(), tuple(monitor.means), tuple(monitor.variances)), runner


def assert_chain_equals_direct(chain, network=NETWORK, **counts):
    assert chain.ok, chain.error
    assert (chain.count, chain.means, chain.variances) == direct_chain(chain.seed, network=network, **counts)[0]


def assert_statistics_agree_with_moments(chain):
    """The chain's per-realization statistics have its monitor's count, means and variances
    (up to the rounding of two summation orders)."""
    values = chain.statistics
    assert values.dtype == np.float64 and values.shape == (chain.count, len(chain.term_names))
    scale = 1e-10 * (1.0 + np.abs(values).max(axis=0))
    assert np.all(np.abs(values.mean(axis=0) - chain.means) <= scale)
    assert np.all(np.abs(values.var(axis=0, ddof=1) - chain.variances) <= scale * (1.0 + np.abs(values).max(axis=0)))


@pytest.fixture(scope="module")
def client():
    """A local cluster of two single-threaded workers in this process, as run_ensemble starts by default."""
    with ensemble._local_client(2) as c:
        yield c


def module_folders():
    """Folders this process imports the two extension modules and the package from."""
    folders = []
    for name in ("kestova_stochastic_py_stochastic", "kestova_geometry_py_geometry", "kestova_stochastic"):
        spec = importlib.util.find_spec(name)
        folder = os.path.dirname(spec.origin)
        if spec.submodule_search_locations is not None:
            folder = os.path.dirname(folder)
        if folder not in folders:
            folders.append(folder)
    return folders


# --------------------------------------------------------------------------- pooling


@pytest.mark.parametrize("sizes", [[5, 7, 11], [1, 1, 1], [0, 4, 0, 3], [2], [1], [3, 1000], [1, 9]])
def test_pool_moments_equals_moments_of_all_values_together(sizes):
    rng = np.random.default_rng(sum(sizes) * 31 + len(sizes))
    # Each part has its own centre, so the spread between parts matters.
    parts = [rng.normal(loc=[10.0 * i, -3.0 * i], scale=[1.0, 5.0], size=(n, 2)) for i, n in enumerate(sizes)]
    summaries = [(len(p), p.mean(axis=0) if len(p) else [0.0, 0.0],
                  p.var(axis=0, ddof=1) if len(p) > 1 else [0.0, 0.0]) for p in parts]
    count, means, variances = pool_moments(summaries)
    together = np.concatenate(parts)
    assert count == len(together)
    np.testing.assert_allclose(means, together.mean(axis=0), rtol=1e-12, atol=1e-12)
    expected = together.var(axis=0, ddof=1) if len(together) > 1 else [0.0, 0.0]
    np.testing.assert_allclose(variances, expected, rtol=1e-12, atol=1e-12)


def test_pool_moments_differs_from_averaging_the_parts():
    # Two parts of variance 1 whose means are 10 apart: the pooled variance carries the gap.
    count, means, variances = pool_moments([(2, [0.0], [2.0]), (2, [10.0], [2.0])])
    values = np.array([-1.0, 1.0, 9.0, 11.0])
    assert count == 4
    assert means == pytest.approx([values.mean()])
    assert variances == pytest.approx([values.var(ddof=1)])
    assert variances[0] > 30.0


@pytest.mark.parametrize("parts, expected", [
    ([], (0, (), ())),
    ([(0, [0.0, 0.0], [0.0, 0.0])], (0, (0.0, 0.0), (0.0, 0.0))),
    ([(1, [4.0], [0.0]), (0, [0.0], [0.0])], (1, (4.0,), (0.0,))),
    ([(0, [], []), (3, [], [])], (3, (), ())),
])
def test_pool_moments_small_counts(parts, expected):
    assert pool_moments(parts) == expected


@pytest.mark.parametrize("parts, message", [
    ([(2, [1.0], [0.5]), (2, [1.0, 2.0], [0.5, 0.5])], "different numbers"),
    ([(2, [1.0, 2.0], [0.5])], "differ in length"),
    ([(-1, [1.0], [0.0])], "non-negative"),
    ([(2.0, [1.0], [0.0])], "non-negative"),
])
def test_pool_moments_refuses_inconsistent_parts(parts, message):
    with pytest.raises(ValueError, match=message):
        pool_moments(parts)


def test_pool_statistics_refuses_failed_or_mismatched_chains():
    good = ChainResult(seed=1, term_names=("a",), count=2, means=(1.0,), variances=(0.5,))
    other = ChainResult(seed=2, term_names=("b",), count=2, means=(1.0,), variances=(0.5,))
    failed = ChainResult(seed=3, error=ChainError(3, "boom"))
    with pytest.raises(ValueError, match="different terms"):
        pool_statistics([good, other])
    with pytest.raises(ValueError, match="failed"):
        pool_statistics([good, failed])
    pooled = pool_statistics([good, good])
    assert (pooled.n_chains, pooled.count, pooled.term_names) == (2, 4, ("a",))


# --------------------------------------------------------------------------- model


def test_model_is_plain_and_picklable():
    model = network_model()
    copy = pickle.loads(pickle.dumps(model))
    assert copy == model
    assert copy.sets[1].observed_fractures == (((5.0, 5.0), (7.0, 5.0)), ((3.0, 8.0), (3.0, 9.5)))
    assert isinstance(copy.sets[0].p20, float)


@pytest.mark.parametrize("make, error, message", [
    (lambda: DistributionModel("Cauchy"), ValueError, "kind must be one of"),
    (lambda: DistributionModel("Gaussian", mean="1"), TypeError, "mean must be a number"),
    (lambda: DistributionModel("Gaussian", mean=True), TypeError, "mean must be a number"),
    (lambda: DomainModel(0, 0, 1, None), TypeError, "ymax must be a number"),
    (lambda: FractureSetModel("S", DistributionModel("Gaussian"), "azimuth"), TypeError, "azimuth must be"),
    (lambda: FractureSetModel("S", DistributionModel("Gaussian"), DistributionModel("Gaussian"),
                              observed_fractures=[((0, 0), (1, 1, 1))]), ValueError, r"\[0\]\[1\] must be a pair"),
    (lambda: FractureSetModel("S", DistributionModel("Gaussian"), DistributionModel("Gaussian"),
                              observed_fractures=[((0, 0),)]), ValueError, "pair of points"),
    (lambda: FractureSetModel(3, DistributionModel("Gaussian"), DistributionModel("Gaussian")), TypeError,
     "name must be a str"),
    (lambda: NetworkModel(DomainModel(0, 0, 1, 1), sets=["S"]), TypeError, r"sets\[0\]"),
    (lambda: NetworkModel((0, 0, 1, 1)), TypeError, "domain must be a DomainModel"),
])
def test_model_refuses_malformed_fields(make, error, message):
    with pytest.raises(error, match=message):
        make()


def one_set_network(**fields):
    base = {"name": "S", "length": ("UniformClosed", {"min_value": 1.0, "max_value": 2.0}),
            "azimuth": ("UniformClosed", {"min_value": 0.0, "max_value": 180.0}),
            "p20": 0.5, "p21": 1.0, "minimal_spacing": 0.0,
            "birth_ratio": 1.0, "death_ratio": 1.0, "change_ratio": 1.0, "observed": []}
    beta = fields.pop("x_node_beta", 1.0)
    base.update(fields)
    return {"domain": (0.0, 0.0, 5.0, 5.0, 0.5), "x_node_beta": beta, "sets": [base]}


# Expected names follow the README's table of energy terms and the thresholds
# under which each optional term is built.
@pytest.mark.parametrize("fields, expected", [
    ({}, ("S_density",)),
    ({"p21": 1.0000005}, ("S_density",)),
    ({"p21": 0.9999995}, ("S_density",)),
    ({"p21": 2.0}, ("S_density", "S_intensity")),
    ({"minimal_spacing": 0.2, "p21": 0.5}, ("S_density", "S_intensity", "S_min_spacing")),
    ({"x_node_beta": 0.5}, ("S_density", "inter_set_x_nodes")),
    ({"x_node_beta": 0.9999995}, ("S_density",)),
])
def test_chain_term_names_are_the_runners(tmp_path, fields, expected):
    model = network_model(one_set_network(**fields))
    config = EnsembleConfig(realizations=2, metropolis_hasting_steps=5, burn_in_steps=0,
                            output_root=str(tmp_path), print_realisations=False, print_statistics=False)
    chain = run_chain(model, 5, config)
    assert chain.term_names == expected == build_runner(model).term_names
    assert len(chain.means) == len(expected) and chain.statistics.shape == (2, len(expected))
    summary = (tmp_path / "seed_5" / "statistics_summary.txt").read_text().splitlines()
    assert summary[1] == " ; ".join(expected)


def test_build_runner_describes_the_same_network_as_the_direct_api():
    assert build_runner(network_model(), initialize=False).string() == direct_runner().string()


def read_statistics_file(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "# Simulation Statistics" and lines[2] == ""
    return tuple(lines[1].split(" ; ")), np.array([[float(v) for v in line.split(" ; ")] for line in lines[3:]])


def assert_matches_written_statistics(chain, folder):
    """The chain's statistics are those its run wrote, to the file's six significant digits."""
    names, written = read_statistics_file(folder / "statistics.txt")
    assert names == chain.term_names
    np.testing.assert_allclose(chain.statistics, written, rtol=6e-6, atol=0)


def test_run_chain_matches_a_direct_run_and_depends_on_the_seed(tmp_path):
    config = EnsembleConfig(**SMALL, output_root=str(tmp_path), print_realisations=False)
    chains = [run_chain(network_model(), seed, config) for seed in (3, "three")]
    for chain in chains:
        assert chain.term_names == EXPECTED_TERMS
        assert chain.count == SMALL["realizations"]
        assert_chain_equals_direct(chain, **SMALL)
        assert_statistics_agree_with_moments(chain)
        assert_matches_written_statistics(chain, tmp_path / seed_folder_name(chain.seed))
        assert chain.trace is None
    assert chains[0].means != chains[1].means
    assert not np.array_equal(chains[0].statistics, chains[1].statistics)


def test_trace_is_the_runners_and_meets_each_realization():
    every = 30
    chain = run_chain(network_model(), 8, EnsembleConfig(**SMALL, trace_every=every))
    _, runner = direct_chain(8, **SMALL, trace_every=every)
    expected = runner.trace()
    trace = chain.trace
    assert (trace.names, trace.every, trace.burn_in_steps) == (EXPECTED_TERMS, every, SMALL["burn_in_steps"])
    assert (expected["names"], expected["every"], expected["burn_in_steps"]) == (
        EXPECTED_TERMS, every, SMALL["burn_in_steps"])
    assert np.array_equal(trace.steps, expected["steps"])
    assert np.array_equal(trace.values, expected["values"])
    total = SMALL["burn_in_steps"] + SMALL["realizations"] * SMALL["metropolis_hasting_steps"]
    assert trace.steps.tolist() == list(range(0, total + 1, every))
    # A realization is taken when its steps are done: the trace row of that step
    # holds the same statistics, kept up to date by the chain instead of recounted.
    ends = SMALL["burn_in_steps"] + SMALL["metropolis_hasting_steps"] * np.arange(1, SMALL["realizations"] + 1)
    rows = trace.values[np.searchsorted(trace.steps, ends)]
    np.testing.assert_allclose(rows, chain.statistics, rtol=1e-9, atol=1e-9)
    # The chain diagnostics read it as one chain of its rows after burn-in.
    names, values = diagnostics.chains_of(trace)
    assert names == EXPECTED_TERMS and np.array_equal(values[0], trace.values[trace.steps > SMALL["burn_in_steps"]])


def test_a_chain_leaves_the_interpreter_to_other_threads(tmp_path):
    """While a chain runs, other threads of its process run Python: here the main thread
    reads the chain's statistics file while the chain is half-way."""
    config = EnsembleConfig(realizations=300, metropolis_hasting_steps=5000, burn_in_steps=0,
                            output_root=str(tmp_path), print_realisations=False)
    path = tmp_path / seed_folder_name(4) / "statistics.txt"
    seen = set()
    previous = sys.getswitchinterval()
    # A thread that held the interpreter lock would now keep it for the whole chain.
    sys.setswitchinterval(1000.0)
    try:
        chain_thread = threading.Thread(target=run_chain, args=(network_model(), 4, config))
        chain_thread.start()
        while chain_thread.is_alive():
            if path.exists():
                seen.add(len(path.read_text().splitlines()) - 3)
            time.sleep(0.002)
        chain_thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert len(path.read_text().splitlines()) - 3 == config.realizations
    assert any(0 < count < config.realizations for count in seen), sorted(seen)


@pytest.mark.parametrize("model, message", [
    (network_model(x_node_beta=2.0), "x node should be inhibitated"),
    (network_model(domain=DomainModel(0.0, 0.0, 10.0, 0.0, 1.0)), "Undefined Spatial Domain"),
])
def test_run_chain_reports_the_engine_message_with_the_seed(model, message):
    with pytest.raises(ChainError, match=message) as caught:
        run_chain(model, 77, EnsembleConfig(**SMALL))
    assert caught.value.seed == 77 and caught.value.error_type == "RuntimeError"
    assert "seed 77" in str(caught.value)
    assert isinstance(caught.value.__cause__, RuntimeError)
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (copy.seed, copy.message, copy.error_type, str(copy)) == (
        77, caught.value.message, "RuntimeError", str(caught.value))


# --------------------------------------------------------------------------- arguments


@pytest.mark.parametrize("fields, error, message", [
    ({"realizations": -1}, ValueError, "realizations"),
    ({"burn_in_steps": 2**32}, ValueError, "burn_in_steps"),
    ({"metropolis_hasting_steps": 1.5}, TypeError, "metropolis_hasting_steps"),
    ({"realizations": True}, TypeError, "realizations"),
    ({"realisations_print_frequency": 0}, ValueError, "realisations_print_frequency"),
    ({"print_statistics": 1}, TypeError, "print_statistics"),
    ({"output_root": ""}, ValueError, "output_root"),
    ({"output_root": 3}, TypeError, "output_root"),
    ({"trace_every": 0}, ValueError, "trace_every"),
    ({"trace_every": 10.0}, TypeError, "trace_every"),
])
def test_config_refuses_bad_values(fields, error, message):
    with pytest.raises(error, match=message):
        EnsembleConfig(**fields)


def test_config_accepts_frequency_zero_without_pattern_files():
    assert EnsembleConfig(print_realisations=False, realisations_print_frequency=0).realisations_print_frequency == 0


@pytest.mark.parametrize("seed, folder", [
    (7, "seed_7"), (2**64 - 1, "seed_18446744073709551615"), ("alpha", "seed_alpha"),
    ("a/b", "seed_a%2Fb"), ("..", "seed_.."), ("x y", "seed_x%20y"), ("", "seed_"),
])
def test_seed_folders_stay_inside_the_output_root(tmp_path, seed, folder):
    assert seed_folder_name(seed) == folder
    assert os.path.dirname(os.path.normpath(os.path.join(str(tmp_path), folder))) == str(tmp_path)


@pytest.mark.parametrize("arguments, error, message", [
    ({"seeds": [1, 1]}, ValueError, "repeat the same chain"),
    ({"seeds": [5, "5"]}, ValueError, "repeat the same chain"),
    ({"seeds": [True]}, TypeError, "int or a str"),
    ({"seeds": [1.0]}, TypeError, "int or a str"),
    ({"seeds": [-1]}, ValueError, "2\\*\\*64"),
    ({"seeds": [2**64]}, ValueError, "2\\*\\*64"),
    ({"seeds": "abc"}, TypeError, "single seed"),
    ({"model": [network_model()]}, ValueError, "1 models given for 2 seeds"),
    ({"model": "model"}, TypeError, "NetworkModel"),
    ({"config": {"realizations": 1}}, TypeError, "EnsembleConfig"),
    ({"on_error": "ignore"}, ValueError, "on_error"),
    ({"n_workers": 0}, ValueError, "n_workers"),
    ({"processes": "yes"}, TypeError, "processes"),
])
def test_run_ensemble_refuses_bad_arguments_before_starting_anything(arguments, error, message):
    call = {"model": network_model(), "seeds": [1, 2], "config": EnsembleConfig(**SMALL)}
    call.update(arguments)
    with pytest.raises(error, match=message):
        run_ensemble(call.pop("model"), call.pop("seeds"), call.pop("config"), **call)


def test_no_seed_gives_an_empty_result():
    result = run_ensemble(network_model(), [], EnsembleConfig(**SMALL))
    assert result.chains == () and result.pooled is None and result.ok


# --------------------------------------------------------------------------- ensembles


def test_two_worker_ensemble_matches_sequential_runs_and_pools_exactly(client, tmp_path):
    seeds = [11, 12, "alpha", 2**64 - 1]
    config = EnsembleConfig(**SMALL, output_root=str(tmp_path), realisations_print_frequency=5)
    result = run_ensemble(network_model(), seeds, config, client=client, progress=False)
    sequential = [run_chain(network_model(), seed, replace(config, output_root=None)) for seed in seeds]

    assert result.ok and result.seeds == tuple(seeds)
    for chain, alone in zip(result.chains, sequential):
        assert chain.term_names == EXPECTED_TERMS
        assert_chain_equals_direct(chain, **SMALL)
        assert np.array_equal(chain.statistics, alone.statistics)
        assert_statistics_agree_with_moments(chain)
    assert len({chain.means for chain in result.chains}) == len(seeds)

    pooled = result.pooled
    assert pooled.term_names == EXPECTED_TERMS and pooled.n_chains == 4
    assert pooled.count == 4 * SMALL["realizations"]
    assert (pooled.count, pooled.means, pooled.variances) == pool_moments(
        (chain.count, chain.means, chain.variances) for chain in result.chains)
    # All realizations of all chains taken together have the pooled mean and variance.
    together = np.concatenate([chain.statistics for chain in result.chains])
    scale = 1e-10 * (1.0 + np.abs(together).max(axis=0))
    assert np.all(np.abs(together.mean(axis=0) - pooled.means) <= scale)
    assert np.all(np.abs(together.var(axis=0, ddof=1) - pooled.variances) <= scale * (1.0 + np.abs(together).max(axis=0)))
    # Averaging the per-chain variances instead would miss the spread between chains.
    naive = np.mean([chain.variances for chain in result.chains], axis=0)
    assert not np.allclose(naive, pooled.variances, rtol=1e-9, atol=0)

    # Every chain wrote into its own folder what it handed back.
    for chain in result.chains:
        folder = tmp_path / seed_folder_name(chain.seed)
        assert chain.output_folder == str(folder)
        assert_matches_written_statistics(chain, folder)
        patterns = sorted(p.name for p in folder.glob("pattern_*.txt"))
        assert patterns == sorted(f"pattern_{i}.txt" for i in range(0, SMALL["realizations"], 5))
        summary = (folder / "statistics_summary.txt").read_text().splitlines()
        assert summary[4] == str(SMALL["realizations"])


def test_diagnostics_take_the_chains_of_an_ensemble(client, tmp_path):
    config = EnsembleConfig(**SMALL, output_root=str(tmp_path), print_realisations=False)
    result = run_ensemble(network_model(), [5, 6, 7], config, client=client, progress=False)
    stacked = result.statistics
    assert stacked.shape == (3, SMALL["realizations"], len(EXPECTED_TERMS))
    for chain, values in zip(result.chains, stacked):
        assert np.array_equal(values, chain.statistics)
    report = diagnostics.diagnose(stacked, names=result.pooled.term_names)
    assert (report.names, report.n_chains, report.n_realizations) == (EXPECTED_TERMS, 3, SMALL["realizations"])
    np.testing.assert_allclose([item.mean for item in report.statistics], result.pooled.means,
                               rtol=1e-12, atol=1e-12)
    # The files the chains wrote give the same traces, to their six digits.
    names, from_files = diagnostics.chains_of(result)
    assert names == EXPECTED_TERMS
    np.testing.assert_allclose(from_files, stacked, rtol=6e-6, atol=0)


def by_hand(seed, values, names=("a", "b")):
    """A successful chain made of given per-realization statistics."""
    values = np.asarray(values, dtype=np.float64)
    return ChainResult(seed=seed, term_names=names, count=len(values), means=tuple(values.mean(axis=0)),
                       variances=tuple(values.var(axis=0, ddof=1)), statistics=values)


def result_of(*chains):
    try:
        pooled = pool_statistics([chain for chain in chains if chain.ok])
    except ValueError:
        pooled = None
    return EnsembleResult(chains=chains, pooled=pooled)


def test_ensemble_statistics_stack_the_successful_chains_in_seed_order():
    result = result_of(by_hand(1, [[1, 2], [3, 4]]), ChainResult(seed=2, error=ChainError(2, "boom")),
                       by_hand(3, [[5, 6], [7, 9]]))
    assert np.array_equal(result.statistics, [[[1, 2], [3, 4]], [[5, 6], [7, 9]]])


@pytest.mark.parametrize("chains, message", [
    ((ChainResult(seed=1, error=ChainError(1, "boom")),), "no chain succeeded"),
    ((by_hand(1, [[1, 2], [3, 4]]), by_hand(2, [[1], [2]], names=("c",))), "different terms"),
    ((by_hand(1, [[1, 2], [3, 4]]), by_hand(2, [[1, 2], [3, 4], [5, 6]])), "different numbers of realizations"),
    ((ChainResult(seed=1, term_names=("a",), count=2, means=(1.0,), variances=(0.5,)),), "no per-realization"),
])
def test_ensemble_statistics_refuse_what_cannot_be_stacked(chains, message):
    with pytest.raises(ValueError, match=message):
        result_of(*chains).statistics


def test_transferred_files_equal_the_files_workers_write_in_place(client, tmp_path):
    seeds = [61, "t"]
    in_place = EnsembleConfig(**SMALL, output_root=str(tmp_path / "in_place"), realisations_print_frequency=4)
    moved = replace(in_place, output_root=str(tmp_path / "moved"), transfer_files=True)
    written = run_ensemble(network_model(), seeds, in_place, client=client, progress=False)
    transferred = run_ensemble(network_model(), seeds, moved, client=client, progress=False)
    for here, there in zip(written.chains, transferred.chains):
        assert here.ok and there.ok
        assert there.output_folder == str(tmp_path / "moved" / seed_folder_name(there.seed))
        assert (here.means, here.variances) == (there.means, there.variances)
        assert np.array_equal(here.statistics, there.statistics)
        names = sorted(os.listdir(here.output_folder))
        assert names == sorted(os.listdir(there.output_folder))
        assert {"statistics.txt", "statistics_summary.txt", "pattern_0.txt", "pattern_8.txt"} <= set(names)
        for name in names:
            a = (tmp_path / "in_place" / seed_folder_name(here.seed) / name).read_text().splitlines()
            b = (tmp_path / "moved" / seed_folder_name(there.seed) / name).read_text().splitlines()
            if name.startswith("pattern_"):
                # Set ids are fresh uuids in every runner: compare the segments.
                assert [line.split("\t")[0] for line in a] == [line.split("\t")[0] for line in b]
            else:
                assert a == b


@pytest.mark.parametrize("transfer, message", [(False, "Not a directory"), (True, "cannot store the output files")])
def test_unwritable_output_root_fails_each_chain_with_its_seed(client, tmp_path, transfer, message):
    blocker = tmp_path / "not_a_folder"
    blocker.write_text("a file where the output root should be")
    config = EnsembleConfig(**SMALL, output_root=str(blocker), transfer_files=transfer)
    result = run_ensemble(network_model(), [71, 72], config, client=client, progress=False)
    assert [chain.seed for chain in result.failures] == [71, 72]
    for chain in result.failures:
        assert message in chain.error.message and f"seed {chain.seed}" in str(chain.error)
    if transfer:
        # The chains ran: their statistics are kept next to the error.
        for chain in result.chains:
            assert_chain_equals_direct(replace(chain, error=None), **SMALL)
            assert_statistics_agree_with_moments(chain)


def first_set_changed(**changes):
    """The test network reduced to its first set, with some fields of that set changed."""
    return network_model(sets=(replace(network_model().sets[0], **changes),))


BAD_MODELS = [
    pytest.param(network_model(x_node_beta=1.5), "x node should be inhibitated", id="crossing-beta"),
    pytest.param(first_set_changed(birth_ratio=0.0, death_ratio=0.0), "BIRTH+DEATH ratio must be positive",
                 id="move-ratios"),
    pytest.param(first_set_changed(p20=-1.0), "model parameter cannot be negative", id="negative-p20"),
]


@pytest.mark.parametrize("bad_model, message", BAD_MODELS)
def test_one_bad_model_reports_its_error_without_losing_the_others(client, bad_model, message):
    seeds = [21, 22, 23, 24]
    models = [network_model(), network_model(), bad_model, network_model()]
    config = EnsembleConfig(**SMALL)
    result = run_ensemble(models, seeds, config, client=client, progress=False)

    assert result.seeds == tuple(seeds) and not result.ok
    [failure] = result.failures
    assert failure.seed == 23 and failure.count == 0 and failure.means == () and failure.statistics is None
    assert message in failure.error.message and failure.error.error_type == "RuntimeError"
    assert "seed 23" in str(failure.error)
    good = [chain for chain in result.chains if chain.ok]
    assert [chain.seed for chain in good] == [21, 22, 24]
    for chain in good:
        assert_chain_equals_direct(chain, **SMALL)
    assert result.pooled.n_chains == 3
    assert (result.pooled.count, result.pooled.means, result.pooled.variances) == pool_moments(
        (chain.count, chain.means, chain.variances) for chain in good)
    assert result.statistics.shape == (3, SMALL["realizations"], len(EXPECTED_TERMS))


def test_on_error_raise_reports_after_every_chain_has_finished(client):
    models = [network_model(), network_model(x_node_beta=1.5)]
    with pytest.raises(EnsembleError) as caught:
        run_ensemble(models, [21, 23], EnsembleConfig(**SMALL), client=client, progress=False, on_error="raise")
    assert "1 of 2 chains failed" in str(caught.value) and "x node should be inhibitated" in str(caught.value)
    assert "seed 23" in str(caught.value)
    first, second = caught.value.result.chains
    assert_chain_equals_direct(first, **SMALL)
    assert second.error.seed == 23


def test_every_chain_failing_still_returns_every_seed(client):
    result = run_ensemble(network_model(x_node_beta=-0.5), ["a", "b"], EnsembleConfig(**SMALL), client=client,
                          progress=False)
    assert [chain.seed for chain in result.failures] == ["a", "b"]
    assert result.pooled.n_chains == 0 and result.pooled.count == 0


@pytest.mark.parametrize("progress, terminal, shown", [
    (None, False, False),
    (None, True, True),
    (True, False, True),
    (False, True, False),
])
def test_progress_bar_only_on_a_terminal_or_on_request(client, capsys, monkeypatch, progress, terminal, shown):
    capsys.readouterr()
    monkeypatch.setattr(sys.stdout, "isatty", lambda: terminal, raising=False)
    result = run_ensemble(network_model(), [1, 2], EnsembleConfig(**SMALL), client=client, progress=progress)
    assert result.ok
    output = capsys.readouterr().out
    assert ("Completed" in output) == shown


# --------------------------------------------------------------------------- local clusters


@pytest.mark.parametrize("processes", [False, True])
def test_local_cluster_hands_out_one_chain_per_free_worker_and_never_steals(processes):
    def scheduling(dask_scheduler):
        return dask_scheduler.WORKER_SATURATION, "stealing" in dask_scheduler.extensions

    with ensemble._local_client(2, processes) as local:
        assert local.run_on_scheduler(scheduling) == (1.0, False)
        assert list(local.nthreads().values()) == [1, 1]
        worker_processes = set(local.run(os.getpid).values())
        if processes:
            assert len(worker_processes) == 2 and os.getpid() not in worker_processes
        else:
            assert worker_processes == {os.getpid()}


def test_local_cluster_of_processes_gives_the_chains_of_the_threads():
    config = EnsembleConfig(**SMALL, trace_every=60)
    seeds = [31, "x", 33]
    in_processes = run_ensemble(network_model(), seeds, config, n_workers=2, processes=True, progress=False)
    in_threads = run_ensemble(network_model(), seeds, config, n_workers=2, progress=False)
    assert in_processes.ok and in_threads.ok
    for a, b in zip(in_processes.chains, in_threads.chains):
        assert_chain_equals_direct(a, **SMALL)
        assert (a.seed, a.term_names, a.count, a.means, a.variances) == (b.seed, b.term_names, b.count, b.means,
                                                                          b.variances)
        assert np.array_equal(a.statistics, b.statistics)
        assert np.array_equal(a.trace.values, b.trace.values)


def test_chains_longer_than_the_worker_time_to_live_finish_once(tmp_path):
    # The scheduler drops a worker it has not heard from for its time-to-live
    # (here 1 s, but never less than ten heartbeats, 5 s).  A chain that held the
    # interpreter lock would silence its worker process for longer than that and be
    # dropped and restarted without end; without the lock the worker keeps answering.
    long_chain = EnsembleConfig(realizations=3, metropolis_hasting_steps=1000, burn_in_steps=8_000_000,
                                output_root=str(tmp_path), print_realisations=False)
    settings = {**ensemble.SCHEDULER_CONFIG, "distributed.scheduler.worker-ttl": "1s",
                # A dropped worker fails the chain at once instead of restarting it.
                "distributed.scheduler.allowed-failures": 0}
    with dask.config.set(settings):
        cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0",
                               silence_logs=logging.ERROR)
    with cluster, Client(cluster, set_as_default=False) as local:
        result = run_ensemble(network_model(), [81], long_chain, client=local, progress=False)
        assert result.ok, result.failures
        assert result.chains[0].count == 3
        # Ran once: one header and three lines in its statistics file.
        lines = (tmp_path / "seed_81" / "statistics.txt").read_text().splitlines()
        assert len(lines) == 3 + 3


def test_interrupting_an_ensemble_stops_its_running_chains(tmp_path):
    """Ctrl-C while the chains run: the interruption reaches the caller, and the chains of
    the call stop instead of running on in the worker threads."""
    # Minutes of steps: an ensemble that lost the interruption ends (and fails
    # the test) instead of running for hours.
    endless = EnsembleConfig(realizations=20_000, metropolis_hasting_steps=1000, burn_in_steps=0,
                             output_root=str(tmp_path), print_realisations=False, print_statistics_summary=False)
    files = [tmp_path / seed_folder_name(seed) / "statistics.txt" for seed in (1, 2)]
    done = threading.Event()

    def interrupt_once_both_chains_write():
        while not all(path.exists() for path in files):
            if done.wait(0.02):
                return  # the call ended first: no stray Ctrl-C for a later test
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_both_chains_write, daemon=True)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_ensemble(network_model(), [1, 2], endless, n_workers=2, progress=False)
    finally:
        done.set()
        interrupter.join()

    def lines():
        return [len(path.read_text().splitlines()) for path in files]

    stopped_at = lines()
    time.sleep(1.0)  # a running chain writes a line every few milliseconds
    assert lines() == stopped_at
    assert all(count < 3 + endless.realizations for count in stopped_at)


SCRIPT = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {tests!r})
    from test_ensemble import network_model, SMALL
    from kestova_stochastic.ensemble import EnsembleConfig, run_ensemble

    result = run_ensemble(network_model(), [31, "x"], EnsembleConfig(**SMALL), n_workers=2)
    print("RESULT " + json.dumps([[c.seed, c.count, c.means, c.variances, repr(c.error)] for c in result.chains]))
""")


def test_a_plain_script_runs_an_ensemble_with_the_modules_found_through_pythonpath(tmp_path):
    # No  if __name__ == "__main__":  guard: the default workers are threads of the script's process.
    script = tmp_path / "ensemble_script.py"
    script.write_text(SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__))))
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["PYTHONPATH"] = os.pathsep.join(module_folders())
    child = subprocess.run([PYTHON, str(script)], cwd=tmp_path, env=environment, capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    [line] = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    # Not a terminal: no progress bar in the output.
    assert "Completed" not in child.stdout
    chains = json.loads(line[len("RESULT "):])
    assert [chain[0] for chain in chains] == [31, "x"]
    for seed, count, means, variances, error in chains:
        assert error == "None"
        assert (count, tuple(means), tuple(variances)) == direct_chain(seed, **SMALL)[0]


def readme_section(title):
    """A second-level section of the README, up to the next one."""
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    start = text.index(f"## {title}")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def test_readme_ensemble_example_runs_and_burns_in_long_enough(tmp_path, monkeypatch):
    [example, _] = re.findall(r"```python\n(.*?)```", readme_section("Ensembles of chains on Dask"), re.S)
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "__main__"}
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(example, "README.md", "exec"), scope)
    result, report, config = scope["result"], scope["report"], scope["config"]
    assert result.ok and result.seeds == tuple(range(8))
    for chain in result.chains:
        assert (tmp_path / "runs" / seed_folder_name(chain.seed) / "statistics.txt").is_file()
        assert chain.statistics.shape == (config.realizations, len(chain.term_names))
    assert report.n_chains == 8 and report.burn_in_ok, report.summary()
    assert report.summary() in printed.getvalue()


# --------------------------------------------------------------------------- existing clusters


@contextlib.contextmanager
def command_line_cluster(folder, pythonpath, nthreads):
    """A scheduler and one worker of ``nthreads`` threads started from the command line; the
    worker finds modules through ``pythonpath`` alone (None: no PYTHONPATH)."""
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    worker_environment = dict(environment)
    if pythonpath is not None:
        worker_environment["PYTHONPATH"] = pythonpath
    scheduler_file = folder / "scheduler.json"
    common = {"cwd": folder, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", "0", "--no-dashboard", "--dashboard-address", ":0",
                                   "--scheduler-file", str(scheduler_file)], env=environment, **common)]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert scheduler_file.exists(), "the scheduler did not start"
        processes.append(subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                           str(scheduler_file), "--nthreads", str(nthreads), "--nworkers", "1",
                                           "--no-dashboard", "--host", "127.0.0.1"], env=worker_environment,
                                          **common))
        with Client(scheduler_file=str(scheduler_file), set_as_default=False) as c:
            c.wait_for_workers(1, timeout=60)
            yield c
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_existing_cluster_runs_chains_in_the_threads_of_its_workers(tmp_path):
    with command_line_cluster(tmp_path, os.pathsep.join(module_folders()), nthreads=2) as c:
        result = run_ensemble(network_model(), [41, 42, 43], EnsembleConfig(**SMALL, trace_every=90), client=c,
                              progress=False)
    assert result.ok, result.failures
    for chain in result.chains:
        assert_chain_equals_direct(chain, **SMALL)
        assert_statistics_agree_with_moments(chain)
        total = SMALL["burn_in_steps"] + SMALL["realizations"] * SMALL["metropolis_hasting_steps"]
        assert chain.trace.values.shape == (1 + total // 90, len(EXPECTED_TERMS))


def test_worker_without_the_modules_reports_the_import_error_per_seed(tmp_path):
    with command_line_cluster(tmp_path, None, nthreads=1) as c:
        installed = c.run(lambda: __import__("importlib.util").util.find_spec("kestova_stochastic") is not None)
        result = run_ensemble(network_model(), [51, 52], EnsembleConfig(**SMALL), client=c, progress=False)
    if all(installed.values()):
        assert result.ok  # an installation on the worker is enough
    else:
        assert [chain.seed for chain in result.failures] == [51, 52]
        assert all("kestova_stochastic" in chain.error.message for chain in result.failures)
