#!/usr/bin/env bash
# The lockstep speed of the autopilot links, side by side with what the
# autopilot does alone, alternating the variants round by round so that the
# machine's load hits each of them; medians, and the load average of every run.
#
#   ARDUPILOT_SITL_DIR=... PX4_SITL_DIR=... bench/autopilot_speed.sh [--build DIR] [--rounds N]
#       [--idle S] [--drive S] [--parallel N] [--only PARTS]
#
# PARTS, comma-separated (default all): standin, ardupilot, px4, variants, parallel.
# - standin: a bare two-process UDP ping-pong, and ugv-run --ardupilot against an
#   instant stand-in for ArduPilot (bench/json_physics_standin.cpp): the floor
#   of any such link and ugv-run's own side, pinned to one CPU and not.
# - ardupilot: the same ardurover binary, parameter files and home at
#   --speedup 1000, idle for --idle s of its clock and then force-armed and
#   driving (RC overrides) for --drive s, its clock read over MAVLink
#   (bench/autopilot_clock.py): with its built-in skid-steer physics
#   (--model rover-skid), and with ugv-run --ardupilot started by hand with the
#   printed command line (ugv-run's CPU shared: the default), and unpinned
#   (--ardupilot-cpu off), and unpinned with a busy-poll window; then
#   examples/ardupilot/mission.toml, which ugv-run starts and flies itself
#   (default placement, and --autopilot-cpu off), its lockstep figure from the
#   summary.
# - px4: PX4's locked steps over ugv-run's MAVLink link (the summary's
#   lockstep figure): examples/px4/mission.toml, which ugv-run flies itself
#   (default placement, and --autopilot-cpu off), and
#   the node ground station's mission (tools/ugv-run/tests/mavlink/px4_mission.mjs,
#   a 40 m square) with PX4 started by hand: unpinned (the default), and with
#   ugv-run (--mavlink-cpu auto) and PX4 sharing the two last allowed CPUs.
# - variants: the example missions with one option changed, alternated with
#   the default: ArduPilot's with the fewest logs (--every 1000 --no-mcap),
#   PX4 by hand (the node ground station's square) with the locked steps held
#   for one write (--mavlink-batch true, which needs --mavlink-listen).
# - parallel: --parallel N (default: as many as the default placement gives
#   CPUs of their own: one a run for ArduPilot, two for PX4) example missions
#   at once, each run's lockstep speed against a lone run's (before and after);
#   then as many by-hand ArduPilot runs as CPUs, unpinned, blocking and with a
#   busy-poll window of 50 us (what spinning costs when every CPU is busy).
set -euo pipefail
repository=$(cd "$(dirname "$0")/.." && pwd)
build=$repository/build
rounds=3
idle=120
drive=60
parallel=0
only=standin,ardupilot,px4,variants,parallel
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --drive) drive=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h | --help) sed -n '2,37p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done
wants() { [[ ",$only," == *",$1,"* ]]; }
ugv_run=$build/bin/ugv-run
library=$build/lib/libugv_plant.so
standin=$build/bin/json_physics_standin
clock=$repository/bench/autopilot_clock.py
scratch=$(mktemp -d)
echo "runs in $scratch" >&2
groups=()
cleanup() {
    for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
}
trap cleanup EXIT
load() { cut -d' ' -f1 /proc/loadavg; }
# A free ArduPilot instance: its physics port and MAVLink port unused.
instance_base=$((60 + RANDOM % 100))
median() { /usr/bin/python3 -c 'import statistics,sys; v=[float(a) for a in sys.argv[1:] if a]; print(round(statistics.median(v),2) if v else "-")' "$@"; }
declare -A figures
record() { figures[$1]="${figures[$1]:-} $2"; }

home="47.397742,8.545594,488,30"  # examples/ardupilot/field.toml's origin and heading
field=$repository/examples/ardupilot/field.toml

# ArduPilot with its own physics; prints the clock reader's JSON.
ardupilot_builtin() {
    local instance=$1 dir=$scratch/builtin-$1-$RANDOM
    mkdir -p "$dir"
    (cd "$dir" && exec setsid "$ARDUPILOT_SITL_DIR/ardurover" -w --model rover-skid --speedup 1000 -I "$instance" \
        --home "$home" --defaults "$ARDUPILOT_SITL_DIR/rover.parm,$ARDUPILOT_SITL_DIR/rover-skid.parm" \
        </dev/null >"$dir/ardupilot.log" 2>&1) &
    local group=$!
    groups+=("$group")
    /usr/bin/python3 "$clock" --port $((5760 + 10 * instance)) --idle "$idle" --drive "$drive" || echo '{}'
    kill -KILL -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
}

