#!/usr/bin/env bash
# The MSI under Wine, one scenario per row, each from a fresh copy of the prefix with
# the product 2.0.7.12 installed and a log from an earlier pass: an installation
# and a whole update pass of the installed exe; the same MSI again; a repair; an
# upgrade; an upgrade that fails (the older release stays, with its files and its
# task); a first installation that fails; a downgrade; a removal (the logs stay);
# a removal that leaves no empty folder; an installation folder outside Program
# Files, upgraded and removed there. Every msiexec run checks its exit code, the
# installed files (the exe and the task's definition byte for byte as built), the
# tasks Wine's Task Scheduler holds, the releases Windows lists as installed, the
# command the custom action registered (the installed exe's path, quoted), and that
# the product's folder, its registry record and the log folder stay as they were.
#
# Wine stores a task without its action (an empty <Exec/>), so the command is read
# from the installation's log, where the custom action says what it registered; the
# tables themselves, and the folders' locks, which Wine does not apply, are
# msi_tables.sh's.
#
# ZELVO_MSI_ROWS, a regular expression, runs only the scenarios whose names match.
# Run by ctest in the prefix that scripts/test-windows prepared:
#   msi_runs.sh MSI x86|x64 VERSION EXE SETUP-EXE TASK-ACTIONS-DLL
# The pass's service listens on port 80 in a network namespace of this table's own.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${ZELVO_MSI_RUNS_NETNS:-}" ]; then
  ZELVO_MSI_RUNS_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up
# shellcheck source=wine.sh
source "$here/wine.sh"
msi=$1 arch=$2 version=$3 exe=$4 setup_program=$5 task_actions=$6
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
"$here/../../scripts/build-msi" "$arch" "$older_version" "$exe" "$task_actions" "$work/older.msi" || exit 1
cp "$msi" "$work/newer.msi"
# The same MSI with a deferred action that fails right after the task is registered,
# when a property asks for it: the installation's rollback must then undo the
# task's registration with the rest. (A program that exits with 1, run in the script
# as SYSTEM: 34 from a folder, 0x400, 0x800.) A removal that fails is not shown:
# Wine 8 brings back no file that a failed removal deleted, and ran no rollback
# action after one.
cp "$msi" "$work/failing.msi"
msibuild "$work/failing.msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailAfterRegistering', 3106, 'SystemFolder', '\"[SystemFolder]cmd.exe\" /c exit 1')" &&
  msibuild "$work/failing.msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailAfterRegistering', 'NOT REMOVE~=\"ALL\" AND FAIL_AFTER_REGISTERING', 4004)" ||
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
  run_wine_again "$@" && return 0
  echo "${*:2} failed: $(tr -d '\r' <"$1")" >&2
  return 1
}
# The Application log's event source, as the MSI registers it, or "none".
event_source() {
  reg_query_again "$work/source.out" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Zelvo Updater'
  case $? in
    0) tr -d '\r' <"$work/source.out" |
         awk '$1 == "EventMessageFile" || $1 == "TypesSupported" {name = $1; type = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); print name "=" type " " $0}' ;;
    1) echo none ;;
    *) echo "reg query failed: $(tr -d '\r' <"$work/source.out")" ;;
  esac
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

# What the custom action registered, as it says in the installation's log: the
# source's definition with the installed exe's path, quoted, as its command. The
# definition beside the exe stays as built, so that a repair finds it so.
definition_checks() {  # MSIEXEC-LOG
  local command="<Command>\"$installdir_win\\zelvo-updater.exe\"</Command>"
  cmp -s "$here/../../platform/windows/zelvo-updater-task.xml" "$installdir/zelvo-updater-task.xml" ||
    fail "the installed task definition is not the one built"
  cmp -s "$exe" "$installdir/zelvo-updater.exe" || fail "the installed exe is not the one built"
  [ -f "$1" ] || return 0
  # The shared folders here are the installation's own or the prefix's: none is
  # another account's, so the check of them has nothing to say.
  if { iconv -f UTF-16 -t UTF-8 "$1" 2>/dev/null; cat "$1"; } | grep -aq 'Zelvo Updater: the shared folder'; then
    fail "the installation's log says a shared folder is another account's"
  fi
  tr -d '\r' <"$1" | iconv -f UTF-16 -t UTF-8 2>/dev/null | grep -aF "Zelvo Updater task: registered $command" >/dev/null ||
    tr -d '\r' <"$1" | grep -aF "Zelvo Updater task: registered $command" >/dev/null ||
    fail "the installation's log does not say it registered $command"
}

