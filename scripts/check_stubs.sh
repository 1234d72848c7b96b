#!/usr/bin/env bash
# Verifies the hand-written type stubs (python/stubs/*.pyi) against the built
# extension modules, so the two cannot drift apart:
#   1. mypy's stubtest: the same names, of the same kinds (classes, methods,
#      static methods, properties), on both sides; the stubs themselves type-check;
#   2. check_signatures.py: parameter names, parameter and return types, overload
#      counts and settable properties against the signatures pybind11 writes into
#      the docstrings (stubtest cannot read pybind11 signatures);
#   3. mypy --strict on the package kestova_stochastic, whose modules use numpy
#      and the stubs.
# Needs the modules built (scripts/setup.sh); KEST_BUILD_DIR selects the build
# folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
modules="$(cd "${KEST_BUILD_DIR:-build}" 2>/dev/null && pwd)/python" || true
if ! ls "$modules"/kestova_stochastic_py_stochastic.* > /dev/null 2>&1; then
  echo "check_stubs: no built modules in ${KEST_BUILD_DIR:-build}/python; build first (scripts/setup.sh)" >&2
  exit 1
fi
export PYTHONPATH="$modules"
export MYPYPATH="$root/python/stubs"
stubs=(kestova_stochastic_py_stochastic kestova_geometry_py_geometry)

status=0
echo "-- stubtest"
/usr/bin/python3 -m mypy.stubtest "${stubs[@]}" || status=1

echo "-- signatures"
/usr/bin/python3 python/stubs/check_signatures.py python/stubs/kestova_stochastic_py_stochastic.pyi python/stubs/kestova_geometry_py_geometry.pyi || status=1

echo "-- mypy --strict on the package"
/usr/bin/python3 -m mypy --config-file pyproject.toml python/kestova_stochastic || status=1

[ "$status" -eq 0 ] && echo "check_stubs: clean" || echo "check_stubs: FAILED" >&2
exit "$status"
