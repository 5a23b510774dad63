#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the release build, then
# the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
# One compiler per core (the presets leave the count to this variable; a plain
# make would run one job, make -j without a number an unbounded number).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The Debian packages (through sudo when not root), and npm where node lacks it.
scripts/setup.sh
# The autopilot of the MAVLink and ArduPilot end-to-end tests: node-mavlink
# from the npm registry, into the checkout (npm also builds the page of
# ugv-run's view and drives its browser tests, tools/ugv-run/view, with npm ci inside
# the build).
if command -v npm >/dev/null 2>&1; then
  npm ci --prefix tools/ugv-run/tests/mavlink --no-audit --no-fund --loglevel=error
  npm ci --prefix tools/ugv-run/tests/ardupilot --no-audit --no-fund --loglevel=error
  npm ci --prefix tools/mcap/tests --no-audit --no-fund --loglevel=error
fi
cmake --workflow --preset test
cmake --workflow --preset test-sanitize
# The Windows DLL as docs/windows.md builds it (build-windows/bin/ugv_plant.dll).
cmake --workflow --preset windows
# Every fuzz target for a bounded time (clang only); fails on any finding.
fuzz/run.sh --seconds "${FUZZ_SECONDS:-60}"
