#include "log/LogFolder.h"

#include <cstdio>
#include <cstring>

#include "platform/AnsiPath.h"
#include "platform/Trust.h"
#include "platform/win32.h"

namespace {

std::string logFolder;
bool resolved = false;
// The log folder was judged and found trusted: it is not judged again.
bool judgedTrusted = false;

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

// Every folder of the log's chain, held from when it is judged trusted until the
// process ends: none can be renamed or replaced while the pass writes there.
FolderChain logChain;

// The folders above `folder`, judged from the root of the volume down.
// Fails with the last-error code a creation below would give: a folder of the way
// that is missing, or one that others may steer, which counts as denied.
bool AboveTrusted(const std::string& folder) {
  const std::string::size_type cut = FindLastPathSeparator(folder);
  if (cut == std::string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // The parent of a folder just below the root is the root, separator and all.
  const std::string parent = folder.substr(0, FindPathSeparator(folder) == cut ? cut + 1 : cut);
  std::string piece;
  const char* reason = NULL;
  if (JudgeFolderPath(parent, false, piece, reason)) return true;
  SetLastError(GetFileAttributesA(piece.c_str()) == INVALID_FILE_ATTRIBUTES ? ERROR_PATH_NOT_FOUND
                                                                            : ERROR_ACCESS_DENIED);
  return false;
}

// The log's own folder, and every folder from the root of the volume down to it,
// walked as one path: another account that could change one, or remove or rename
// the log's folder from the folder above it, could send the log, and the reset that
// deletes it, anywhere. The folders above are judged as folders above: a right only
// to add to them is harmless. The log's own folder is the administrators' alone, as
// it stands: a folder this pass did not make is never re-permissioned, for it may
// be shared with other Kestrine software that keeps its own rights there. A folder
// that fails is not used; anybody else's link fails too.
// On success `folder` becomes the path as it was walked, every administrator's link
// on the way resolved, and the chain stays held.
bool Trusted(std::string& folder) {
  std::string piece;
  const char* reason = NULL;
  std::string resolved;
  const bool trusted = JudgeFolderPath(folder, true, piece, reason, &resolved, &logChain);
  if (trusted) folder = resolved;
  return trusted;
}

// Creates a folder of the log's chain, only below folders that no other account can
// steer: otherwise root would make it wherever they point.
bool CreateLogFolder(const std::string& folder) { return AboveTrusted(folder) && CreateAdminFolder(folder); }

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
  std::string base = buffer;

  logFolder = base + Piece("Kestrine") + Piece("Vantor") + Piece("2.0");
  if (_access(logFolder.c_str(), 0) != -1 && _access(logFolder.c_str(), 2) != -1 && Trusted(logFolder)) {
    judgedTrusted = true;
    return;
  }

  // An existing folder fails the creation like any other cause.
  logFolder = base + Piece("Kestrine");
  bool created = CreateLogFolder(logFolder);
  if (!created) {
    DWORD error = GetLastError();
    std::printf("mkdir Path failed, error=%u, path=%s\n", static_cast<unsigned>(error), logFolder.c_str());
    std::fflush(stdout);

    if (ReadVariable("APPDATA", buffer)) {
      base = buffer;
      logFolder = base + Piece("Kestrine");
      created = CreateLogFolder(logFolder);
    }
    if (!created) {
      PrintError("Get APPDATA Path failed, error=%u\n", GetLastError());

      if (ReadVariable("TEMP", buffer)) {
        base = buffer;
        logFolder = base + Piece("Kestrine");
        // One that exists already is the log folder itself, if it passes below.
        if (!CreateLogFolder(logFolder)) return;
      } else {
        PrintError("Get TEMP Path failed, error=%u\n", GetLastError());
        return;
      }
    }
  }

  logFolder += Piece("Vantor");
  CreateLogFolder(logFolder);
  logFolder += Piece("2.0");
  CreateLogFolder(logFolder);
}

}  // namespace

const std::string& GetLogFolder() {
  if (resolved) return logFolder;
  resolved = true;
  Resolve();
  // Whatever the chain ended on, the log goes only where no other account can
  // reach. A folder that is not there yet may still come, and is judged when the
  // log is opened.
  if (!judgedTrusted && GetFileAttributesA(logFolder.c_str()) != INVALID_FILE_ATTRIBUTES) {
    judgedTrusted = Trusted(logFolder);
    if (!judgedTrusted) {
      std::printf("Log folder not trusted, path=%s, the pass runs without a log file\n", logFolder.c_str());
      std::fflush(stdout);
      logFolder.clear();
    }
  }
  return logFolder;
}

bool IsLogFolderTrusted() {
  // Once judged trusted, it stays so: only administrators can change it or any folder
  // above it. One that was not there yet is judged when it has come.
  GetLogFolder();
  if (!judgedTrusted && !logFolder.empty()) judgedTrusted = Trusted(logFolder);
  return judgedTrusted;
}
