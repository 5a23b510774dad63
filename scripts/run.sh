#!/usr/bin/env bash
# Main job: installs what is missing, builds everything and runs the library
# through its entry points.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The page of ugv-run's live view (tools/ugv-run/view) is built with npm; Debian's npm
# only where the command is missing (a NodeSource nodejs brings its own).
if command -v node >/dev/null 2>&1 && ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends npm
fi
cmake --workflow --preset build
# The square example through the reference host: its summary ends with the
# folder of the CSV logs (runs/square/). Then the PNG report when Debian's
# python3-matplotlib is present.
build/bin/ugv-run examples/square.toml --out runs/square
if /usr/bin/python3 -c 'import matplotlib, numpy' 2>/dev/null; then
  PYTHONPATH=python /usr/bin/python3 -m ugv_plant.plot runs/square -o runs/square/report.png >/dev/null
  echo "report: runs/square/report.png"
fi
