#!/usr/bin/env bash
# The MSI's tables, read with msitools' msiinfo, and the files it holds: everything
# that decides what it installs, where, as what, and what it runs. Where Wine cannot
# show what Windows would do with them (the 32-bit MSI on a machine that runs no
# 32-bit code, the task's command, which Wine does not store), these rows are what
# says it. Needs no Wine.
#   msi_tables.sh MSI x86|x64 VERSION EXE TASK-DEFINITION TASK-SCRIPT
set -uo pipefail
msi=$1 arch=$2 version=$3 exe=$4 definition=$5 script=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-msi-tables-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }

table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4 | LC_ALL=C sort; }

if [ "$arch" = x64 ]; then
  programs=ProgramFiles64Folder template='x64;1033' component_bits=256 locator_type=18
  exe_guid='{0924896A-51E0-4ED1-BC7A-B63586AB431F}' task_guid='{6AC4FF87-3905-4E0B-A92C-11EFB4FE9B8A}'
  folder_guid='{92A0A3F8-B2D5-493B-BF26-FE43439A3844}'
else
  programs=ProgramFilesFolder template='Intel;1033' component_bits=0 locator_type=2
  exe_guid='{371AA891-E540-4405-9E27-CB31EEDFB9FC}' task_guid='{F0DEED9E-6A0B-44CA-AB2C-D8743863A592}'
  folder_guid='{58758F46-E812-4A6E-82E4-DA6B465BBBB7}'
fi
upgrade_code='{AC5FB045-29D6-46E9-BCF7-E8088ECB08C2}'
file_version=$version
while [ "$(tr -cd . <<<"$file_version" | wc -c)" -lt 3 ]; do file_version=$file_version.0; done
data='[SystemFolder]schtasks.exe|[#ZelvoUpdaterTask]|[#ZelvoUpdaterExe]'
t=$'\t'

