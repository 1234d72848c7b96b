"""Calibration of model parameters to P20, P21 and crossing targets.

Statistical checks compare with theory (a Poisson model's mean density is its
p20) or with an independent run from the calibrated parameters, with
tolerances from the Monte Carlo standard errors that the calibration and the
diagnostics module estimate from the chains' autocorrelation.
"""

import math

import numpy as np
import pytest

import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import diagnostics
from kestova_stochastic import calibration as cal
from kestova_stochastic.calibration import (
    CalibrationError,
    Targets,
    UnreachableTargetError,
    calibrate,
    calibrate_ensemble,
    calibrated_model,
)
from kestova_stochastic.model import DistributionModel, DomainModel, FractureSetModel, NetworkModel, build_runner


def uniform(low, high):
    return DistributionModel("UniformClosed", min_value=low, max_value=high)


def fracture_set(name, p20, azimuth=(0.0, 180.0), lengths=(1.0, 2.0), **fields):
    return FractureSetModel(name=name, length=uniform(*lengths), azimuth=uniform(*azimuth), p20=p20, **fields)


def poisson_model(*sets, side=20.0):
    """Sets with a density term only: fractures starting in the core box are a Poisson process."""
    return NetworkModel(DomainModel(0.0, 0.0, side, side, buffer=1.0), tuple(sets))


def two_set_model():
    """The README tutorial's sets, smaller: hard-core spacing in NE, an intensity term in NW, crossing inhibition."""
    return NetworkModel(
        DomainModel(0.0, 0.0, 40.0, 40.0, buffer=2.0),
        (
            FractureSetModel(name="NE",
                             length=DistributionModel("TruncatedPowerLaw", alpha=2.5, min_value=1.0, max_value=15.0),
                             azimuth=DistributionModel("VonMises", mean=40.0, kappa=8.0), p20=0.08,
                             minimal_spacing=0.5),
            FractureSetModel(name="NW", length=uniform(2.0, 8.0),
                             azimuth=DistributionModel("VonMises", mean=130.0, kappa=5.0), p20=0.05, p21=0.7),
        ),
        x_node_beta=0.3,
    )


def engine_with(seed):
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    return engine


