"""Cost of one birth-or-death step of a hard-core process, this project's chain
side by side with spatstat's Metropolis-Hastings simulator (R's `rmh`).

Usage (after building; R with spatstat is optional):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_hardcore_rmh.py \
        [--areas 1000 10000 100000] [--rounds 3] [--steps-per-point 20] [--grid CELL]

The model, the same on both sides: a hard-core process of `beta` 2.5 and
hard-core distance 0.5 in a square window of the given area, births and deaths
only (no shifts), no buffer around the window. Here it is one fracture set of
segments of length 1e-4 (p20 2.5, minimal spacing 0.5, no change move);
spatstat simulates points (`rmhmodel(cif = "hardcore")`, `rmhcontrol(p = 0)`: no shift proposals).
With --grid CELL our spatial index is laid out as a grid of cells of side
CELL (runner.use_grid_index) instead of the R-tree; this model's energies are
counts, so the chain draws the same as with the tree.

Our chain first comes to equilibrium (20 steps per unit of area from an empty
start). spatstat's starts at our equilibrium count, from points drawn among
the nodes of a square lattice of spacing about 1 (a hard-core pattern),
shuffled by --rmh-burn-in steps per unit of area: its step costs in
proportion to the number of points, and a burn-in from empty long enough to
reach equilibrium at area 100,000 would take hours. Each side then times two
runs of n and 2 n steps in one fresh process and reports the difference
divided by n, so that set-up and start-up weigh nothing (ours: n =
--steps-per-point per unit of area, at least 200,000; spatstat, whose step
costs more and grows with the area: n = 2e9 / area, at least 50,000, about
two seconds of its steps at every area). Times are the process's processor
time (user + system), which other work on a shared machine disturbs less
than the wall clock. The two sides run in turn, `--rounds` times per area;
the script prints the medians of the per-step costs and of the ratio ours /
spatstat, round by round, and the cost of our
step at each area relative to our step at the smallest area. Without R (or
spatstat) it says so and prints our side only.
"""
import argparse
import json
import math
import shutil
import statistics
import subprocess
import sys
import time

BETA = 2.5
HARD_CORE = 0.5
LENGTH = 1e-4

R_SCRIPT = r"""
suppressMessages(library(spatstat))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
area <- args[1]; burn_in <- args[2]; steps <- args[3]; n_start <- args[4]
set.seed(42)
w <- square(sqrt(area))
model <- rmhmodel(cif = "hardcore", par = list(beta = %(beta)r, hc = %(hc)r), w = w)
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
# Start at the equilibrium count (ours): n_start points drawn among the nodes
# of a square lattice whose spacing (about 1) exceeds the hard core, then
# shuffled by a burn-in. The cost of a step of rmh's hard-core chain depends
# on the number of points, so the timed runs see the equilibrium's.
k <- ceiling(sqrt(n_start))
nodes <- (seq_len(k) - 0.5) * sqrt(area) / k
grid <- expand.grid(x = nodes, y = nodes)[sample(k * k, n_start), ]
start <- ppp(grid$x, grid$y, window = w)
burn <- quiet(rmh(model, start = list(x.start = start), control = rmhcontrol(nrep = burn_in, p = 0, expand = 1),
                  verbose = FALSE))
run <- function(n) {
  t <- system.time(quiet(rmh(model, start = list(x.start = burn),
                             control = rmhcontrol(nrep = n, p = 0, expand = 1), verbose = FALSE)))
  t[["user.self"]] + t[["sys.self"]]
}
t1 <- run(steps); t2 <- run(2 * steps)
cat(sprintf('{"seconds_per_step": %%.6g, "points": %%d}\n', (t2 - t1) / steps, burn$n))
""" % {"beta": BETA, "hc": HARD_CORE}