# name: the table; want: its rows, sorted, tab-separated (the ProductCode, new for
# every build, is checked apart).
rows=(
"Property|ALLUSERS${t}1
ARPNOMODIFY${t}1
Manufacturer${t}Kestrine
ProductLanguage${t}1033
ProductName${t}Zelvo Updater
ProductVersion${t}$version
SecureCustomProperties${t}WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED
UpgradeCode${t}$upgrade_code"
# Per machine, below Program Files (the 32-bit one for the product), in its own folder.
"Directory|INSTALLDIR${t}KestrineFolder${t}Zelvo Updater
KestrineFolder${t}$programs${t}Kestrine
$programs${t}TARGETDIR${t}.
SystemFolder${t}TARGETDIR${t}.
TARGETDIR${t}${t}SourceDir"
# The folder chosen is kept in the registry (4: a registry key path) and found again.
"Component|InstalledFolder${t}$folder_guid${t}INSTALLDIR${t}$((component_bits + 4))${t}${t}*
TaskDefinition${t}$task_guid${t}INSTALLDIR${t}$component_bits${t}${t}ZelvoUpdaterTask
UpdaterExe${t}$exe_guid${t}INSTALLDIR${t}$component_bits${t}${t}ZelvoUpdaterExe"
"FeatureComponents|Updater${t}InstalledFolder
Updater${t}TaskDefinition
Updater${t}UpdaterExe"
"Registry|*${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}InstallDir${t}[INSTALLDIR]${t}InstalledFolder"
"AppSearch|INSTALLDIR${t}InstalledFolder"
"RegLocator|InstalledFolder${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}InstallDir${t}$locator_type"
"File|ZelvoUpdaterExe${t}UpdaterExe${t}zelvo-updater.exe${t}$(stat -c %s "$exe")${t}$file_version${t}1033${t}512${t}1
ZelvoUpdaterTask${t}TaskDefinition${t}zelvo-updater-task.xml${t}$(stat -c %s "$definition")${t}${t}${t}512${t}2"
# JScript from the Binary table (5), run in the script (0x400) as SYSTEM (0x800):
# 3077 deferred, 3333 rollback (0x100 more); 51 sets a deferred action's data.
"CustomAction|RegisterTask${t}3077${t}TaskScript${t}register${t}
RegisterTaskData${t}51${t}RegisterTask${t}$data${t}
RegisterTaskRollback${t}3333${t}TaskScript${t}unregister${t}
RegisterTaskRollbackData${t}51${t}RegisterTaskRollback${t}$data${t}
UnregisterTask${t}3077${t}TaskScript${t}unregister${t}
UnregisterTaskData${t}51${t}UnregisterTask${t}$data${t}
UnregisterTaskRollback${t}3333${t}TaskScript${t}register${t}
UnregisterTaskRollbackData${t}51${t}UnregisterTaskRollback${t}$data${t}"
# The older release is removed before this one installs (1401, between
# InstallValidate and InstallInitialize); the task is removed before the files
# and registered after them, each change after the action that undoes it.
"InstallExecuteSequence|AppSearch${t}${t}50
CostFinalize${t}${t}1000
CostInitialize${t}${t}800
FileCost${t}${t}900
FindRelatedProducts${t}${t}25
InstallFiles${t}${t}4000
InstallFinalize${t}${t}6600
InstallInitialize${t}${t}1500
InstallValidate${t}${t}1400
LaunchConditions${t}${t}100
MigrateFeatureStates${t}${t}1200
ProcessComponents${t}${t}1600
PublishFeatures${t}${t}6300
PublishProduct${t}${t}6400
RegisterProduct${t}${t}6100
RegisterTask${t}NOT REMOVE~=\"ALL\"${t}4002
RegisterTaskData${t}NOT REMOVE~=\"ALL\"${t}1504
RegisterTaskRollback${t}NOT REMOVE~=\"ALL\"${t}4001
RegisterTaskRollbackData${t}NOT REMOVE~=\"ALL\"${t}1503
RegisterUser${t}${t}6000
RemoveExistingProducts${t}${t}1401
RemoveFiles${t}${t}3500
RemoveRegistryValues${t}${t}2600
UnpublishFeatures${t}${t}1800
UnregisterTask${t}REMOVE~=\"ALL\"${t}3499
UnregisterTaskData${t}REMOVE~=\"ALL\"${t}1502
UnregisterTaskRollback${t}REMOVE~=\"ALL\"${t}3498
UnregisterTaskRollbackData${t}REMOVE~=\"ALL\"${t}1501
ValidateProductID${t}${t}700
WriteRegistryValues${t}${t}5000"
# Every release up to this one is replaced (1: migrate features, 0x200: this
# version included); a newer one installed stops this one (2: only detect).
"Upgrade|$upgrade_code${t}${t}$version${t}${t}513${t}${t}WIX_UPGRADE_DETECTED
$upgrade_code${t}$version${t}${t}${t}2${t}${t}WIX_DOWNGRADE_DETECTED"
"LaunchCondition|NOT WIX_DOWNGRADE_DETECTED${t}A newer Zelvo Updater is already installed."
)
for row in "${rows[@]}"; do
  name=${row%%|*}
  want=${row#*|}
  # The registry row's name is made up by wixl: a * stands for it.
  got=$(table "$name" | grep -v '^ProductCode	' | sed -E 's/\breg[0-9A-F]{32}\b/*/g' | LC_ALL=C sort)
  if [ "$got" = "$want" ]; then
    echo "table $name: as wanted"
  else
    fail "table $name differs"
    diff <(echo "$want") <(echo "$got") | sed 's/^/   /'
  fi
done

product_code=$(table Property | awk -F'\t' '$1 == "ProductCode" {print $2}')
[[ $product_code =~ ^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$ ]] || fail "ProductCode '$product_code' is no GUID"
summary=$(msiinfo suminfo "$msi")
grep -qx "Template: $template" <<<"$summary" && echo "summary: Template $template" ||
  fail "the summary's Template is not $template: $(grep Template <<<"$summary")"

# What it installs and runs is what was built and what the sources say.
# msiextract names the folder as it knows it (it has no name for the 64-bit one).
installed=$work/files/$(msiextract -C "$work/files" "$msi" | sed -n 's|/zelvo-updater.exe$||p')
msiinfo extract "$msi" Binary.TaskScript >"$work/script.js"
for pair in "$exe|$installed/zelvo-updater.exe" "$definition|$installed/zelvo-updater-task.xml" "$script|$work/script.js"; do
  if cmp -s "${pair%%|*}" "${pair#*|}"; then
    echo "holds $(basename "${pair%%|*}") as built"
  else
    fail "the MSI's copy of $(basename "${pair%%|*}") differs from ${pair%%|*}"
  fi
done
[ $failures -eq 0 ] && echo "msi tables: all rows passed" || exit 1
