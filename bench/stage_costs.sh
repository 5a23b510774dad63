#!/usr/bin/env bash
# Instructions per step by stage and by pass kind (major pass, the three
# minor passes) under callgrind, as a Markdown table; see bench/stage_costs.py.
#
#   bench/stage_costs.sh [--build DIR] [--steps N] [SITUATION...]
#   defaults: build, 5000 steps, driving rest skid-turn (also: curve)
set -euo pipefail
command -v valgrind >/dev/null || { echo "stage_costs: valgrind is not installed" >&2; exit 2; }
exec /usr/bin/python3 "$(dirname "$0")/stage_costs.py" "$@"
