#include <cstring>

#include "log/LogWriter.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "updater/Updater.h"

namespace {

// Reads one value into a 128-byte buffer. A value that fills the buffer without
// a terminator is refused rather than read past its end.
bool QueryText(HKEY key, const char* name, char (&buffer)[128]) {
  std::memset(buffer, 0, sizeof buffer);
  DWORD type = 0;
  DWORD size = sizeof buffer;
  if (RegQueryValueExA(key, name, NULL, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS) {
    return false;
  }
  return std::memchr(buffer, 0, sizeof buffer) != NULL;
}

// The installer writes the record into the 32-bit view of the registry, which a
// 32-bit process sees by itself on 64-bit Windows. Any other build has to ask for
// that view, or it would read the 64-bit one and find no record.
const REGSAM kRecordAccess = sizeof(void*) == 4 ? KEY_READ : (KEY_READ | KEY_WOW64_32KEY);

}  // namespace

bool Updater::ReadInstalledProduct() {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrine\\Zelvo\\2.0", 0, kRecordAccess, &key) !=
      ERROR_SUCCESS) {
    WriteLog(3, "%s", "Open Zelvo Reg failed for read.");
    return false;
  }
  // The record says where SYSTEM downloads and runs a program and what it deletes:
  // a key that anybody but the administrators may change is no record of theirs.
  if (!IsAdminOnlyKey(key)) {
    RegCloseKey(key);
    WriteLog(3, "%s", "Open Zelvo Reg failed for read.");
    return false;
  }

  char buffer[128];
  if (!QueryText(key, "Path", buffer)) {
    WriteLog(3, "%s", "read installed path from Reg failed.");
    RegCloseKey(key);
    return false;
  }
  installedPath = buffer;
  const std::string::size_type separator = installedPath.rfind(kPathSeparator);
  if (separator != std::string::npos) {
    installedPath = installedPath.substr(0, separator);
    installFolder = installedPath;
  }

  if (!QueryText(key, "Version", buffer)) {
    WriteLog(3, "%s", "read version from Reg failed.");
    RegCloseKey(key);
    return false;
  }
  installedVersion = buffer;
  RegCloseKey(key);

  return !installedPath.empty() && !installedVersion.empty();
}
