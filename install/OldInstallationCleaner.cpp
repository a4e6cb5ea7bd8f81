#include <cstring>

#include "log/LogWriter.h"
#include "platform/win32.h"
#include "updater/Updater.h"

namespace {

const std::size_t kPathBufferSize = 260;

bool IsAbsolute(const std::string& path) {
#ifdef _WIN32
  return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         path.compare(0, 2, "\\\\") == 0;
#else
  return !path.empty() && path[0] == '/';
#endif
}

}  // namespace

void Updater::CleanOldInstallation() {
  if (_chdir(installedPath.c_str()) != 0) {
    WriteLog(2, "chdir failed: %s", installedPath.c_str());
    return;
  }
  std::string top = installedPath;
  if (!IsAbsolute(top)) {
    // The walk changes the current folder as it goes, so a relative path would name
    // another folder a level down: work from the absolute one instead.
    char absolute[kPathBufferSize];
    if (_getcwd(absolute, static_cast<int>(sizeof absolute)) == NULL) {
      WriteLog(2, "chdir failed: %s", installedPath.c_str());
      return;
    }
    top = absolute;
  }
  RemoveFolderContents(top);
}

// Depth first. Every folder is made current by its full path just before it is
// listed, and every deletion names its full path, so where a failed _chdir left the
// current folder never changes what is removed.
void Updater::RemoveFolderContents(const std::string& folder) {
  if (_chdir(folder.c_str()) != 0) {
    WriteLog(2, "chdir failed: %s", folder.c_str());
    return;
  }
  _finddata64i32_t entry;
  std::memset(&entry, 0, sizeof entry);
  const intptr_t listing = _findfirst64i32("*", &entry);
  if (listing == -1) {
    WriteLog(2, "%s", "_findfirst error!");
    return;
  }
  do {
    const std::string name = entry.name;
    if (name == "2.0" || name == installedVersion || name[0] == '.') continue;
    // A path that would not fit its 260-byte buffer is left alone: a cut one could
    // name another entry.
    if (folder.size() + 1 + name.size() >= kPathBufferSize) continue;
    const std::string path = folder + kPathSeparator + name;
    // Only a plain folder is entered: a link, a junction or a read-only folder is
    // handled as a file, whose deletion leaves it and everything behind it whole.
    if (entry.attrib == _A_SUBDIR) {
      RemoveFolderContents(path);
      WriteLog(1, "Remove dir: %s", path.c_str());
      _chdir("..");
      _rmdir(path.c_str());
    } else {
      _unlink(path.c_str());
      WriteLog(1, "Remove file: %s", path.c_str());
    }
  } while (_findnext64i32(listing, &entry) == 0);
  _findclose(listing);
}
