"""Calibration to Y nodes per unit area beside P20: the abutment term's gamma
is found like any other term's, and an independent run at the calibrated
parameters meets the targets."""

import math

import pytest

from kestova_stochastic.calibration import Targets, calibrate, calibrated_model
from kestova_stochastic.model import AbutmentModel, DomainModel, NetworkModel, build_runner

from test_calibration import engine_with, fracture_set, verification_means

SIDE = 15.0


def abutting_model(gamma=1.0):
    return NetworkModel(DomainModel(0.0, 0.0, SIDE, SIDE, buffer=1.0),
                        (fracture_set("A", 0.2, azimuth=(0.0, 40.0)), fracture_set("B", 0.2, azimuth=(90.0, 130.0))),
                        abutments=(AbutmentModel("A", "B", gamma, 0.15),))


def test_y_target_is_met_together_with_the_densities():
    model = abutting_model()
    runner = build_runner(model)
    targets = Targets(p20={"A": 0.3, "B": 0.25}, y={("A", "B"): 0.12})
    tolerance = 0.05
    result = calibrate(runner, engine_with(21), targets, tolerance=tolerance, progress=False)
    assert [t.label for t in result.targets] == ["A P20", "B P20", "A on B Y"]
    item = result["A on B Y"]
    assert item.term == "A_on_B_abutments" and runner.model_parameter(item.term) == item.parameter
    # Y per area well above what gamma = 1 gives here: the term had to attract.
    assert item.parameter > 1.0
    for target in result.targets:
        assert abs(target.achieved - target.target) + 2 * target.mcse <= tolerance * target.target
    calibrated = calibrated_model(model, result.parameters)
    assert calibrated.abutments[0].gamma == item.parameter
    means, errors = verification_means(calibrated, ["y-1", "y-2"], burn_in=20_000, steps=120_000)
    area = SIDE * SIDE
    for target in result.targets:
        mean, error = means[target.term] / area, errors[target.term] / area
        assert abs(mean - target.target) <= tolerance * target.target + 3 * math.hypot(error, target.mcse), target


@pytest.mark.parametrize("y, error, message", [
    ({"A": 0.1}, TypeError, r"\(abutting, abutted\) pairs of set names"),
    ({("A", "B", "C"): 0.1}, TypeError, "pairs of set names"),
    ({("A", "B"): 0.0}, ValueError, r"Targets.y\[\('A', 'B'\)\] is 0"),
    ({("A", "B"): -1.0}, ValueError, "must be positive"),
])
def test_bad_y_targets_are_refused(y, error, message):
    with pytest.raises(error, match=message):
        Targets(y=y)


def test_a_y_target_without_its_term_says_how_to_add_it():
    runner = build_runner(abutting_model())
    with pytest.raises(ValueError, match=r"needs the abutment term 'B_on_A_abutments': call runner.add_abutment"):
        calibrate(runner, engine_with(1), Targets(y={("B", "A"): 0.1}), progress=False)
