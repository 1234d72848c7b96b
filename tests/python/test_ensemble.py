"""Ensembles of independent chains on Dask: models, pooling, clusters, failures, progress."""

import importlib.util
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap
import time
from dataclasses import replace

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kestova_geometry_py_geometry as geo
import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import ensemble
from kestova_stochastic.ensemble import (ChainError, ChainResult, EnsembleConfig, EnsembleError,
                                         pool_moments, pool_statistics, run_chain, run_ensemble,
                                         seed_folder_name)
from kestova_stochastic.model import (DistributionModel, DomainModel, FractureSetModel, NetworkModel,
                                      build_runner, term_names)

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


def direct_chain(seed, realizations, metropolis_hasting_steps, burn_in_steps, network=NETWORK):
    """One chain run in this process through the extension API: (count, means, variances)."""
    runner = direct_runner(network)
    runner.initialize()
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    config = ks.SimulationConfigurator()
    config.realizations = realizations
    config.metropolis_hasting_steps = metropolis_hasting_steps
    config.burn_in_steps = burn_in_steps
    monitor = runner.run(engine, config)
    return monitor.statiscal_count(), tuple(monitor.means), tuple(monitor.variances)


def assert_chain_equals_direct(chain, network=NETWORK, **counts):
    assert chain.ok, chain.error
    assert (chain.count, chain.means, chain.variances) == direct_chain(chain.seed, network=network, **counts)


@pytest.fixture(scope="module")
def client():
    """A two-worker local cluster of single-threaded processes, closed after the module."""
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster, set_as_default=False) as c:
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


@pytest.mark.parametrize("fields, expected", [
    ({}, ("S_density",)),
    ({"p21": 1.0000005}, ("S_density",)),
    ({"p21": 0.9999995}, ("S_density",)),
    ({"p21": 2.0}, ("S_density", "S_intensity")),
    ({"minimal_spacing": -3.0}, ("S_density",)),
    ({"minimal_spacing": 0.2, "p21": 0.5}, ("S_density", "S_intensity", "S_min_spacing")),
    ({"x_node_beta": 0.5}, ("S_density", "inter_set_x_nodes")),
    ({"x_node_beta": 0.9999995}, ("S_density",)),
])
def test_term_names_follow_the_terms_the_runner_builds(tmp_path, fields, expected):
    network = one_set_network(**fields)
    model = network_model(network)
    assert term_names(model) == expected
    # The runner agrees: as many statistics, and the same names in its summary file.
    config = EnsembleConfig(realizations=1, metropolis_hasting_steps=0, burn_in_steps=0,
                            output_root=str(tmp_path), print_realisations=False, print_statistics=False)
    chain = run_chain(model, 5, config)
    assert chain.term_names == expected and len(chain.means) == len(expected)
    summary = (tmp_path / "seed_5" / "statistics_summary.txt").read_text().splitlines()
    assert summary[1] == " ; ".join(expected)


def test_build_runner_describes_the_same_network_as_the_direct_api():
    assert build_runner(network_model(), initialize=False).string() == direct_runner().string()


def test_run_chain_matches_a_direct_run_and_depends_on_the_seed():
    config = EnsembleConfig(**SMALL)
    chains = [run_chain(network_model(), seed, config) for seed in (3, "three")]
    for chain in chains:
        assert chain.term_names == EXPECTED_TERMS
        assert chain.count == SMALL["realizations"]
        assert_chain_equals_direct(chain, **SMALL)
    assert chains[0].means != chains[1].means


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