def verification_means(model, seeds, burn_in, steps):
    """Mean and Monte Carlo standard error of every statistic over independent chains of
    ``model``, one per seed, each traced over ``steps`` steps after ``burn_in``; the error is
    the diagnostics module's, from the chains' autocorrelation and their spread."""
    traces = []
    for seed in seeds:
        runner = build_runner(model)
        config = ks.SimulationConfigurator()
        config.burn_in_steps = burn_in
        config.realizations = 1
        config.metropolis_hasting_steps = steps
        runner.run(engine_with(seed), config, progress=False, trace_every=max(1, steps // 4000))
        trace = runner.trace()
        traces.append(np.asarray(trace["values"])[np.asarray(trace["steps"]) > burn_in])
        names = trace["names"]
    values = np.stack(traces)  # (chains, draws, statistics)
    return ({name: float(values[:, :, k].mean()) for k, name in enumerate(names)},
            {name: diagnostics.mcse_mean(values[:, :, k]) for k, name in enumerate(names)})


# ---------------------------------------------------------------- Poisson theory


@pytest.mark.parametrize("sets, targets, seed", [
    # far below, and far above, the target: the trust radius and the pooled rounds both act
    ((fracture_set("A", 0.05),), {"A": 0.5}, 1),
    ((fracture_set("A", 2.0),), {"A": 0.3}, 2),
    # two independent sets at once; B starts hard-core (p20 0) and is started from its target
    ((fracture_set("A", 0.2), fracture_set("B", 0.0, azimuth=(90.0, 100.0))), {"A": 0.4, "B": 0.15}, 3),
])
def test_poisson_model_calibrates_p20_to_the_target_density(sets, targets, seed):
    model = poisson_model(*sets)
    runner = build_runner(model)
    tolerance = 0.02
    result = calibrate(runner, engine_with(seed), Targets(p20=targets), tolerance=tolerance, progress=False)
    assert result.rounds == len(result.history) >= 1
    for name, wanted in targets.items():
        item = result[f"{name} P20"]
        gamma = result.parameters[f"{name}_density"]
        assert item.target == wanted and item.parameter == gamma
        # The stopping rule: within the tolerance together with twice the standard error.
        assert abs(item.achieved - wanted) + 2 * item.mcse <= tolerance * wanted
        # Theory: the mean density at p20 = gamma is gamma itself, so the reported mean
        # estimates gamma, and gamma is the target up to the tolerance and that error.
        assert abs(item.achieved - gamma) <= 3 * item.mcse
        assert abs(gamma - wanted) <= tolerance * wanted + 3 * item.mcse
        # The runner is left at the calibrated values.
        assert runner.model_parameter(f"{name}_density") == gamma


# ---------------------------------------------------------------- verified by an independent run


def test_two_set_model_verification_run_meets_every_target():
    model = two_set_model()
    runner = build_runner(model)
    targets = Targets(p20={"NE": 0.05}, p21={"NW": 0.35}, crossings=0.008)
    tolerance = 0.03
    result = calibrate(runner, engine_with(11), targets, tolerance=tolerance, progress=False)
    assert [t.label for t in result.targets] == ["NE P20", "NW P21", "crossings"]
    assert set(result.parameters) == {"NE_density", "NW_intensity", "inter_set_x_nodes"}
    # Terms without a target keep their parameters.
    assert runner.model_parameter("NW_density") == 0.05
    assert runner.model_parameter("NE_min_spacing") == 0.0
    for term, gamma in result.parameters.items():
        assert runner.model_parameter(term) == gamma
    assert 0 < result.parameters["inter_set_x_nodes"] <= 1

    # Fresh runners from the calibrated values, with seeds of their own: their draws are
    # independent of the calibration's, so their means differ from the calibration's
    # achieved means by the two standard errors combined only.
    means, errors = verification_means(calibrated_model(model, result.parameters), ["check-1", "check-2"],
                                       burn_in=100_000, steps=800_000)
    area = 40.0 * 40.0
    for item in result.targets:
        mean, error = means[item.term] / area, errors[item.term] / area
        combined = math.hypot(error, item.mcse)
        assert abs(mean - item.achieved) <= 3 * combined, item
        assert abs(mean - item.target) <= tolerance * item.target + 3 * combined, item


# ---------------------------------------------------------------- unreachable targets


UNREACHABLE = {
    # hard-core spacing of 1 between fractures 1 to 2 long caps the density far below 3
    "density above the spacing": (
        poisson_model(fracture_set("A", 1.0, minimal_spacing=1.0), side=10.0),
        Targets(p20={"A": 3.0}), "A P20", "minimal spacing"),
    # 1 crossing per unit area is more than these densities give without inhibition
    "crossings above no inhibition": (
        NetworkModel(DomainModel(0.0, 0.0, 20.0, 20.0, buffer=1.0),
                     (fracture_set("A", 0.3, azimuth=(0.0, 20.0)), fracture_set("B", 0.3, azimuth=(90.0, 110.0))),
                     x_node_beta=0.5),
        Targets(p20={"A": 0.3, "B": 0.3}, crossings=1.0), "crossings", "without crossing inhibition"),
    # a spacing of 1 leaves disjoint strips 1 wide around the fractures: at most
    # (10 + 1)^2 / 1 units of length in the 10 x 10 core box, 1.21 per unit area
    "P21 above what the spacing packs": (
        poisson_model(fracture_set("A", 0.3, p21=0.9, minimal_spacing=1.0), side=10.0),
        Targets(p20={"A": 0.3}, p21={"A": 5.0}), "A P21", "minimal spacing"),
}


# A statistic that did not vary in any round near the current parameters has
# no autocorrelation time: that must not reach the user as numpy's warning
# about an all-NaN slice.
@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("case", sorted(UNREACHABLE))
def test_unreachable_target_stops_with_the_reason_and_leaves_the_best_parameters(case):
    model, targets, label, reason = UNREACHABLE[case]
    runner = build_runner(model)
    max_rounds = 30
    with pytest.raises(UnreachableTargetError) as raised:
        calibrate(runner, engine_with(5), targets, tolerance=0.02, max_rounds=max_rounds, progress=False)
    error = raised.value
    assert error.target == label
    assert label in str(error) and reason in str(error)
    assert "best reached" in str(error)
    # Detected, not stopped by the round budget.
    assert len(error.history) < max_rounds
    assert error.best in error.history
    assert error.best.worst == min(record.worst for record in error.history)
    for term, gamma in error.best.parameters.items():
        assert runner.model_parameter(term) == gamma


def test_p21_beyond_what_core_fractures_give_is_reached_with_the_buffer():
    """7.5 units of length inside the core box per fracture starting in it, from
    fractures at most 4 long: the fractures starting in the buffer must add the
    rest, which a high p21 makes them do. Neither a stall on the way nor the
    length law makes the target unreachable."""
    model = NetworkModel(DomainModel(0.0, 0.0, 10.0, 10.0, buffer=2.0),
                         (fracture_set("F2", 0.4, lengths=(2.0, 4.0), p21=0.8),))
    runner = build_runner(model)
    targets = Targets(p20={"F2": 0.4}, p21={"F2": 3.0})
    assert targets.p21["F2"] / targets.p20["F2"] > 4.0
    tolerance = 0.03
    result = calibrate(runner, engine_with(7), targets, tolerance=tolerance, max_rounds=60, progress=False)
    for item in result.targets:
        assert abs(item.achieved - item.target) + 2 * item.mcse <= tolerance * item.target, item
    assert result.parameters["F2_intensity"] > 1.0


def test_exhausted_rounds_raise_and_leave_the_best_parameters():
    runner = build_runner(poisson_model(fracture_set("A", 0.01)))
    with pytest.raises(CalibrationError, match="in 2 rounds") as raised:
        calibrate(runner, engine_with(4), Targets(p20={"A": 0.5}), max_rounds=2, progress=False)
    assert not isinstance(raised.value, UnreachableTargetError)
    assert len(raised.value.history) == 2
    assert runner.model_parameter("A_density") == raised.value.best.parameters["A_density"]


def rounds_with_worst_ratios(*ratios):
    """Calibration rounds whose largest mean is `ratio` times its target (the other at it)."""
    return tuple(cal.CalibrationRound(index=i + 1, parameters={"A_density": 1.0, "A_on_A_abutments": 1.0},
                                      labels=("A P20", "A on A Y"), means=(1.0, ratio), mcse=(0.01, 0.01),
                                      relative_errors=(0.0, ratio - 1.0), steps=1000, rounds_here=1,
                                      steps_here=1000)
                 for i, ratio in enumerate(ratios))


@pytest.mark.parametrize("ratios, said", [
    ((0.3, 0.7, 264.0, 560.0, 37.0), "round 3's step took a mean to 264 times its target and the last round is "
                                     "still at 37 times"),
    ((0.3, 0.7, 12.0, 2.5), "round 3's step took a mean to 12 times"),
    ((0.3, 0.7, 264.0, 1.5), None),      # came back: the usual advice
    ((0.3, 1.5, 9.0, 9.0), None),        # never ran away
    ((30.0, 20.0), None),                # the first round is where the chain started, not a step
    ((3.0, 40.0, 35.0), "round 2's step took a mean to 40 times"),   # ten times the round before's 3
    ((5.0, 40.0, 35.0), None),                                        # eight times the round before's 5
    ((0.3,), None),
])
def test_a_calibration_that_ran_away_and_stayed_says_so(ratios, said):
    text = cal._runaway(rounds_with_worst_ratios(*ratios))
    if said is None:
        assert text == ""
    else:
        assert text.startswith(said) and "dense state" in text


# ---------------------------------------------------------------- refused input


CROSSING_MODEL = NetworkModel(DomainModel(0.0, 0.0, 10.0, 10.0, buffer=1.0),
                              (fracture_set("A", 0.3), fracture_set("B", 0.3)), x_node_beta=0.5)


@pytest.mark.parametrize("model, targets, options, error, message", [
    (poisson_model(fracture_set("A", 0.3)), Targets(p21={"A": 0.5}), {}, ValueError, "p21 other than 1"),
    (poisson_model(fracture_set("A", 0.3), fracture_set("B", 0.3)), Targets(crossings=0.1), {}, ValueError,
     "add_x_node_monitoring"),
    (poisson_model(fracture_set("A", 0.3)), Targets(p20={"C": 0.5}), {}, ValueError, "names set 'C'"),
    (NetworkModel(DomainModel(0.0, 0.0, 10.0, 10.0, buffer=1.0), (fracture_set("A", 0.3),), x_node_beta=0.5),
     Targets(crossings=0.1), {}, ValueError, "at least two fracture sets"),
    (CROSSING_MODEL, Targets(), {}, ValueError, "no targets"),
    (CROSSING_MODEL, {"A": 0.3}, {}, TypeError, "must be a Targets"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"tolerance": 0.0}, ValueError, "tolerance"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"tolerance": 1.5}, ValueError, "tolerance"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"tolerance": True}, ValueError, "tolerance"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"max_rounds": 0}, ValueError, "max_rounds"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"steps_per_round": 10}, ValueError, "steps_per_round"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"burn_in_steps": -1}, ValueError, "burn_in_steps"),
    (CROSSING_MODEL, Targets(p20={"A": 0.3}), {"progress": "yes"}, TypeError, "progress"),
])
def test_refused_calibrations_say_why(model, targets, options, error, message):
    runner = build_runner(model)
    with pytest.raises(error, match=message):
        calibrate(runner, engine_with(1), targets, **options)