# ugv-run --ardupilot and ArduPilot started with the command line it prints;
# prints the clock reader's JSON with ugv-run's lockstep figure added.
ardupilot_json() {
    local instance=$1; shift
    local dir=$scratch/json-$instance-$RANDOM
    mkdir -p "$dir"
    ARDUPILOT_SITL_DIR=$ARDUPILOT_SITL_DIR "$ugv_run" "$field" --library "$library" \
        --duration "$(/usr/bin/python3 -c "print($idle + $drive + 30)")" --every 1000 --out "$dir/run" --no-progress \
        --ardupilot-timeout 1 --ardupilot-wait 30 --ardupilot $((9002 + 10 * instance)) "$@" \
        >"$dir/summary" 2>"$dir/stderr" &
    local run=$!
    for _ in $(seq 100); do grep -q "a fresh folder with" "$dir/stderr" 2>/dev/null && break; sleep 0.05; done
    local line
    line=$(grep -A1 'a fresh folder with' "$dir/stderr" | tail -1 | sed 's/^ *//; s| </dev/null||; s/^setsid //')
    (cd "$dir" && exec setsid sh -c "exec $line" </dev/null >"$dir/ardupilot.log" 2>&1) &
    local group=$!
    groups+=("$group")
    local result
    result=$(/usr/bin/python3 "$clock" --port $((5760 + 10 * instance)) --idle "$idle" --drive "$drive" || echo '{}')
    kill -KILL -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    wait "$run" || true
    local lockstep
    lockstep=$(grep -oE 'lockstep: [0-9.]+ s simulated in [0-9.]+ s, [0-9.]+ x' "$dir/summary" | grep -oE '[0-9.]+ x' | cut -d' ' -f1 || true)
    /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1]); r["lockstep_x"]=float(sys.argv[2] or 0); print(json.dumps(r))' \
        "$result" "${lockstep:-}"
}

field_of() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

# A mission that ugv-run starts and flies itself; prints its lockstep figure.
mission_lockstep() {
    local kind=$1 dir=$2; shift 2
    "$ugv_run" "$repository/examples/$kind/mission.toml" --library "$library" --out "$dir" --no-progress "$@" \
        >"$dir.summary" 2>"$dir.stderr" || true
    if [ "$kind" = px4 ]; then
        grep -oE 'oldest controls used [0-9]+ ms; [0-9.]+ x real time' "$dir.summary" | grep -oE '[0-9.]+ x' | cut -d' ' -f1 || true
    else
        grep -oE 'lockstep: [0-9.]+ s simulated in [0-9.]+ s, [0-9.]+ x' "$dir.summary" | grep -oE '[0-9.]+ x' | cut -d' ' -f1 || true
    fi
}

# PX4 by hand: the node ground station's 40 m square (it starts PX4 and
# ugv-run, with $UGV_RUN_EXTRA added), on CPUS if given; prints its lockstep
# figure.
px4_by_hand() {
    local work=$1 out=$2 cpus=${3:-}
    local prefix=(); [ -n "$cpus" ] && prefix=(taskset -c "$cpus")
    "${prefix[@]}" node "$repository/tools/ugv-run/tests/mavlink/px4_mission.mjs" \
        --ugv-run "$wrapper" --library "$library" \
        --scenario "$repository/tools/ugv-run/tests/mavlink/px4-mission.toml" \
        --work "$work" --instance $((instance_base % 50 + 1)) --side 40 --duration 90 \
        >"$out" 2>&1 || true
    grep -oE '^figures .*' "$out" | grep -oE '"speed":[0-9.]+' | cut -d: -f2 || true
}
wrapper=$scratch/ugv-run-with
printf '#!/bin/sh\nexec "%s" "$@" $UGV_RUN_EXTRA\n' "$ugv_run" >"$wrapper"
chmod +x "$wrapper"

