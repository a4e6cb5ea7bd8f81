#!/usr/bin/env bash
# The scheduled task's definition registers with schtasks /Create /XML, and it
# starts the quoted exe path in System32.
# Run by ctest in the prefix that scripts/test-windows prepared:
#   scheduled_task.sh TASK-XML
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine.sh
source "$here/wine.sh"
work=$(mktemp -d "$ZELVO_WINE_WORK/task-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/task.xml"
# Wine is restarted first: in a new prefix its Task Scheduler service starts only then.
if ! start_task_scheduler "$work/net.out"; then
  # Reported by ctest as skipped, not passed: nothing can be registered to look at.
  echo "SKIPPED: Wine's Task Scheduler service did not start, so no task can be registered"
  exit 77
fi
run_wine "$work/schtasks.out" schtasks /Create /XML "$(winpath "$work/task.xml")" /TN 'Kestrine\Zelvo Updater'
code=$?
tr -d '\r' <"$work/schtasks.out"
stored=$(find "$WINEPREFIX/drive_c/windows" -ipath '*/tasks/kestrine/zelvo updater' 2>/dev/null | head -n 1)
if [ $code -ne 0 ] || [ -z "$stored" ]; then
  echo "FAILED: schtasks /Create /XML exited $code and stored ${stored:-no task}"
  exit 1
fi
echo "registered as ${stored#$WINEPREFIX/drive_c/}"
# Wine keeps no action details in what it stores (an empty <Exec/>), so the
# definition that was registered is what shows the command and its folder.
text=$(tr -d '\r' <"$work/task.xml")
failed=0
for line in '<Command>"C:\Program Files (x86)\Kestrine\Zelvo Updater\zelvo-updater.exe"</Command>' \
  '<WorkingDirectory>%windir%\System32</WorkingDirectory>'; do
  if grep -qF "$line" <<<"$text"; then
    echo "registered: $line"
  else
    echo "FAILED: the task's definition lacks $line"
    failed=1
  fi
done
exit $failed
