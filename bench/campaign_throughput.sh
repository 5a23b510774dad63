#!/usr/bin/env bash
# Throughput of a campaign on the local Dask cluster against ugv-run --jobs on
# the same scenarios: RUNS runs of SECONDS simulated seconds each (the square
# example with the origin, heading and speed drawn per run), one process per
# core, ROUNDS rounds taken in turn; the median of each figure is printed.
# A campaign without --keep-logs has ugv-run write no log rows, so --jobs runs
# both with its default logs and with --every 1000000000 (no rows either).
#   bench/campaign_throughput.sh [BUILD_DIR] [RUNS] [SECONDS] [ROUNDS]
set -euo pipefail
repository=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repository/build}" && pwd)
runs=${2:-1000}
seconds=${3:-10}
rounds=${4:-5}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$repository/examples/square.toml" "$work/base.toml"
cat > "$work/campaign.toml" <<TOML
[campaign]
name = "throughput"
scenario = "base.toml"
seed = 1
runs = $runs
[[sweep]]
key = "duration"
values = [$seconds]
[[vary]]
key = "origin.latitude"
uniform = [-60.0, 60.0]
[[vary]]
key = "initial.yaw"
uniform = [0.0, 360.0]
[[vary]]
key = "driver.speed"
uniform = [1.5, 3.5]
TOML

now() { date +%s.%N; }
for round in $(seq "$rounds"); do
  rm -rf "$work/campaign" "$work/batch"
  start=$(now)
  summary=$(cd "$work" && PYTHONPATH="$repository/python" /usr/bin/python3 -m ugv_plant.campaign campaign.toml \
              --out campaign --ugv-run "$build/bin/ugv-run" --library "$build/lib/libugv_plant.so")
  end=$(now)
  wall=$(sed -E 's/.* ([0-9.]+) s wall clock.*/\1/' <<<"$summary")
  cluster=$(sed -E 's/.*cluster start ([0-9.]+) s.*/\1/' <<<"$summary")
  if [ ! -d "$work/flat" ]; then  # the campaign's own scenarios, one file each
    mkdir "$work/flat"
    for folder in "$work"/campaign/runs/*/; do
      cp "$folder/scenario.toml" "$work/flat/$(basename "$folder").toml"
    done
  fi
  batch_start=$(now)
  (cd "$work" && "$build/bin/ugv-run" --library "$build/lib/libugv_plant.so" --jobs "$jobs" --quiet \
     --out batch flat/*.toml)
  batch_end=$(now)
  rm -rf "$work/batch"
  (cd "$work" && "$build/bin/ugv-run" --library "$build/lib/libugv_plant.so" --jobs "$jobs" --quiet \
     --every 1000000000 --out batch flat/*.toml)
  rowless_end=$(now)
  echo "$start $end $wall $cluster $batch_start $batch_end $rowless_end" >> "$work/times"
done

/usr/bin/python3 - "$runs" "$seconds" "$jobs" "$work/times" <<'PY'
import statistics, sys
runs, seconds, jobs = map(int, sys.argv[1:4])
rows = [list(map(float, line.split())) for line in open(sys.argv[4])]
simulated = runs * seconds
jobs_s = statistics.median(r[5] - r[4] for r in rows)
rowless_s = statistics.median(r[6] - r[5] for r in rows)
figures = (("campaign, running the runs", statistics.median(r[2] - r[3] for r in rows)),
           ("campaign, cluster start included", statistics.median(r[2] for r in rows)),
           ("campaign, whole command", statistics.median(r[1] - r[0] for r in rows)))
print(f"{runs} runs of {seconds} s ({simulated} simulated s), {jobs} processes, median of {len(rows)} rounds")
print(f"{f'ugv-run --jobs {jobs}:':34} {jobs_s:6.2f} s, {simulated / jobs_s:6.0f} simulated s per wall s")
print(f"{f'ugv-run --jobs {jobs}, no log rows:':34} {rowless_s:6.2f} s, {simulated / rowless_s:6.0f} simulated s per wall s")
for label, wall in figures:
    print(f"{label + ':':34} {wall:6.2f} s, {simulated / wall:6.0f} simulated s per wall s, "
          f"ratio {jobs_s / wall:.2f} (against no log rows {rowless_s / wall:.2f})")
PY
