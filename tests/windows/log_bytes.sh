#!/usr/bin/env bash
# The log file's bytes, written by the Linux build and by the Windows build for the
# same entries, are the same but for the times.
# Run by ctest in the prefix that scripts/test-windows prepared:
#   log_bytes.sh WINDOWS-LOG-PROBE-EXE
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine.sh
source "$here/wine.sh"
work=$(mktemp -d "$ZELVO_WINE_WORK/log-bytes-XXXXXX")
trap 'rm -rf "$work" "$WINEPREFIX/drive_c/ProgramData/Kestrine"' EXIT
linux_root=$work/linux-root
mkdir -p "$linux_root/var/lib"
entries=("2=first" "3=two
lines" "4=$(printf 'x%.0s' $(seq 1100))")
rm -rf "$WINEPREFIX/drive_c/ProgramData/Kestrine"
ZELVO_SYSROOT=$linux_root "${ZELVO_LINUX_BUILD:?}/tools/zelvo-log-probe" "${entries[@]}"
run_wine "$work/probe.out" "$1" "${entries[@]}"
code=$?
if [ $code -ne 0 ]; then
  echo "FAILED: the Windows log probe exited with $code"
  cat "$work/probe.out"
  exit 1
fi
untimed() { sed -E 's/^\[([0-9])\][A-Z][a-z]{2} [0-9:]{8} [0-9-]{10}\r$/[\1]TIME\r/' "$1"; }
linux_log=$linux_root/var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt
wine_log=$WINEPREFIX/drive_c/ProgramData/Kestrine/Vantor/2.0/zelvo_update_log.txt
if cmp -s <(untimed "$linux_log") <(untimed "$wine_log"); then
  echo "log bytes: the same on Linux and Windows ($(wc -c <"$wine_log") bytes)"
else
  echo "FAILED: log bytes differ between Linux and Windows"
  diff <(untimed "$linux_log" | od -c) <(untimed "$wine_log" | od -c) | head -20
  exit 1
fi
