#!/usr/bin/env bash
# The MSI under Wine, one row per msiexec run or pass, in this order: it installs,
# the installed exe makes a whole update pass against the test service, the MSI is
# installed again and removed; an installation that fails after registering the
# task is rolled back; an older release is installed in another folder and
# upgraded there, a downgrade is refused, and the newer one is removed. Every row checks msiexec's exit code,
# the installed files (the exe byte for byte as built), the tasks Wine's Task
# Scheduler holds, the releases Windows lists as installed, the task definition that
# was registered (the installed exe's path, quoted, started in System32), and that
# the product's folder, its registry record and the log folder stay as they were.
#
# Wine stores a task without its action (an empty <Exec/>), so the command is read
# from the definition that the MSI's custom action registered and left beside the
# exe; the tables themselves are msi_tables.sh's.
#
# Run by ctest in the prefix that scripts/test-windows prepared:
#   msi_runs.sh MSI x86|x64 VERSION EXE SETUP-EXE
# The pass's service listens on port 80 in a network namespace of this table's own.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${ZELVO_MSI_RUNS_NETNS:-}" ]; then
  ZELVO_MSI_RUNS_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up
# shellcheck source=wine.sh
source "$here/wine.sh"
msi=$1 arch=$2 version=$3 exe=$4 setup_program=$5
service_program=${ZELVO_LINUX_BUILD:?}/tools/zelvo-test-service

work=$(mktemp -d "$ZELVO_WINE_WORK/msi-runs-XXXXXX")
service=
failures=()
finish() {
  if [ -n "$service" ]; then kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; fi
  stop_wine
  start_wineserver
  rm -rf "$work"
}
trap finish EXIT

# An older release of the same files: same UpgradeCode, a lower version.
older_version=0.9.0
"$here/../../scripts/build-msi" "$arch" "$older_version" "$exe" "$work/older.msi" || exit 1
cp "$msi" "$work/newer.msi"
# The same MSI with a deferred action that fails right after the task is registered,
# when a property asks for it: the installation's rollback must then undo the
# task's registration with the rest. (Calling a function the script does not have
# fails the action.) A removal that fails is not shown: Wine 8 brings back no file
# that a failed removal deleted, and ran no rollback action after one.
cp "$msi" "$work/failing.msi"
msibuild "$work/failing.msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailAfterRegistering', 3077, 'TaskScript', 'noSuchFunction')" &&
  msibuild "$work/failing.msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailAfterRegistering', 'NOT REMOVE~=\"ALL\" AND FAIL_AFTER_REGISTERING', 4003)" ||
  exit 1

# Where things are: the 64-bit MSI installs below the 64-bit Program Files, the
# 32-bit one below the 32-bit one; the product (a 32-bit program) sits beside the
# updater in the same Kestrine folder, and writes its record in the 32-bit view.
if [ "$arch" = x64 ]; then
  programs='Program Files' uninstall_view=()
elif [ "${WINEARCH:-win32}" = win64 ]; then
  programs='Program Files (x86)' uninstall_view=(/reg:32)
else
  programs='Program Files' uninstall_view=()
fi
if [ "${WINEARCH:-win32}" = win64 ]; then record_view=(/reg:32); else record_view=(); fi
drive=$WINEPREFIX/drive_c
default_installdir="$drive/$programs/Kestrine/Zelvo Updater"
# The folder the rows expect the MSI in: the default one, or one an administrator
# chose with INSTALLDIR, which the upgrade and the removal must find again.
use_folder() {  # default|other
  if [ "$1" = default ]; then
    installdir=$default_installdir installdir_win="C:\\$programs\\Kestrine\\Zelvo Updater"
  else
    installdir="$drive/Tools/Zelvo Updater" installdir_win='C:\Tools\Zelvo Updater'
  fi
}
use_folder default
product_unix="$drive/$programs/Kestrine/Zelvo"
product_win="C:\\$programs\\Kestrine\\Zelvo"
key='HKLM\SOFTWARE\Kestrine\Zelvo\2.0'
log_folder=$drive/ProgramData/Kestrine/Vantor/2.0
tasks=$drive/windows/system32/tasks

fail() { failures+=("$name: $1"); echo "FAILED: $name: $1"; }
expect() {  # WHAT GOT WANT
  [ "$2" = "$3" ] && return 0
  fail "$1 differs"
  echo "   got:";  printf '%s\n' "$2" | sed 's/^/      /'
  echo "   want:"; printf '%s\n' "$3" | sed 's/^/      /'
}

