"""From a map window to realizations with the map's I/Y/X proportions, over several seeds.

For each window of a real outcrop map (GeoJSON traces: KB7's first 50 traces in
the box they occupy, by default; ``--windows kb7 kb11`` adds a 10 m x 10 m
window inside KB11's outcrop, whose eight targets (four ordered pairs with Y
nodes) are not reached: the third step raises the abutment gammas together and
the chain falls into a dense state, every statistic 40 to 260 times its target;
taken back (an experiment), a second such step left the chain dense at parameters
where it had been sparse: near these targets the model has two states), the
script
does what the README's "Topology like the outcrop" does with numbers written
out: two sets by a von Mises mixture with their fitted laws, P20 and P21 per
set and the Y nodes per ordered pair of sets (window convention, the model's
tolerance as snap threshold); a model with a density and an intensity term per
set, an abutment term per ordered pair the map has, no crossing term, and a
buffer that follows the model; calibration to those targets; realizations of
the calibrated chain analysed in the core box. It prints, per window and seed,
the map's I/Y/X shares, the realizations' mean shares and the largest
difference, and the time taken.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/topology_from_map.py ../shared/realdata

``--seeds 1 2 3`` chooses the seeds, ``--realizations`` and ``--spacing`` (steps
between realizations) the sample; ``PROGRESS=1`` in the environment shows the
calibration's progress. Skips with a message when the folder is missing.
"""

import argparse
import os
import sys
import time

import numpy as np

import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import analysis, fieldmap, gis
from kestova_stochastic.area import PolygonArea
from kestova_stochastic.calibration import CalibrationError, Targets, calibrate
from kestova_stochastic.model import AbutmentModel, DomainModel, NetworkModel, build_runner
from kestova_stochastic.network import current_network

# key: (label, folder, traces, area, window (xmin, ymin, xmax, ymax) or None for the traces' box, set names)
WINDOWS = {
    "kb7": ("KB7, its traces' box", "KB7", "KB7_tulkinta_50.geojson", "KB7_tulkinta_alue.geojson", None, ("NE", "NW")),
    "kb11": ("KB11, a 10 m window inside the outcrop", "KB11", "KB11_traces.geojson", "KB11_area.geojson",
     (466019.27, 6691567.82, 466029.27, 6691577.82), ("ENE", "NNW")),
}


def rectangle(xmin, ymin, xmax, ymax):
    return np.array([[xmin, ymin], [xmax, ymin], [xmax, ymax], [xmin, ymax]], dtype=float)


def run_window(folder, traces, area_file, window, names, seeds, tolerance, realizations, spacing):
    network, _ = gis.read_map(os.path.join(folder, traces), os.path.join(folder, area_file), tolerance=0.001)
    if window is None:
        points = network.segments.reshape(-1, 2)
        low, high = points.min(axis=0) - 0.01, points.max(axis=0) + 0.01
        window = (low[0], low[1], high[0], high[1])
    xmin, ymin, xmax, ymax = window
    box = PolygonArea((rectangle(*window),))
    # Sets, laws, P20 and P21 with the map's own snap distance; Y nodes with the model's tolerance.
    found = fieldmap.map_sets(network, box, k=2, names=list(names))
    y = fieldmap.abutment_targets(network, box, found.assignment, tolerance=tolerance)
    map_nodes = analysis.topology(network, box, tolerance=tolerance)
    wanted = np.array([map_nodes.n_i, map_nodes.n_y, map_nodes.n_x], dtype=float)
    print(f"  map: I/Y/X {wanted.astype(int).tolist()}, shares {np.round(wanted / wanted.sum(), 3).tolist()}, "
          f"area {map_nodes.area:.2f}; Y per pair (count) "
          + ", ".join(f"{a} on {b} {round(v * map_nodes.area)}" for (a, b), v in y.items()))
    model = NetworkModel(DomainModel(xmin, ymin, xmax, ymax, buffer=2.0), found.set_models(p21=0.9),
                         abutments=tuple(AbutmentModel(a, b, 1.0, tolerance) for a, b in y),
                         buffer_follows_model=True)
    targets = Targets(p20=found.targets.p20, p21=found.targets.p21, y=y)
    core = ((xmin, ymin), (xmax, ymax))
    worst = []
    for seed in seeds:
        started = time.process_time()
        runner = build_runner(model)
        engine = ks.RandomEngine()
        engine.set_seed(seed)
        try:
            result = calibrate(runner, engine, targets, tolerance=0.06, steps_per_round=100_000, progress=os.environ.get("PROGRESS") == "1")
        except CalibrationError as error:
            print(f"  seed {seed}: not calibrated: {error}", flush=True)
            continue
        calibrated = time.process_time()
        config = ks.SimulationConfigurator()
        config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = 0, realizations, spacing
        counts = []
        runner.run(engine, config, on_realization=lambda index: counts.append(
            analysis.topology(current_network(runner), core, tolerance=tolerance).proportions))
        shares = np.nanmean(np.array(counts), axis=0)
        difference = float(np.max(np.abs(shares - wanted / wanted.sum())))
        worst.append(difference)
        print(f"  seed {seed}: {result.rounds} rounds, calibration {calibrated - started:.0f} s, "
              f"realizations {time.process_time() - calibrated:.0f} s; I/Y/X {np.round(shares, 3).tolist()}, "
              f"largest difference {difference:.3f}", flush=True)
    return max(worst) if worst else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("realdata", nargs="?", default=os.path.join("..", "shared", "realdata"))
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--windows", nargs="+", choices=sorted(WINDOWS), default=["kb7"])
    parser.add_argument("--tolerance", type=float, default=0.05)
    parser.add_argument("--realizations", type=int, default=400)
    parser.add_argument("--spacing", type=int, default=5000)
    args = parser.parse_args()
    if not os.path.isdir(args.realdata):
        print(f"no map folder at {args.realdata}: nothing to do")
        return 0
    for key in args.windows:
        label, folder, traces, area_file, window, names = WINDOWS[key]
        path = os.path.join(args.realdata, folder)
        if not os.path.isdir(path):
            print(f"{label}: no folder {path}, skipped")
            continue
        print(label)
        worst = run_window(path, traces, area_file, window, names, args.seeds, args.tolerance, args.realizations,
                           args.spacing)
        print(f"  largest difference over the seeds: {worst:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