def ours(area, steps, grid=0.0):
    """Seconds per step of our chain at equilibrium, and the number of fractures."""
    import kestova_stochastic_py_stochastic as ks
    from kestova_geometry_py_geometry import BoundingBox2D, Point2D

    side = math.sqrt(area)
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(side, side)), 0.0))
    d = ks.FractureSetDescription()
    d.name = "hard_core"
    d.length.distribution_type = ks.DistributionType("UniformClosed")
    d.length.min_value, d.length.max_value = LENGTH, LENGTH
    d.azimuth.distribution_type = ks.DistributionType("UniformClosed")
    d.azimuth.min_value, d.azimuth.max_value = 0.0, 180.0
    d.p20, d.minimal_spacing, d.change_ratio = BETA, HARD_CORE, 0.0
    runner.add_fracture_set_descriptor(d)
    runner.initialize()
    if grid > 0.0:
        runner.use_grid_index(cell_size=grid)
    engine = ks.RandomEngine()
    engine.set_seed(42)

    def run(n):
        config = ks.SimulationConfigurator()
        config.realizations, config.metropolis_hasting_steps, config.burn_in_steps = 0, 0, n
        started = time.process_time()
        runner.run(engine, config)
        return time.process_time() - started

    run(int(20 * area))  # equilibrium
    t1 = run(steps)
    t2 = run(2 * steps)
    return {"seconds_per_step": (t2 - t1) / steps, "points": int(round(runner.statistics()[0]))}


def spatstat(area, burn_in, steps, points):
    if shutil.which("Rscript") is None:
        return None
    out = subprocess.run(["Rscript", "-e", R_SCRIPT, str(area), str(burn_in), str(steps), str(points)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def spatstat_available():
    if shutil.which("Rscript") is None:
        return "Rscript is not installed (apt-get install r-base-core r-cran-spatstat)"
    out = subprocess.run(["Rscript", "-e", "suppressMessages(library(spatstat))"], capture_output=True, text=True)
    if out.returncode != 0:
        return "R's spatstat package is not installed (apt-get install r-cran-spatstat)"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--areas", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--steps-per-point", type=float, default=20.0,
                        help="timed steps n per unit of area (at least 200,000)")
    parser.add_argument("--rmh-burn-in", type=float, default=2.0,
                        help="spatstat's burn-in steps per unit of area, from the lattice start")
    parser.add_argument("--grid", type=float, default=0.0, metavar="CELL",
                        help="lay our index out as a grid of cells of side CELL (0: the R-tree)")
    parser.add_argument("--one", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(ours(*args.one, grid=args.grid)))
        return

    missing = spatstat_available()
    if missing:
        print(f"spatstat comparison skipped: {missing}; our chain alone.")
    print(f"{'area':>8} {'points':>7} {'ours us/step':>13} {'rmh us/step':>12} {'ours/rmh':>9}")
    our_cost = {}
    for area in args.areas:
        steps = max(200_000, int(args.steps_per_point * area))
        mine, theirs, ratios = [], [], []
        points = (None, None)
        for _ in range(args.rounds):
            out = subprocess.run([sys.executable, __file__, "--one", str(area), str(steps), "--grid", str(args.grid)],
                                 check=True, capture_output=True, text=True).stdout
            a = json.loads(out)
            mine.append(a["seconds_per_step"])
            rmh_steps = max(50_000, int(2e9 / area))
            b = (spatstat(area, int(args.rmh_burn_in * area), rmh_steps, a["points"]) if not missing else None)
            if b is not None:
                theirs.append(b["seconds_per_step"])
                ratios.append(a["seconds_per_step"] / b["seconds_per_step"])
            points = (a["points"], b["points"] if b else None)
        our_cost[area] = statistics.median(mine)
        rmh = f"{1e6 * statistics.median(theirs):>12.3f}" if theirs else f"{'-':>12}"
        ratio = f"{statistics.median(ratios):>9.4f}" if ratios else f"{'-':>9}"
        print(f"{area:>8} {points[0]:>7} {1e6 * our_cost[area]:>13.3f} {rmh} {ratio}"
              + (f"   (rmh points {points[1]})" if points[1] is not None else ""))
    smallest = min(our_cost)
    for area in sorted(our_cost):
        if area != smallest:
            print(f"our step at area {area} / at area {smallest}: {our_cost[area] / our_cost[smallest]:.2f}")


if __name__ == "__main__":
    main()