@pytest.mark.parametrize("fields, error, message", [
    ({"p20": {"A": 0.0}}, ValueError, "is 0"),
    ({"p21": {"A": -1.0}}, ValueError, "must be positive"),
    ({"crossings": math.nan}, ValueError, "finite"),
    ({"crossings": math.inf}, ValueError, "finite"),
    ({"p20": {"A": True}}, TypeError, "must be a number"),
    ({"p20": {"A": "0.3"}}, TypeError, "must be a number"),
    ({"p20": [("A", 0.3)]}, TypeError, "map set names"),
    ({"p20": {1: 0.3}}, TypeError, "set names"),
])
def test_targets_refuse_what_no_parameter_reaches(fields, error, message):
    with pytest.raises(error, match=message):
        Targets(**fields)


def test_uninitialized_runner_and_wrong_objects_are_refused():
    runner = build_runner(CROSSING_MODEL, initialize=False)
    with pytest.raises(ValueError, match="initialize"):
        calibrate(runner, engine_with(1), Targets(p20={"A": 0.3}))
    with pytest.raises(TypeError, match="FractureSimulationRunner"):
        calibrate(object(), engine_with(1), Targets(p20={"A": 0.3}))
    with pytest.raises(TypeError, match="RandomEngine"):
        calibrate(build_runner(CROSSING_MODEL), 7, Targets(p20={"A": 0.3}))


