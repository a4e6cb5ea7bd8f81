#!/usr/bin/env bash
# The whole passes of the real updater exe under Wine, one row each, as the Linux
# end-to-end table has them: the exe against the project's test service and the
# Windows test setup program, with Wine's clocks and waits run faster by the
# time-scaling library (the random delay of up to ten minutes and the retry ticks
# of 300 s each). Every row checks the whole log, the requests in the order the
# service saw them, the installation folder's tree, the record's version, the exit
# code, and, where the setup program ran, the raw command line it was given.
#
# Run by ctest in the prefix that scripts/test-windows prepared:
#   passes.sh UPDATER-EXE SETUP-EXE PLANTED-WINHTTP-DLL WINHTTP-IMPORT-PROBE-EXE \
#             PUBLISHER-UPDATER-EXE TRUST-ROOT-EXE LOCALE-CODE-PAGE-UPDATER-EXE
# Then come the updater built to run only setups that the test publisher signed,
# the tool that trusts the run's test root in the prefix while the table runs, and
# the updater without the manifest, as Windows before 10 1903 runs it.
# Each row's service listens on port 80 in a network namespace of this table's own.
# ZELVO_PASSES_ROWS, a regular expression, runs only the rows whose names match.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${ZELVO_PASSES_NETNS:-}" ]; then
  ZELVO_PASSES_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up
# shellcheck source=wine.sh
source "$here/wine.sh"
updater=$1
setup_program=$2
planted_dll=$3
import_probe=$4
publisher_updater=$5
trust_root=$6
locale_updater=$7
service_program=${ZELVO_LINUX_BUILD:?}/tools/zelvo-test-service
speed=${ZELVO_PASSES_SPEED:-100}

work=$(mktemp -d "$ZELVO_WINE_WORK/passes-XXXXXX")
svc=$work/service
mkdir -p "$svc"
cp "$setup_program" "$svc/ZelvoSetup.exe"
md5=$(openssl dgst -md5 -r "$svc/ZelvoSetup.exe" | cut -c1-32)
service=
failures=()

# A 32-bit installer writes its record in the 32-bit view and installs below
# "Program Files (x86)" on 64-bit Windows.
if [ "${WINEARCH:-win32}" = win64 ]; then
  view=(/reg:32)
  programs='Program Files (x86)'
else
  view=()
  programs='Program Files'
fi
key='HKLM\SOFTWARE\Kestrine\Zelvo\2.0'
# Group Policy writes into the 64-bit view, where there is one.
policy_key='HKLM\SOFTWARE\Policies\Kestrine\Zelvo'
if [ "${WINEARCH:-win32}" = win64 ]; then policy_view=(/reg:64); else policy_view=(); fi
# The product's folder; a row may put it elsewhere below Kestrine.
default_folder_unix="$WINEPREFIX/drive_c/$programs/Kestrine/Zelvo"
default_folder_win="C:\\$programs\\Kestrine\\Zelvo"
folder_unix=$default_folder_unix
folder_win=$default_folder_win
log_unix=$WINEPREFIX/drive_c/ProgramData/Kestrine/Vantor/2.0/zelvo_update_log.txt
# Outside all that the pass owns: planted links lead here, and nothing here may change.
outside=$work/outside

stop_service() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null
    wait "$service" 2>/dev/null
    service=
  fi
}

# serve (--serve, or --serve-ranges for a host that names the file and answers
# ranges) and drop_after (empty, or the body bytes after which it breaks the
# download) say how the release is served.
start_service() {  # CHECK-ANSWER-TEXT
  stop_service
  printf '%s' "$1" >"$svc/answer.json"
  : >"$svc/started.txt"
  local drop=()
  [ -n "${drop_after:-}" ] && drop=(--drop-after "$drop_after")
  "$service_program" --check-answer "$svc/answer.json" \
    "${serve:---serve}" "/releases/2.1.0.0/ZelvoSetup.exe=$svc/ZelvoSetup.exe" "${drop[@]}" \
    --record "$svc/requests.txt" >"$svc/started.txt" 2>&1 &
  service=$!
  for _ in $(seq 200); do grep -q '^listening$' "$svc/started.txt" && return 0; sleep 0.02; done
  echo "passes: the test service did not start" >&2
  cat "$svc/started.txt" >&2
  exit 1
}

finish() {
  stop_service
  [ -f "$work/signed/trusted-root.der" ] &&
    run_wine "$work/trust.out" "$trust_root" remove "$(winpath "$work/signed/trusted-root.der")"
  stop_wine
  start_wineserver
  rm -rf "$work"
}
trap finish EXIT

# The log's messages, each after its level, without the times.
messages() {  # [LOG-FILE]
  local file=${1:-$log_unix}
  [ -f "$file" ] || return 0
  tr -d '\r' <"$file" | awk '/^\[[0-9]\][A-Z][a-z][a-z] [0-9:]+ [0-9-]+$/ {level = substr($0, 1, 3); first = 1; next}
    first {print level $0; first = 0; next} {print}'
}

