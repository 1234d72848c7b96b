#!/usr/bin/env bash
# Installs, builds and runs the main example: a two-set fracture network
# simulation that writes its statistics, summary and pattern files and PNG
# pictures into ./output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONPATH="$PWD/build/python:$PWD/python" MPLBACKEND=Agg /usr/bin/python3 examples/fracture_network.py --output output "$@"
