#include <cstring>

#include "install/InstalledProduct.h"
#include "log/LogWriter.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "updater/Updater.h"

namespace {

const std::size_t kPathBufferSize = 260;

// The folder "Path" names, as the file system finds it: on Windows without regard
// to letter case, or the clean-up would remove the very folder the record names.
bool IsRecordedFolder(const std::string& name, const std::string& recorded) {
  if (recorded.empty() || name.size() != recorded.size()) return false;
#ifdef _WIN32
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char a = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    const char b = recorded[i] >= 'A' && recorded[i] <= 'Z' ? static_cast<char>(recorded[i] - 'A' + 'a') : recorded[i];
    if (a != b) return false;
  }
  return true;
#else
  return name == recorded;
#endif
}

// Holds a folder of the walk open for as long as the walk is inside it. Held without
// delete sharing, it cannot be renamed, replaced or deleted meanwhile, so the names
// the walk uses keep naming what was listed. A link, a junction or a mounted folder
// that took a listed folder's place is refused, when asked, and never entered.
HANDLE HoldFolder(const char* name, bool refuseReparsePoint) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (refuseReparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE folder = CreateFileA(name, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              flags, NULL);
  if (folder == INVALID_HANDLE_VALUE) return folder;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(folder, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (refuseReparsePoint && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    CloseHandle(folder);
    return INVALID_HANDLE_VALUE;
  }
  return folder;
}

// The current folder is the held one: the same volume and file index. Entering a
// folder by name follows whatever it has become since it was held (a mount point
// set on it, on Windows), so the walk checks where it stands before it deletes.
bool IsCurrentFolder(HANDLE held) {
  HANDLE current = CreateFileA(".", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (current == INVALID_HANDLE_VALUE) return false;
  const bool same = IsSameFile(current, held);
  CloseHandle(current);
  return same;
}

// A name the listing gave that is a plain child of the folder. The ANSI listing maps
// characters it cannot show to look-alikes ("best fit"): U+FF3C, the full-width
// reverse solidus, comes back as "\\", and a name could climb out of the folder.
bool IsPlainName(const std::string& name) {
#ifdef _WIN32
  return name.find_first_of("\\/:") == std::string::npos;
#else
  return !name.empty();
#endif
}

}  // namespace

void Updater::CleanOldInstallation() {
  // Only a folder no other account can steer, from the root of the volume down: one
  // that a user could swap for a link would have root empty any folder it names.
  HANDLE top = IsLocalInstallFolder(installedPath) && IsTrustedFolderPath(installedPath)
                   ? HoldFolder(installedPath.c_str(), true)
                   : INVALID_HANDLE_VALUE;
  if (top == INVALID_HANDLE_VALUE || _chdir(installedPath.c_str()) != 0 || !IsCurrentFolder(top)) {
    WriteLog(2, "chdir failed: %s", installedPath.c_str());
    if (top != INVALID_HANDLE_VALUE) CloseHandle(top);
    return;
  }
  RemoveFolderContents(installedPath);
  CloseHandle(top);
}

// Depth first, in the current folder, which `folder` names in the log. Sub-folders
// are entered by name and left with "..", and every deletion names an entry of the
// current folder, so nothing is ever removed but what this walk listed, whatever is
// renamed, swapped or linked while it runs. False when the walk could not get back
// to a folder it came from: then it has lost its place and stops altogether.
bool Updater::RemoveFolderContents(const std::string& folder) {
  _finddata64i32_t entry;
  std::memset(&entry, 0, sizeof entry);
  const intptr_t listing = _findfirst64i32("*", &entry);
  if (listing == -1) {
    WriteLog(2, "%s", "_findfirst error!");
    return true;
  }
  bool inPlace = true;
  do {
    const std::string name = entry.name;
    if (name == "2.0" || name == installedVersion || IsRecordedFolder(name, installedFolderName) || name[0] == '.') {
      continue;
    }
    // A path that would not fit its 260-byte buffer is left alone: a cut one could
    // name another entry. So is a name that is no plain child of this folder.
    if (folder.size() + 1 + name.size() >= kPathBufferSize || !IsPlainName(name)) continue;
    // As the log shows it: a listed name is outside text, which must not start a line
    // of its own.
    const std::string path = folder + kPathSeparator + LogText(name);
    // Only a plain folder is entered: a link, a junction, a mounted or a read-only
    // folder is handled as a file, whose deletion leaves it and everything behind
    // it whole.
    if (entry.attrib == _A_SUBDIR) {
      HANDLE held = HoldFolder(entry.name, true);
      if (held == INVALID_HANDLE_VALUE || _chdir(entry.name) != 0) {
        WriteLog(2, "chdir failed: %s", path.c_str());
      } else if (!IsCurrentFolder(held)) {
        // Not where the walk meant to be: nothing here is to be deleted, and the way
        // back is not known.
        WriteLog(2, "chdir failed: %s", path.c_str());
        inPlace = false;
      } else if (!RemoveFolderContents(path)) {
        inPlace = false;
      } else if (_chdir("..") != 0) {
        WriteLog(2, "chdir failed: %s", folder.c_str());
        inPlace = false;
      }
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      if (!inPlace) break;
      WriteLog(1, "Remove dir: %s", path.c_str());
      _rmdir(entry.name);
    } else {
      _unlink(entry.name);
      WriteLog(1, "Remove file: %s", path.c_str());
    }
  } while (_findnext64i32(listing, &entry) == 0);
  _findclose(listing);
  return inPlace;
}