# The events the pass wrote, one line each: the id, the type (1 error, 2 warning,
# 4 information) and the text, as Wine's event log channels show the calls.
events() {  # WINE-OUTPUT-FILE
  tr -d '\r' <"$1" | awk '
    /:advapi:ReportEventA \(/ {split($0, f, ","); id = f[4]; type = f[2]; next}
    /:eventlog:ReportEventW L"/ {text = $0; sub(/^[^"]*L"/, "", text); sub(/"$/, "", text); print id, type, text}' |
    while read -r id type text; do echo "$((id)) $((type)) $text"; done
}

failed_checks() { messages | grep -c '^\[4\]Get latest version failed, try again later\.$'; }

tree() { [ -d "$folder_unix" ] && (cd "$folder_unix" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | paste -sd' '); }

# A row without a record finds no key; any other failure is Wine's own (under load
# reg.exe now and then fails to start) and is asked again, then said in the diff
# rather than taken for a missing record.
record_version() {
  reg_query_again "$work/query.out" reg query "$key" /v Version "${view[@]}"
  case $? in
    0) tr -d '\r' <"$work/query.out" | awk '$1 == "Version" {print $3}' ;;
    2) echo "reg query failed: $(tr -d '\r' <"$work/query.out")" ;;
  esac
}

offer() {  # URL MD5
  printf '{"can_update":"true","description":"Windows release","dbid":4711,"url":"%s","version":"2.1.0.0","md5":"%s"}' "$1" "$2"
}
release_url=http://download.kestrine.example/releases/2.1.0.0/ZelvoSetup.exe
nothing='{"can_update":"false","description":"","dbid":0,"url":"","version":"","md5":""}'
check_request='GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20'
fetch_request='GET /releases/2.1.0.0/ZelvoSetup.exe'
report_request='POST /api/v1/check_for_upgrade?dbid=4711'
failed='[4]Get latest version failed, try again later.'
stopped='[2]Get latest version Retry stopped.'
installed='[2]Update ZelvoSetup successfully.'
# The quoted path, two blanks, the switch: byte for byte what the setup program
# must see, before any runtime splits it into arguments.
ran_in() {  # FOLDER-WIN
  printf 'command line ["%s\\ZelvoSetup.exe"  /verysilent]\nargument [/verysilent]\ndone' "$1"
}
ran=$(ran_in "$folder_win")

# ---- one row --------------------------------------------------------------------
# Set by each row before calling pass; reset by row().
row() {
  name=$1
  record=yes          # Zelvo 2.0.7.12 installed, its record written
  extra_files=()      # below the installation folder, made before the pass
  answer=$nothing     # the check's answer
  listen=now          # now, never, or after:N (once N failed checks are logged)
  setup_env=()        # VARIABLE=VALUE for the setup program, through the updater
  want_log=
  want_requests=
  want_trail=
  want_event=         # "ID TYPE TEXT" of the one event the pass writes; empty: not looked at
  policy=()           # "NAME TYPE DATA" values of the policy key, set before the pass
  want_tree='2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe'
  want_version=2.0.7.12
  limit=600           # real seconds: a pass that hangs is stopped, a slow one is not
  exe=$updater        # the exe to run
  wine_extra=()       # VARIABLE=VALUE for Wine itself
  plant=              # a function that plants in the prefix before the pass
  beside=             # a function run while the pass runs
  after=              # a function with more checks, run after the pass
  log_file=$log_unix  # where the pass's log must be
  folder_unix=$default_folder_unix
  folder_win=$default_folder_win
  trail_code_page=    # the setup program's record in this code page, not UTF-8
  serve=--serve       # how the release is served, see start_service
  drop_after=
}

# What a pass that installs the offered release leaves behind.
installs() {
  want_requests="$check_request
$fetch_request
$report_request"
  want_trail=$(ran_in "$folder_win")
  want_tree='2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe 2.1.0.0'
  want_version=2.1.0.0
}

trail() {
  [ -f "$work/trail.txt" ] || return 0
  if [ -n "$trail_code_page" ]; then iconv -f "$trail_code_page" -t UTF-8 "$work/trail.txt"; else cat "$work/trail.txt"; fi
}

fail() { failures+=("$name: $1"); echo "FAILED: $name: $1"; }

expect() {  # WHAT GOT WANT
  [ "$2" = "$3" ] && return 0
  fail "$1 differs"
  echo "   got:";  printf '%s\n' "$2" | sed 's/^/      /'
  echo "   want:"; printf '%s\n' "$3" | sed 's/^/      /'
}

