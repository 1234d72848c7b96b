"""Wall time of the network analysis on large random networks.

Builds a network of N fractures (two sets, power-law lengths from 1 to 30,
uniform azimuths) whose starts fill a square window at P20 = 0.1, then times,
best of a few repeats:

* analysis.analyse -- intensities, topology (contacts through the spatial
  index, nodes, branches) and connectivity in one pass;
* analysis.intensities -- the window clipping only;
* analysis.p10 -- scanlines 10 apart across the window;
* analysis.inter_set_contacts -- the run's crossing statistic near the box;
* analysis.analyse again with --diagonals fractures (default 200) added that
  cross the whole window from side to side (candidate pairs from bounding boxes
  would make these quadratic);
* with a folder of real maps (the realdata folder: geta1/ holds the Getaberget
  map), analysis.analyse of all its traces in its circular target area in the
  field convention (snap threshold 0.001 m); skipped with a message when the
  folder is absent. Reading the GeoJSON is not timed.

and prints the network's figures so that the work done is visible.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/bench_analysis.py [../shared/realdata] \
        [--fractures 100000 --repeats 3]
"""

import argparse
import json
import math
import os
import time

import numpy as np

from kestova_stochastic import analysis
from kestova_stochastic.area import PolygonArea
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


def with_diagonals(network: Network, count: int, seed: int) -> Network:
    """The network and `count` fractures from the left side of the window to its right side."""
    rng = np.random.default_rng(seed + 1)
    (x0, y0), (x1, y1) = network.core_box
    starts = np.stack([np.full(count, x0), rng.uniform(y0, y1, count)], axis=1)
    ends = np.stack([np.full(count, x1), rng.uniform(y0, y1, count)], axis=1)
    segments = np.concatenate([network.segments, np.stack([starts, ends], axis=1)])
    return Network(segments=segments, set_index=np.concatenate([network.set_index, np.zeros(count, dtype=np.intp)]),
                   sets=network.sets, core_box=network.core_box)


def read_traces(path: str) -> Network:
    """LineString / MultiLineString features of a GeoJSON file, each line one trace."""
    segments, trace = [], []
    with open(path, encoding="utf-8") as stream:
        features = json.load(stream)["features"]
    for feature in features:
        geometry = feature["geometry"]
        lines = [geometry["coordinates"]] if geometry["type"] == "LineString" else geometry["coordinates"]
        for line in lines:
            vertices = np.asarray(line, dtype=np.float64)[:, :2]
            keep = np.r_[True, np.any(vertices[1:] != vertices[:-1], axis=1)]
            vertices = vertices[keep]
            if len(vertices) < 2:
                continue
            number = trace[-1] + 1 if trace else 0
            segments.extend(np.stack([vertices[:-1], vertices[1:]], axis=1))
            trace.extend([number] * (len(vertices) - 1))
    return Network(segments=np.asarray(segments), set_index=np.zeros(len(segments), dtype=np.intp), sets=("all",),
                   trace=np.asarray(trace, dtype=np.intp), tolerance=0.001, path=path)


def read_area(path: str) -> PolygonArea:
    """The Polygon / MultiPolygon features of a GeoJSON file as one area."""
    with open(path, encoding="utf-8") as stream:
        features = json.load(stream)["features"]
    polygons = []
    for feature in features:
        geometry = feature["geometry"]
        parts = [geometry["coordinates"]] if geometry["type"] == "Polygon" else geometry["coordinates"]
        polygons.extend(tuple(np.asarray(ring, dtype=np.float64)[:, :2] for ring in part) for part in parts)
    return PolygonArea(tuple(polygons), path=path)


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
    parser.add_argument("--diagonals", type=int, default=200)
    parser.add_argument("realdata", nargs="?", default=None, help="folder of the real maps (../shared/realdata)")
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
    crossed = with_diagonals(network, args.diagonals, args.seed)
    seconds, result = best_of(args.repeats, lambda: analysis.analyse(crossed))
    topology = result.topology
    print(f"  analyse with {args.diagonals} fractures across the window: {seconds:.3f} s")
    print(f"    I {topology.n_i:,}  Y {topology.n_y:,}  X {topology.n_x:,}  E {topology.n_e:,}")
    folder = os.path.join(args.realdata, "geta1") if args.realdata else None
    if folder is None or not os.path.isdir(folder):
        print(f"  Getaberget map: skipped (no folder {folder or '<realdata>/geta1'}; pass the realdata folder)")
        return
    traces = read_traces(os.path.join(folder, "Getaberget_20m_1_traces.geojson"))
    area = read_area(os.path.join(folder, "Getaberget_20m_1_1_area.geojson"))
    seconds, result = best_of(args.repeats, lambda: analysis.analyse(traces, area, convention="field"))
    topology = result.topology
    print(f"  Getaberget: {traces.trace_count:,} traces ({len(traces):,} pieces), field convention in its circle "
          f"(area {area.area:.2f}): {seconds:.3f} s")
    print(f"    {topology.n_fractures:,} traces in the area; I {topology.n_i:,}  Y {topology.n_y:,}  "
          f"X {topology.n_x:,}  E {topology.n_e:,}  branches {len(topology.branch_segments):,}")


if __name__ == "__main__":
    main()
