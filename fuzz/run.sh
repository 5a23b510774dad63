#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for a
# bounded time on a scratch copy of its seed corpus. Fails on any finding: a
# crash, a sanitizer report, a timeout of one input, or an input exceeding the
# memory limit. Without clang it says so and does nothing.
#
#   fuzz/run.sh [--seconds N] [--jobs N] [--build-dir DIR] [TARGET...]
#
#   --seconds N    fuzzing time of each target (default 60, or $FUZZ_SECONDS)
#   --jobs N       parallel fuzzing processes per target (libFuzzer -fork=N);
#                  default 1
#   --build-dir    build folder (default build-fuzz, or $FUZZ_BUILD_DIR)
#   TARGET         target names without the fuzz_ prefix (default: all built,
#                  the tools' own targets included)
#
# Findings are saved under DIR/fuzz-findings/<target>/; add a reproducer to
# fuzz/regressions/<target>/ once the fault is fixed, and every build replays
# it (CTest test fuzz_replay_<target>).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=${FUZZ_SECONDS:-60}
jobs=1
build_dir=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    -*) echo "fuzz/run.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, fuzz targets skipped"
  exit 0
fi

cmake --preset fuzz -B "$build_dir" >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$build_dir" --target ugv_fuzz_targets -j "$(nproc)" >/dev/null
else
  cmake --build "$build_dir" --target "${targets[@]/#/fuzz_}" -j "$(nproc)" >/dev/null
fi

if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build_dir"/bin/fuzz_*; do
    name=$(basename "$exe")
    case "$name" in *_replay) continue ;; esac
    [ -x "$exe" ] && targets+=("${name#fuzz_}")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
printf '%-22s %8s %12s %10s  %s\n' target seconds executions exec/s result
for name in "${targets[@]}"; do
  exe=$build_dir/bin/fuzz_$name
  # Seeds in fuzz/corpus/<target>, or, for a target that a tool builds
  # itself, in that tool's fuzz/corpus/<target> or fuzz/corpus.
  seeds=$repo/fuzz/corpus/$name
  if [ ! -d "$seeds" ]; then
    for tool in "$repo"/tools/*/; do
      if grep -qs "add_executable(fuzz_$name\b" "$tool/CMakeLists.txt"; then
        if [ -d "$tool/fuzz/corpus/$name" ]; then
          seeds=$tool/fuzz/corpus/$name
        elif [ -d "$tool/fuzz/corpus" ]; then
          seeds=$tool/fuzz/corpus
        fi
      fi
    done
  fi
  findings=$build_dir/fuzz-findings/$name
  if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: $name: missing $exe or its seed corpus $seeds" >&2
    status=1
    continue
  fi
  rm -rf "$findings"
  mkdir -p "$findings" "$scratch/$name"
  cp -r "$seeds"/. "$scratch/$name"/
  if [ -d "$repo/fuzz/regressions/$name" ]; then
    cp -r "$repo/fuzz/regressions/$name"/. "$scratch/$name"/
  fi
  log=$build_dir/fuzz-findings/$name.log
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
           -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -f "$repo/fuzz/$name.dict" ]; then
    options+=(-dict="$repo/fuzz/$name.dict")
  fi
  if [ "$jobs" -gt 1 ]; then
    options+=(-fork="$jobs")
  fi
  start=$(date +%s.%N)
  rc=0
  (cd "$scratch" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$exe" "${options[@]}" "$scratch/$name" >"$log" 2>&1) || rc=$?
  end=$(date +%s.%N)
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", b - a}')
  # Executions: the final statistics of one process, or the last total that
  # the parent of -fork=N processes printed ("#N: cov: ...").
  if [ "$jobs" -gt 1 ]; then
    runs=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$log" | tail -1)
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  fi
  runs=${runs:-0}
  rate=$(awk -v n="$runs" -v t="$elapsed" 'BEGIN {printf "%.0f", (t > 0 ? n / t : 0)}')
  result=ok
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
    result="FINDING (exit $rc): see $log and $findings"
    status=1
  fi
  printf '%-22s %8s %12s %10s  %s\n' "$name" "$elapsed" "$runs" "$rate" "$result"
done
exit $status
