"""Does a calibrated model keep the tolerance? A check on models the tests do not use.

1. A held-out two-set model (18 x 14 core box; a truncated-lognormal set with
   hard-core spacing 0.3, a truncated-Gaussian set with an intensity term,
   crossing inhibition) is calibrated to P20 0.45 (set L), P21 0.60 (set G) and
   crossings 0.15 per unit area. Then `--chains` fresh runners are built from
   the calibrated model with the plain interface and new seeds, each run
   `--steps` steps after a burn-in, and their pooled means (with Monte Carlo
   standard errors from the chains' autocorrelation and spread) are compared
   with the targets: each should lie within the tolerance.
2. `--poisson` calibrations of one-set Poisson models (density term only, so the
   exact mean density at p20 = gamma is gamma) to P20 targets: the calibrated
   gamma is the model's exact mean, so its distance to the target is the
   calibration's true error, counted against the tolerance.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/calibration_held_out.py \\
        --steps 20000000 --chains 4 --poisson 30
"""

import argparse
import math
import time

import numpy as np

import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import diagnostics
from kestova_stochastic.calibration import CalibrationError, Targets, calibrate, calibrated_model
from kestova_stochastic.model import DistributionModel, DomainModel, FractureSetModel, NetworkModel, build_runner


def held_out_model():
    return NetworkModel(
        DomainModel(0.0, 0.0, 18.0, 14.0, buffer=1.5),
        (
            FractureSetModel(name="L",
                             length=DistributionModel("TruncatedLogNormal", mean=1.2, standard_deviation=0.6,
                                                      min_value=0.3, max_value=6.0),
                             azimuth=DistributionModel("VonMises", mean=30.0, kappa=6.0), p20=0.3,
                             minimal_spacing=0.3),
            FractureSetModel(name="G",
                             length=DistributionModel("TruncatedGaussian", mean=2.0, standard_deviation=0.7,
                                                      min_value=0.5, max_value=4.0),
                             azimuth=DistributionModel("VonMises", mean=120.0, kappa=4.0), p20=0.3, p21=0.9),
        ),
        x_node_beta=0.5,
    )


def engine_with(seed):
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    return engine


def independent_means(model, seeds, burn_in, steps):
    traces = []
    for seed in seeds:
        runner = build_runner(model)
        config = ks.SimulationConfigurator()
        config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = burn_in, 1, steps
        runner.run(engine_with(seed), config, progress=False, trace_every=max(1, steps // 20000), release_gil=False)
        trace = runner.trace()
        traces.append(np.asarray(trace["values"])[np.asarray(trace["steps"]) > burn_in])
        names = trace["names"]
    values = np.stack(traces)
    return {name: (float(values[:, :, k].mean()), diagnostics.mcse_mean(values[:, :, k]))
            for k, name in enumerate(names)}


def held_out(args):
    model = held_out_model()
    targets = Targets(p20={"L": 0.45}, p21={"G": 0.60}, crossings=0.15)
    start = time.perf_counter()
    result = calibrate(build_runner(model), engine_with(args.seed), targets, tolerance=args.tolerance,
                       progress=False)
    print(result.table())
    print(f"calibration: {time.perf_counter() - start:.0f} s")
    start = time.perf_counter()
    means = independent_means(calibrated_model(model, result.parameters),
                              [f"held-out-{k}" for k in range(args.chains)], args.burn_in, args.steps)
    area = 18.0 * 14.0
    print(f"\n{args.chains} independent chains at the calibrated values, {args.steps:,} steps each after "
          f"{args.burn_in:,} ({time.perf_counter() - start:.0f} s)")
    print(f"{'target':<10} {'wanted':>8} {'calibrate':>10} {'chains':>10} {'MCSE':>8} {'error':>8}  within")
    for item in result.targets:
        mean, error = (value / area for value in means[item.term])
        relative = (mean - item.target) / item.target
        print(f"{item.label:<10} {item.target:>8.4g} {item.achieved:>10.5g} {mean:>10.5g} {error:>8.2g} "
              f"{100 * relative:>+7.2f}%  {abs(relative) <= args.tolerance}")


def poisson(args):
    rng = np.random.default_rng(args.seed)
    outside = failed = 0
    errors = []
    for k in range(args.poisson):
        target = float(rng.uniform(0.1, 1.0))
        start_p20 = float(target * math.exp(rng.uniform(-1.5, 1.5)))
        model = NetworkModel(DomainModel(0.0, 0.0, 20.0, 20.0, buffer=1.0),
                             (FractureSetModel(name="A", length=DistributionModel("UniformClosed", min_value=1.0,
                                                                                   max_value=2.0),
                                               azimuth=DistributionModel("UniformClosed", min_value=0.0,
                                                                          max_value=180.0), p20=start_p20),))
        try:
            result = calibrate(build_runner(model), engine_with(1000 + k), Targets(p20={"A": target}),
                               tolerance=args.tolerance, progress=False)
        except CalibrationError as failure:
            print(f"calibration {k} (target {target:.4g}, start {start_p20:.4g}) ended: "
                  f"{str(failure).splitlines()[0]}")
            failed += 1
            continue
        # The exact mean density of this model is its gamma.
        error = (result.parameters["A_density"] - target) / target
        errors.append(error)
        outside += abs(error) > args.tolerance
    errors = np.abs(errors)
    print(f"\n{args.poisson} Poisson calibrations (tolerance {100 * args.tolerance:g}%): {failed} ended with "
          f"CalibrationError; of the {len(errors)} others, {outside} ended more than the tolerance from the exact "
          f"mean; |error| median {100 * np.median(errors):.2f}%, largest {100 * errors.max():.2f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tolerance", type=float, default=0.01)
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--steps", type=int, default=20_000_000)
    parser.add_argument("--burn-in", type=int, default=500_000)
    parser.add_argument("--poisson", type=int, default=30, help="Poisson calibrations (0: none)")
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--skip-held-out", action="store_true", help="only the Poisson calibrations")
    args = parser.parse_args()
    if not args.skip_held_out:
        held_out(args)
    if args.poisson:
        poisson(args)


if __name__ == "__main__":
    main()