# ---- what is looked at -------------------------------------------------------------
installed_files() { [ -d "$installdir" ] && (cd "$installdir" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | paste -sd' '); }
stored_tasks() { [ -d "$tasks" ] && (cd "$tasks" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | paste -sd' '); }
# Both keys asked for always exist here: a query that fails is asked again, and said.
reg_query() {  # OUTPUT-FILE reg query KEY ARGS...
  local attempt
  for attempt in 1 2 3; do
    run_wine "$@" && return 0
    sleep 1
  done
  echo "${*:2} failed: $(tr -d '\r' <"$1")" >&2
  return 1
}
# The releases of Zelvo Updater that Windows lists as installed, by version.
listed_releases() {
  reg_query "$work/uninstall.out" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s "${uninstall_view[@]}"
  tr -d '\r' <"$work/uninstall.out" | awk '
    /^HKEY_/ {if (name == "Zelvo Updater") print version; name = ""; version = ""; next}
    $1 == "DisplayName" {sub(/^[ \t]*DisplayName[ \t]+REG_SZ[ \t]+/, ""); name = $0}
    $1 == "DisplayVersion" {version = $3}
    END {if (name == "Zelvo Updater") print version}' | LC_ALL=C sort | paste -sd' '
}
record() {
  reg_query "$work/query.out" reg query "$key" "${record_view[@]}"
  tr -d '\r' <"$work/query.out" | awk '$1 == "Path" || $1 == "Version" {print $1 "=" $3 " " $4 " " $5}' | sed 's/ *$//'
}
# What the product owns, which the MSI must leave as it is: its folder, its record,
# the log folder with the log in it, and the Kestrine folder they share.
product_state() {
  echo "product: $( [ -d "$product_unix" ] && (cd "$product_unix" && find . -mindepth 1 | LC_ALL=C sort | paste -sd' '))"
  echo "record: $(record | paste -sd' ')"
  echo "log folder: $( [ -d "$log_folder" ] && (cd "$log_folder" && find . -mindepth 1 -type f -exec md5sum {} + | LC_ALL=C sort | paste -sd' '))"
  echo "Kestrine: $( [ -d "$drive/$programs/Kestrine" ] && echo present)"
}

# The registered definition is the source's, with the real path in <Command> and
# declared as the Unicode it is written in.
definition_checks() {
  local file="$installdir/zelvo-updater-task.xml" got want
  got=$(iconv -f UTF-16 -t UTF-8 "$file" 2>/dev/null | tr -d '\r')
  want=$(tr -d '\r' <"$here/../../platform/windows/zelvo-updater-task.xml" |
    sed -e 's/encoding="UTF-8"/encoding="UTF-16"/' \
        -e "s|<Command>.*</Command>|<Command>\"${installdir_win//\\/\\\\}\\\\zelvo-updater.exe\"</Command>|")
  expect "registered definition" "$got" "$want"
  grep -qF "<Command>\"$installdir_win\\zelvo-updater.exe\"</Command>" <<<"$got" ||
    fail "the definition's command is not the installed exe's path, quoted"
  grep -qF '<WorkingDirectory>%windir%\System32</WorkingDirectory>' <<<"$got" ||
    fail "the definition does not start the pass in System32"
  cmp -s "$exe" "$installdir/zelvo-updater.exe" || fail "the installed exe is not the one built"
}

# ---- the rows ----------------------------------------------------------------------
row() {
  name=$1
  want_exit=0        # msiexec's, one of these
  want_files='zelvo-updater-task.xml zelvo-updater.exe'
  want_tasks='Kestrine/Zelvo Updater'
  want_releases=$version
}

