"""Wall time of an ensemble of chains on Dask workers against the same chains run one by one.

Prints, per round, the time of the sequential runs (in this process), of
run_ensemble with a local cluster started for the call (cluster start-up
included) and of run_ensemble on a cluster that is already running, with their
ratios to the sequential time, then the median ratios.  The three timings of a
round follow each other, so that load from other work on the machine affects
them alike.  It also checks that the ensemble gave the same statistics as the
sequential runs.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_ensemble.py [--chains 8 --workers 2 ...]
"""

import argparse
import logging
import os
import statistics
import sys
import time

import dask
from distributed import Client, LocalCluster

from kestova_stochastic.ensemble import SCHEDULER_CONFIG, EnsembleConfig, run_chain, run_ensemble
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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chains", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--realizations", type=int, default=300)
    parser.add_argument("--steps", type=int, default=5000, help="Metropolis-Hastings steps per realization")
    parser.add_argument("--burn-in", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the three timings, taken one after the other so that each round "
                             "sees the same machine; the median ratio is reported")
    arguments = parser.parse_args()

    model = benchmark_model()
    config = EnsembleConfig(realizations=arguments.realizations, metropolis_hasting_steps=arguments.steps,
                            burn_in_steps=arguments.burn_in)
    seeds = list(range(1, arguments.chains + 1))
    print(f"{arguments.chains} chains of {arguments.burn_in} burn-in steps + {arguments.realizations} x "
          f"{arguments.steps} steps; {arguments.workers} workers; {os.cpu_count()} cores")

    def timed(run):
        started = time.perf_counter()
        outcome = run()
        return outcome, time.perf_counter() - started

    cold_ratios, warm_ratios, same = [], [], True
    # This cluster's scheduler lives in this process, which is deaf while it runs
    # the sequential chains itself (a run holds the interpreter lock): its idle
    # workers then log failed heartbeats, which are of no consequence here.
    with dask.config.set(SCHEDULER_CONFIG):
        cluster = LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.CRITICAL)
    with cluster, Client(cluster, set_as_default=False) as client:
        for round_index in range(max(1, arguments.rounds)):
            load = os.getloadavg()[0]
            sequential, sequential_time = timed(lambda: [run_chain(model, seed, config) for seed in seeds])
            cold, cold_time = timed(lambda: run_ensemble(model, seeds, config, n_workers=arguments.workers,
                                                         progress=False))
            warm, warm_time = timed(lambda: run_ensemble(model, seeds, config, client=client, progress=False))
            cold_ratios.append(cold_time / sequential_time)
            warm_ratios.append(warm_time / sequential_time)
            same = same and all(a.ok and a.means == b.means and a.variances == b.variances
                                for result in (cold, warm) for a, b in zip(result.chains, sequential))
            print(f"round {round_index + 1}: sequential {sequential_time:7.2f} s "
                  f"({sequential_time / len(seeds):.2f} s per chain) | "
                  f"run_ensemble starting its cluster {cold_time:7.2f} s, ratio {cold_ratios[-1]:.3f} | "
                  f"on a running cluster {warm_time:7.2f} s, ratio {warm_ratios[-1]:.3f} | "
                  f"load average before {load:.2f}")
    print(f"median ratio to the sequential time: cluster started by run_ensemble "
          f"{statistics.median(cold_ratios):.3f}, cluster already running {statistics.median(warm_ratios):.3f}")
    print(f"same statistics as the sequential runs: {'yes' if same else 'NO'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
