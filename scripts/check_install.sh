#!/usr/bin/env bash
# Installs the project with pip into a fresh virtual environment and checks the
# result from an unrelated folder:
#   - `pip install --no-build-isolation --no-index .` builds both extension
#     modules through CMake and installs them with the package kestova_stochastic
#     and the type stubs; nothing is downloaded (the environment is created with
#     --system-site-packages, so Debian's numpy, matplotlib, meshio, setuptools
#     and wheel are used);
#   - the three imports work from another folder and come from the environment;
#   - a short simulation run writes its files, the package reads them back equal
#     to the returned monitor, plots a PNG and exports a VTK file;
#   - mypy finds the installed stubs: a correct user script is clean, a script
#     with type errors is refused; stubtest passes on the installed modules.
# The source is a clean copy of the working tree (tracked and new files, no
# build folders), built from scratch (a few minutes on two cores).
set -euo pipefail
unset KEST_CMAKE_BUILD_DIR
cd "$(dirname "$0")/.."
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "-- copying the source tree"
mkdir "$work/src"
if git -C "$root" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
    tar --null -T - -cf - | tar -xf - -C "$work/src"
else
  tar --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . | tar -xf - -C "$work/src"
fi

echo "-- creating the virtual environment"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
python="$work/venv/bin/python"

echo "-- pip install --no-build-isolation --no-index (builds the modules; this takes a while)"
"$python" -m pip install --no-build-isolation --no-index "$work/src" > "$work/pip.log" 2>&1 ||
  { tail -n 60 "$work/pip.log"; exit 1; }
tail -n 1 "$work/pip.log"

mkdir "$work/elsewhere"
cd "$work/elsewhere"
unset PYTHONPATH MYPYPATH

echo "-- imports, a short run, reading, plotting and exporting"
MPLBACKEND=Agg "$python" - <<'PY'
import math
import os
import sys
import sysconfig

import kestova_geometry_py_geometry as geo
import kestova_stochastic_py_stochastic as ks
import kestova_stochastic
from kestova_stochastic import export, io, plot

prefix = os.path.realpath(sys.prefix)
for module in (geo, ks, kestova_stochastic):
    location = os.path.realpath(module.__file__)
    assert location.startswith(prefix + os.sep), f"{module.__name__} imported from {location}, not the environment"
site = sysconfig.get_paths()["platlib"]
for name in ("kestova_stochastic_py_stochastic", "kestova_geometry_py_geometry"):
    assert os.path.isfile(os.path.join(site, name + ".pyi")), f"{name}.pyi not installed"
    assert os.path.isfile(os.path.join(site, name + "-stubs", "__init__.pyi")), f"{name}-stubs not installed"
assert os.path.isfile(os.path.join(os.path.dirname(kestova_stochastic.__file__), "py.typed"))

ks.StochasticLibrary.initialize()
domain = ks.SpatialDomain2D(geo.BoundingBox2D(geo.Point2D(0, 0), geo.Point2D(10, 10)), 1.0)
fractures = ks.FractureSetDescription()
fractures.name = "N1"
fractures.p20 = 0.4
fractures.length.distribution_type = ks.UniformClosed.distribution_type_static()
fractures.length.min_value, fractures.length.max_value = 1.0, 3.0
fractures.azimuth.distribution_type = ks.UniformClosed.distribution_type_static()
fractures.azimuth.min_value, fractures.azimuth.max_value = 0.0, 180.0
runner = ks.FractureSimulationRunner(domain)
runner.add_fracture_set_descriptor(fractures)
runner.initialize()
engine = ks.RandomEngine()
engine.set_seed(11)
printer = ks.SimulationPrinterConfigurator()
printer.output_folder = os.path.abspath("run")
printer.realisations_print_frequency = 1
config = ks.SimulationConfigurator()
config.realizations, config.metropolis_hasting_steps, config.burn_in_steps = 4, 200, 200
config.printer = printer
monitor = runner.run(engine, config)

statistics = io.read_statistics("run/statistics.txt")
summary = io.read_summary("run/statistics_summary.txt")
assert statistics.names == summary.names == ("N1_density",), statistics.names
assert statistics.n_realizations == summary.count == monitor.statiscal_count() == 4
for file_mean, mean in zip(summary.means, monitor.means):
    assert math.isclose(file_mean, mean, rel_tol=5e-6), (file_mean, mean)
pattern = io.read_pattern("run/pattern_3.txt")
assert len(pattern) >= statistics.values[-1, 0]  # the density counts only segments starting in the core box
plot.save_figure(plot.plot_network(pattern, ((0, 0), (10, 10)), 1.0), "network.png")
with open("network.png", "rb") as picture:
    assert picture.read(8) == b"\x89PNG\r\n\x1a\n"
import meshio
assert export.write_vtk(pattern, "network.vtk") == len(pattern)
assert len(meshio.read("network.vtk").cells[0].data) == len(pattern)
print(f"installed package works: {len(pattern)} segments in the last pattern, "
      f"mean density {monitor.means[0]:g}")
PY

echo "-- mypy finds the installed stubs"
cat > good_script.py <<'PY'
import kestova_geometry_py_geometry as geo
import kestova_stochastic_py_stochastic as ks
from kestova_stochastic import read_statistics

engine = ks.RandomEngine()
engine.set_seed(3)
engine.set_seed("three")
law = ks.TruncatedPowerLaw()
law.min_value = 1
law.min_value = None
value: float = engine.sample_truncated_powerlaw(law)
description = ks.FractureSetDescription()
description.add_observed_fracture(geo.Point2D(0, 0), geo.Point2D(1, 1))
description.length.mean = 2.0
runner = ks.FractureSimulationRunner(ks.SpatialDomain2D(geo.BoundingBox2D(geo.Point2D(0, 0), geo.Point2D(1, 1)), 0.0))
config = ks.SimulationConfigurator()
if config.printer is not None:
    folder: str = config.printer.output_folder
monitor: ks.StatisticsMonitor = runner.run(engine, config)
means: list[float] = monitor.means
names: tuple[str, ...] = read_statistics("statistics.txt").names
PY
cat > bad_script.py <<'PY'
import kestova_stochastic_py_stochastic as ks

engine = ks.RandomEngine()
engine.set_seed(1.5)
count: str = ks.StatisticsMonitor(2).statiscal_count()
ks.FractureSimulationRunner(engine)
PY
"$python" -m mypy --strict --no-incremental good_script.py
if "$python" -m mypy --strict --no-incremental bad_script.py > bad.log 2>&1; then
  echo "mypy accepted a script with type errors: the installed stubs are not used" >&2
  exit 1
fi
for line in 4 5 6; do
  grep -q "bad_script.py:$line: error" bad.log ||
    { cat bad.log; echo "mypy missed the type error on line $line" >&2; exit 1; }
done
echo "mypy refuses the bad script on lines 4, 5 and 6, as it should"

echo "-- stubtest on the installed modules"
"$python" -m mypy.stubtest kestova_stochastic_py_stochastic kestova_geometry_py_geometry
echo "check_install: clean"