msiexec_row() {  # MSIEXEC-ARGUMENTS...
  echo "== $name: msiexec $*"
  local before code failed_before=${#failures[@]}
  before=$(product_state)
  run_wine "$work/$name.out" msiexec "$@" /qn /l*v "$(winpath "$work/$name.log")"
  code=$?
  echo "   exit $code"
  if [[ " $want_exit " != *" $code "* ]]; then expect "msiexec's exit code" "$code" "$want_exit"; fi
  expect "installed files" "$(installed_files)" "$want_files"
  expect "stored tasks" "$(stored_tasks)" "$want_tasks"
  expect "listed releases" "$(listed_releases)" "$want_releases"
  expect "what the product owns" "$(product_state)" "$before"
  [ -n "$want_files" ] && definition_checks
  if [ -z "$want_files" ] && [ -d "$installdir" ]; then fail "the installation folder stays"; fi
  if [ "$installdir" != "$default_installdir" ] && [ -e "$default_installdir" ]; then
    fail "something was installed in the default folder"
  fi
  if [ ${#failures[@]} -gt "$failed_before" ] && [ -f "$work/$name.log" ]; then
    echo "   the installation's log, its custom actions and errors:"
    tr -d '\r' <"$work/$name.log" | grep -aE 'Zelvo Updater task|Return value 3|rror' | sed 's/^/      /' | tail -n 20
  fi
}

# The product 2.0.7.12 installed, with its record, and a log folder with a log in it
# from an earlier pass.
mkdir -p "$product_unix/2.0.7.12/bin" "$log_folder"
echo current >"$product_unix/2.0.7.12/bin/zelvo.exe"
printf '[2]Mon 14:03:07 2014-07-21\r\nAn earlier pass.\r\n' >"$log_folder/zelvo_update_log.txt"
start_task_scheduler "$work/net.out" || { echo "SKIPPED: Wine's Task Scheduler service did not start, so no task can be registered"; exit 77; }
run_wine "$work/reg.out" reg add "$key" /v Path /t REG_SZ /d "$product_win\\2.0.7.12" /f "${record_view[@]}" &&
  run_wine "$work/reg.out" reg add "$key" /v Version /t REG_SZ /d 2.0.7.12 /f "${record_view[@]}" ||
  { echo "reg add failed: $(cat "$work/reg.out")"; exit 1; }

row install
msiexec_row /i "$(winpath "$work/newer.msi")"

# The installed exe, started as the task would start it: its whole pass installs
# the release the service offers. Wine's clocks run 100 times faster for it (the
# random delay of up to ten minutes).
row pass-of-the-installed-exe
echo "== $name"
svc=$work/service
mkdir -p "$svc"
cp "$setup_program" "$svc/ZelvoSetup.exe"
md5=$(openssl dgst -md5 -r "$svc/ZelvoSetup.exe" | cut -c1-32)
printf '{"can_update":"true","description":"Windows release","dbid":4711,"url":"%s","version":"2.1.0.0","md5":"%s"}' \
  http://download.kestrine.example/releases/2.1.0.0/ZelvoSetup.exe "$md5" >"$svc/answer.json"
"$service_program" --check-answer "$svc/answer.json" --serve "/releases/2.1.0.0/ZelvoSetup.exe=$svc/ZelvoSetup.exe" \
  --record "$svc/requests.txt" >"$svc/started.txt" 2>&1 &
service=$!
for _ in $(seq 200); do grep -q '^listening$' "$svc/started.txt" && break; sleep 0.02; done
stop_wine
start_wineserver 100
(cd "$drive/windows/system32" &&
  timeout 120 "${wine_time[@]}" "$(wine_owner)" "$ZELVO_WINE" "$installdir/zelvo-updater.exe" >"$work/pass.out" 2>&1 </dev/null)
code=$?
kill "$service"; wait "$service" 2>/dev/null; service=
echo "   exit $code"
expect "exit code" "$code" 0
expect log "$(tr -d '\r' <"$log_folder/zelvo_update_log.txt" | sed -n '2~2p')" 'Update ZelvoSetup successfully.'
expect requests "$(cat "$svc/requests.txt")" 'GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20
GET /releases/2.1.0.0/ZelvoSetup.exe
POST /api/v1/check_for_upgrade?dbid=4711'
start_task_scheduler "$work/net.out" || fail "Wine's Task Scheduler did not start again"
expect "record after the pass" "$(record | paste -sd' ')" "Path=$product_win\\2.1.0.0 Version=2.1.0.0"
expect "installed files" "$(installed_files)" "$want_files"
expect "stored tasks" "$(stored_tasks)" "$want_tasks"

row install-again
msiexec_row /i "$(winpath "$work/newer.msi")"

row remove
want_files= want_tasks= want_releases=
msiexec_row /x "$(winpath "$work/newer.msi")"

# Failing after the task was registered: the rollback removes it with the files.
# Windows Installer exits 1603 for a failed installation; Wine 8's msiexec exits 67.
row install-fails-after-registering
want_exit='1603 67' want_files= want_tasks= want_releases=
msiexec_row /i "$(winpath "$work/failing.msi")" FAIL_AFTER_REGISTERING=1

# The older release goes into a folder of the administrator's choosing; the upgrade
# (given no folder) and the removal find it there.
use_folder other
row install-older-elsewhere
want_releases=$older_version
msiexec_row /i "$(winpath "$work/older.msi")" "INSTALLDIR=$installdir_win"

row upgrade-to-newer
msiexec_row /i "$(winpath "$work/newer.msi")"

# A newer release installed stops an older MSI (its launch condition), and nothing
# changes.
row downgrade-refused
want_exit='1603 67'
msiexec_row /i "$(winpath "$work/older.msi")"

row remove-the-upgraded
want_files= want_tasks= want_releases=
msiexec_row /x "$(winpath "$work/newer.msi")"
[ -e "$drive/Tools/Zelvo Updater" ] && fail "the chosen folder stays"

if [ ${#failures[@]} -gt 0 ]; then
  echo "msi runs: ${#failures[@]} failure(s):"
  printf '   %s\n' "${failures[@]}"
  exit 1
fi
echo "msi runs: all rows passed"
