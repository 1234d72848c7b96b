"""Cost and mixing of the abutment term and its band moves.

Usage (after building):
    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_abutments.py [--size 10000] [--steps 100000]

Prints, for a two-set model (density and crossing terms, lengths 0.5 to 1.5,
tolerance 0.1, about `size` fractures at equilibrium):
  * step cost at equilibrium: the chain without abutments, with the abutment
    term A on B alone (no band move), and with the term and its moves at equal
    move weights (every set and abutment move weighted 1). The chains are built
    and filled once, then run by turns in chunks of `steps` (--repeats rounds);
    each figure is the least process CPU time per step over the rounds, with
    its ratio to the chain without abutments; beside it, the median (and the
    range) of the ratios within each round, which a busy spell of a shared
    machine moves less. Then the same figures less what a run costs beside its
    steps (its recounts of every statistic, which the abutment term makes
    dearer), measured as a run of one step after each chunk: the cost of a
    step alone;
  * effective samples of the abutment count per CPU second, on a smaller model
    (1,000 fractures) where the tolerance is small against the fracture
    length, as on a digitised map (--ess-tolerance 0.01, a hundredth of the
    mean length; --ess-gamma 40, so that about a fifth of A's ends abut), over
    --ess-steps steps, one chain per seed of --ess-seeds (the median rate is
    reported; a slowly mixing chain's effective samples are uncertain): with
    the uniform moves only, with the band birth-death and change moves at
    weight 1 (band share 0.5), with the band birth-death move alone at
    --band-weight and --band-share, and with it B's births across A's ends at
    --abutted-weight; beside each, the effective samples of B's count. Then the
    same on a model conditioned on a map (without B's births across A's ends):
    B's fractures all observed (fixed, drawn once from B's laws; B's free
    fractures have p20 0.01), so that the count mixes as A's fractures do.
    --only-ess, --only-costs: one part alone.
    --single none|term|moves: the chain of one of the three cost variants,
    filled as above, then --steps steps once, printing their CPU time per
    step: for an instruction count per step under callgrind, as the
    difference of two runs of different --steps, e.g.
        valgrind --tool=callgrind --toggle-collect='kest::MetropolisHastingsChain::step*' \
            /usr/bin/python3 bench/bench_abutments.py --single term --steps 100000
The cost of one band proposal against a uniform birth is the C++ benchmark
bench_abutment_moves (bench/abutment_proposal_ratios.py prints the ratios).
CPU times are process times (the machine may be shared).
"""
import argparse
import math
import time

import numpy as np

import kestova_stochastic_py_stochastic as ks
from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic import diagnostics

TOLERANCE = 0.1


def runner_for(size, *, abutment=None, set_weight=1.0, beta=0.5, tolerance=TOLERANCE, observed_b=None):
    """Two sets with p20 0.5 each; `abutment` is None or (gamma, birth/death
    weight, change weight, band share[, weight of B's births across A's ends])
    of A on B. `observed_b`: None, or a
    seed for B made of observed fractures (as many as B holds at equilibrium,
    drawn once from B's laws) with a p20 of 0.01 for its free ones."""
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
        if name == "B" and observed_b is not None:
            d.p20 = 0.01
            rng = np.random.default_rng(observed_b)
            for _ in range(int(0.5 * size)):
                x, y = rng.uniform(0.0, side, 2)
                length = rng.uniform(0.5, 1.5)
                theta = math.radians(azimuth) + rng.vonmises(0.0, 8.0)
                d.add_observed_fracture(Point2D(x, y), Point2D(x + length * math.sin(theta), y + length * math.cos(theta)))
        runner.add_fracture_set_descriptor(d)
    runner.add_x_node_monitoring(beta)
    if abutment is not None:
        gamma, weight, change, share, *abutted = abutment
        runner.add_abutment("A", "B", gamma, tolerance, birth_ratio=weight, death_ratio=weight,
                            change_ratio=change, band_share=share, abutted_ratio=abutted[0] if abutted else 0.0)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=10_000)
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--ess-steps", type=int, default=10_000_000)
    parser.add_argument("--ess-tolerance", type=float, default=0.01)
    parser.add_argument("--ess-gamma", type=float, default=40.0)
    parser.add_argument("--band-weight", type=float, default=8.0)
    parser.add_argument("--band-share", type=float, default=0.9)
    parser.add_argument("--abutted-weight", type=float, default=8.0)
    parser.add_argument("--ess-seeds", type=int, nargs="+", default=[3, 4, 5])
    parser.add_argument("--only-ess", action="store_true")
    parser.add_argument("--only-costs", action="store_true")
    parser.add_argument("--single", choices=sorted(SINGLE))
    args = parser.parse_args()
    if args.single:
        single(args.size, args.steps, 40 * args.size, args.single)
        return
    if not args.only_ess:
        costs(args.size, args.steps, 40 * args.size, args.repeats)
    if not args.only_costs:
        ess(args.ess_steps, args.ess_tolerance, args.ess_gamma, args.band_weight, args.band_share,
            args.abutted_weight, args.ess_seeds)
        ess(args.ess_steps, args.ess_tolerance, args.ess_gamma, args.band_weight, args.band_share,
            args.abutted_weight, args.ess_seeds, observed_b=7)


