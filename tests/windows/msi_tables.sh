#!/usr/bin/env bash
# The MSI's tables, read with msitools' msiinfo, and the files it holds: everything
# that decides what it installs, where, as what, and what it runs. Where Wine cannot
# show what Windows would do with them (the 32-bit MSI on a machine that runs no
# 32-bit code, the task's command, which Wine does not store), these rows are what
# says it, and the folders' locks, which Wine does not apply. Needs no Wine.
#   msi_tables.sh MSI x86|x64 VERSION EXE TASK-DEFINITION TASK-ACTIONS-DLL
set -uo pipefail
msi=$1 arch=$2 version=$3 exe=$4 definition=$5 actions=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-msi-tables-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }

table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4 | LC_ALL=C sort; }

if [ "$arch" = x64 ]; then
  programs=ProgramFiles64Folder template='x64;1033' component_bits=256 locator_type=18
  exe_guid='{0924896A-51E0-4ED1-BC7A-B63586AB431F}' task_guid='{6AC4FF87-3905-4E0B-A92C-11EFB4FE9B8A}'
  folder_guid='{92A0A3F8-B2D5-493B-BF26-FE43439A3844}' log_guid='{3E1B7E52-0C47-4D57-9A2B-5E0F1C6A8D10}'
  event_guid='{5B0E2C71-8F4A-4D6B-9C3E-71A2D5F8B046}'
else
  programs=ProgramFilesFolder template='Intel;1033' component_bits=0 locator_type=2
  exe_guid='{371AA891-E540-4405-9E27-CB31EEDFB9FC}' task_guid='{F0DEED9E-6A0B-44CA-AB2C-D8743863A592}'
  folder_guid='{58758F46-E812-4A6E-82E4-DA6B465BBBB7}' log_guid='{C4B0F6A9-7D1E-4F0B-8E52-2A9D3B61E7F4}'
  event_guid='{E3A94D1F-26B8-4C70-A5E9-0D8F3B7C6125}'
fi
upgrade_code='{AC5FB045-29D6-46E9-BCF7-E8088ECB08C2}'
file_version=$version
while [ "$(tr -cd . <<<"$file_version" | wc -c)" -lt 3 ]; do file_version=$file_version.0; done
data='[#ZelvoUpdaterTask]|[#ZelvoUpdaterExe]'
t=$'\t'
# The same version is the same product: a name-based GUID of the architecture and the
# version under the UpgradeCode (RFC 4122 version 5), the same for every build of it.
product_code={$(uuidgen --sha1 --namespace AC5FB045-29D6-46E9-BCF7-E8088ECB08C2 --name "Zelvo Updater $arch $version" | tr a-f A-F)}
locked='O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'