pass() {
  if [ -n "${ZELVO_PASSES_ROWS:-}" ] && ! [[ $name =~ $ZELVO_PASSES_ROWS ]]; then return 0; fi
  echo "== $name"
  stop_service
  : >"$svc/requests.txt"
  rm -f "$work/trail.txt" "$work/go-on"
  rm -rf "$(dirname "$default_folder_unix")" "$outside" "$WINEPREFIX/drive_c/ProgramData/Kestrine" "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Kestrine
  mkdir -p "$outside"
  run_wine "$work/reg.out" reg delete 'HKLM\SOFTWARE\Kestrine' /f "${view[@]}"
  run_wine "$work/reg.out" reg delete "$policy_key" /f "${policy_view[@]}"
  local value
  for value in "${policy[@]}"; do
    read -r value_name value_type value_data <<<"$value"
    run_wine_again "$work/reg.out" reg add "$policy_key" /v "$value_name" /t "$value_type" /d "$value_data" /f \
      "${policy_view[@]}" || fail "reg add $value_name: $(cat "$work/reg.out")"
  done
  if [ $record = yes ]; then
    mkdir -p "$folder_unix/2.0.7.12/bin"
    echo current >"$folder_unix/2.0.7.12/bin/zelvo.exe"
    # Wine reads the arguments in the locale's character set.
    LC_ALL=C.UTF-8 run_wine_again "$work/reg.out" reg add "$key" /v Path /t REG_SZ /d "$folder_win\\2.0.7.12" /f "${view[@]}" ||
      fail "reg add Path: $(cat "$work/reg.out")"
    run_wine_again "$work/reg.out" reg add "$key" /v Version /t REG_SZ /d 2.0.7.12 /f "${view[@]}" ||
      fail "reg add Version: $(cat "$work/reg.out")"
  fi
  local file
  for file in "${extra_files[@]}"; do
    mkdir -p "$(dirname "$folder_unix/$file")"
    echo "$file" >"$folder_unix/$file"
  done
  [ -n "$plant" ] && "$plant"
  [ "$listen" = now ] && start_service "$answer"

  local start pid code
  start=$(date +%s.%N)
  timeout "$limit" "${wine_time[@]}" WINEDEBUG=-all,+eventlog,fixme+advapi "${setup_env[@]}" "${wine_extra[@]}" \
    ZELVO_TEST_SETUP_RECORD="$(winpath "$work/trail.txt")" "$(wine_owner)" "$ZELVO_WINE" "$exe" \
    >"$work/$name.out" 2>&1 </dev/null &
  pid=$!
  if [ "${listen%%:*}" = after ]; then
    while [ -e /proc/$pid ] && [ "$(failed_checks)" -lt "${listen#after:}" ]; do sleep 0.02; done
    start_service "$answer"
  fi
  [ -n "$beside" ] && "$beside" "$pid"
  wait $pid
  code=$?
  printf '   exit %s after %.1f s\n' $code "$(echo "$(date +%s.%N) - $start" | bc)"

  expect "exit code" "$code" 0
  expect log "$(messages "$log_file")" "$want_log"
  expect requests "$(cat "$svc/requests.txt")" "$want_requests"
  expect "setup program's record" "$(trail)" "$want_trail"
  expect tree "$(tree)" "$want_tree"
  expect "record's version" "$(record_version)" "$want_version"
  local written
  written=$(events "$work/$name.out")
  [ "$(printf '%s' "$written" | grep -c .)" -le 1 ] || fail "more than one event: $written"
  [ -n "$want_event" ] && expect event "$written" "$want_event"
  [ -n "$after" ] && "$after"
  return 0
}

# ---- the rows -----------------------------------------------------------------------
stop_wine
start_wineserver "$speed"

row record-missing
record=no
want_log='[3]Open Zelvo Reg failed for read.
[4]Get installed version failed.'
want_tree=
want_version=
want_event="1005 1 The record of Zelvo, HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Kestrine\\\\Zelvo\\\\2.0, is not there or others than the administrators may change it."
pass

row update
answer=$(offer "$release_url" "$md5")
want_log=$installed
installs
want_event="1000 4 Zelvo updated from 2.0.7.12 to 2.1.0.0."
pass

row clean-up
extra_files=(2.0.5.3/bin/zelvo.exe zelvo-crash.dmp 2.0/shared/data .settings/user.ini)
want_log='[2]Start to clean old installation...
[2]Clean old installation done.'
want_requests=$check_request
want_tree='.settings .settings/user.ini 2.0 2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe 2.0/shared 2.0/shared/data'
want_event="1001 4 Zelvo 2.0.7.12 is the latest release offered; the clean-up removed 1 old version."
pass

row digest-mismatch
answer=$(offer "$release_url" 0123456789abcdef0123456789abcdef)
want_log='[4]Check download file digest failed.'
want_requests="$check_request
$fetch_request"
want_event="1003 1 The download of Zelvo 2.1.0.0 was refused: its MD5 digest is not the offer's."
pass

row invalid-url
answer=$(offer ZelvoSetup.exe "$md5")
want_log="[4]Download url is invalid.:ZelvoSetup.exe
[2]Remove [$folder_win\\ZelvoSetup.exe] failed."
want_requests=$check_request
pass

row setup-does-not-install
answer=$(offer "$release_url" "$md5")
setup_env=(ZELVO_TEST_SETUP_FOLDER=no)
want_log="[4]Install ZelvoSetup failed, version folder $folder_win\\2.1.0.0 not found."
want_requests="$check_request
$fetch_request
$report_request"
want_trail=$ran
want_version=2.1.0.0
want_event="1004 1 The setup of Zelvo 2.1.0.0 ran, but its folder ${folder_win//\\/\\\\}\\\\2.1.0.0 is not there."
pass