def read_statistics_file(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "# Simulation Statistics" and lines[2] == ""
    return lines[1].split(" ; "), np.array([[float(v) for v in line.split(" ; ")] for line in lines[3:]])


def rounding_bounds(values):
    """Bounds on the mean and variance errors caused by six significant digits in the file."""
    error = 5e-6 * np.abs(values) + 1e-300
    n = len(values)
    deviation = np.abs(values - values.mean(axis=0))
    mean_bound = error.max(axis=0)
    variance_bound = (2.0 * (deviation * error).sum(axis=0) + n * (2 * mean_bound) ** 2) / (n - 1)
    return 2 * mean_bound, 2 * variance_bound


def test_two_worker_ensemble_matches_sequential_runs_and_pools_exactly(client, tmp_path):
    seeds = [11, 12, "alpha", 2**64 - 1]
    config = EnsembleConfig(**SMALL, output_root=str(tmp_path), realisations_print_frequency=5)
    result = run_ensemble(network_model(), seeds, config, client=client, progress=False)

    assert result.ok and result.seeds == tuple(seeds)
    for chain in result.chains:
        assert chain.term_names == EXPECTED_TERMS
        assert_chain_equals_direct(chain, **SMALL)
    assert len({chain.means for chain in result.chains}) == len(seeds)

    pooled = result.pooled
    assert pooled.term_names == EXPECTED_TERMS and pooled.n_chains == 4
    assert pooled.count == 4 * SMALL["realizations"]
    assert (pooled.count, pooled.means, pooled.variances) == pool_moments(
        (chain.count, chain.means, chain.variances) for chain in result.chains)

    # Every chain wrote into its own folder; all realizations of all chains,
    # read back from those files, have the pooled mean and variance.
    all_values = []
    for chain in result.chains:
        folder = tmp_path / seed_folder_name(chain.seed)
        assert chain.output_folder == str(folder)
        names, values = read_statistics_file(folder / "statistics.txt")
        assert tuple(names) == EXPECTED_TERMS and values.shape == (SMALL["realizations"], len(EXPECTED_TERMS))
        mean_bound, variance_bound = rounding_bounds(values)
        assert np.all(np.abs(values.mean(axis=0) - chain.means) <= mean_bound)
        assert np.all(np.abs(values.var(axis=0, ddof=1) - chain.variances) <= variance_bound)
        patterns = sorted(p.name for p in folder.glob("pattern_*.txt"))
        assert patterns == sorted(f"pattern_{i}.txt" for i in range(0, SMALL["realizations"], 5))
        summary = (folder / "statistics_summary.txt").read_text().splitlines()
        assert summary[4] == str(SMALL["realizations"])
        all_values.append(values)
    together = np.concatenate(all_values)
    mean_bound, variance_bound = rounding_bounds(together)
    assert np.all(np.abs(together.mean(axis=0) - pooled.means) <= mean_bound)
    assert np.all(np.abs(together.var(axis=0, ddof=1) - pooled.variances) <= variance_bound)
    # Averaging the per-chain variances instead would miss the spread between chains.
    naive = np.mean([chain.variances for chain in result.chains], axis=0)
    assert not np.allclose(naive, pooled.variances, rtol=1e-9, atol=0)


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
    assert failure.seed == 23 and failure.count == 0 and failure.means == ()
    assert message in failure.error.message and failure.error.error_type == "RuntimeError"
    assert "seed 23" in str(failure.error)
    good = [chain for chain in result.chains if chain.ok]
    assert [chain.seed for chain in good] == [21, 22, 24]
    for chain in good:
        assert_chain_equals_direct(chain, **SMALL)
    assert result.pooled.n_chains == 3
    assert (result.pooled.count, result.pooled.means, result.pooled.variances) == pool_moments(
        (chain.count, chain.means, chain.variances) for chain in good)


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


@pytest.mark.parametrize("call, outcome", [
    (("math", "hypot", (3.0, 4.0)), 5.0),
    (("math", "sqrt", (-1.0,)), (ValueError, "math domain error")),
    (("os", "_exit", (3,)), (ChainError, "process exited with status 3")),
    (("os", "abort", ()), (ChainError, "process was killed by signal 6")),
])
def test_a_chain_process_hands_back_its_value_its_error_or_its_end(call, outcome):
    module, name, arguments = call
    if not isinstance(outcome, tuple):
        assert ensemble._call_in_child(module, name, arguments, 9) == outcome
        return
    error, message = outcome
    with pytest.raises(error, match=message) as caught:
        ensemble._call_in_child(module, name, arguments, 9)
    if error is ChainError:
        assert caught.value.seed == 9 and caught.value.error_type == "ChainProcessError"


def test_chains_longer_than_the_worker_time_to_live_finish_once(tmp_path):
    # The scheduler drops a worker it has not heard from for its time-to-live
    # (here 1 s, but never less than ten heartbeats, 5 s); a chain that silenced
    # its worker for longer would be dropped and restarted without end.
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


def test_local_cluster_hands_out_one_chain_per_free_worker_and_never_steals():
    def scheduling(dask_scheduler):
        return dask_scheduler.WORKER_SATURATION, "stealing" in dask_scheduler.extensions

    with ensemble._local_client(1) as local:
        assert local.run_on_scheduler(scheduling) == (1.0, False)
        assert list(local.nthreads().values()) == [1]


SCRIPT_HEAD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {tests!r})
    from test_ensemble import network_model, SMALL
    from kestova_stochastic.ensemble import EnsembleConfig, run_ensemble


    def main():
        result = run_ensemble(network_model(), [31, "x"], EnsembleConfig(**SMALL), n_workers=2)
        print("RESULT " + json.dumps([[c.seed, c.count, c.means, c.variances, repr(c.error)]
                                      for c in result.chains]))


