#include "log/LogFolder.h"

#include <cstdio>
#include <cstring>

#include "platform/Trust.h"
#include "platform/win32.h"

namespace {

std::string logFolder;
// The folder the candidate was built on: the all-users folder, APPDATA or TEMP.
// Only what lies below it is the updater's to judge.
std::string logBase;
bool resolved = false;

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

// The folders from below `base` down to `folder` are real folders, no link, junction
// or mounted folder, and only administrators may change them. Another account that
// could change one could send the log, and the reset that deletes it, anywhere.
// With `adopt`, a folder of an administrator's that lets others add files (one made
// before the updater gave its folders their own security, which it then took from
// the folder above) gets that security now; a folder of any other owner, a link or a
// mounted folder still fails.
bool Trusted(const std::string& base, const std::string& folder, bool adopt = false) {
  for (std::string::size_type end = base.size() + 1; end <= folder.size(); ++end) {
    if (end != folder.size() && folder[end] != kPathSeparator) continue;
    const std::string piece = folder.substr(0, end);
    if (!IsPlainFolder(piece) || (!IsAdminOnlyFolder(piece) && !(adopt && MakeAdminOnlyFolder(piece)))) return false;
  }
  return true;
}

bool Adopt(const std::string& base, const std::string& folder) { return Trusted(base, folder, true); }

// Makes base + "\Kestrine" for the log, or takes the one an earlier pass made there
// with the whole chain below it: a pass that once fell back keeps its log in the same
// place from then on. Fails with the creation's error otherwise.
bool CreateOrReuse(const std::string& base, const std::string& kestrine) {
  if (CreateAdminFolder(kestrine)) return true;
  const DWORD error = GetLastError();
  const std::string own = kestrine + Piece("Vantor") + Piece("2.0");
  if (error == ERROR_ALREADY_EXISTS && _access(own.c_str(), 0) != -1 && Adopt(base, own)) return true;
  SetLastError(error);
  return false;
}

void PrintError(const char* format, DWORD error) {
  std::printf(format, static_cast<unsigned>(error));
  std::fflush(stdout);
}

void Resolve() {
  char buffer[260];
  std::memset(buffer, 0, sizeof buffer);
  // When the shell has no answer the buffer stays empty and the candidates start
  // at the root of the current drive.
  SHGetSpecialFolderPathA(NULL, buffer, CSIDL_COMMON_APPDATA, FALSE);
  std::string& base = logBase;
  base = buffer;

  logFolder = base + Piece("Kestrine") + Piece("Vantor") + Piece("2.0");
  if (_access(logFolder.c_str(), 0) != -1 && _access(logFolder.c_str(), 2) != -1 && Adopt(base, logFolder)) {
    return;
  }

  // An existing folder fails the creation like any other cause. The fallbacks take
  // one that an earlier pass made, whole, as their own.
  logFolder = base + Piece("Kestrine");
  bool created = CreateAdminFolder(logFolder);
  if (!created) {
    DWORD error = GetLastError();
    std::printf("mkdir Path failed, error=%u, path=%s\n", static_cast<unsigned>(error), logFolder.c_str());
    std::fflush(stdout);

    if (ReadVariable("APPDATA", buffer)) {
      base = buffer;
      logFolder = base + Piece("Kestrine");
      created = CreateOrReuse(base, logFolder);
    }
    if (!created) {
      PrintError("Get APPDATA Path failed, error=%u\n", GetLastError());

      if (ReadVariable("TEMP", buffer)) {
        base = buffer;
        logFolder = base + Piece("Kestrine");
        if (!CreateOrReuse(base, logFolder)) return;
      } else {
        PrintError("Get TEMP Path failed, error=%u\n", GetLastError());
        return;
      }
    }
  }

  logFolder += Piece("Vantor");
  CreateAdminFolder(logFolder);
  logFolder += Piece("2.0");
  CreateAdminFolder(logFolder);
}

}  // namespace

const std::string& GetLogFolder() {
  if (resolved) return logFolder;
  resolved = true;
  Resolve();
  // Whatever the chain ended on, the log goes only where no other account can
  // reach. A folder that is not there yet may still come, and is judged when the
  // log is opened.
  if (GetFileAttributesA(logFolder.c_str()) != INVALID_FILE_ATTRIBUTES && !Adopt(logBase, logFolder)) {
    std::printf("Log folder not trusted, path=%s, the pass runs without a log file\n", logFolder.c_str());
    std::fflush(stdout);
    logFolder.clear();
  }
  return logFolder;
}

bool IsLogFolderTrusted() {
  const std::string& folder = GetLogFolder();
  return !folder.empty() && Trusted(logBase, folder);
}