row service-down-through-five-ticks
listen=never
want_log="$failed
$failed
$failed
$failed
$failed
$failed
$stopped"
want_event="1002 2 The update service update.kestrine.example gave no usable answer, the last retry included: Zelvo stays at 2.0.7.12."
pass

row answer-at-third-tick
answer=$(offer "$release_url" "$md5")
listen=after:3
want_log="$failed
$failed
$failed
$installed
$stopped"
installs
want_event="1000 4 Zelvo updated from 2.0.7.12 to 2.1.0.0."
pass

# The first tick's setup takes 400 s: the tick that fell due meanwhile runs right
# after it, asks once more (with the version the installation check read back),
# installs nothing, and the schedule stops.
row overdue-tick-after-slow-setup
answer=$(offer "$release_url" "$md5")
listen=after:1
setup_env=(ZELVO_TEST_SETUP_SLEEP=400)
want_log="$failed
$installed
$failed
$stopped"
installs
want_requests="$want_requests
GET /api/v1/upgrade?version=2.1.0.0&tag=2&product=20"
want_event="1000 4 Zelvo updated from 2.0.7.12 to 2.1.0.0."
pass

# ---- a winhttp.dll planted beside the exe ----------------------------------------
# WINHTTP is no KnownDLL: an ordinary import of it is looked up in the program's own
# folder first. Wine prefers such a file when told to prefer native DLLs; the
# updater loads WINHTTP late, from System32 only, and must not take it.
prefer_native=("WINEDLLOVERRIDES=$WINEDLLOVERRIDES;winhttp=n,b")
control=$work/ordinary-import
mkdir -p "$control"
cp "$planted_dll" "$import_probe" "$control/"
"${wine_time[@]}" "${prefer_native[@]}" "$(wine_owner)" "$ZELVO_WINE" "$control/$(basename "$import_probe")" >"$work/control.out" 2>&1 </dev/null
if [ -e "$control/planted-dll-loaded" ]; then
  echo "== an ordinary import of WINHTTP loads the winhttp.dll planted beside the program"
  row planted-winhttp-beside-the-exe
  planted=$work/planted
  mkdir -p "$planted"
  cp "$updater" "$planted_dll" "$planted/"
  exe=$planted/$(basename "$updater")
  wine_extra=("${prefer_native[@]}")
  want_log='[2]Start to clean old installation...
[2]Clean old installation done.'
  want_requests=$check_request
  pass
  [ ! -e "$planted/planted-dll-loaded" ] || fail "the updater loaded the winhttp.dll planted beside it"
else
  echo "== Wine loads no winhttp.dll planted beside a program that imports it: nothing to show"
fi

# ---- rows against local attackers ------------------------------------------------
cleaned='[2]Start to clean old installation...
[2]Clean old installation done.'
outside_unchanged() { expect "outside" "$(outside_tree)" "$outside_before"; }
outside_tree() { (cd "$outside" && find . -mindepth 1 -printf '%p %y %s\n' | LC_ALL=C sort | paste -sd' '); }

# A hard link at the log's name, to a file outside that the planter may read, as
# any user may make one on Windows: the reset removes the name, the file stays as
# it was, and the pass's log is new. (Wine takes a symbolic link or a FIFO in the
# prefix for the file behind it, as Windows has none of either in its files, so
# those rows are the Linux build's.)
plant_hard_link() {
  mkdir -p "$(dirname "$log_unix")"
  echo outside >"$outside/kept.txt"
  ln "$outside/kept.txt" "$log_unix"
  outside_before=$(outside_tree)
}
row log-path-is-a-hard-link
plant=plant_hard_link
after=outside_unchanged
want_log=$cleaned
want_requests=$check_request
pass

# Vantor a link to a folder outside, as a junction would be on Windows: the chain
# is no longer the administrators' own, and the log goes to the next candidate.
plant_vantor_link() {
  mkdir -p "$WINEPREFIX/drive_c/ProgramData/Kestrine" "$outside/folder/2.0"
  echo outside >"$outside/folder/2.0/zelvo_update_log.txt"
  ln -s "$outside/folder" "$WINEPREFIX/drive_c/ProgramData/Kestrine/Vantor"
  outside_before=$(outside_tree)
}
row vantor-is-a-link
plant=plant_vantor_link
want_log=$cleaned
want_requests=$check_request
log_file=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Roaming)/Kestrine/Vantor/2.0/zelvo_update_log.txt
vantor_checks() {
  outside_unchanged
  grep -qF 'mkdir Path failed, error=183, path=C:\ProgramData\Kestrine' "$work/$name.out" ||
    fail "no console line for the Kestrine that stood"
}
after=vantor_checks
pass

