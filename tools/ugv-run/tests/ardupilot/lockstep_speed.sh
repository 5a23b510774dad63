#!/usr/bin/env bash
# Measures the lockstep speed of ugv-run --ardupilot against a real ArduPilot
# Rover (ARDUPILOT_SITL_DIR): simulated seconds per wall-clock second at the
# given physics rates, with ArduPilot's --speedup high enough that ArduPilot's
# own pacing never holds the lockstep back. A ground station only connects (the
# SITL build waits for one before it starts) and stays idle.
#
#   tools/ugv-run/tests/ardupilot/lockstep_speed.sh [--build DIR] [--seconds S] [--speedup N] [RATE_HZ...]
#
# Prints one line per rate from ugv-run's summary. Defaults: build, 60 s, 1000, rates 1000 250.
set -euo pipefail
cd "$(dirname "$0")/../../../.."
build=build
seconds=60
speedup=1000
rates=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --speedup) speedup=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) rates+=("$1"); shift ;;
  esac
done
[ ${#rates[@]} -gt 0 ] || rates=(1000 250)
: "${ARDUPILOT_SITL_DIR:?set ARDUPILOT_SITL_DIR to the folder of ardurover and its parameter files}"

scratch=$(mktemp -d)
ap_pid=""
cleanup() {
  if [ -n "$ap_pid" ]; then kill -KILL -- "-$ap_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

instance=$((30 + RANDOM % 150))
port=$((9002 + 10 * instance))
for rate in "${rates[@]}"; do
  mkdir -p "$scratch/ap-$rate"
  "$build/bin/ugv-run" examples/ardupilot/field.toml --library "$build/lib/libugv_plant.so" \
    --duration "$seconds" --every 1000 --out "$scratch/run-$rate" --no-progress \
    --ardupilot "$port" --ardupilot-rate "$rate" >"$scratch/summary-$rate" 2>"$scratch/stderr-$rate" &
  run_pid=$!
  sleep 0.3
  (cd "$scratch/ap-$rate" && exec setsid "$ARDUPILOT_SITL_DIR/ardurover" -w --model JSON --speedup "$speedup" \
     -I "$instance" --defaults "$ARDUPILOT_SITL_DIR/rover.parm,$ARDUPILOT_SITL_DIR/rover-skid.parm" \
     </dev/null >"$scratch/ap-$rate.log" 2>&1) &
  ap_pid=$!
  # The idle ground station: connect and stay until ugv-run is done.
  /usr/bin/python3 - "$((5760 + 10 * instance))" "$run_pid" <<'PY'
import os, socket, sys, time
port, run_pid = int(sys.argv[1]), int(sys.argv[2])
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("no ArduPilot on TCP %d" % port)
s.setblocking(False)
deadline = time.time() + 600
while time.time() < deadline:
    try:
        os.kill(run_pid, 0)
    except ProcessLookupError:
        break
    try:
        s.recv(65536)
    except BlockingIOError:
        pass
    time.sleep(0.05)
PY
  wait "$run_pid" || true
  kill -KILL -- "-$ap_pid" 2>/dev/null || true
  wait "$ap_pid" 2>/dev/null || true
  ap_pid=""
  printf '%5s Hz physics: %s\n' "$rate" "$(grep '^speed' "$scratch/summary-$rate" || cat "$scratch/stderr-$rate")"
done
