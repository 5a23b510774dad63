#!/usr/bin/env bash
# Which of the model's calls to the C runtime's mathematical functions give
# different results on Linux (glibc) and in the Windows DLL (MinGW-w64's
# runtime, run under Wine), for one scenario of the record player.
#
#   windows/libm_audit.sh [BUILD_DIR] [SCENARIO]
#
# BUILD_DIR is a Linux build with tests (default build/); it holds the Linux
# player, libugv_plant.so, the call logger and, in windows-cross/, the Windows
# replay program. Prints calls, differing calls and the largest difference
# (ulp) per function.
set -euo pipefail
build=$(realpath "${1:-build}")
scenario=${2:-circle}
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
work=$build/windows/libm-audit
mkdir -p "$work"
export WINEPREFIX=${WINEPREFIX:-$build/windows/wine-compare/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

UGV_LIBM_LOG=$work/$scenario.calls LD_PRELOAD=$build/lib/libugv_libm_call_log.so \
  "$build/bin/ugv_record_player" "$build/lib/libugv_plant.so" "$scenario" "$work/$scenario.rec"
echo "scenario $scenario: the model's libm calls, glibc against the Windows DLL's runtime"
"$wine" "$build/windows-cross/bin/libm_call_replay.exe" "Z:$(echo "$work/$scenario.calls" | tr '/' '\\')"
