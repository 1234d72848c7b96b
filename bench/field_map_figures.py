"""The field convention's figures on the real maps, ours beside the published ones.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/field_map_figures.py ../shared/realdata

For the KB7 map (its first 50 traces in the outcrop outline) and the 28-trace
crop, with a snap distance of 0.001 m: node counts, branch classes, area, P21,
P20, B20, C_L and C_B from ``analysis.topology(..., convention="field")``;
then the P20 and P21 that ``fieldmap`` takes as calibration targets (trace ends
inside the area / 2A, length inside / A), computed apart from the analysis.
Counts should equal the published ones, the other figures agree to two
decimals. Also the time to read each map and analyse it.
"""

import argparse
import os
import time
import warnings

from kestova_stochastic import analysis, fieldmap, gis

TOLERANCE = 0.001
# Published with the field convention (s = 0.001 m).
MAPS = {
    "KB7": ("KB7/KB7_tulkinta_50.geojson", "KB7/KB7_tulkinta_alue.geojson",
            {"I": 59, "Y": 25, "X": 8, "E": 16, "branches": 91, "C-C": 33, "I-C": 33, "I-I": 10, "C-E": 8,
             "I-E": 6, "E-E": 1, "area": 534.68, "P21": 0.12, "P20": 0.08, "B20": 0.16, "C_L": 1.57,
             "C_B": 1.29}),
    "crop": ("crop/traces.geojson", "crop/areas.geojson",
             {"I": 40, "Y": 9, "X": 10, "E": 5, "branches": 56, "C-C": 14, "I-C": 35, "I-I": 2, "C-E": 4,
              "I-E": 1, "E-E": 0}),
}


def ours(topology):
    counts = topology.branch_counts
    return {"I": topology.n_i, "Y": topology.n_y, "X": topology.n_x, "E": topology.n_e,
            "branches": len(topology.branch_classes), **{label: counts[label] for label in
                                                         ("C-C", "I-C", "I-I", "C-E", "I-E", "E-E")},
            "area": topology.area, "P21": topology.p21, "P20": topology.p20, "B20": topology.b20,
            "C_L": topology.connections_per_line, "C_B": topology.connections_per_branch}


def agree(mine, published):
    if isinstance(published, int):
        return mine == published
    return round(mine, 2) == published


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("realdata", help="the folder of the real maps (../shared/realdata)")
    arguments = parser.parse_args()
    all_agree = True
    for name, (traces, area, published) in MAPS.items():
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", gis.MapOutsideWarning)
            network, target = gis.read_map(os.path.join(arguments.realdata, traces),
                                           os.path.join(arguments.realdata, area), tolerance=TOLERANCE)
        read = time.perf_counter() - start
        start = time.perf_counter()
        topology = analysis.topology(network, target, convention="field", tolerance=TOLERANCE)
        analysed = time.perf_counter() - start
        mine = ours(topology)
        print(f"{name}: {network.trace_count} traces, read in {read:.2f} s, analysed in {analysed:.3f} s")
        print(f"  {'figure':10s} {'ours':>10s} {'published':>10s}")
        for label, value in published.items():
            same = agree(mine[label], value)
            all_agree &= same
            shown = f"{mine[label]}" if isinstance(value, int) else f"{mine[label]:.4f}"
            print(f"  {label:10s} {shown:>10s} {value:>10} {'' if same else '  <- differs'}")
        table = fieldmap.trace_table(network, target, tolerance=TOLERANCE)
        print(f"  targets apart from the analysis: P20 = ends inside / 2A = "
              f"{table.ends_inside.sum() / (2 * table.area):.4f}, P21 = length inside / A = "
              f"{table.length.sum() / table.area:.4f}")
    print("all figures agree" if all_agree else "some figures differ")


if __name__ == "__main__":
    main()
