"""How often the burn-in verdict flags stationary chains.

Stationary chains -- independent normal draws or AR(1) series started from
their stationary law -- have no burn-in to find, so every chain that
`diagnostics.diagnose` calls "burn-in looks insufficient" is a false alarm.
The verdict's R-hat limit is a 99 % bound for each of the two R-hats (bulk
and tail) it takes the larger of; this script counts the false alarms in
`--runs` simulated runs of each case, with a 95 % binomial (Wilson) interval.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/rhat_false_alarms.py --runs 1000
"""

import argparse
import math
import time

import numpy as np

from kestova_stochastic import diagnostics

# (label, AR(1) coefficient, chains, draws per chain)
CASES = [
    ("independent draws, 1 x 100", 0.0, 1, 100),
    ("AR(1) rho = 0.9, 1 x 400", 0.9, 1, 400),
    ("AR(1) rho = 0.9, 4 x 400", 0.9, 4, 400),
]


def ar1(rng, phi, chains, draws):
    """Stationary AR(1) chains with unit innovations."""
    noise = rng.normal(size=(chains, draws))
    x = np.empty((chains, draws))
    x[:, 0] = noise[:, 0] / math.sqrt(1 - phi * phi)
    for t in range(1, draws):
        x[:, t] = phi * x[:, t - 1] + noise[:, t]
    return x


def wilson(flagged, runs, z=1.959963984540054):
    p = flagged / runs
    centre = (p + z * z / (2 * runs)) / (1 + z * z / runs)
    half = z * math.sqrt(p * (1 - p) / runs + z * z / (4 * runs * runs)) / (1 + z * z / runs)
    return centre - half, centre + half


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1000, help="stationary runs per case")
    parser.add_argument("--seed", type=int, default=20261216)
    args = parser.parse_args()
    print(f"{'case':<30} {'runs':>6} {'flagged':>8} {'rate':>7}  95% interval")
    for number, (label, phi, chains, draws) in enumerate(CASES):
        rng = np.random.default_rng([args.seed, number])
        flagged = 0
        start = time.perf_counter()
        for _ in range(args.runs):
            x = ar1(rng, phi, chains, draws)
            flagged += not diagnostics.diagnose(x[:, :, None]).burn_in_ok
        low, high = wilson(flagged, args.runs)
        print(f"{label:<30} {args.runs:>6} {flagged:>8} {100 * flagged / args.runs:>6.2f}%  "
              f"[{100 * low:.2f}%, {100 * high:.2f}%]  ({time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    main()
