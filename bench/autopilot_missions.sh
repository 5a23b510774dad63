#!/usr/bin/env bash
# Many missions at once with the one command: RUNS copies of an example
# mission (examples/px4/mission.toml or examples/ardupilot/mission.toml) run
# together, each `ugv-run SCENARIO` starting its own autopilot on the instance
# it finds free; ROUNDS such rounds in turn. Prints one line per run (exit
# status, the mission's outcome, for PX4 the control period, its range and
# PX4's longest spacing, the stalls; the lockstep's speed) and the pass count.
#   PX4_SITL_DIR=... ARDUPILOT_SITL_DIR=... bench/autopilot_missions.sh px4|ardupilot [BUILD_DIR] [RUNS] [ROUNDS]
# RUNS defaults to the number of cores.
set -euo pipefail
repository=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?px4 or ardupilot}
build=$(cd "${2:-$repository/build}" && pwd)
runs=${3:-$(nproc)}
rounds=${4:-1}
work=$(mktemp -d)  # kept: each run's folder, summary and output
echo "runs in $work" >&2
passed=0
total=0
for round in $(seq 1 "$rounds"); do
  pids=()
  for run in $(seq 1 "$runs"); do
    name="r$round-$run"
    "$build/bin/ugv-run" "$repository/examples/$kind/mission.toml" --library "$build/lib/libugv_plant.so" \
      --out "$work/$name" --summary-json "$work/$name.json" --no-progress >"$work/$name.out" 2>&1 &
    pids+=("$!")
  done
  for run in $(seq 1 "$runs"); do
    name="r$round-$run"
    status=0
    wait "${pids[$((run - 1))]}" || status=$?
    total=$((total + 1))
    /usr/bin/python3 - "$work/$name.json" "$status" "$name" <<'PY' && passed=$((passed + 1)) || true
import json, re, sys
path, status, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    s = json.load(open(path))
except OSError:
    print(f"{name}: exit {status}, no summary"); sys.exit(1)
a = s["autopilot"]
line = f"{name}: exit {status}, instance {a['instance']}, {a['outcome']}; {s['simulated_s']:.1f} s simulated in {s['wall_s']:.1f} s"
m = re.search(r"control period (\d+) ms \((\d+) to (\d+) ms; longest spacing (\d+) ms\), (\d+) waits, [\d.]+ s waited, (\d+) stalls, oldest controls used (\d+) ms; ([\d.]+) x real time", s["link"] or "")
if m:
    period, low, high, spacing, waits, stalls, oldest, speed = m.groups()
    line += f"; control period {period} ms ({low} to {high}; PX4's longest spacing {spacing}), {stalls} stalls, oldest controls {oldest} ms, lockstep {speed} x real time"
    ok_period = int(high) <= int(spacing)
else:
    line += f"; {s['realtime_factor']:.1f} x real time"
    ok_period = True
print(line)
sys.exit(0 if status == 0 and a["mission_complete"] and ok_period else 1)
PY
  done
done
echo "$passed of $total passed (load average $(cut -d' ' -f1-3 /proc/loadavg))"