""")
SCRIPT_TAILS = {"guarded": 'if __name__ == "__main__":\n    main()\n', "unguarded": "main()\n"}


def run_script(tmp_path, tail):
    """Runs a script file in a fresh interpreter that finds the modules only through PYTHONPATH."""
    script = tmp_path / "ensemble_script.py"
    script.write_text(SCRIPT_HEAD.format(tests=os.path.dirname(os.path.abspath(__file__))) + SCRIPT_TAILS[tail])
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["PYTHONPATH"] = os.pathsep.join(module_folders())
    return subprocess.run([PYTHON, str(script)], cwd=tmp_path, env=environment, capture_output=True, text=True,
                          timeout=300)


def test_local_cluster_when_the_modules_are_found_only_through_pythonpath(tmp_path):
    child = run_script(tmp_path, "guarded")
    assert child.returncode == 0, child.stderr[-3000:]
    [line] = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    # Not a terminal: no progress bar in the output.
    assert "Completed" not in child.stdout
    chains = json.loads(line[len("RESULT "):])
    assert [chain[0] for chain in chains] == [31, "x"]
    for seed, count, means, variances, error in chains:
        assert error == "None"
        assert (count, tuple(means), tuple(variances)) == direct_chain(seed, **SMALL)


def test_unguarded_script_is_refused_instead_of_spawning_workers_without_end(tmp_path):
    child = run_script(tmp_path, "unguarded")
    assert child.returncode != 0 and "RESULT" not in child.stdout
    assert 'put the call under  if __name__ == "__main__":' in child.stderr
    assert "ensemble_script.py, line" in child.stderr


@pytest.mark.parametrize("source, line, guarded", [
    ("run()\n", 1, False),
    ("if __name__ == '__main__':\n    run()\n", 2, True),
    ("if '__main__' == __name__:\n    run()\n", 2, True),
    ("if __name__ != '__main__':\n    run()\n", 2, False),
    ("if __name__ == '__main__':\n    pass\nelse:\n    run()\n", 4, False),
    ("if True:\n    run()\n", 2, False),
])
def test_main_guard_recognition(tmp_path, monkeypatch, source, line, guarded):
    """The check reads the main file's top-level statement at the calling line."""
    script = tmp_path / "main_script.py"
    script.write_text(source)
    fake_main = type(sys)("__main__")
    fake_main.__file__ = str(script)
    monkeypatch.setitem(sys.modules, "__main__", fake_main)
    code = compile("\n" * (line - 1) + "check()", str(script), "exec")
    namespace = vars(fake_main)
    namespace["check"] = ensemble._check_main_guard
    if guarded:
        exec(code, namespace)
    else:
        with pytest.raises(RuntimeError, match=f"main_script.py, line {line}"):
            exec(code, namespace)


@pytest.fixture(scope="module")
def cli_cluster(tmp_path_factory):
    """A scheduler and one worker started from the command line, without access to the modules."""
    tmp_path = tmp_path_factory.mktemp("cli_cluster")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    scheduler_file = tmp_path / "scheduler.json"
    common = {"cwd": tmp_path, "env": environment, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", "0", "--no-dashboard", "--dashboard-address", ":0",
                                   "--scheduler-file", str(scheduler_file)], **common)]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert scheduler_file.exists(), "the scheduler did not start"
        processes.append(subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                           str(scheduler_file), "--nthreads", "1", "--nworkers", "1",
                                           "--no-dashboard", "--host", "127.0.0.1"], **common))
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


def test_existing_cluster_gets_the_module_folders(cli_cluster):
    def worker_paths():
        import sys as worker_sys
        return list(worker_sys.path)

    result = run_ensemble(network_model(), [41, 42], EnsembleConfig(**SMALL), client=cli_cluster, progress=False)
    assert result.ok, result.failures
    for chain in result.chains:
        assert_chain_equals_direct(chain, **SMALL)
    for paths in cli_cluster.run(worker_paths).values():
        assert set(module_folders()) <= set(paths)


def test_worker_without_the_modules_reports_the_import_error_per_seed(cli_cluster, monkeypatch):
    # A fresh worker process, and the folder sharing switched off: the worker
    # cannot unpickle the task.
    cli_cluster.restart()
    monkeypatch.setattr(ensemble, "_module_folders", lambda: [])
    already = cli_cluster.run(lambda: __import__("importlib.util").util.find_spec("kestova_stochastic") is not None)
    result = run_ensemble(network_model(), [51, 52], EnsembleConfig(**SMALL), client=cli_cluster, progress=False)
    if all(already.values()):
        assert result.ok  # an installation on the worker is enough
    else:
        assert [chain.seed for chain in result.failures] == [51, 52]
        assert all("kestova_stochastic" in chain.error.message for chain in result.failures)