# Names in an old version's folder that Windows reaches as something else than they
# read, as any user who may write there can make them: " .." is the folder itself
# (a walk that entered it and came back with ".." climbed one real level each time),
# "a." is "a", CON and NUL.txt are devices. Each stays, with what it holds, folder or
# file, and nothing above the product's folder changes. Full-width dots and the
# ideographic space came back from an ANSI listing as dots and blanks; the exe asks
# for UTF-8 as its code page, which Wine grants as Windows 10 1903 and later do, and
# then they are the plain names they are, and go with the old version like any
# other. (The cleaner's Wine table, whose programs keep the ANSI code page, shows
# them staying there.)
weird_names=(' ..' ' ' 'a.' 'a ' 'CON' 'NUL.txt')
plain_in_utf8=($'\xef\xbc\x8e\xef\xbc\x8e' $'\xe3\x80\x80\xef\xbc\x8e\xef\xbc\x8e')
victims=("$WINEPREFIX/drive_c/zelvo-victim.txt" "$WINEPREFIX/drive_c/zelvo-victimdir/inner.txt"
  "$(dirname "$folder_unix")/zelvo-victim.txt" "$(dirname "$(dirname "$folder_unix")")/zelvo-victim.txt")
plant_weird_names() {
  local weird victim
  for weird in "${weird_names[@]}" "${plain_in_utf8[@]}"; do
    mkdir -p "$folder_unix/2.0.5.3/$weird"
    echo inside >"$folder_unix/2.0.5.3/$weird/inside.txt"
    mkdir -p "$folder_unix/2.0.4.0"
    echo file >"$folder_unix/2.0.4.0/$weird"
  done
  for victim in "${victims[@]}"; do
    mkdir -p "$(dirname "$victim")"
    echo victim >"$victim"
  done
}
weird_names_checks() {
  local victim
  for victim in "${victims[@]}"; do
    [ "$(cat "$victim" 2>/dev/null)" = victim ] || fail "$victim changed"
  done
  rm -rf "${victims[@]}" "$WINEPREFIX/drive_c/zelvo-victimdir"
}
row names-windows-would-change
plant=plant_weird_names
after=weird_names_checks
want_log=$cleaned
want_requests=$check_request
want_tree=$(
  printf '%s\n' 2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe 2.0.5.3 2.0.4.0
  for weird in "${weird_names[@]}"; do printf '%s\n' "2.0.5.3/$weird" "2.0.5.3/$weird/inside.txt" "2.0.4.0/$weird"; done
)
want_tree=$(printf '%s\n' "$want_tree" | LC_ALL=C sort | paste -sd' ')
pass

# The record spells the version's folder with a capital letter beyond ASCII that the
# disk has in small (É against é): Windows opens it as the same folder, so it is the
# installed version, and the clean-up keeps it by what it is, not by how it is spelled.
plant_record_in_another_case() {
  mv "$folder_unix/2.0.7.12" "$folder_unix/2.0.7.12-é"
  LC_ALL=C.UTF-8 run_wine_again "$work/reg.out" reg add "$key" /v Path /t REG_SZ /d "$folder_win\\2.0.7.12-É" /f "${view[@]}" ||
    fail "reg add Path: $(cat "$work/reg.out")"
  LC_ALL=C.UTF-8 run_wine_again "$work/reg.out" reg add "$key" /v Version /t REG_SZ /d "2.0.7.12-É" /f "${view[@]}" ||
    fail "reg add Version: $(cat "$work/reg.out")"
  # reg query shows it in the console's code page: the record must read the same after.
  want_version=$(record_version)
}
row recorded-version-in-another-case
plant=plant_record_in_another_case
extra_files=(2.0.5.3/bin/zelvo.exe)
want_log=$cleaned
want_requests='GET /api/v1/upgrade?version=2.0.7.12-%C3%89&tag=2&product=20'
want_tree='2.0.7.12-é 2.0.7.12-é/bin 2.0.7.12-é/bin/zelvo.exe'
pass

# ---- a product path in a double-byte code page ----------------------------------
# Windows before 10 1903 reads no code page from the manifest: on a Japanese system
# the updater's ANSI paths are in code page 932, where "表" and "ソ" end in the byte
# of the backslash. Cut at that byte, the record would name folders that are not
# there. The exe without the manifest, under a Japanese locale, updates and cleans
# such a product as any other.
double_byte_row() {  # NAME
  row "$1"
  exe=$locale_updater
  wine_extra=(LC_ALL=ja_JP.UTF-8)
  folder_unix="$(dirname "$default_folder_unix")/Zelvo 表ソ"
  folder_win="C:\\$programs\\Kestrine\\Zelvo 表ソ"
  trail_code_page=CP932
}
double_byte_row double-byte-path-update
answer=$(offer "$release_url" "$md5")
want_log=$installed
installs
pass

double_byte_row double-byte-path-clean-up
extra_files=(2.0.5.3/bin/zelvo.exe 2.0.5.3/表ソ.txt 2.0.4.0/ソ/表 2.0/shared/ソ)
want_log=$cleaned
want_requests=$check_request
want_tree='2.0 2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe 2.0/shared 2.0/shared/ソ'
pass

