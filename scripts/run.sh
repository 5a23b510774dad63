#!/usr/bin/env bash
# Main job: installs what is missing, builds everything and runs the library
# through its entry points.
set -euo pipefail
cd "$(dirname "$0")/.."
# One compiler per core (the presets leave the count to this variable; a plain
# make would run one job, make -j without a number an unbounded number).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The Debian packages, and npm for the page of ugv-run's live view (tools/ugv-run/view).
scripts/setup.sh
cmake --workflow --preset build
# The square example through the reference host: its summary ends with the
# folder of the CSV logs (runs/square/). Then the PNG report when Debian's
# python3-matplotlib is present.
build/bin/ugv-run examples/square.toml --out runs/square
if /usr/bin/python3 -c 'import matplotlib, numpy' 2>/dev/null; then
  PYTHONPATH=python /usr/bin/python3 -m ugv_plant.plot runs/square -o runs/square/report.png >/dev/null
  echo "report: runs/square/report.png"
fi
