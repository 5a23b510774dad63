#!/usr/bin/env bash
# Plays one scenario with the Linux library (natively) and with the Windows
# DLL (the Windows player under Wine) and compares the two record files.
#
#   compare_under_wine.sh WINE LINUX_PLAYER LIBUGV_PLANT_SO WINDOWS_PLAYER_EXE \
#                         UGV_PLANT_DLL COMPARE SCENARIO WORK_DIR
#
# WINEPREFIX, if not set, is WORK_DIR/wineprefix; the prefix is created on the
# first run.
set -euo pipefail
if [ $# -ne 8 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
wine=$1 linux_player=$2 linux_library=$3 windows_player=$4 dll=$5 compare=$6 scenario=$7 work=$8
mkdir -p "$work"
export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

linux_records=$work/$scenario.linux.rec
windows_records=$work/$scenario.windows.rec
rm -f "$linux_records" "$windows_records"

"$linux_player" "$linux_library" "$scenario" "$linux_records"

# Wine maps the Unix root to drive Z:; the player gets Windows paths.
to_windows() { printf 'Z:%s' "$(realpath -m "$1" | tr '/' '\\')"; }
start=$(date +%s%N)
"$wine" "$windows_player" "$(to_windows "$dll")" "$scenario" "$(to_windows "$windows_records")"
end=$(date +%s%N)
echo "Windows player under Wine: $(( (end - start) / 1000000 )) ms"

"$compare" "$linux_records" "$windows_records"
