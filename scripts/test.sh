#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the release build, then
# the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The autopilot of the MAVLink end-to-end test: node-mavlink from the npm
# registry (npm also builds the page of ugv-run's view and drives its browser
# tests, tools/ugv-run/view, with npm ci inside the build). Debian's npm conflicts with a NodeSource nodejs (which has its own
# npm), so it is installed only where the command is missing.
if command -v node >/dev/null 2>&1; then
  command -v npm >/dev/null 2>&1 || apt-get install -y -qq --no-install-recommends npm
  npm ci --prefix tools/ugv-run/tests/mavlink --no-audit --no-fund --loglevel=error
  npm ci --prefix tools/ugv-run/tests/ardupilot --no-audit --no-fund --loglevel=error
fi
cmake --workflow --preset test
cmake --workflow --preset test-sanitize
# The Windows DLL as docs/windows.md builds it (build-windows/bin/ugv_plant.dll).
cmake --workflow --preset windows
# Every fuzz target for a bounded time (clang only); fails on any finding.
fuzz/run.sh --seconds "${FUZZ_SECONDS:-60}"
