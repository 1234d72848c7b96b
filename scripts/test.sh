#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ suite through ctest, then the
# Python suite with pytest against the freshly built modules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== C++ tests (ctest)"
(cd build && ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)")

echo "== Python tests (pytest)"
PYTHONPATH="$PWD/build/python" MPLBACKEND=Agg /usr/bin/python3 -m pytest -q tests/python

for check in scripts/check_stubs.sh scripts/check_install.sh; do
  if [ -f "$check" ]; then
    echo "== $check"
    bash "$check"
  fi
done
