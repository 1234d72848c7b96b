"""Wall time of an ensemble of chains on a local Dask cluster against the same chains run one by one.

Prints, per round, the time of the chains run one after another in this
process (run_chain), of run_ensemble starting its local cluster of worker
threads for the call (start-up and shut-down included), and of run_ensemble
starting worker processes instead (processes=True, also included), with their
ratios to the sequential time; then the median figures over the rounds.  The
timings of a round follow each other, so that load from other work on the
machine affects them alike.  It also checks that every ensemble gave the same
statistics, realization by realization, as the sequential runs.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_ensemble.py [--chains 4 --workers 2 ...]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

from kestova_stochastic.ensemble import EnsembleConfig, run_chain, run_ensemble
from kestova_stochastic.model import DistributionModel, DomainModel, FractureSetModel, NetworkModel


def benchmark_model() -> NetworkModel:
    """Two sets in a 100 x 100 window, with spacing and crossing terms: a realistic chain."""
    return NetworkModel(
        domain=DomainModel(0.0, 0.0, 100.0, 100.0, buffer=5.0),
        sets=(
            FractureSetModel(
                name="N1",
                length=DistributionModel("TruncatedPowerLaw", alpha=2.5, min_value=1.0, max_value=20.0),
                azimuth=DistributionModel("VonMises", mean=30.0, kappa=8.0),
                p20=0.05, p21=1.2, minimal_spacing=0.2,
                observed_fractures=(((10.0, 10.0), (20.0, 25.0)), ((60.0, 40.0), (64.0, 52.0))),
            ),
            FractureSetModel(
                name="N2",
                length=DistributionModel("UniformClosed", min_value=2.0, max_value=8.0),
                azimuth=DistributionModel("UniformClosed", min_value=100.0, max_value=140.0),
                p20=0.03, p21=0.8, minimal_spacing=0.0, change_ratio=2.0,
            ),
        ),
        x_node_beta=0.5,
    )


def same_chains(result, sequential) -> bool:
    return result.ok and all(
        a.means == b.means and a.variances == b.variances and np.array_equal(a.statistics, b.statistics)
        for a, b in zip(result.chains, sequential))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--realizations", type=int, default=160)
    parser.add_argument("--steps", type=int, default=5000, help="Metropolis-Hastings steps per realization")
    parser.add_argument("--burn-in", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the timings, taken one after the other so that each round sees the "
                             "same machine; the median figures are reported")
    parser.add_argument("--no-processes", action="store_true", help="skip the timing with worker processes")
    arguments = parser.parse_args()

    model = benchmark_model()
    config = EnsembleConfig(realizations=arguments.realizations, metropolis_hasting_steps=arguments.steps,
                            burn_in_steps=arguments.burn_in)
    seeds = list(range(1, arguments.chains + 1))
    print(f"{arguments.chains} chains of {arguments.burn_in} burn-in steps + {arguments.realizations} x "
          f"{arguments.steps} steps; local cluster of {arguments.workers} workers, start-up included; "
          f"{os.cpu_count()} cores")

    def timed(run):
        """The outcome, wall time and cores used (processor time of this process over wall
        time: the sequential runs cannot use more than one, other work on the machine leaves
        less; worker processes are not counted)."""
        started, used = time.perf_counter(), time.process_time()
        outcome = run()
        wall = time.perf_counter() - started
        return outcome, wall, (time.process_time() - used) / wall

    figures = {"sequential": [], "threads": [], "processes": []}
    same = True
    for round_index in range(max(1, arguments.rounds)):
        load = os.getloadavg()[0]
        sequential, sequential_time, sequential_cores = timed(
            lambda: [run_chain(model, seed, config) for seed in seeds])
        threads, threads_time, threads_cores = timed(
            lambda: run_ensemble(model, seeds, config, n_workers=arguments.workers, progress=False))
        figures["sequential"].append(sequential_time)
        figures["threads"].append(threads_time)
        same = same and same_chains(threads, sequential)
        line = (f"round {round_index + 1}: sequential {sequential_time:6.2f} s "
                f"({sequential_time / len(seeds):.2f} s per chain, {sequential_cores:.2f} cores) | "
                f"worker threads {threads_time:6.2f} s ({threads_cores:.2f} cores), "
                f"ratio {threads_time / sequential_time:.3f}")
        if not arguments.no_processes:
            processes, processes_time, _ = timed(
                lambda: run_ensemble(model, seeds, config, n_workers=arguments.workers, processes=True,
                                     progress=False))
            figures["processes"].append(processes_time)
            same = same and same_chains(processes, sequential)
            line += f" | worker processes {processes_time:6.2f} s, ratio {processes_time / sequential_time:.3f}"
        print(f"{line} | load average before {load:.2f}", flush=True)

    sequential_median = statistics.median(figures["sequential"])
    summary = (f"median: sequential {sequential_median:.2f} s; worker threads "
               f"{statistics.median(figures['threads']):.2f} s, median ratio "
               f"{statistics.median(t / s for t, s in zip(figures['threads'], figures['sequential'])):.3f}")
    if figures["processes"]:
        summary += (f"; worker processes {statistics.median(figures['processes']):.2f} s, median ratio "
                    f"{statistics.median(t / s for t, s in zip(figures['processes'], figures['sequential'])):.3f}")
    print(summary)
    print(f"same statistics as the sequential runs: {'yes' if same else 'NO'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