# A second pass started while the first one's setup runs leaves at once: it says so,
# asks the service nothing, and leaves the first pass's log and setup alone. The
# first pass's setup goes on only once the second pass has ended, however long
# starting a Wine process takes here.
second_pass() {  # PID-OF-THE-FIRST
  while [ -e "/proc/$1" ] && ! grep -q '^command line' "$work/trail.txt" 2>/dev/null; do sleep 0.02; done
  local requests code
  requests=$(cat "$svc/requests.txt")
  timeout 600 "${wine_time[@]}" WINEDEBUG=-all,+eventlog,fixme+advapi "$(wine_owner)" "$ZELVO_WINE" "$exe" \
    >"$work/second.out" 2>"$work/second.err" </dev/null
  code=$?
  : >"$work/go-on"
  expect "second pass's events" "$(events "$work/second.err")" ""
  expect "second pass's exit code" "$code" 0
  expect "second pass's console" "$(tr -d '\r' <"$work/second.out")" "Another update pass is running, this one ends"
  expect "requests during the second pass" "$(cat "$svc/requests.txt")" "$requests"
}
row second-pass-at-once
answer=$(offer "$release_url" "$md5")
setup_env=("ZELVO_TEST_SETUP_WAIT_FOR=$(winpath "$work/go-on")")
beside=second_pass
want_log=$installed
installs
pass

# A download that breaks at half is kept, and the next pass asks only for the rest:
# the first pass runs before the row's own, against a host that breaks it.
release_size=$(stat -c %s "$svc/ZelvoSetup.exe")
first_pass_breaks() {
  drop_after=$((release_size / 2)) start_service "$answer"
  timeout 600 "${wine_time[@]}" WINEDEBUG=-all "$(wine_owner)" "$ZELVO_WINE" "$exe" >"$work/first.out" 2>&1 </dev/null
  stop_service
  local part=$folder_unix/ZelvoSetup.exe.part
  kept=$(tr -d '\r' <"$part" 2>/dev/null | sed -n 's/^received \([0-9]*\)$/\1/p')
  # Wine's WinHTTP passes the socket's own error on (10054), Windows its 12030.
  expect "first pass's log" "$(messages | sed 's/^\[4\]Error [0-9]* in /[4]Error CODE in /')" "[4]Error CODE in WinHttpQueryDataAvailable.
[2]Download as $folder_win\ZelvoSetup.exe stopped at byte ${kept:-?} of $release_size, kept to resume.
[2]Remove [$folder_win\ZelvoSetup.exe] failed."
  : >"$svc/requests.txt"
  want_log="[2]Download as $folder_win\ZelvoSetup.exe resumed from byte ${kept:-?} of $release_size.
$installed"
}
row download-broken-then-resumed
answer=$(offer "$release_url" "$md5")
serve=--serve-ranges
plant=first_pass_breaks
installs
nothing_kept() { expect "kept file" "$(ls "$folder_unix"/ZelvoSetup.exe.part 2>/dev/null)" ""; }
after=nothing_kept
pass

# ---- the machine's policy, as Group Policy writes it ----------------------------------
# Off: the pass ends right after the record, asks nothing and removes nothing.
row policy-updates-off
policy=("UpdatesEnabled REG_DWORD 0")
extra_files=(2.0.5.3/bin/zelvo.exe)
answer=$(offer "$release_url" "$md5")
want_log='[2]Updates are turned off by policy.'
want_tree='2.0.5.3 2.0.5.3/bin 2.0.5.3/bin/zelvo.exe 2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe'
want_event="1006 4 Updates are turned off by policy: Zelvo stays at 2.0.7.12."
pass

# Outside the release line: not downloaded, and cleaned as when nothing is offered.
row policy-release-line-excludes-the-offer
policy=("TargetVersionPrefix REG_SZ 2.0." "UpdatesEnabled REG_DWORD 1")
extra_files=(2.0.5.3/bin/zelvo.exe)
answer=$(offer "$release_url" "$md5")
want_log="[2]Offered version 2.1.0.0 is outside the policy's 2.0., not installed.
[2]Start to clean old installation...
[2]Clean old installation done."
want_requests=$check_request
want_event="1006 4 Offered version 2.1.0.0 is outside the policy's 2.0., not installed; the clean-up removed 1 old version."
pass

row policy-release-line-holds-the-offer
policy=("TargetVersionPrefix REG_SZ 2.1.")
answer=$(offer "$release_url" "$md5")
want_log=$installed
installs
want_event="1000 4 Zelvo updated from 2.0.7.12 to 2.1.0.0."
pass

# The maintenance window, in the local time Wine shows: the host's, run faster than
# real time by the time-scaling library from the wineserver's base. So the window is
# placed from Wine's clock as it reads now, hours from the edges, and the pass's
# delay (ten minutes at most) and Wine's start-up cannot move the check across one.
wine_clock() {  # MINUTES-FROM-NOW FORMAT: Wine's local time then, as date prints it
  local base factor now
  base=$(printf '%s\n' "${wine_time[@]}" | sed -n 's/^ZELVO_TIME_BASE=//p')
  factor=$(printf '%s\n' "${wine_time[@]}" | sed -n 's/^ZELVO_TIME_SCALE=//p')
  now=$(date +%s)
  [ -n "$base" ] && [ -n "$factor" ] && now=$(echo "$base + ($now - $base) * $factor" | bc | cut -d. -f1)
  date -d "@$((now + $1 * 60))" "$2"
}
suppressed_from() {  # MINUTES-FROM-NOW LENGTH TYPE: the window's values, and `window` as the log names it
  policy=("UpdatesSuppressedStartHour $3 $(wine_clock "$1" +%-H)"
    "UpdatesSuppressedStartMin $3 $(wine_clock "$1" +%-M)" "UpdatesSuppressedDurationMin $3 $2")
  window="from $(wine_clock "$1" +%H:%M) for $2 minutes"
}

