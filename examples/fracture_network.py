"""Simulate a two-set fracture network conditioned on a few observed fractures.

Run it with ``bash scripts/run_example.sh`` (which installs and builds first),
or, once built, with::

    PYTHONPATH=build/python:python /usr/bin/python3 examples/fracture_network.py --output output

It writes into the output folder:

* ``statistics.txt``          one line of energy-term statistics per realization
* ``statistics_summary.txt``  their means and variances over the run
* ``pattern_<i>.txt``         the segments of realization i (every 25th)
* ``network.png``             the final network: core box outlined, the buffer's fractures
                              drawn lighter, one colour per set, observed fractures in black
* ``statistics.png``          the statistics of every realization with running means
* ``rose.png``, ``lengths.png`` azimuth rose diagrams and length histograms per set
"""

import argparse
import logging
import os
import shutil
import time

import kestova_stochastic_py_stochastic as ks
from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic import plot, read_pattern, read_statistics, read_summary


def distribution(kind, **fields):
    """A distribution description: the kind name and the numbers it needs."""
    description = ks.DoubleDistributionDescription()
    description.distribution_type = ks.DistributionType(kind)
    for name, value in fields.items():
        setattr(description, name, value)
    return description


def fracture_set(name, length, azimuth, p20, minimal_spacing, p21=1.0, observed=()):
    description = ks.FractureSetDescription()
    description.name = name
    description.length = length
    description.azimuth = azimuth          # degrees, clockwise from north
    description.p20 = p20                  # fractures starting in the core box, per unit area
    description.p21 = p21                  # < 1 inhibits fracture length inside the core box
    description.minimal_spacing = minimal_spacing
    for start, end in observed:
        description.add_observed_fracture(Point2D(*start), Point2D(*end))
    return description


# Fractures mapped in the field: they stay in every realization, unchanged.
OBSERVED_N1 = [((12.0, 20.0), (17.5, 27.0)), ((60.0, 55.0), (66.0, 63.5)), ((30.0, 80.0), (33.0, 84.5))]
OBSERVED_N2 = [((70.0, 20.0), (64.0, 24.0)), ((25.0, 45.0), (18.5, 48.0))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--output", default="output", help="folder for the files and pictures")
    parser.add_argument("--seed", default="kestova example", help="seed of the random engine (text or integer)")
    parser.add_argument("--realizations", type=int, default=40)
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")

    ks.StochasticLibrary.initialize()

    # A 100 x 100 core box; new fractures may also start in a buffer around it,
    # so that fractures near the core box's edges have neighbours as those
    # inside do. The buffer follows the model (same p20 and p21 as the core
    # box, instead of the reference intensity 1): the network is as dense in
    # the buffer as in the core box, and the core box's edges show no frame.
    # It is as wide as the longest fracture (10) plus the minimal spacing, so
    # that every fracture that can meet one of the core box has room to exist.
    core = BoundingBox2D(Point2D(0.0, 0.0), Point2D(100.0, 100.0))
    buffer_size = 10.5
    runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(core, buffer_size), buffer_follows_model=True)

    runner.add_fracture_set_descriptor(fracture_set(
        "N1",
        length=distribution("TruncatedPowerLaw", alpha=2.5, min_value=1.0, max_value=10.0),
        azimuth=distribution("VonMises", mean=35.0, kappa=10.0),
        p20=0.3, p21=0.9, minimal_spacing=0.3, observed=OBSERVED_N1))
    runner.add_fracture_set_descriptor(fracture_set(
        "N2",
        length=distribution("TruncatedLogNormal", mean=0.9, standard_deviation=0.4, min_value=0.5, max_value=10.0),
        azimuth=distribution("VonMises", mean=125.0, kappa=6.0),
        p20=0.2, minimal_spacing=0.3, observed=OBSERVED_N2))
    runner.add_x_node_monitoring(0.3)  # each crossing between N1 and N2 costs a factor 0.3
    runner.initialize()
    print(runner.string())

    engine = ks.RandomEngine()
    engine.set_seed(int(args.seed) if args.seed.isdigit() else args.seed)

    output = os.path.abspath(args.output)
    if os.path.isdir(output):
        shutil.rmtree(output)  # the statistics file is appended to: start afresh
    printer = ks.SimulationPrinterConfigurator()
    printer.output_folder = output
    printer.realisations_print_frequency = 10
    config = ks.SimulationConfigurator()
    # About 4,500 fractures at equilibrium, buffer included: some 180 steps
    # per fracture to fill the domain, and realizations about twice the
    # autocorrelation time of the densities apart, so that the diagnostics
    # below find the chain burnt in and the realizations nearly independent.
    config.burn_in_steps = 800_000
    config.realizations = args.realizations
    config.metropolis_hasting_steps = 40_000
    config.printer = printer
    print(config.string())

    started = time.perf_counter()
    monitor = runner.run(engine, config)
    elapsed = time.perf_counter() - started
    steps = config.burn_in_steps + config.realizations * config.metropolis_hasting_steps
    print(f"{steps} Metropolis-Hastings steps in {elapsed:.2f} s ({steps / elapsed:,.0f} steps/s)")
    runner.check_statistics(monitor)

    # Pictures of the last realization written and of the statistics.
    statistics = read_statistics(os.path.join(output, printer.statistics_filename))
    summary = read_summary(os.path.join(output, printer.statistics_summary_filename))
    last = (config.realizations - 1) // printer.realisations_print_frequency * printer.realisations_print_frequency
    pattern = read_pattern(os.path.join(output, f"{printer.realisations_prefix}{last}.txt"))
    labels = ["N1", "N2"]  # the sets in creation order
    observed = OBSERVED_N1 + OBSERVED_N2
    pictures = {
        # The core box's network only, clipped at its box: fractures of the buffer
        # do not inhibit one another (pairs count when one of them starts in the
        # core box), so the buffer holds more of them, which drawn even lightly
        # reads as a frame around the network.
        "network.png": plot.plot_network(pattern, core, buffer_size, observed=observed, labels=labels,
                                         linewidth=0.6, title=f"Realization {last}", buffer_alpha=0.0),
        "statistics.png": plot.plot_statistics(statistics, summary=summary),
        "rose.png": plot.plot_rose(pattern, labels=labels),
        "lengths.png": plot.plot_length_histograms(pattern, labels=labels),
    }
    for name, figure in pictures.items():
        plot.save_figure(figure, os.path.join(output, name))
    print(f"Files and pictures are in {output}:")
    for name in sorted(os.listdir(output)):
        print(f"  {name}")

    # What the last realization written holds in the core box, and whether the chain has mixed.
    from dataclasses import replace
    from kestova_stochastic import analysis, diagnostics

    network = replace(pattern, sets=tuple(labels))  # the file's set uuids, named
    print(f"Analysis of realization {last}:")
    print(analysis.analyse(network, core).summary())
    print(diagnostics.diagnose(statistics, steps_per_realization=config.metropolis_hasting_steps).summary())


if __name__ == "__main__":
    main()
