#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the release build, then
# the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset test
cmake --workflow --preset test-sanitize
# The Windows DLL as the README builds it (build-windows/bin/ugv_plant.dll).
cmake --workflow --preset windows
# Every fuzz target for a bounded time (clang only); fails on any finding.
fuzz/run.sh --seconds "${FUZZ_SECONDS:-60}"
