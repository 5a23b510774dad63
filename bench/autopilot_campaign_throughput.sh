#!/usr/bin/env bash
# Missions per wall-clock hour of an autopilot campaign on the local Dask
# cluster against the number of runs at once: for each PARALLEL count, a
# campaign of the example's 20 m square (examples/campaigns/missions/) from
# origins drawn over the globe with any initial heading, PARALLEL x PER
# missions (at least MIN), ROUNDS rounds taken in turn. Prints per count the
# median missions per hour while the runs ran (the campaign's own figure),
# the ratio to PARALLEL times the one-at-a-time rate, the failures and the
# load average, and the local cluster's default count; on standard error
# each campaign's line and its failed runs with their reasons.
#   PX4_SITL_DIR=... bench/autopilot_campaign_throughput.sh px4 [BUILD_DIR] [ROUNDS] [PER] [MIN] [PARALLEL...]
#   ARDUPILOT_SITL_DIR=... bench/autopilot_campaign_throughput.sh ardupilot ...
# PARALLEL defaults to 1 2 4 8 and the default count.
set -euo pipefail
repository=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?px4 or ardupilot}
build=$(cd "${2:-$repository/build}" && pwd)
rounds=${3:-1}
per=${4:-2}
minimum=${5:-4}
shift $(( $# < 5 ? $# : 5 ))
default=$(PYTHONPATH="$repository/python" /usr/bin/python3 -c "
import os
from ugv_plant.campaign.cluster import local_workers
print(local_workers(len(os.sched_getaffinity(0)), {\"$kind\"}))")
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8 "$default")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for round in $(seq "$rounds"); do
  for parallel in "${counts[@]}"; do
    missions=$(( parallel * per > minimum ? parallel * per : minimum ))
    name="p$parallel-r$round"
    cat > "$work/$name.toml" <<TOML
[campaign]
name = "$name"
scenario = "$repository/examples/campaigns/missions/$kind-square.toml"
seed = $round
runs = $missions
[[vary]]
key = "origin.latitude"
uniform = [-60.0, 60.0]
[[vary]]
key = "origin.longitude"
uniform = [-180.0, 180.0]
[[vary]]
key = "initial.yaw"
uniform = [0.0, 360.0]
TOML
    load=$(cut -d' ' -f1 /proc/loadavg)
    status=0
    line=$(cd "$work" && PYTHONPATH="$repository/python" /usr/bin/python3 -m ugv_plant.campaign "$name.toml" \
             --out "$name" --workers "$parallel" --ugv-run "$build/bin/ugv-run" 2>"$work/$name.err") || status=$?
    echo "$line" >&2
    grep -h "failed: " "$work/$name.err" | sed "s/^/$name: /" >&2 || true
    rate=$(sed -nE 's/.* ([0-9]+) missions per wall hour.*/\1/p' <<<"$line")
    failed=$(sed -nE 's/.* runs, ([0-9]+) failed.*/\1/p' <<<"$line")
    echo "$parallel $missions ${rate:-0} ${failed:-?} $load $(cut -d' ' -f1 /proc/loadavg)" >> "$work/figures"
  done
done

/usr/bin/python3 - "$kind" "$default" "$work/figures" <<'PY'
import collections, statistics, sys
kind, default, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
by_count = collections.defaultdict(list)
for line in open(path):
    parallel, missions, rate, failed, load_before, load_after = line.split()
    by_count[int(parallel)].append((int(missions), float(rate), failed, load_before, load_after))
one = statistics.median(rate for _, rate, *_ in by_count[1]) if 1 in by_count else None
print(f"{kind}: missions per wall hour while the runs ran, median of {max(map(len, by_count.values()))} rounds; "
      f"the local cluster's default: {default} at once")
print("at once | missions | missions per hour | ratio to at-once x one-at-a-time | failed | load average")
for parallel in sorted(by_count):
    rows = by_count[parallel]
    rate = statistics.median(r for _, r, *_ in rows)
    ratio = f"{rate / (parallel * one):.2f}" if one else "-"
    failed = ", ".join(f for _, _, f, _, _ in rows)
    loads = ", ".join(f"{b} to {a}" for *_, b, a in rows)
    mark = " (default)" if parallel == default else ""
    print(f"{parallel}{mark} | {rows[0][0]} | {rate:.0f} | {ratio} | {failed} | {loads}")
PY
