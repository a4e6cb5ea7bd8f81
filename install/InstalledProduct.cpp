#include "install/InstalledProduct.h"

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

}  // namespace

bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == kPathSeparator;
#endif
}

bool IsLocalInstallFolder(const std::string& folder) {
  std::string::size_type at = 0;
#ifdef _WIN32
  // A drive letter and its root; "\\server", "\\?\", "\??\" and a drive-relative
  // "C:folder" are not.
  const char drive = folder.empty() ? '\0' : folder[0];
  if (folder.size() < 3 || !((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || folder[1] != ':') {
    return false;
  }
  at = 2;
#endif
  if (at >= folder.size() || !IsPathSeparator(folder[at])) return false;
  int pieces = 0;
  while (at < folder.size()) {
    std::string::size_type end = at + 1;
    while (end < folder.size() && !IsPathSeparator(folder[end])) ++end;
    const std::string piece = folder.substr(at + 1, end - at - 1);
    if (piece.empty() || piece == "." || piece == "..") return false;
#ifdef _WIN32
    // A stream name, or a trailing dot or blank that Windows drops, would name
    // something else than the text says.
    if (piece.find(':') != std::string::npos || piece.back() == '.' || piece.back() == ' ') return false;
#endif
    ++pieces;
    at = end;
  }
  return pieces > 0;
}

bool Updater::ReadInstalledProduct() {
  // The record says where SYSTEM downloads and runs a program and what it deletes:
  // a key that anybody but the administrators may change is no record of theirs.
  // The keys above count too: whoever may change one could put another key in the
  // record's place.
  HKEY key = OpenTrustedKey("SOFTWARE\\Kestrine\\Zelvo\\2.0");
  if (key == NULL) {
    WriteLog(3, "%s", "Open Zelvo Reg failed for read.");
    return false;
  }

  char buffer[128];
  if (!QueryText(key, "Path", buffer)) {
    WriteLog(3, "%s", "read installed path from Reg failed.");
    RegCloseKey(key);
    return false;
  }
  // Installers often end "Path" with a separator. Its parent is the product's folder
  // all the same, never the installed version's own folder, which the clean-up
  // would empty.
  installedPath = buffer;
  while (!installedPath.empty() && IsPathSeparator(installedPath.back())) installedPath.pop_back();
  std::string::size_type separator = installedPath.size();
  while (separator > 0 && !IsPathSeparator(installedPath[separator - 1])) --separator;
  if (separator > 0) {
    installedFolderName = installedPath.substr(separator);
    installedPath.erase(separator - 1);
    installFolder = installedPath;
  } else {
    installedFolderName.clear();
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