if wants standin; then
    echo "== a bare UDP ping-pong and ugv-run against an instant stand-in (100 000 frames each)"
    cpu=$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
    for ((round = 1; round <= rounds; round++)); do
        for variant in pinned unpinned spin; do
            port=$((21000 + RANDOM % 2000))
            prefix=(); [ $variant = pinned ] && prefix=(taskset -c "$cpu")
            if [ $variant != spin ]; then
                "${prefix[@]}" "$standin" --echo "$port" & echo_pid=$!
                sleep 0.2
                r=$("${prefix[@]}" "$standin" --ping "$port" 100000)
                kill "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true
                record "bare-$variant" "$(field_of "$r" us_each)"
                echo "bare ping-pong, $variant: $r (load $(load))"
            fi
            instance=$((instance_base + 40))
            choice=(--ardupilot-cpu auto)
            [ $variant = unpinned ] && choice=(--ardupilot-cpu off)
            [ $variant = spin ] && choice=(--ardupilot-cpu off --ardupilot-spin 50)
            dir=$scratch/standin-$round-$variant
            mkdir -p "$dir"
            "$ugv_run" "$field" --library "$library" --duration 102 --every 1000 --out "$dir/run" --no-progress \
                --ardupilot-timeout 1 --ardupilot $((9002 + 10 * instance)) "${choice[@]}" \
                >"$dir/summary" 2>"$dir/stderr" &
            run=$!
            for _ in $(seq 100); do grep -q "waiting up to" "$dir/stderr" 2>/dev/null && break; sleep 0.05; done
            shared=$(grep -oE 'on CPU [0-9]+(,[0-9]+)*' "$dir/stderr" | cut -d' ' -f3 || true)
            prefix=(); [ -n "$shared" ] && prefix=(taskset -c "$shared")
            r=$("${prefix[@]}" "$standin" $((9002 + 10 * instance)) 100000)
            wait "$run" || true
            record "standin-$variant" "$(field_of "$r" per_second)"
            echo "ugv-run against the stand-in, $variant: $r (load $(load))"
        done
    done
    for key in bare-pinned bare-unpinned; do echo "median $key: $(median ${figures[$key]}) us per round trip"; done
    for key in standin-pinned standin-unpinned standin-spin; do
        echo "median $key: $(median ${figures[$key]}) frames/s ($(median $(for v in ${figures[$key]}; do echo "$v / 1000" | bc -l; done)) x real time at 1000 Hz)"
    done
fi

if wants ardupilot; then
    : "${ARDUPILOT_SITL_DIR:?set ARDUPILOT_SITL_DIR for the ArduPilot part}"
    echo "== ArduPilot: built-in physics against ugv-run, idle $idle s then driving $drive s of its clock"
    for ((round = 1; round <= rounds; round++)); do
        instance=$((instance_base + round))
        r=$(ardupilot_builtin "$instance"); echo "round $round built-in (rover-skid): $r (load $(load))"
        record builtin-idle "$(field_of "$r" idle_x)"; record builtin-drive "$(field_of "$r" drive_x)"
        r=$(ardupilot_json "$instance"); echo "round $round ugv-run, by hand, CPU shared: $r (load $(load))"
        record json-idle "$(field_of "$r" idle_x)"; record json-drive "$(field_of "$r" drive_x)"
        record json-lockstep "$(field_of "$r" lockstep_x)"
        r=$(ardupilot_json "$instance" --ardupilot-cpu off); echo "round $round ugv-run, by hand, unpinned: $r (load $(load))"
        record off-idle "$(field_of "$r" idle_x)"; record off-drive "$(field_of "$r" drive_x)"
        r=$(ardupilot_json "$instance" --ardupilot-cpu off --ardupilot-spin 50)
        echo "round $round ugv-run, by hand, unpinned, busy-poll 50 us: $r (load $(load))"
        record spin-idle "$(field_of "$r" idle_x)"; record spin-drive "$(field_of "$r" drive_x)"
        x=$(mission_lockstep ardupilot "$scratch/mission-ardupilot-$round")
        echo "round $round mission, ugv-run starts ArduPilot: lockstep ${x:-?} x, $(grep -E '^verdict' "$scratch/mission-ardupilot-$round.summary" || true) (load $(load))"
        record mission-lockstep "${x:-}"
        x=$(mission_lockstep ardupilot "$scratch/mission-ardupilot-off-$round" --autopilot-cpu off)
        echo "round $round mission, ugv-run starts ArduPilot, unpinned: lockstep ${x:-?} x, $(grep -E '^verdict' "$scratch/mission-ardupilot-off-$round.summary" || true) (load $(load))"
        record mission-off "${x:-}"
    done
    echo "median built-in: idle $(median ${figures[builtin-idle]}) x, driving $(median ${figures[builtin-drive]}) x"
    echo "median ugv-run by hand, CPU shared: idle $(median ${figures[json-idle]}) x, driving $(median ${figures[json-drive]}) x (ugv-run's lockstep figure $(median ${figures[json-lockstep]}) x)"
    echo "median ugv-run by hand, unpinned: idle $(median ${figures[off-idle]}) x, driving $(median ${figures[off-drive]}) x"
    echo "median ugv-run by hand, unpinned, busy-poll 50 us: idle $(median ${figures[spin-idle]}) x, driving $(median ${figures[spin-drive]}) x"
    echo "median mission, ugv-run starts ArduPilot: $(median ${figures[mission-lockstep]:-}) x; unpinned (--autopilot-cpu off) $(median ${figures[mission-off]:-}) x"
    builtin_drive=$(median ${figures[builtin-drive]})
    echo "ratios to the built-in physics driving: by hand shared $(echo "$(median ${figures[json-drive]}) / $builtin_drive" | bc -l | cut -c1-5)$( [ -n "${figures[mission-lockstep]:-}" ] && echo ", mission $(echo "$(median ${figures[mission-lockstep]}) / $builtin_drive" | bc -l | cut -c1-5)")"