COST_VARIANTS = {
    "without abutments": None,
    "abutment term, no band move": (2.0, 0.0, 0.0, 0.5),
    "abutment term and its moves": (2.0, 1.0, 1.0, 0.5),
}
SINGLE = dict(zip(("none", "term", "moves"), COST_VARIANTS))


def single(size, steps, burn_in, name):
    runner = runner_for(size, abutment=COST_VARIANTS[SINGLE[name]])
    _, engine = run(runner, 1, burn_in, 1)
    config = ks.SimulationConfigurator()
    config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = 0, 1, steps
    start = time.process_time()
    runner.run(engine, config)
    print(f"{SINGLE[name]}: {1e6 * (time.process_time() - start) / steps:.3f} us per step over {steps} steps")


def costs(size, steps, burn_in, repeats):
    variants = COST_VARIANTS
    runners, engines, times = {}, {}, {}
    for label, abutment in variants.items():
        runners[label] = runner_for(size, abutment=abutment)
        _, engines[label] = run(runners[label], 1, burn_in, 1)
        times[label] = []
    config = ks.SimulationConfigurator()
    config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = 0, 1, steps
    one_step = ks.SimulationConfigurator()
    one_step.burn_in_steps, one_step.realizations, one_step.metropolis_hasting_steps = 0, 1, 1
    fixed = {label: [] for label in runners}
    for _ in range(repeats):  # by turns, so that a busy spell of the machine hits every chain
        for label, runner in runners.items():
            start = time.process_time()
            runner.run(engines[label], config)
            times[label].append((time.process_time() - start) / steps)
            # What a run costs beside its steps (its recounts of every
            # statistic, at the start and after the realization): a run of one step.
            start = time.process_time()
            runner.run(engines[label], one_step)
            fixed[label].append(time.process_time() - start)
    print(f"step cost at equilibrium ({size} fractures; least of {repeats} rounds of {steps} steps, CPU time; "
          "then the ratio to the chain without abutments of the same round, median and range over the rounds):")
    report(times)
    print(f"the same less the fixed cost of a run (a run of one step, timed after each of the above: "
          f"{', '.join(f'{1e3 * float(np.median(v)):.1f}' for v in fixed.values())} ms), the step alone:")
    report({label: [(v * steps - f) / (steps - 1) for v, f in zip(times[label], fixed[label])]
            for label in times})


def report(times):
    plain = min(times["without abutments"])
    for label, values in times.items():
        ratios = sorted(v / p for v, p in zip(values, times["without abutments"]))
        print(f"  {label:30s} {1e6 * min(values):6.2f} us   {min(values) / plain:5.2f} x   "
              f"per round {float(np.median(ratios)):5.2f} x ({ratios[0]:.2f}-{ratios[-1]:.2f})")


def ess(steps, tolerance, gamma, band_weight, band_share, abutted_weight, seeds, observed_b=None):
    # Effective samples of the abutment count per CPU second, on 1,000 fractures.
    small = 1000
    rates = {}
    model = "B observed (fixed), A free" if observed_b is not None else "A and B free"
    print(f"abutment count on {small} fractures ({model}), gamma {gamma}, tolerance {tolerance}, {steps} steps, "
          f"seeds {', '.join(map(str, seeds))}:", flush=True)
    variants = [("uniform moves only", (gamma, 0.0, 0.0, 0.5)),
                ("band moves, weight 1", (gamma, 1.0, 1.0, 0.5)),
                (f"band birth-death, weight {band_weight:g}, share {band_share:g}",
                 (gamma, band_weight, 0.0, band_share))]
    if observed_b is None:  # B's births across A's ends renew the free abutted set
        variants.append((f"  and B's births across A's ends, weight {abutted_weight:g}",
                         (gamma, band_weight, 0.0, band_share, abutted_weight)))
    for label, abutment in variants:
        per_seed, abutted = [], []
        for seed in seeds:
            runner = runner_for(small, abutment=abutment, tolerance=tolerance, observed_b=observed_b)
            seconds, _ = run(runner, seed, 200 * small, steps, trace_every=100)
            trace = runner.trace()
            names = list(trace["names"])
            values = np.asarray(trace["values"])
            ess = diagnostics.effective_sample_size(values[:, names.index("A_on_B_abutments")])
            per_seed.append((ess, ess / seconds))
            # The abutted set's count, for comparison.
            abutted.append(diagnostics.effective_sample_size(values[:, names.index("B_density")]))
        rates[label] = float(np.median([rate for _, rate in per_seed]))
        ratio = rates[label] / rates["uniform moves only"]
        print(f"  {label:42s} ESS {' '.join(f'{e:5.0f}' for e, _ in per_seed)}; median {rates[label]:6.1f} per CPU "
              f"second ({ratio:4.1f} x uniform only); ESS of B's count {' '.join(f'{e:.0f}' for e in abutted)}",
              flush=True)


if __name__ == "__main__":
    main()