def test_calibrated_model_replaces_the_calibrated_fields_only():
    model = CROSSING_MODEL
    changed = calibrated_model(model, {"A_density": 0.7, "B_intensity": 0.4, "inter_set_x_nodes": 0.2})
    assert (changed.sets[0].p20, changed.sets[0].p21) == (0.7, 1.0)
    assert (changed.sets[1].p20, changed.sets[1].p21) == (0.3, 0.4)
    assert changed.x_node_beta == 0.2 and changed.domain == model.domain
    with pytest.raises(ValueError, match="'C_density'"):
        calibrated_model(model, {"C_density": 0.5})


# ---------------------------------------------------------------- the record of the rounds


def test_progress_sees_every_round_and_the_result_adds_them_up():
    runner = build_runner(poisson_model(fracture_set("A", 0.1)))
    seen = []
    result = calibrate(runner, engine_with(8), Targets(p20={"A": 0.3}), tolerance=0.03, progress=seen.append)
    assert tuple(seen) == result.history
    assert [record.index for record in seen] == list(range(1, result.rounds + 1))
    assert result.steps == sum(record.steps for record in seen)
    last = seen[-1]
    assert last.parameters == result.parameters
    assert last.means == tuple(t.achieved for t in result.targets)
    assert last.worst <= 0.03 and last.rounds_here >= 1 and last.steps_here > 0
    table = result.table().splitlines()
    assert len(table) == 3 and table[1].startswith("A P20") and f"{result.rounds} rounds" in table[2]


# ---------------------------------------------------------------- the numerics


