"""Speed of the fracture simulation driven from Python, at three network sizes.

Usage (after building):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_fracture_python.py [--sizes 1000 10000 100000]

For each size, a fresh process builds a two-set model (density, intensity,
minimal-spacing and crossing terms) whose equilibrium holds about that many
fractures, fills it by burn-in, then prints:
  * steps per second of the Metropolis-Hastings chain at equilibrium,
  * the time of one realization (its steps plus the statistics of every term),
  * the peak resident memory of the process.
"""
import argparse
import json
import math
import resource
import subprocess
import sys
import time


def build_model(target, seed=42):
    """The extension module, a two-set runner (density, intensity, minimal-spacing
    and crossing terms) whose equilibrium holds about `target` fractures, and a
    seeded engine."""
    import kestova_stochastic_py_stochastic as ks
    from kestova_geometry_py_geometry import BoundingBox2D, Point2D

    # p20 = 0.5 per set and a buffer 1 wide: each set holds about side^2 / 2
    # fractures starting in the core box, plus about one per unit area of buffer.
    side = math.sqrt(target)
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), 1.0))
    for name, azimuth in (("A", 30.0), ("B", 120.0)):
        d = ks.FractureSetDescription()
        d.name = name
        d.length.distribution_type = ks.DistributionType("UniformClosed")
        d.length.min_value, d.length.max_value = 0.5, 1.5
        d.azimuth.distribution_type = ks.DistributionType("VonMises")
        d.azimuth.mean, d.azimuth.kappa = azimuth, 8.0
        d.p20, d.p21, d.minimal_spacing = 0.5, 0.9, 0.05
        runner.add_fracture_set_descriptor(d)
    runner.add_x_node_monitoring(0.5)
    runner.initialize()
    engine = ks.RandomEngine()
    engine.set_seed(seed)
    return ks, runner, engine


def measure(target):
    ks, runner, engine = build_model(target)

    def run(realizations, steps, burn_in):
        config = ks.SimulationConfigurator()
        config.realizations, config.metropolis_hasting_steps, config.burn_in_steps = realizations, steps, burn_in
        started = time.perf_counter()
        monitor = runner.run(engine, config)
        return time.perf_counter() - started, monitor

    run(0, 0, 8 * target)  # fill the network
    steps = max(100_000, 2 * target)
    elapsed, _ = run(0, 0, steps)
    realizations = 5
    per_realization_steps = target
    realization_time, monitor = run(realizations, per_realization_steps, 0)
    statistics_time, _ = run(realizations, 0, 0)
    densities = [m for m in monitor.means]
    return {
        "target": target,
        "fractures_in_core": round(densities[0] + densities[3]),
        "steps_per_second": steps / elapsed,
        "microseconds_per_step": 1e6 * elapsed / steps,
        "realization_steps": per_realization_steps,
        "seconds_per_realization": realization_time / realizations,
        "seconds_for_statistics": statistics_time / realizations,
        "peak_memory_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure(args.one)))
        return
    print(f"{'fractures':>10} {'in core':>8} {'steps/s':>10} {'us/step':>8} {'steps/real.':>11} "
          f"{'s/real.':>8} {'stats s':>8} {'peak MiB':>9}")
    for size in args.sizes:
        out = subprocess.run([sys.executable, __file__, "--one", str(size)], check=True,
                             capture_output=True, text=True).stdout
        r = json.loads(out)
        print(f"{r['target']:>10} {r['fractures_in_core']:>8} {r['steps_per_second']:>10,.0f} "
              f"{r['microseconds_per_step']:>8.2f} {r['realization_steps']:>11} "
              f"{r['seconds_per_realization']:>8.3f} {r['seconds_for_statistics']:>8.4f} "
              f"{r['peak_memory_mib']:>9.1f}")


if __name__ == "__main__":
    main()