# Inside: from an hour ago for four hours, as Group Policy writes it. No request, and
# nothing removed.
row policy-suppression-window-inside
suppressed_from -60 240 REG_DWORD
extra_files=(2.0.5.3/bin/zelvo.exe)
answer=$(offer "$release_url" "$md5")
want_log="[2]Updates are suppressed by policy $window, no request now."
want_tree='2.0.5.3 2.0.5.3/bin 2.0.5.3/bin/zelvo.exe 2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe'
want_event="1006 4 Updates are suppressed by policy $window: Zelvo stays at 2.0.7.12."
pass

# Outside: from four hours on, as a script writes it (decimal text). The pass installs.
row policy-suppression-window-outside
suppressed_from 240 60 REG_SZ
answer=$(offer "$release_url" "$md5")
want_log=$installed
installs
want_event="1000 4 Zelvo updated from 2.0.7.12 to 2.1.0.0."
pass

# A policy VALUE ("NAME TYPE DATA") that cannot be used, for REASON, holds the pass
# and names the value; OTHER values stand beside it.
held_by_policy() {  # ROW VALUE REASON [OTHER...]
  row "$1"
  local value_name
  read -r value_name _ <<<"$2"
  policy=("${@:4}" "$2")
  extra_files=(2.0.5.3/bin/zelvo.exe)
  answer=$(offer "$release_url" "$md5")
  want_log="[3]Policy $value_name cannot be used: $3; no request now."
  want_tree='2.0.5.3 2.0.5.3/bin 2.0.5.3/bin/zelvo.exe 2.0.7.12 2.0.7.12/bin 2.0.7.12/bin/zelvo.exe'
  want_event="1006 4 Policy $value_name cannot be used: $3; Zelvo stays at 2.0.7.12."
  pass
}

# A window that cannot be used: of another type than a number, or out of range.
for unusable in "UpdatesSuppressedStartHour REG_BINARY 16|not a REG_DWORD or its decimal text" \
  "UpdatesSuppressedStartHour REG_MULTI_SZ 22|not a REG_DWORD or its decimal text" \
  "UpdatesSuppressedDurationMin REG_DWORD 961|not from 0 to 960" \
  "UpdatesSuppressedStartHour REG_SZ 22h|not a decimal number"; do
  value=${unusable%%|*}
  read -r value_name value_type _ <<<"$value"
  held_by_policy "policy-suppression-$value_name-$value_type-unusable" "$value" "${unusable#*|}" \
    "UpdatesSuppressedStartHour REG_DWORD 22" "UpdatesSuppressedDurationMin REG_DWORD 60"
done

# An UpdatesEnabled or a release line that cannot be read may be the administrators'
# "off": it holds the pass the same way.
long_text=$(printf '9%.0s' $(seq 124))
for unreadable in "UpdatesEnabled REG_BINARY 00|not a REG_DWORD or its decimal text" \
  "TargetVersionPrefix REG_SZ 2.0.$long_text|it is longer than 127 bytes"; do
  value=${unreadable%%|*}
  read -r value_name value_type _ <<<"$value"
  held_by_policy "policy-$value_name-$value_type-unreadable" "$value" "${unreadable#*|}"
done

