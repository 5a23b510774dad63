#!/usr/bin/env bash
# Plays an FMU with its Linux binary (natively) and its Windows DLL (the
# Windows player under Wine) and compares the output files byte for byte.
#
#   compare_under_wine.sh WINE VERSION LINUX_PLAYER LINUX_BINARY WINDOWS_PLAYER_EXE DLL WORK_DIR
#
# WINEPREFIX, if not set, is WORK_DIR/wineprefix.
set -euo pipefail
if [ $# -ne 7 ]; then
  sed -n '2,7p' "$0" >&2
  exit 2
fi
wine=$1 version=$2 linux_player=$3 linux_binary=$4 windows_player=$5 dll=$6 work=$7
mkdir -p "$work"
export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
linux_out=$work/fmi$version.linux.out
windows_out=$work/fmi$version.windows.out
rm -f "$linux_out" "$windows_out"
"$linux_player" "$version" "$linux_binary" "$linux_out"
to_windows() { printf 'Z:%s' "$(realpath -m "$1" | tr '/' '\\')"; }
"$wine" "$windows_player" "$version" "$(to_windows "$dll")" "$(to_windows "$windows_out")"
cmp "$linux_out" "$windows_out"
echo "FMI $version: $(stat -c %s "$linux_out") bytes of outputs, identical on Linux and under Wine"