# ---- the rows ----------------------------------------------------------------------
expectations() {
  want_exit=0        # msiexec's, one of these
  want_files='zelvo-updater-task.xml zelvo-updater.exe'
  want_tasks='Kestrine/Zelvo Updater'
  want_releases=$version
  want_registered=yes  # the log must say the task was registered (with this folder)
  check_product=yes    # what the product owns stays as it was
}

# A scenario: a fresh copy of the prepared prefix, the folder the MSI goes to.
row() {  # NAME [default|other]
  name=$1
  skipped=no
  if [ -n "${ZELVO_MSI_ROWS:-}" ] && ! [[ $name =~ $ZELVO_MSI_ROWS ]]; then
    skipped=yes
    return 0
  fi
  stop_wine
  rm -rf "$WINEPREFIX"
  cp -a "$work/prefix" "$WINEPREFIX"
  start_task_scheduler "$work/net.out" || fail "Wine's Task Scheduler did not start"
  use_folder "${2:-default}"
  step=0
  expectations
}

msiexec_row() {  # MSIEXEC-ARGUMENTS...
  [ $skipped = yes ] && return 0
  step=$((step + 1))
  local log=$work/$name.$step.log
  echo "== $name ($step): msiexec $*"
  local before code failed_before=${#failures[@]}
  before=$(product_state)
  run_wine "$work/$name.out" msiexec "$@" /qn /l*v "$(winpath "$log")"
  code=$?
  echo "   exit $code"
  if [[ " $want_exit " != *" $code "* ]]; then expect "msiexec's exit code" "$code" "$want_exit"; fi
  # "*": what Wine cannot show, left unchecked.
  [ "$want_files" = '*' ] || expect "installed files" "$(installed_files)" "$want_files"
  [ "$want_tasks" = '*' ] || expect "stored tasks" "$(stored_tasks)" "$want_tasks"
  [ "$want_releases" = '*' ] || expect "listed releases" "$(listed_releases)" "$want_releases"
  [ "$check_product" = yes ] && expect "what the product owns" "$(product_state)" "$before"
  # Registered with the files, taken away with them.
  if [ -n "$want_files" ] && [ "$want_files" != '*' ]; then
    expect "event source" "$(event_source)" "EventMessageFile=REG_EXPAND_SZ $installdir_win\zelvo-updater.exe
TypesSupported=REG_DWORD 0x7"
  elif [ -z "$want_files" ]; then
    expect "event source" "$(event_source)" none
  fi
  [ -n "$want_files" ] && [ "$want_files" != '*' ] && definition_checks "$([ $want_registered = yes ] && echo "$log")"
  if [ -z "$want_files" ] && [ -d "$installdir" ]; then fail "the installation folder stays"; fi
  if [ "$installdir" != "$default_installdir" ] && [ -e "$default_installdir" ]; then
    fail "something was installed in the default folder"
  fi
  if [ ${#failures[@]} -gt "$failed_before" ]; then
    echo "   msiexec's output:"
    tr -d '\r' <"$work/$name.out" | grep -av '^[0-9a-f]*:fixme:' | tail -n 5 | sed 's/^/      /'
  fi
  if [ ${#failures[@]} -gt "$failed_before" ] && [ -f "$log" ]; then
    echo "   the installation's log, its custom actions and errors:"
    tr -d '\r' <"$log" | grep -aE 'Zelvo Updater task|cannot be installed|Return value 3|rror' | sed 's/^/      /' | tail -n 20
  fi
  expectations
}

# The prefix every scenario starts from: the product 2.0.7.12 installed, with its
# record, and a log folder with a log in it from an earlier pass.
mkdir -p "$product_unix/2.0.7.12/bin" "$log_folder"
echo current >"$product_unix/2.0.7.12/bin/zelvo.exe"
printf '[2]Mon 14:03:07 2014-07-21\r\nAn earlier pass.\r\n' >"$log_folder/zelvo_update_log.txt"
start_task_scheduler "$work/net.out" || { echo "SKIPPED: Wine's Task Scheduler service did not start, so no task can be registered"; exit 77; }
run_wine_again "$work/reg.out" reg add "$key" /v Path /t REG_SZ /d "$product_win\\2.0.7.12" /f "${record_view[@]}" &&
  run_wine_again "$work/reg.out" reg add "$key" /v Version /t REG_SZ /d 2.0.7.12 /f "${record_view[@]}" ||
  { echo "reg add failed: $(cat "$work/reg.out")"; exit 1; }
stop_wine
cp -a "$WINEPREFIX" "$work/prefix"
# The prefix as the other tests know it, once this table is done.
restore_prefix() { stop_wine; rm -rf "$WINEPREFIX"; cp -a "$work/prefix" "$WINEPREFIX"; }

row install-and-a-pass
msiexec_row /i "$(winpath "$work/newer.msi")"
[ -d "$log_folder" ] || fail "the installation did not make the log folder"
if [ $skipped = no ]; then
# The installed exe, started as the task would start it: its whole pass installs
# the release the service offers. Wine's clocks run 100 times faster for it (the
# random delay of up to ten minutes).
echo "== $name: a pass of the installed exe"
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
fi

# Installed again, the same MSI is the same product: one task, the same files.
row the-same-msi-again
msiexec_row /i "$(winpath "$work/newer.msi")"
msiexec_row /i "$(winpath "$work/newer.msi")"

# A repair reinstalls every file and registers the task again from the definition
# that the installation left as it was built. It is asked for with the properties
# that "msiexec /fa" sets: Wine's msiexec ends "/fa" with 1 before it starts.
row repair
msiexec_row /i "$(winpath "$work/newer.msi")"
msiexec_row /i "$(winpath "$work/newer.msi")" REINSTALL=ALL REINSTALLMODE=amus

row upgrade
want_releases=$older_version
msiexec_row /i "$(winpath "$work/older.msi")"
msiexec_row /i "$(winpath "$work/newer.msi")"

# An upgrade that fails after registering its task: the older release was removed
# inside the same transaction, and Windows brings it back with its files and its
# task (its removal's own rollback registers the task again). Wine cannot show that
# part: it brings back no file that the removal of a related product deleted and
# runs none of that removal's rollback actions, so here the older release is gone
# after any failed upgrade, wherever RemoveExistingProducts stands. What is checked
# is that the upgrade fails and is not listed, and that its own registration was
# taken back; msi_tables.sh shows the removal scheduled inside the transaction.
row failed-upgrade-keeps-the-older
want_releases=$older_version
msiexec_row /i "$(winpath "$work/older.msi")"
want_exit='1603 1627 67 91' want_files='*' want_tasks='*' want_releases='*' want_registered=no
msiexec_row /i "$(winpath "$work/failing.msi")" FAIL_AFTER_REGISTERING=1
if [ $skipped = no ]; then
  [[ " $(listed_releases) " == *" $version "* ]] && fail "the failed upgrade is listed as installed"
  tr -d '\r' <"$work/$name.$step.log" | grep -aq 'Zelvo Updater task: unregistered' ||
    fail "the failed upgrade's registration was not taken back"
fi

# A first installation that fails after registering its task leaves nothing.
row failed-installation-leaves-nothing
want_exit='1603 1627 67 91' want_files= want_tasks= want_releases=
msiexec_row /i "$(winpath "$work/failing.msi")" FAIL_AFTER_REGISTERING=1

# A newer release installed stops an older MSI (its launch condition), and nothing
# changes.
row downgrade-refused
msiexec_row /i "$(winpath "$work/newer.msi")"
want_exit='1603 1627 67 91' want_registered=no
msiexec_row /i "$(winpath "$work/older.msi")"

# The removal takes the files, the task and the listing; the logs stay, and so do
# the Kestrine folders that hold the product and the logs.
row removal-keeps-the-logs
msiexec_row /i "$(winpath "$work/newer.msi")"
want_files= want_tasks= want_releases=
msiexec_row /x "$(winpath "$work/newer.msi")"
[ $skipped = yes ] || [ -f "$log_folder/zelvo_update_log.txt" ] || fail "the log is gone"

# On a machine without the product and without logs, a removal leaves no empty
# folder of its own: not the installation folder, not Program Files\Kestrine, not
# the log folder's chain, and no task folder.
row removal-leaves-no-empty-folder
[ $skipped = yes ] || rm -rf "$drive/$programs/Kestrine" "$drive/ProgramData/Kestrine"
check_product=no
msiexec_row /i "$(winpath "$work/newer.msi")"
want_files= want_tasks= want_releases= check_product=no
msiexec_row /x "$(winpath "$work/newer.msi")"
for folder in "$drive/$programs/Kestrine" "$drive/ProgramData/Kestrine" "$tasks/Kestrine"; do
  [ $skipped = no ] && [ -e "$folder" ] && fail "${folder#$drive/} stays"
done

# The older release goes into a folder of the administrator's choosing, outside
# Program Files; the upgrade (given no folder) and the removal find it there.
row installdir-outside-program-files other
want_releases=$older_version
msiexec_row /i "$(winpath "$work/older.msi")" "INSTALLDIR=$installdir_win"
msiexec_row /i "$(winpath "$work/newer.msi")"
want_files= want_tasks= want_releases=
msiexec_row /x "$(winpath "$work/newer.msi")"
[ $skipped = no ] && [ -e "$drive/Tools/Zelvo Updater" ] && fail "the chosen folder stays"
# C:\Tools was made by the first installation, kept through the upgrade, and goes
# with the product when nothing else is in it.
[ $skipped = no ] && [ -e "$drive/Tools" ] && fail "the folder above the chosen one, which the installation made, stays"

# A user's file left in the chosen folder before the first installation (a DLL that
# the exe would load, or a program that Windows Installer's versioning rules keep)
# would run as SYSTEM: the installation fails, says which folder and why, and leaves
# the file as it was.
# Beside it the user's own exe and task definition under the product's names: nothing
# is registered. (Wine's rollback takes away files under the File table's names,
# which Windows leaves, so only the other file is looked at afterwards.)
row installdir-holding-a-users-file other
if [ $skipped = no ]; then
  mkdir -p "$installdir"
  echo "a user's library" >"$installdir/version.dll"
  echo "a user's program" >"$installdir/zelvo-updater.exe"
  sed 's|</Actions>|<Exec><Command>C:\\Users\\Public\\mine.exe</Command></Exec></Actions>|' \
    "$here/../../platform/windows/zelvo-updater-task.xml" >"$installdir/zelvo-updater-task.xml"
fi
want_exit='1603 1627 67 91' want_files='*' want_tasks= want_releases= want_registered=no
msiexec_row /i "$(winpath "$work/newer.msi")" "INSTALLDIR=$installdir_win"
if [ $skipped = no ]; then
  [ "$(cat "$installdir/version.dll" 2>/dev/null)" = "a user's library" ] || fail "the user's file was changed"
  expect "event source" "$(event_source)" none
  { iconv -f UTF-16 -t UTF-8 "$work/$name.1.log" 2>/dev/null; cat "$work/$name.1.log"; } |
    grep -aqF "Zelvo Updater cannot be installed in $installdir_win: it already holds files that this product did not install (" ||
    fail "the installation's log does not say why it failed"
  rm -rf "$drive/Tools"
fi

# A folder above that was there before, with something of its own, stays as it was.
row installdir-below-a-folder-of-others other
[ $skipped = no ] && mkdir -p "$drive/Tools" && echo mine >"$drive/Tools/notes.txt"
msiexec_row /i "$(winpath "$work/newer.msi")" "INSTALLDIR=$installdir_win"
want_files= want_tasks= want_releases=
msiexec_row /x "$(winpath "$work/newer.msi")"
if [ $skipped = no ]; then
  [ -e "$drive/Tools/Zelvo Updater" ] && fail "the chosen folder stays"
  [ "$(cat "$drive/Tools/notes.txt" 2>/dev/null)" = mine ] || fail "the folder above, which was there before, lost its file"
fi

restore_prefix
if [ ${#failures[@]} -gt 0 ]; then
  echo "msi runs: ${#failures[@]} failure(s):"
  printf '   %s\n' "${failures[@]}"
  exit 1
fi
echo "msi runs: all rows passed"
