#!/usr/bin/env bash
# Main job: installs what is missing, builds everything and runs the library
# through its entry points.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset build
build/bin/minimal_host build/lib/libugv_plant.so 1000
