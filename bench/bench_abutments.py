"""Cost and mixing of the abutment term and its band moves.

Usage (after building):
    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_abutments.py [--size 10000] [--steps 200000]

Prints, for a two-set model (density and crossing terms, lengths 0.5 to 1.5,
tolerance 0.1, about `size` fractures at equilibrium):
  * proposal cost: CPU time per step of a chain whose steps are almost all
    band births and deaths, against one whose steps are almost all uniform
    births and deaths, both with the abutment term in the energy (so the
    difference is what the band proposal adds: drawing a band point and the
    band density of both ends);
  * step cost at equilibrium: the chain without abutments against the chain
    with an abutment term A on B and its moves, at equal move weights (every
    set and abutment move weighted 1);
  * effective samples of the abutment count per CPU second, on a smaller
    model (1,000 fractures, --ess-gamma 10, --ess-tolerance 0.02), with the
    band moves and with the uniform moves only (--only-ess: this part alone).
CPU times are process times (the machine may be shared); figures vary by a
few per cent from run to run.
"""
import argparse
import math
import time

import numpy as np

import kestova_stochastic_py_stochastic as ks
from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic import diagnostics

TOLERANCE = 0.1


def runner_for(size, *, abutment=None, set_weight=1.0, beta=0.5, tolerance=TOLERANCE):
    """Two sets with p20 0.5 each; `abutment` is None or (gamma, birth/death
    weight, change weight, band share) of A on B."""
    ks.StochasticLibrary.initialize()
    side = math.sqrt(size)
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), 1.0))
    for name, azimuth in (("A", 30.0), ("B", 120.0)):
        d = ks.FractureSetDescription()
        d.name = name
        d.length.distribution_type = ks.DistributionType("UniformClosed")
        d.length.min_value, d.length.max_value = 0.5, 1.5
        d.azimuth.distribution_type = ks.DistributionType("VonMises")
        d.azimuth.mean, d.azimuth.kappa = azimuth, 8.0
        d.p20 = 0.5
        d.birth_ratio = d.death_ratio = d.change_ratio = set_weight
        runner.add_fracture_set_descriptor(d)
    runner.add_x_node_monitoring(beta)
    if abutment is not None:
        gamma, weight, change, share = abutment
        runner.add_abutment("A", "B", gamma, tolerance, birth_ratio=weight, death_ratio=weight,
                            change_ratio=change, band_share=share)
    runner.initialize()
    return runner


def run(runner, seed, burn_in, steps, trace_every=None):
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    config = ks.SimulationConfigurator()
    config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = burn_in, 1, 1
    runner.run(engine, config)  # fill to equilibrium
    config.burn_in_steps, config.metropolis_hasting_steps = 0, steps
    start = time.process_time()
    runner.run(engine, config, trace_every=trace_every)
    return (time.process_time() - start), engine


def per_step(runner, burn_in, steps):
    seconds, _ = run(runner, 1, burn_in, steps)
    return seconds / steps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=10_000)
    parser.add_argument("--steps", type=int, default=200_000)
    parser.add_argument("--ess-tolerance", type=float, default=0.02)
    parser.add_argument("--ess-gamma", type=float, default=10.0)
    parser.add_argument("--only-ess", action="store_true")
    args = parser.parse_args()
    size, steps = args.size, args.steps
    burn_in = 40 * size

    if not args.only_ess:
        costs(size, steps, burn_in)
    ess(steps, args.ess_tolerance, args.ess_gamma)


def costs(size, steps, burn_in):
    # Proposal cost: 99.98 % of the steps from one kind of move.
    uniform = per_step(runner_for(size, abutment=(1.0, 1e-4, 0.0, 1.0), set_weight=1.0), burn_in, steps)
    band = per_step(runner_for(size, abutment=(1.0, 1.0, 0.0, 1.0), set_weight=1e-4), burn_in, steps)
    print(f"proposal cost ({size} fractures, abutment term in both): uniform birth-death step "
          f"{1e6 * uniform:.2f} us, band birth-death step {1e6 * band:.2f} us, ratio {band / uniform:.2f}")

    # Step cost at equal move weights.
    plain = per_step(runner_for(size), burn_in, steps)
    with_abutments = per_step(runner_for(size, abutment=(2.0, 1.0, 1.0, 0.5)), burn_in, steps)
    print(f"step cost at equilibrium ({size} fractures): without abutments {1e6 * plain:.2f} us, with an "
          f"abutment term and its moves {1e6 * with_abutments:.2f} us, ratio {with_abutments / plain:.2f}")



def ess(steps, tolerance, gamma):
    # Effective samples of the abutment count per CPU second, on 1,000 fractures.
    small = 1000
    rates = {}
    print(f"abutment count on {small} fractures, gamma {gamma}, tolerance {tolerance}:")
    for label, abutment in (("uniform moves only", (gamma, 0.0, 0.0, 0.5)),
                            ("with band moves", (gamma, 1.0, 1.0, 0.5))):
        runner = runner_for(small, abutment=abutment, tolerance=tolerance)
        seconds, _ = run(runner, 2, 100 * small, 10 * steps, trace_every=100)
        trace = runner.trace()
        column = list(trace["names"]).index("A_on_B_abutments")
        values = np.asarray(trace["values"])[:, column]
        ess = diagnostics.effective_sample_size(values)
        rates[label] = ess / seconds
        print(f"  {label}: mean {values.mean():.1f}, ESS {ess:.0f} in {seconds:.2f} s CPU, "
              f"{rates[label]:.1f} effective samples per CPU second")
    print(f"effective samples per CPU second, band moves / uniform only: "
          f"{rates['with band moves'] / rates['uniform moves only']:.1f}")


if __name__ == "__main__":
    main()
