#!/usr/bin/env bash
# Installs what the build, the tests and the examples need (Debian 12 packages
# only) and builds the project into ./build. Safe to run again: packages already
# present are not fetched, and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pybind11-dev libabsl-dev libboost-dev libgtest-dev libbenchmark-dev
          python3-dev python3-pytest python3-numpy python3-matplotlib python3-meshio python3-mypy
          python3-pip python3-setuptools python3-wheel python3-venv python3-dask python3-distributed python3-tqdm
          python3-fiona python3-networkx python3-emcee python3-scipy python3-shapely)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 > build.log 2>&1 ||
  { cat build.log; exit 1; }
cmake --build build -j "$jobs" >> build.log 2>&1 || { tail -n 60 build.log; exit 1; }
echo "Built into ./build (modules in ./build/python)."