fi

if wants px4; then
    : "${PX4_SITL_DIR:?set PX4_SITL_DIR for the PX4 part}"
    echo "== PX4: locked steps over ugv-run's MAVLink link"
    for ((round = 1; round <= rounds; round++)); do
        x=$(mission_lockstep px4 "$scratch/mission-px4-$round")
        echo "round $round mission, ugv-run starts PX4: locked ${x:-?} x, $(grep -oE 'control period [0-9]+ ms \([0-9]+ to [0-9]+ ms' "$scratch/mission-px4-$round.summary" | head -1)), $(grep -oE '[0-9]+ stalls' "$scratch/mission-px4-$round.summary" | head -1), $(grep -E '^verdict' "$scratch/mission-px4-$round.summary" || true) (load $(load))"
        record px4-mission "${x:-}"
        x=$(mission_lockstep px4 "$scratch/mission-px4-off-$round" --autopilot-cpu off)
        echo "round $round mission, ugv-run starts PX4, unpinned: locked ${x:-?} x, $(grep -oE '[0-9]+ stalls' "$scratch/mission-px4-off-$round.summary" | head -1), $(grep -E '^verdict' "$scratch/mission-px4-off-$round.summary" || true) (load $(load))"
        record px4-mission-off "${x:-}"
        pair=$(/usr/bin/python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(f"{c[-2]},{c[-1]}")')
        for variant in unpinned shared; do
            extra=""; cpus=""
            [ $variant = shared ] && { extra="--mavlink-cpu auto"; cpus=$pair; }
            out=$scratch/px4-$round-$variant.out
            x=$(UGV_RUN_EXTRA="$extra" px4_by_hand "$scratch/px4-$round-$variant" "$out" "$cpus")
            echo "round $round node ground station, $variant: locked ${x:-?} x, $(grep -oE 'control period [0-9]+ ms \([0-9]+ to [0-9]+ ms' "$out" | head -1)), $(grep -oE '[0-9]+ stalls' "$out" | head -1), $(tail -1 "$out") (load $(load))"
            record "px4-$variant" "${x:-}"
        done
    done
    echo "median PX4 mission, ugv-run starts PX4: $(median ${figures[px4-mission]:-}) x; unpinned (--autopilot-cpu off) $(median ${figures[px4-mission-off]:-}) x"
    echo "median PX4, node ground station, unpinned (by hand, the default): $(median ${figures[px4-unpinned]}) x"
    echo "median PX4, node ground station, ugv-run and PX4 sharing CPUs $pair: $(median ${figures[px4-shared]}) x"
fi

if wants variants; then
    : "${ARDUPILOT_SITL_DIR:?set ARDUPILOT_SITL_DIR for the variants part}"
    : "${PX4_SITL_DIR:?set PX4_SITL_DIR for the variants part}"
    echo "== the example missions, the default against one option changed"
    for ((round = 1; round <= rounds; round++)); do
        for variant in default fewest-logs; do
            extra=(); [ $variant = fewest-logs ] && extra=(--every 1000 --no-mcap)
            x=$(mission_lockstep ardupilot "$scratch/variant-ardupilot-$variant-$round" "${extra[@]}")
            echo "round $round ArduPilot mission, $variant: lockstep ${x:-?} x (load $(load))"
            record "ardupilot-$variant" "${x:-}"
        done
        for variant in default batch; do
            extra=""; [ $variant = batch ] && extra="--mavlink-batch true"
            out=$scratch/variant-px4-$variant-$round.out
            x=$(UGV_RUN_EXTRA="$extra" px4_by_hand "$scratch/variant-px4-$variant-$round" "$out")
            echo "round $round PX4 by hand (node ground station), $variant: locked ${x:-?} x, $(grep -oE '[0-9]+ waits, [0-9.]+ s waited, [0-9]+ stalls' "$out" | head -1), $(tail -1 "$out") (load $(load))"
            record "px4-$variant" "${x:-}"
        done
    done
    echo "median ArduPilot mission: default $(median ${figures[ardupilot-default]:-}) x, --every 1000 --no-mcap $(median ${figures[ardupilot-fewest-logs]:-}) x"
    echo "median PX4 by hand: default $(median ${figures[px4-default]:-}) x, --mavlink-batch true $(median ${figures[px4-batch]:-}) x"
fi

if wants parallel; then
    : "${ARDUPILOT_SITL_DIR:?set ARDUPILOT_SITL_DIR for the parallel part}"
    : "${PX4_SITL_DIR:?set PX4_SITL_DIR for the parallel part}"
    cpus=$(/usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
    for kind in ardupilot px4; do
        n=$parallel
        if [ "$n" -le 0 ]; then
            # As many as the default placement gives CPUs of their own.
            if [ $kind = px4 ]; then n=$((cpus / 2)); else n=$cpus; fi
        fi
        echo "== $n $kind missions at once (ugv-run starts each autopilot), against a lone one"
        lone=$(mission_lockstep $kind "$scratch/lone-$kind-1")
        echo "$kind lone: ${lone:-?} x (load $(load))"
        pids=()
        for ((k = 0; k < n; k++)); do
            mission_lockstep $kind "$scratch/parallel-$kind-$k" >"$scratch/parallel-$kind-$k.x" &
            pids+=($!)
        done
        sleep 3
        echo "$kind load during the parallel runs: $(load)"
        for pid in "${pids[@]}"; do wait "$pid" || true; done
        again=$(mission_lockstep $kind "$scratch/lone-$kind-2")
        echo "$kind lone again: ${again:-?} x (load $(load))"
        reference=$(median "$lone" "$again")
        for ((k = 0; k < n; k++)); do
            x=$(cat "$scratch/parallel-$kind-$k.x")
            echo "$kind run $k: ${x:-?} x, $( [ -n "$x" ] && echo "$x / $reference" | bc -l | cut -c1-4) of a lone run, $(grep -E '^verdict' "$scratch/parallel-$kind-$k.summary" || echo 'no verdict')"
            record "parallel-$kind" "$x"
        done
        echo "$kind, $n at once: median $(median ${figures[parallel-$kind]}) x, lowest $(/usr/bin/python3 -c 'import sys; v=[float(a) for a in sys.argv[1:]]; print(min(v) if v else "-")' ${figures[parallel-$kind]:-}) x; lone $reference x"
    done
    # The busy-poll window's cost when every CPU has a run: by hand, unpinned.
    echo "== $cpus ArduPilot runs by hand at once, unpinned, with and without a busy-poll window of 50 us"
    for variant in block spin; do
        extra=(--ardupilot-cpu off); [ $variant = spin ] && extra+=(--ardupilot-spin 50)
        pids=()
        for ((k = 0; k < cpus; k++)); do
            ardupilot_json $((instance_base + 21 + k)) "${extra[@]}" >"$scratch/byhand-$variant-$k.json" &
            pids+=($!)
        done
        sleep 3
        echo "$variant, load during the runs: $(load)"
        for pid in "${pids[@]}"; do wait "$pid" || true; done
        for ((k = 0; k < cpus; k++)); do
            record "byhand-$variant" "$(field_of "$(cat "$scratch/byhand-$variant-$k.json")" lockstep_x)"
        done
        echo "$variant, $cpus at once by hand: median $(median ${figures[byhand-$variant]}) x, lowest $(/usr/bin/python3 -c 'import sys; v=[float(a) for a in sys.argv[1:] if a]; print(min(v) if v else "-")' ${figures[byhand-$variant]}) x"
    done
fi
