"""The field convention's figures on the real outcrop maps, beside the published ones.

Reads the maps of a realdata folder (GeoJSON: traces as LineStrings, target
areas as Polygons), analyses each in its target area with the field convention
(snap threshold 0.001 m) and prints the node and branch counts, the area and the
intensities. For KB7 (its first 50 traces) and the 28-trace crop it compares them
with the published figures: counts must be equal, the other figures equal to two
decimals. Exits with status 1 when a compared figure differs.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/field_map_figures.py ../shared/realdata
"""

import argparse
import os
import sys

from bench_analysis import read_area, read_traces

from kestova_stochastic import analysis

# (folder, traces, area, published figures or None)
MAPS = [
    ("KB7", "KB7_tulkinta_50.geojson", "KB7_tulkinta_alue.geojson", {
        "traces": 50, "I": 59, "Y": 25, "X": 8, "E": 16, "branches": 91, "C-C": 33, "I-C": 33, "I-I": 10,
        "C-E": 8, "I-E": 6, "E-E": 1, "area": 534.68, "P21": 0.12, "P20": 0.08, "B20": 0.16, "C_L": 1.57,
        "C_B": 1.29}),
    ("crop", "traces.geojson", "areas.geojson", {
        "I": 40, "Y": 9, "X": 10, "E": 5, "branches": 56, "C-C": 14, "I-C": 35, "I-I": 2, "C-E": 4, "I-E": 1,
        "E-E": 0}),
    ("KB11", "KB11_traces.geojson", "KB11_area.geojson", None),
    ("geta1", "Getaberget_20m_1_traces.geojson", "Getaberget_20m_1_1_area.geojson", None),
    ("hastholmen", "hastholmen_traces_validated.geojson", "hastholmen_area.geojson", None),
]

COUNTS = ("traces", "I", "Y", "X", "E", "branches", "C-C", "I-C", "I-I", "C-E", "I-E", "E-E")


def figures(topology: analysis.Topology) -> dict:
    branches = topology.branch_counts
    return {
        "traces": topology.n_fractures, "I": topology.n_i, "Y": topology.n_y, "X": topology.n_x,
        "E": topology.n_e, "branches": len(topology.branch_classes), "C-C": branches["C-C"],
        "I-C": branches["I-C"], "I-I": branches["I-I"], "C-E": branches["C-E"], "I-E": branches["I-E"],
        "E-E": branches["E-E"], "area": topology.area, "P21": topology.p21, "P20": topology.p20,
        "B20": topology.b20, "C_L": topology.connections_per_line, "C_B": topology.connections_per_branch,
        "P22": topology.p22, "B22": topology.b22,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("realdata", help="folder of the real maps (../shared/realdata)")
    parser.add_argument("--tolerance", type=float, default=0.001)
    args = parser.parse_args()
    differences = 0
    for folder, traces_file, area_file, published in MAPS:
        traces_path = os.path.join(args.realdata, folder, traces_file)
        area_path = os.path.join(args.realdata, folder, area_file)
        if not (os.path.exists(traces_path) and os.path.exists(area_path)):
            print(f"{folder}: skipped (no {traces_path} or {area_path})")
            continue
        network = read_traces(traces_path)
        try:
            area = read_area(area_path)
        except ValueError as error:
            print(f"{folder}: area refused: {error}")
            continue
        topology = analysis.topology(network, area, tolerance=args.tolerance, convention="field")
        found = figures(topology)
        print(f"{folder}: {network.trace_count} traces read, {len(area.polygons)} polygon(s)")
        cells = []
        for name, value in found.items():
            text = str(value) if name in COUNTS else f"{value:.2f}"
            if published is not None and name in published:
                expected = published[name]
                same = value == expected if name in COUNTS else round(value, 2) == expected
                differences += not same
                text += " (published " + (str(expected) if name in COUNTS else f"{expected:.2f}") + \
                    (")" if same else ", DIFFERENT)")
            cells.append(f"{name} {text}")
        print("  " + "; ".join(cells))
    print("all compared figures equal" if differences == 0 else f"{differences} compared figure(s) differ")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
