"""From a field map to a model conditioned on it: sets, fitted laws, targets, a realization.

Once built, run it on a map and its target area, for example the KB7 outcrop::

    PYTHONPATH=build/python:python /usr/bin/python3 examples/field_map.py \\
        ../shared/realdata/KB7/KB7_tulkinta_50.geojson ../shared/realdata/KB7/KB7_tulkinta_alue.geojson

It prints the sets (a mixture of ``--sets`` von Mises laws, or the azimuth
ranges of ``--ranges``), each set's length laws compared by AIC and its
azimuth law, and the map's targets; then builds the model in the box around
the area with the traces as observed fractures, runs it, and writes
``map_and_realization.png`` into the output folder. An area digitised in
overlapping pieces (Hastholmen's, say) needs ``--merge-overlaps``.
"""

import argparse
import os
import warnings

from kestova_stochastic import fieldmap, gis, plot
from kestova_stochastic.model import build_runner
from kestova_stochastic.network import current_network


def ranges_of(text):
    """``"N:150-30,E:60-120"`` as ``{"N": (150, 30), "E": (60, 120)}``."""
    ranges = {}
    for item in text.split(","):
        name, span = item.split(":")
        low, high = span.split("-")
        ranges[name.strip()] = (float(low), float(high))
    return ranges


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("traces", help="the traces: GeoJSON, GeoPackage or Shapefile of line strings")
    parser.add_argument("area", help="the target area: polygons in the same CRS")
    parser.add_argument("--sets", type=int, default=2, help="number of von Mises laws of the mixture")
    parser.add_argument("--ranges", type=ranges_of, help='azimuth ranges per set instead, e.g. "N:150-30,E:60-120"')
    parser.add_argument("--tolerance", type=float, default=0.001, help="snap distance of the map, in map units")
    parser.add_argument("--buffer", type=float, default=2.0, help="buffer around the model's core box")
    parser.add_argument("--steps", type=int, default=20_000, help="Metropolis-Hastings steps to run")
    parser.add_argument("--seed", type=int, default=7, help="seed of the random engine")
    parser.add_argument("--output", default="output", help="folder for the picture")
    parser.add_argument("--merge-overlaps", action="store_true",
                        help="take the union of area polygons that overlap one another (needs shapely)")
    arguments = parser.parse_args()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        network, area = gis.read_map(arguments.traces, arguments.area, tolerance=arguments.tolerance,
                                     merge_overlaps=arguments.merge_overlaps)
    for warning in caught:
        print("warning:", warning.message)
    print(f"{network.trace_count} traces ({len(network)} pieces), area {area.area:.2f} in {area.crs}")

    if arguments.ranges:
        found = fieldmap.map_sets(network, area, ranges=arguments.ranges)
    else:
        found = fieldmap.map_sets(network, area, k=arguments.sets, seed=arguments.seed)
    print(found.summary())
    print(found.targets)

    model = found.network_model(network, buffer=arguments.buffer)
    runner = build_runner(model)
    import kestova_stochastic_py_stochastic as ks

    engine = ks.RandomEngine()
    engine.set_seed(arguments.seed)
    config = ks.SimulationConfigurator()  # no printer: nothing written
    config.burn_in_steps = arguments.steps
    config.realizations = 1
    config.metropolis_hasting_steps = 1
    runner.run(engine, config, progress=False)
    realization = current_network(runner)
    print(f"realization: {len(realization)} fractures, {int(realization.observed.sum())} of them observed")

    os.makedirs(arguments.output, exist_ok=True)
    picture = os.path.join(arguments.output, "map_and_realization.png")
    plot.save_figure(plot.plot_map_and_realization(network, area, realization, assignment=found.assignment),
                     picture)
    print("wrote", picture)


if __name__ == "__main__":
    main()
