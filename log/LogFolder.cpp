#include "log/LogFolder.h"

#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace {

std::string logFolder;

std::string Piece(const char* name) { return std::string(1, kPathSeparator) + name; }

// Reads a variable into the buffer. One that does not fit counts as not set: the
// buffer still holds the previous candidate, which must not be taken for it.
bool ReadVariable(const char* name, char (&buffer)[260]) {
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (length == 0) return false;
  if (length >= sizeof buffer) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

const std::string& GetLogFolder() {
  if (!logFolder.empty()) return logFolder;

  char buffer[260];
  std::memset(buffer, 0, sizeof buffer);
  // When the shell has no answer the buffer stays empty and the candidates start
  // at the root of the current drive.
  SHGetSpecialFolderPathA(NULL, buffer, CSIDL_COMMON_APPDATA, FALSE);

  logFolder = buffer + Piece("Kestrine") + Piece("Vantor") + Piece("2.0");
  if (_access(logFolder.c_str(), 0) != -1 && _access(logFolder.c_str(), 2) != -1) return logFolder;

  // An existing folder fails the creation like any other cause: only a folder
  // created now is trusted to be ours and writable.
  logFolder = buffer + Piece("Kestrine");
  bool created = _mkdir(logFolder.c_str()) == 0;
  if (!created) {
    DWORD error = GetLastError();
    std::printf("mkdir Path failed, error=%u, path=%s\n", static_cast<unsigned>(error), logFolder.c_str());
    std::fflush(stdout);

    if (ReadVariable("APPDATA", buffer)) {
      logFolder = buffer + Piece("Kestrine");
      created = _mkdir(logFolder.c_str()) == 0;
    }
    if (!created) {
      error = GetLastError();
      std::printf("Get APPDATA Path failed, error=%u\n", static_cast<unsigned>(error));
      std::fflush(stdout);

      if (ReadVariable("TEMP", buffer)) {
        logFolder = buffer + Piece("Kestrine");
        if (_mkdir(logFolder.c_str()) != 0) return logFolder;
      } else {
        error = GetLastError();
        std::printf("Get TEMP Path failed, error=%u\n", static_cast<unsigned>(error));
        std::fflush(stdout);
        return logFolder;
      }
    }
  }

  logFolder += Piece("Vantor");
  _mkdir(logFolder.c_str());
  logFolder += Piece("2.0");
  _mkdir(logFolder.c_str());
  return logFolder;
}
