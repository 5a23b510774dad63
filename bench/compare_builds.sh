#!/usr/bin/env bash
# Whole-model comparison of two builds of the library, for changes that must
# keep every record bit (speed work): plays every built-in scenario of the
# record player through both libraries' entry points and compares the record
# files byte for byte and field by field, then runs every example scenario
# through ugv-run with each library (--every 1) and compares the CSV logs byte
# for byte.
#
#   bench/compare_builds.sh BEFORE_BUILD_DIR [AFTER_BUILD_DIR]
#   AFTER_BUILD_DIR defaults to build; the tools of AFTER_BUILD_DIR drive both.
# Exit status 0 when nothing differs, 1 otherwise, 2 on missing builds.
set -euo pipefail
before=${1:?usage: compare_builds.sh BEFORE_BUILD_DIR [AFTER_BUILD_DIR]}
after=${2:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
for f in "$before/lib/libugv_plant.so" "$after/lib/libugv_plant.so" \
         "$after/bin/ugv_record_player" "$after/bin/ugv_record_compare" "$after/bin/ugv-run"; do
  [ -e "$f" ] || { echo "compare_builds: $f not found" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
player="$after/bin/ugv_record_player"
status=0
total_steps=0
scenarios=0

while read -r name steps _; do
  "$player" "$before/lib/libugv_plant.so" "$name" "$work/before.rec"
  "$player" "$after/lib/libugv_plant.so" "$name" "$work/after.rec"
  if cmp -s "$work/before.rec" "$work/after.rec" &&
     "$after/bin/ugv_record_compare" "$work/before.rec" "$work/after.rec" >"$work/compare.txt"; then
    echo "player $name: $steps steps, records identical"
  else
    echo "player $name: RECORDS DIFFER" ; cat "$work/compare.txt"; status=1
  fi
  total_steps=$((total_steps + steps)); scenarios=$((scenarios + 1))
done < <("$player" --list)

for scenario in "$root"/examples/*.toml; do
  name=$(basename "$scenario" .toml)
  for side in before after; do
    dir=$before; [ "$side" = after ] && dir=$after
    "$after/bin/ugv-run" "$scenario" --library "$dir/lib/libugv_plant.so" --every 1 \
      --no-progress --quiet --out "$work/$side-$name"
  done
  steps=$(($(wc -l < "$work/after-$name/display.csv") - 1))
  if diff -r "$work/before-$name" "$work/after-$name" >/dev/null; then
    echo "ugv-run $name: $steps steps, logs identical ($(ls "$work/after-$name" | tr '\n' ' '))"
  else
    echo "ugv-run $name: LOGS DIFFER"; status=1
  fi
  total_steps=$((total_steps + steps)); scenarios=$((scenarios + 1))
done
echo "compared $scenarios scenarios, $total_steps steps: $([ $status = 0 ] && echo 'no difference' || echo 'DIFFERENCES')"
exit $status