# ---- the proxy, as the policy gives it --------------------------------------------------
# Debian's tinyproxy on a port of its own, and a PAC file on pac.corp.example (the
# sandbox's hosts file), served by a second test service: the real WinHTTP asks both.
# The table's network namespace is its own: the port is free.
proxy_port=3128
proxy_pid=
start_proxy() {
  mkdir -p "$work/tinyproxy"
  : >"$work/tinyproxy/tinyproxy.log"
  printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\nLogFile "%s"\nLogLevel Connect\n' \
    "$proxy_port" "$work/tinyproxy/tinyproxy.log" >"$work/tinyproxy/tinyproxy.conf"
  tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" >/dev/null 2>&1 &
  proxy_pid=$!
  local tries
  for tries in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "tinyproxy did not start"
}
stop_proxy() { [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null; proxy_pid=; }
# Wine's WinHTTP names port 80 in the absolute URL, Windows' does not: the same request.
proxied() {
  sed -n 's|.*\]: Request (file descriptor [0-9]*): \(.*\) HTTP/1\.1$|\1|p' "$work/tinyproxy/tinyproxy.log" |
    sed 's|^\([A-Z]* http://[^/:]*\):80/|\1/|'
}
pac_pid=
serve_pac() {  # PAC-TEXT
  printf '%s' "$1" >"$work/proxy.pac"
  : >"$work/pac-requests.txt"
  "$service_program" --address 127.0.0.5 --port 80 --serve "/proxy.pac=$work/proxy.pac" \
    --record "$work/pac-requests.txt" >"$work/pac-started.txt" 2>&1 &
  pac_pid=$!
  local tries
  for tries in $(seq 200); do
    grep -q . "$work/pac-started.txt" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the PAC server did not start"
}
stop_pac() { [ -n "$pac_pid" ] && kill "$pac_pid" 2>/dev/null; wait "$pac_pid" 2>/dev/null; pac_pid=; }
start_proxy

row policy-proxy-server
policy=("ProxyMode REG_SZ fixed_servers" "ProxyServer REG_SZ 127.0.0.1:$proxy_port")
answer=$(offer "$release_url" "$md5")
want_log="[2]Proxy 127.0.0.1:$proxy_port for update.kestrine.example, from policy ProxyServer.
[2]Proxy 127.0.0.1:$proxy_port for download.kestrine.example, from policy ProxyServer.
$installed"
installs
after=proxy_took_all
proxy_took_all() {
  expect "proxied" "$(proxied)" "GET http://update.kestrine.example/api/v1/upgrade?version=2.0.7.12&tag=2&product=20
GET http://download.kestrine.example/releases/2.1.0.0/ZelvoSetup.exe
POST http://update.kestrine.example/api/v1/check_for_upgrade?dbid=4711"
}
: >"$work/tinyproxy/tinyproxy.log"
pass

# A mode that cannot be used is named, and the pass goes on as without a policy.
row policy-proxy-mode-unusable
policy=("ProxyMode REG_SZ socks")
answer=$(offer "$release_url" "$md5")
want_log="[3]Policy ProxyMode \"socks\" ignored: not direct, auto_detect, pac_script, fixed_servers or system.
$installed"
installs
pass

# The check and the report through the proxy, the download direct, as the PAC says;
# the PAC fetched by WinHTTP's own auto-proxy.
row policy-pac-script
serve_pac "function FindProxyForURL(url, host) {
  if (dnsDomainIs(host, \"update.kestrine.example\")) return \"PROXY 127.0.0.1:$proxy_port\";
  return \"DIRECT\";
}"
policy=("ProxyMode REG_SZ pac_script" "ProxyPacUrl REG_SZ http://pac.corp.example/proxy.pac")
answer=$(offer "$release_url" "$md5")
want_log="[2]Proxy 127.0.0.1:$proxy_port for update.kestrine.example, from PAC http://pac.corp.example/proxy.pac.
$installed"
installs
after=pac_checks
pac_checks() {
  expect "proxied" "$(proxied)" "GET http://update.kestrine.example/api/v1/upgrade?version=2.0.7.12&tag=2&product=20
POST http://update.kestrine.example/api/v1/check_for_upgrade?dbid=4711"
  [ -s "$work/pac-requests.txt" ] || fail "the PAC was never fetched"
}
: >"$work/tinyproxy/tinyproxy.log"
pass
stop_pac

# The policy's proxy is down: each failed check says so first, and the event names it.
row policy-proxy-server-down
policy=("ProxyMode REG_SZ fixed_servers" "ProxyServer REG_SZ 127.0.0.1:1")
answer=$(offer "$release_url" "$md5")
want_log="[2]Proxy 127.0.0.1:1 for update.kestrine.example, from policy ProxyServer.
$(for i in 1 2 3 4 5 6; do printf '%s\n' "[4]Proxy 127.0.0.1:1 for update.kestrine.example could not be reached, error=12029." "[4]Get latest version failed, try again later."; done)
[2]Get latest version Retry stopped."
want_requests=
want_event="1002 2 The update service update.kestrine.example gave no usable answer through proxy 127.0.0.1:1 (from policy ProxyServer), the last retry included: Zelvo stays at 2.0.7.12."
pass
stop_proxy

# ---- an updater built to run only the test publisher's signed setups ----------------
"$here/../../tools/signing/zelvo-signed-setups" "$work/signed" "$setup_program" >/dev/null ||
  fail "zelvo-signed-setups failed"
run_wine "$work/trust.out" "$trust_root" add "$(winpath "$work/signed/trusted-root.der")" ||
  fail "the test root could not be trusted: $(cat "$work/trust.out")"

serve_signed() { cp "$work/signed/signed.exe" "$svc/ZelvoSetup.exe"; }
serve_unsigned() { cp "$setup_program" "$svc/ZelvoSetup.exe"; }

row publisher-signed-setup-installs
exe=$publisher_updater
serve_signed
answer=$(offer "$release_url" "$(openssl dgst -md5 -r "$svc/ZelvoSetup.exe" | cut -c1-32)")
want_log=$installed
installs
pass
serve_unsigned

# Like a digest that does not match: not reported, not run, and deleted.
row unsigned-setup-refused-by-a-publisher-build
exe=$publisher_updater
answer=$(offer "$release_url" "$md5")
want_log='[4]Check setup signature failed: unsigned, error=0x800B0100.'
want_requests="$check_request
$fetch_request"
want_event="1003 1 The download of Zelvo 2.1.0.0 was refused: its signature is not the publisher's."
pass

if [ ${#failures[@]} -gt 0 ]; then
  echo "passes: ${#failures[@]} failure(s):"
  printf '   %s\n' "${failures[@]}"
  exit 1
fi
echo "passes: all rows passed"