# name: the table; want: its rows, sorted, tab-separated.
rows=(
"Property|ALLUSERS${t}1
ARPNOMODIFY${t}1
Manufacturer${t}Kestrine
ProductCode${t}$product_code
ProductLanguage${t}1033
ProductName${t}Zelvo Updater
ProductVersion${t}$version
SecureCustomProperties${t}WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED
UpgradeCode${t}$upgrade_code"
# Per machine, below Program Files (the 32-bit one for the product), in its own
# folder; and the log folder below ProgramData.
"Directory|CommonAppDataFolder${t}TARGETDIR${t}.
INSTALLDIR${t}KestrineFolder${t}Zelvo Updater
KestrineDataFolder${t}CommonAppDataFolder${t}Kestrine
KestrineFolder${t}$programs${t}Kestrine
LogFolder${t}VantorFolder${t}2.0
$programs${t}TARGETDIR${t}.
SystemFolder${t}TARGETDIR${t}.
TARGETDIR${t}${t}SourceDir
VantorFolder${t}KestrineDataFolder${t}Vantor"
# The folder chosen is kept in the registry (4: a registry key path) and found again.
# The event source is registered with the product and goes with it.
"Component|EventSource${t}$event_guid${t}INSTALLDIR${t}$((component_bits + 4))${t}${t}*
InstalledFolder${t}$folder_guid${t}INSTALLDIR${t}$((component_bits + 4))${t}${t}*
LogFolders${t}$log_guid${t}LogFolder${t}$((component_bits + 4))${t}${t}*
TaskDefinition${t}$task_guid${t}INSTALLDIR${t}$component_bits${t}${t}ZelvoUpdaterTask
UpdaterExe${t}$exe_guid${t}INSTALLDIR${t}$component_bits${t}${t}ZelvoUpdaterExe"
"FeatureComponents|Updater${t}EventSource
Updater${t}InstalledFolder
Updater${t}LogFolders
Updater${t}TaskDefinition
Updater${t}UpdaterExe"
"Registry|*${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}CreatedFolders${t}[CreatedFoldersAbove]${t}InstalledFolder
*${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}InstallDir${t}[INSTALLDIR]${t}InstalledFolder
*${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}LogFolder${t}[LogFolder]${t}LogFolders
*${t}2${t}SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Zelvo Updater${t}EventMessageFile${t}#%[#ZelvoUpdaterExe]${t}EventSource
*${t}2${t}SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Zelvo Updater${t}TypesSupported${t}#7${t}EventSource"
# The installation folder and the log folder chain are made by the installation,
# so that no user makes them first. Only the two that are the product's own are
# locked, owned by the Administrators, protected; the two shared with other Kestrine
# software are made when missing and otherwise left as they are. A removal takes
# away each folder it made, and Program Files\Kestrine, when it is empty.
"CreateFolder|INSTALLDIR${t}UpdaterExe
KestrineDataFolder${t}LogFolders
KestrineFolder${t}UpdaterExe
LogFolder${t}LogFolders
VantorFolder${t}LogFolders"
"MsiLockPermissionsEx|LockInstallDir${t}INSTALLDIR${t}CreateFolder${t}$locked${t}
LockLogFolder${t}LogFolder${t}CreateFolder${t}$locked${t}"
"AppSearch|CreatedFoldersAbove${t}CreatedFolders
INSTALLDIR${t}InstalledFolder"
"RegLocator|CreatedFolders${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}CreatedFolders${t}$locator_type
InstalledFolder${t}2${t}SOFTWARE\\Kestrine\\Zelvo Updater${t}InstallDir${t}$locator_type"
"File|ZelvoUpdaterExe${t}UpdaterExe${t}zelvo-updater.exe${t}$(stat -c %s "$exe")${t}$file_version${t}1033${t}512${t}1
ZelvoUpdaterTask${t}TaskDefinition${t}zelvo-updater-task.xml${t}$(stat -c %s "$definition")${t}${t}${t}512${t}2"
# A DLL from the Binary table (1), run in the script (0x400) as SYSTEM (0x800): 3073
# deferred, 3329 rollback (0x100 more); 51 sets a deferred action's data; the check
# of the shared folders and the removal of the folders made above the installation
# folder are deferred and their results ignored (0x40): 3137; the list of those
# folders is made at once (65). No script.
"CustomAction|CheckSharedFolders${t}3137${t}TaskActions${t}CheckSharedFolders${t}
CheckSharedFoldersData${t}51${t}CheckSharedFolders${t}[KestrineDataFolder]|[VantorFolder]${t}
FreshInstall${t}51${t}FreshInstall${t}fresh${t}
JudgeInstallFolder${t}3073${t}TaskActions${t}JudgeInstallFolder${t}
JudgeInstallFolderData${t}51${t}JudgeInstallFolder${t}[INSTALLDIR]|[FreshInstall]${t}
LockCreatedFolders${t}3073${t}TaskActions${t}LockCreatedFolders${t}
LockCreatedFoldersData${t}51${t}LockCreatedFolders${t}[CreatedFoldersAbove]${t}
RegisterTask${t}3073${t}TaskActions${t}RegisterTask${t}
RegisterTaskData${t}51${t}RegisterTask${t}$data${t}
RegisterTaskRollback${t}3329${t}TaskActions${t}UnregisterTask${t}
RegisterTaskRollbackData${t}51${t}RegisterTaskRollback${t}$data${t}
RememberCreatedFolders${t}65${t}TaskActions${t}RememberCreatedFolders${t}
RemoveCreatedFolders${t}3137${t}TaskActions${t}RemoveCreatedFolders${t}
RemoveCreatedFoldersData${t}51${t}RemoveCreatedFolders${t}[CreatedFoldersAbove]${t}
ReregisterTaskRollback${t}3329${t}TaskActions${t}RegisterTask${t}
ReregisterTaskRollbackData${t}51${t}ReregisterTaskRollback${t}$data${t}
UnregisterTask${t}3073${t}TaskActions${t}UnregisterTask${t}
UnregisterTaskData${t}51${t}UnregisterTask${t}$data${t}
UnregisterTaskRollback${t}3329${t}TaskActions${t}RegisterTask${t}
UnregisterTaskRollbackData${t}51${t}UnregisterTaskRollback${t}$data${t}"
"Binary|TaskActions${t}Binary.TaskActions"
# The older release is removed inside this installation's transaction (1501, right
# after InstallInitialize), so that a failure brings it back; the task is removed
# before the files and registered after them, each change after the action that
# undoes it: a first installation's is taken back, a repair's made again.
"InstallExecuteSequence|AppSearch${t}${t}50
CheckSharedFolders${t}NOT REMOVE~=\"ALL\"${t}1508
CheckSharedFoldersData${t}NOT REMOVE~=\"ALL\"${t}1507
CostFinalize${t}${t}1000
CostInitialize${t}${t}800
CreateFolders${t}${t}3700
FileCost${t}${t}900
FindRelatedProducts${t}${t}25
FreshInstall${t}NOT Installed AND NOT WIX_UPGRADE_DETECTED${t}1011
InstallFiles${t}${t}4000
InstallFinalize${t}${t}6600
InstallInitialize${t}${t}1500
InstallValidate${t}${t}1400
JudgeInstallFolder${t}NOT REMOVE~=\"ALL\"${t}1511
JudgeInstallFolderData${t}NOT REMOVE~=\"ALL\"${t}1510
LaunchConditions${t}${t}100
LockCreatedFolders${t}NOT REMOVE~=\"ALL\"${t}3710
LockCreatedFoldersData${t}NOT REMOVE~=\"ALL\"${t}1512
MigrateFeatureStates${t}${t}1200
ProcessComponents${t}${t}1600
PublishFeatures${t}${t}6300
PublishProduct${t}${t}6400
RegisterProduct${t}${t}6100
RegisterTask${t}NOT REMOVE~=\"ALL\"${t}4003
RegisterTaskData${t}NOT REMOVE~=\"ALL\"${t}1506
RegisterTaskRollback${t}NOT Installed AND NOT REMOVE~=\"ALL\"${t}4001
RegisterTaskRollbackData${t}NOT Installed AND NOT REMOVE~=\"ALL\"${t}1504
RegisterUser${t}${t}6000
RememberCreatedFolders${t}NOT REMOVE~=\"ALL\"${t}1010
RemoveCreatedFolders${t}REMOVE~=\"ALL\"${t}3610
RemoveCreatedFoldersData${t}REMOVE~=\"ALL\"${t}1509
RemoveExistingProducts${t}${t}1501
RemoveFiles${t}${t}3500
RemoveFolders${t}${t}3600
RemoveRegistryValues${t}${t}2600
ReregisterTaskRollback${t}Installed AND NOT REMOVE~=\"ALL\"${t}4002
ReregisterTaskRollbackData${t}Installed AND NOT REMOVE~=\"ALL\"${t}1505
UnpublishFeatures${t}${t}1800
UnregisterTask${t}REMOVE~=\"ALL\"${t}3499
UnregisterTaskData${t}REMOVE~=\"ALL\"${t}1503
UnregisterTaskRollback${t}REMOVE~=\"ALL\"${t}3498
UnregisterTaskRollbackData${t}REMOVE~=\"ALL\"${t}1502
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
  got=$(table "$name" | sed -E 's/\breg[0-9A-F]{32}\b/*/g' | LC_ALL=C sort)
  if [ "$got" = "$want" ]; then
    echo "table $name: as wanted"
  else
    fail "table $name differs"
    diff <(echo "$want") <(echo "$got") | sed 's/^/   /'
  fi
done

summary=$(msiinfo suminfo "$msi")
grep -qx "Template: $template" <<<"$summary" && echo "summary: Template $template" ||
  fail "the summary's Template is not $template: $(grep Template <<<"$summary")"

# What it installs and runs is what was built and what the sources say.
# msiextract names the folder as it knows it (it has no name for the 64-bit one).
installed=$work/files/$(msiextract -C "$work/files" "$msi" | sed -n 's|/zelvo-updater.exe$||p')
msiinfo extract "$msi" Binary.TaskActions >"$work/actions.dll"
for pair in "$exe|$installed/zelvo-updater.exe" "$definition|$installed/zelvo-updater-task.xml" "$actions|$work/actions.dll"; do
  if cmp -s "${pair%%|*}" "${pair#*|}"; then
    echo "holds $(basename "${pair%%|*}") as built"
  else
    fail "the MSI's copy of $(basename "${pair%%|*}") differs from ${pair%%|*}"
  fi
done
# The exe ships stripped: no debug sections (its symbols stay in the build folder).
case $arch in x86) objdump=i686-w64-mingw32-objdump ;; *) objdump=x86_64-w64-mingw32-objdump ;; esac
if "$objdump" -h "$installed/zelvo-updater.exe" | grep -q '\.debug_'; then
  fail "the MSI's exe carries debug sections"
else
  echo "holds the exe without debug sections"
fi
# The task waits for a setup at least as long as the Task Scheduler's default.
grep -q '<ExecutionTimeLimit>PT72H</ExecutionTimeLimit>' "$installed/zelvo-updater-task.xml" &&
  echo "the task's time limit is 72 hours" || fail "the task's time limit is not 72 hours"
[ $failures -eq 0 ] && echo "msi tables: all rows passed" || exit 1
