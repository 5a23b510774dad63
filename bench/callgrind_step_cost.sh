#!/usr/bin/env bash
# Instructions per step under callgrind, independent of the machine's load.
# Runs the step runner twice (N and 2N steps) and divides the difference of
# the instruction totals by N, which removes the start-up cost.
#
#   bench/callgrind_step_cost.sh [BUILD_DIR] [SITUATION] [STEPS]
#   SITUATION: rest, driving, skid-turn or curve; defaults: build driving 20000
set -euo pipefail
build=${1:-build}
situation=${2:-driving}
steps=${3:-20000}
runner="$build/bin/ugv_step_runner"
if [ ! -x "$runner" ]; then
  echo "callgrind_step_cost: $runner not found; build first (cmake --workflow --preset build)" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "callgrind_step_cost: valgrind is not installed" >&2; exit 2; }

count() {
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$runner" "$situation" "$1" >/dev/null 2>&1
  local total
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  rm -f "$out"
  echo "$total"
}

first=$(count "$steps")
second=$(count $((2 * steps)))
per_step=$(( (second - first) / steps ))
echo "situation: $situation"
echo "instructions for $steps steps: $first; for $((2 * steps)) steps: $second"
echo "instructions per step: $per_step"
