#!/usr/bin/env bash
# PX4 missions at once on a busy machine: RUNS copies of the PX4 end-to-end
# mission (tools/ugv-run/tests/mavlink/px4_mission.mjs), each with its own PX4 instance
# (ports 4560 + N, 18570 + N), a SIDE m square, flown together while BURN
# busy loops add load; ROUNDS such rounds in turn. Prints one line per run
# (pass or fail, the control period, its range and PX4's longest spacing, the
# stalls, the oldest controls used, the lockstep's speed, the end position)
# and the spread of the end positions over the runs that passed.
#   PX4_SITL_DIR=... bench/px4_missions.sh [BUILD_DIR] [RUNS] [ROUNDS] [BURN] [SIDE] [FIRST_INSTANCE]
# The instances used must be free: check `ss -ltnup` for 4560 + N and 18570 + N.
set -euo pipefail
repository=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repository/build}" && pwd)
runs=${2:-4}
rounds=${3:-1}
burn=${4:-0}
side=${5:-40}
first=${6:-1}
: "${PX4_SITL_DIR:?PX4_SITL_DIR must name the PX4 SITL build}"
export PX4_SITL_DIR
work=$(mktemp -d)  # kept: each run's output and logs (r<round>-i<instance>.out and folder)
echo "runs in $work" >&2
burners=()
stop_burners() {
    for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
    burners=()
}
trap stop_burners EXIT

# Scenario duration: boot, the square at about 2.5 m/s, and the disarm.
duration=$(awk -v s="$side" 'BEGIN { printf "%d", 45 + 4 * s / 2.0 }')
for ((i = 0; i < burn; i++)); do
    (while :; do :; done) &
    burners+=($!)
done
printf 'run\tresult\tperiod_ms\trange_ms\tspacing_ms\tstalls\toldest_ms\tspeed_x\tfinal_north_m\tfinal_east_m\tload\n'
finals=()
for ((round = 1; round <= rounds; round++)); do
    pids=()
    for ((k = 0; k < runs; k++)); do
        instance=$((first + k))
        node "$repository/tools/ugv-run/tests/mavlink/px4_mission.mjs" --ugv-run "$build/bin/ugv-run" \
            --library "$build/lib/libugv_plant.so" --scenario "$repository/tools/ugv-run/tests/mavlink/px4-mission.toml" \
            --work "$work/r$round-i$instance" --instance "$instance" --side "$side" --duration "$duration" \
            > "$work/r$round-i$instance.out" 2>&1 &
        pids+=($!)
    done
    sleep 20
    load=$(cut -d' ' -f1 /proc/loadavg)
    for ((k = 0; k < runs; k++)); do
        instance=$((first + k))
        result=pass
        wait "${pids[$k]}" || result=FAIL
        line=$(grep '^figures ' "$work/r$round-i$instance.out" | head -1 | cut -d' ' -f2- || true)
        if [ -z "$line" ]; then
            printf '%s\t%s\t\t\t\t\t\t\t\t\t%s\n' "$round.$instance" "$result" "$load"
            grep -E '^FAIL' "$work/r$round-i$instance.out" >&2 || true
            continue
        fi
        /usr/bin/python3 - "$round.$instance" "$result" "$load" "$line" <<'PY'
import json, sys
run, result, load, line = sys.argv[1:]
f = json.loads(line)
print(f"{run}\t{result}\t{f['period']}\t{f['shortest']}-{f['longest']}\t{f['spacing']}\t{f['stalls']}\t"
      f"{f['oldest']}\t{f['speed']}\t{f['final_north']:.3f}\t{f['final_east']:.3f}\t{load}")
PY
        if [ "$result" = pass ]; then
            finals+=("$line")
        else
            grep -E '^FAIL' "$work/r$round-i$instance.out" >&2 || true
        fi
    done
done
stop_burners
/usr/bin/python3 - "${finals[@]}" <<'PY'
import json, math, sys
ends = [json.loads(a) for a in sys.argv[1:]]
if len(ends) >= 2:
    n = [e['final_north'] for e in ends]
    e = [e['final_east'] for e in ends]
    cn, ce = sum(n) / len(n), sum(e) / len(e)
    radius = max(math.hypot(a - cn, b - ce) for a, b in zip(n, e))
    print(f"end positions of {len(ends)} passed runs: north {min(n):.3f} to {max(n):.3f} m, "
          f"east {min(e):.3f} to {max(e):.3f} m, all within {radius:.3f} m of their mean")
PY
