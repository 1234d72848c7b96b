"""Does a chain with change moves sample the law its births define?

Usage (after building):
    PYTHONPATH=build/python:python /usr/bin/python3 bench/change_move_law.py

One set, lengths UniformClosed [1, 3], azimuths UniformClosed [0, 90] degrees,
core 20 x 20, no buffer, density term only: the exact law is a Poisson process
whose fractures have exactly those laws. For change ratios 0 and 1 (birth and
death 1 each), prints the share of fractures of 40 realizations (20,000 burn-in
steps, 5,000 steps apart) outside the two supports, the range of lengths, and
the Kolmogorov-Smirnov p-value of the lengths of the last realization against
U[1, 3] (its fractures are independent draws of the length law).
"""
import tempfile

import numpy as np
from scipy import stats

import kestova_stochastic_py_stochastic as ks
from kestova_geometry_py_geometry import BoundingBox2D, Point2D
from kestova_stochastic import io


def law(kind, **numbers):
    d = ks.DoubleDistributionDescription()
    d.distribution_type = ks.DistributionType(kind)
    for key, value in numbers.items():
        setattr(d, key, value)
    return d


def main():
    ks.StochasticLibrary.initialize()
    print(f"{'change_ratio':>12} {'lengths outside':>16} {'azimuths outside':>17} {'length range':>14} "
          f"{'KS p (last)':>12}")
    for change in (0.0, 1.0):
        runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(BoundingBox2D(Point2D(0, 0), Point2D(20, 20)), 0.0))
        s = ks.FractureSetDescription()
        s.name, s.p20, s.change_ratio = "A", 0.5, change
        s.length = law("UniformClosed", min_value=1.0, max_value=3.0)
        s.azimuth = law("UniformClosed", min_value=0.0, max_value=90.0)
        runner.add_fracture_set_descriptor(s)
        runner.initialize()
        engine = ks.RandomEngine()
        engine.set_seed(7)
        folder = tempfile.mkdtemp()
        printer = ks.SimulationPrinterConfigurator()
        printer.output_folder, printer.realisations_print_frequency, printer.print_statistics = folder, 1, False
        config = ks.SimulationConfigurator()
        config.burn_in_steps, config.realizations, config.metropolis_hasting_steps = 20_000, 40, 5_000
        config.printer = printer
        runner.run(engine, config, progress=False)
        patterns = [io.read_pattern(path) for _, path in io.pattern_files(folder)]
        lengths = np.concatenate([p.lengths() for p in patterns])
        azimuths = np.concatenate([p.azimuths() for p in patterns])
        # Rounding of the end point may put a length a few ulps past a bound.
        outside_l = np.mean((lengths < 1 - 1e-9) | (lengths > 3 + 1e-9))
        outside_a = np.mean((azimuths > 90 + 1e-7) & (azimuths < 360 - 1e-7))
        p_value = stats.kstest(patterns[-1].lengths(), stats.uniform(1.0, 2.0).cdf).pvalue
        print(f"{change:>12g} {100 * outside_l:>15.2f}% {100 * outside_a:>16.2f}% "
              f"{lengths.min():>6.3f} - {lengths.max():<5.3f} {p_value:>12.3g}")


if __name__ == "__main__":
    main()
