#!/usr/bin/env bash
# The scheduled task's definition registers with schtasks /Create /XML, and the
# registered task starts the quoted exe path in System32.
# Run by ctest in the prefix that scripts/test-windows prepared:
#   scheduled_task.sh TASK-XML
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine.sh
source "$here/wine.sh"
work=$(mktemp -d "$ZELVO_WINE_WORK/task-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/task.xml"
# Windows runs the Task Scheduler service always; a new 64-bit Wine prefix leaves it
# stopped, and schtasks then cannot connect.
run_wine "$work/net.out" net start Schedule
tr -d '\r' <"$work/net.out"
run_wine "$work/schtasks.out" schtasks /Create /XML "$(winpath "$work/task.xml")" /TN 'Kestrine\Zelvo Updater'
code=$?
tr -d '\r' <"$work/schtasks.out"
stored=$(find "$WINEPREFIX/drive_c/windows" -ipath '*/tasks/kestrine/zelvo updater' 2>/dev/null | head -n 1)
if [ $code -ne 0 ] || [ -z "$stored" ]; then
  echo "FAILED: schtasks /Create /XML stored no task (exit $code)"
  exit 1
fi
echo "registered as ${stored#$WINEPREFIX/drive_c/}"
# Wine keeps the definition as UTF-16 text.
text=$(iconv -f UTF-16 -t UTF-8 "$stored" 2>/dev/null || cat "$stored")
text=$(tr -d '\r' <<<"$text")
failed=0
for line in '<Command>"C:\Program Files (x86)\Kestrine\Zelvo Updater\zelvo-updater.exe"</Command>' \
  '<WorkingDirectory>%windir%\System32</WorkingDirectory>'; do
  if grep -qF "$line" <<<"$text"; then
    echo "stored: $line"
  else
    echo "FAILED: the registered task lacks $line"
    failed=1
  fi
done
exit $failed