def test_reweighted_draws_give_the_mean_of_the_tilted_law():
    """Poisson draws at theta, reweighted to theta + d: the exponential family's tilt of a
    Poisson(lam) law is Poisson(lam e^d)."""
    rng = np.random.default_rng(2024)
    lam, shift = 50.0, 0.05
    draws = cal._Draws(theta=np.array([0.0]), values=rng.poisson(lam, size=(1, 20_000, 1)).astype(float),
                       steps=20_000)
    mean, se, cov, share = cal._reweighted(draws, np.array([shift]), np.array([1.0]))
    tilted = lam * math.exp(shift)
    assert abs(mean[0] - tilted) <= 3 * se[0]
    # iid draws: the standard error is sd / sqrt(n) up to the weights' spread.
    assert 0.9 * math.sqrt(tilted / 20_000) <= se[0] <= 1.3 * math.sqrt(tilted / 20_000)
    assert cov[0, 0] == pytest.approx(tilted, rel=0.05)
    # The share of draws carrying the weight, (E w)^2 / E w^2, is exp(-lam (e^d - 1)^2) for Poisson draws.
    assert share == pytest.approx(math.exp(-lam * math.expm1(shift) ** 2), abs=0.02)
    # Too far a shift leaves too few draws carrying the weight: not used.
    assert cal._reweighted(draws, np.array([1.0]), np.array([1.0])) is None


@pytest.mark.parametrize("cov, weights, gap, low, high, expected", [
    # unbounded: the Newton step solves (Cov W) delta = gap
    ([[4.0, 1.0], [1.0, 2.0]], [1.0, 0.5], [3.0, 1.0], None, None, np.linalg.solve([[4.0, 0.5], [1.0, 1.0]], [3, 1])),
    # the second parameter stops at its bound 0.2; the first solves its own equation with it there
    ([[4.0, 1.0], [1.0, 2.0]], [1.0, 0.5], [3.0, 5.0], [-9.0, -9.0], [9.0, 0.2], [(3.0 - 0.5 * 0.2) / 4.0, 0.2]),
    # a statistic that did not vary moves its parameter by the radius towards its target
    ([[4.0, 0.0], [0.0, 0.0]], [1.0, 1.0], [2.0, -3.0], None, None, [0.5, -1.0]),
])
def test_newton_step_solves_within_bounds(cov, weights, gap, low, high, expected):
    step = cal._newton_step(np.array(cov), np.array(weights), np.array(gap), 10.0,
                            None if low is None else np.array(low), None if high is None else np.array(high))
    assert step == pytest.approx(np.asarray(expected, dtype=float))
    limited = cal._newton_step(np.array(cov), np.array(weights), np.array(gap), 0.1)
    assert np.abs(limited).max() == pytest.approx(0.1)


# ---------------------------------------------------------------- several chains


def test_ensemble_calibration_pools_the_chains_and_returns_the_model():
    model = poisson_model(fracture_set("A", 0.1))
    tolerance = 0.03
    result = calibrate_ensemble(model, [1, "two"], Targets(p20={"A": 0.4}), tolerance=tolerance,
                                steps_per_round=20_000, burn_in_steps=5_000, progress=False)
    gamma = result.parameters["A_density"]
    item = result["A P20"]
    assert result.model == calibrated_model(model, result.parameters)
    assert result.model.sets[0].p20 == gamma
    assert abs(item.achieved - gamma) <= 3 * item.mcse
    assert abs(gamma - 0.4) <= tolerance * 0.4 + 3 * item.mcse
    # Each round runs both chains: the first one burns in and measures on each.
    assert result.history[0].steps == 2 * (5_000 + 20_000)
    assert result.history[0].steps_here == 2 * 20_000
    assert result.steps == sum(record.steps for record in result.history)


@pytest.mark.parametrize("seeds, error, message", [
    ([], ValueError, "at least one seed"),
    ([3, 3], ValueError, "repeat"),
    ([1.5], TypeError, "seed"),
])
def test_ensemble_refuses_bad_seeds(seeds, error, message):
    with pytest.raises(error, match=message):
        calibrate_ensemble(poisson_model(fracture_set("A", 0.1)), seeds, Targets(p20={"A": 0.4}))
