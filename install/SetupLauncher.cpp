#include "install/SetupLauncher.h"

#include <cstring>
#include <vector>

#include "log/LogWriter.h"
#include "log/OutcomeEvent.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "updater/Updater.h"

bool RunSetup(const std::string& commandLine) {
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);

  // CreateProcessA may write into the command line, so it gets a copy of its own.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  // Nothing to wait for: the caller says why it did not start.
  if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

bool NamesHeldFile(const std::string& path, HANDLE held) {
  HANDLE named = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = IsSameFile(named, held);
  CloseHandle(named);
  return same;
}

// The setup program's exit code proves nothing: only the record and the folder do.
bool Updater::CheckInstallation() {
  if (!ReadInstalledProduct() || installedVersion != latestVersion) {
    WriteLog(4, "%s", "Install ZelvoSetup failed, version not changed.");
    SetOutcome(kEventNotInstalled, "The setup of Zelvo " + LogText(latestVersion) +
                                       " ran, but the record does not name that version.");
    return false;
  }
  const std::string versionFolder = installFolder + kPathSeparator + latestVersion;
  if (_access(versionFolder.c_str(), 0) != 0) {
    // The version came from the service: its part of the path is outside text.
    const std::string shown = installFolder + kPathSeparator + LogText(latestVersion);
    WriteLog(4, "Install ZelvoSetup failed, version folder %s not found.", shown.c_str());
    SetOutcome(kEventNotInstalled, "The setup of Zelvo " + LogText(latestVersion) + " ran, but its folder " +
                                       LogText(shown, false) + " is not there.");
    return false;
  }
  return true;
}
