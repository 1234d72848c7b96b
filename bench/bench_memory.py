"""Memory of a network: bytes per fracture, and a run of ten million fractures.

Usage (after building):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_memory.py [--sizes 1000000 16000000] [--burn-in 5]

For each size, a fresh process builds the two-set model of
bench_fracture_python.py (density, intensity, minimal-spacing and crossing
terms, buffer 1) whose equilibrium holds about that many fractures, fills it
by a burn-in of `--burn-in` steps per target fracture, then prints:
  * the fractures reached (segments of the configuration, buffer included),
  * the burn-in time (wall clock and processor time) and its processor time
    per step,
  * the resident memory the network added (current RSS after the burn-in
    minus before it) divided by the fractures: the whole cost of a fracture
    to the process, i.e. its segment, its spatial index entry (nodes and
    handle table), its set bookkeeping, the chain's kept statistics and the
    allocator's slack,
  * the peak resident memory of the process (getrusage max RSS).

The default sizes and burn-in (16 million and 5 steps per target fracture)
build a network of about ten million fractures: some twenty minutes of
processor time and 1.8 GiB. Mind a shared machine.
"""
import argparse
import json
import math
import resource
import subprocess
import sys
import time


def current_rss_bytes():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * resource.getpagesize()


def measure(target, burn_in_per_fracture):
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    from bench_fracture_python import build_model

    ks, runner, engine = build_model(target)
    before = current_rss_bytes()
    config = ks.SimulationConfigurator()
    steps = int(burn_in_per_fracture * target)
    config.realizations, config.metropolis_hasting_steps, config.burn_in_steps = 0, 0, steps
    started = time.perf_counter()
    cpu_started = time.process_time()
    runner.run(engine, config, release_gil=True)
    elapsed = time.perf_counter() - started
    cpu = time.process_time() - cpu_started
    after = current_rss_bytes()
    fractures = len(runner.configuration()["set_index"])
    return {
        "target": target,
        "fractures": fractures,
        "burn_in_steps": steps,
        "burn_in_seconds": elapsed,
        "burn_in_cpu_seconds": cpu,
        "cpu_microseconds_per_step": 1e6 * cpu / steps,
        "bytes_per_fracture": (after - before) / fractures,
        "peak_memory_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    # A burn-in of 5 steps per target fracture fills about 64 % of the
    # target: 16 million gives a network of ten million.
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 16_000_000])
    parser.add_argument("--burn-in", type=float, default=5.0, help="burn-in steps per target fracture")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure(args.one, args.burn_in)))
        return
    print(f"{'target':>10} {'fractures':>10} {'burn-in steps':>13} {'burn-in s':>10} {'cpu s':>8} {'cpu us/step':>11} "
          f"{'bytes/fracture':>14} {'peak MiB':>9}")
    for size in args.sizes:
        out = subprocess.run([sys.executable, __file__, "--one", str(size), "--burn-in", str(args.burn_in)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        print(f"{r['target']:>10} {r['fractures']:>10} {r['burn_in_steps']:>13} {r['burn_in_seconds']:>10.1f} "
              f"{r['burn_in_cpu_seconds']:>8.1f} {r['cpu_microseconds_per_step']:>11.2f} "
              f"{r['bytes_per_fracture']:>14.1f} {r['peak_memory_mib']:>9.1f}")


if __name__ == "__main__":
    main()
