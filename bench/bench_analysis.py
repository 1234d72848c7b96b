"""Wall time of the network analysis on large random networks.

Builds a network of N fractures (two sets, power-law lengths from 1 to 30,
uniform azimuths) whose starts fill a square window at P20 = 0.1, then times,
best of a few repeats:

* analysis.analyse -- intensities, topology (contacts through the spatial
  index, nodes, branches) and connectivity in one pass;
* analysis.intensities -- the window clipping only;
* analysis.p10 -- scanlines 10 apart across the window;
* analysis.inter_set_contacts -- the run's crossing statistic near the box.

and prints the network's figures so that the work done is visible.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_analysis.py [--fractures 100000 --repeats 3]
"""

import argparse
import math
import os
import time

import numpy as np

from kestova_stochastic import analysis
from kestova_stochastic.network import Network


def random_network(count: int, seed: int) -> Network:
    rng = np.random.default_rng(seed)
    side = math.sqrt(count / 0.1)
    starts = rng.uniform(0.0, side, (count, 2))
    lengths = np.minimum(1.0 + rng.pareto(1.5, count), 30.0)
    azimuths = rng.uniform(0.0, 2 * np.pi, count)
    ends = starts + lengths[:, None] * np.stack([np.sin(azimuths), np.cos(azimuths)], axis=1)
    return Network(segments=np.stack([starts, ends], axis=1), set_index=rng.integers(0, 2, count),
                   sets=("A", "B"), core_box=((0.0, 0.0), (side, side)))


def best_of(repeats: int, call):
    times = []
    result = None
    for _ in range(repeats):
        started = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - started)
    return min(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fractures", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    network = random_network(args.fractures, args.seed)
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"{len(network):,} fractures in a {network.core_box[1][0]:.0f} x {network.core_box[1][1]:.0f} window "
          f"(load average {load:.2f}, best of {args.repeats})")
    seconds, result = best_of(args.repeats, lambda: analysis.analyse(network))
    topology = result.topology
    print(f"  analyse (intensities, topology, connectivity): {seconds:.3f} s")
    print(f"    I {topology.n_i:,}  Y {topology.n_y:,}  X {topology.n_x:,}  E {topology.n_e:,}  "
          f"branches {len(topology.branch_segments):,}  clusters {result.connectivity.n_clusters:,}")
    seconds, _ = best_of(args.repeats, lambda: analysis.intensities(network))
    print(f"  intensities: {seconds:.3f} s")
    seconds, p10 = best_of(args.repeats, lambda: analysis.p10(network, spacing=10.0, azimuth=30.0))
    print(f"  p10 ({len(p10.scanlines)} scanlines): {seconds:.3f} s, P10 {p10.all:.4f}")
    seconds, crossings = best_of(args.repeats, lambda: analysis.inter_set_contacts(network))
    print(f"  inter_set_contacts: {seconds:.3f} s, {crossings:,} pairs")


if __name__ == "__main__":
    main()
