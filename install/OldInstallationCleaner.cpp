#include <cstring>
#include <string>
#include <vector>

#include "install/InstalledProduct.h"
#include "log/LogWriter.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "updater/Updater.h"

namespace {

const std::size_t kPathBufferSize = 260;

// The most entries one clean-up lists, all folders together. Whatever a user keeps
// creating inside an old version while the walk runs, the pass ends: what is left
// goes at the next pass. An old version of the product holds a few thousand.
const unsigned long kMostListedEntries = 50000;

// Holds a folder of the walk open for as long as the walk is inside it. Held without
// delete sharing, it cannot be renamed, replaced or deleted meanwhile, so the names
// the walk uses keep naming what was listed. A link, a junction or a mounted folder
// that took a listed folder's place is refused and never entered.
// The top of the walk is the product's folder as it was judged, every link on the way
// resolved: the folder an administrator mounted there is taken, `mounted`.
HANDLE HoldFolder(const char* name, bool mounted = false) {
  HANDLE folder = CreateFileA(name, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (mounted ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), NULL);
  if (folder == INVALID_HANDLE_VALUE) return folder;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(folder, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (!mounted && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    CloseHandle(folder);
    return INVALID_HANDLE_VALUE;
  }
  return folder;
}

// The current folder is the held one: the same volume and file index. Entering a
// folder by name follows whatever that name reaches now, so the walk checks where
// it stands before it deletes anything.
bool IsCurrentFolder(HANDLE held) {
  HANDLE current = CreateFileA(".", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (current == INVALID_HANDLE_VALUE) return false;
  const bool same = IsSameFile(current, held);
  CloseHandle(current);
  return same;
}

struct Listed {
  std::string name;
  unsigned attrib;
};

// What is left of this pass's listing budget, and whether it ran out with entries
// still unlisted.
unsigned long budget = 0;
bool budgetSpent = false;
// The product's folder, as the walk holds it: what goes from there is an old version.
HANDLE walkTop = INVALID_HANDLE_VALUE;
// The installed version's own folder, held for the whole walk: a listed folder that
// is the same folder (the same volume and file index) stays, whatever its name. Names
// compared as text cannot tell: Windows matches a name without regard to the case of
// letters far beyond ASCII, and the record may spell it otherwise than the disk.
HANDLE keptFolder = INVALID_HANDLE_VALUE;

// The current folder's entries, read to the end before any is acted on, so that what
// appears while the walk works here is left to the next pass. False when the listing
// cannot be started.
bool ListCurrentFolder(std::vector<Listed>& entries) {
  _finddata64i32_t entry;
  std::memset(&entry, 0, sizeof entry);
  const intptr_t listing = _findfirst64i32("*", &entry);
  if (listing == -1) return false;
  do {
    if (budget == 0) {
      budgetSpent = true;
      break;
    }
    --budget;
    entries.push_back(Listed{entry.name, entry.attrib});
  } while (_findnext64i32(listing, &entry) == 0);
  _findclose(listing);
  return true;
}

}  // namespace

void Updater::CleanOldInstallation() {
  cleanUpFailure.clear();
  // A record that names no version folder proves no product folder: what it names
  // could be the product's own folder, and the one above the vendor's, with its other
  // products in it.
  if (cleanUpRefusal != NULL) {
    std::string piece;
    if (OffPiece(recordedPath, piece) == NULL) piece = recordedPath;
    WriteRefusal(recordedPath, piece, cleanUpRefusal);
    return;
  }
  // Only a folder no other account can steer, from the root of the volume down: one
  // that a user could swap for a link would have root empty any folder it names.
  std::string folder;
  FolderChain chain;
  HANDLE top =
      IsUsableInstallFolder(installedPath, folder, &chain) ? HoldFolder(folder.c_str(), true) : INVALID_HANDLE_VALUE;
  if (top == INVALID_HANDLE_VALUE || _chdir(folder.c_str()) != 0 || !IsCurrentFolder(top)) {
    WriteLog(2, "chdir failed: %s", installedPath.c_str());
    cleanUpFailure = "chdir failed: " + installedPath;
    if (top != INVALID_HANDLE_VALUE) CloseHandle(top);
    return;
  }
  // The product's folder is proven by what it holds: the installed version's own
  // folder, a real one. A record that names a folder that is not there (a setup
  // that failed half-way, a value with a stray blank or line end) would otherwise
  // have every version removed, the working one included.
  HANDLE recorded = IsPlainChildName(installedFolderName) && installedFolderName[0] != '.'
                        ? HoldFolder(installedFolderName.c_str())
                        : INVALID_HANDLE_VALUE;
  if (recorded == INVALID_HANDLE_VALUE || IsSameFile(recorded, top)) {
    // The change into the product's folder worked: the refusal alone says why
    // nothing is removed, and names the version's folder that was looked for.
    const std::string versionFolder = installedPath + kPathSeparator + installedFolderName;
    WriteRefusal(versionFolder, versionFolder, "not there as a plain folder");
    if (recorded != INVALID_HANDLE_VALUE) CloseHandle(recorded);
    CloseHandle(top);
    return;
  }
  budget = kMostListedEntries;
  budgetSpent = false;
  keptFolder = recorded;
  walkTop = top;
  RemoveFolderContents(folder, top);
  walkTop = INVALID_HANDLE_VALUE;
  keptFolder = INVALID_HANDLE_VALUE;
  CloseHandle(recorded);
  CloseHandle(top);
  if (budgetSpent) {
    WriteLog(2, "Clean-up listed %u entries, the most one pass lists: the rest is left for the next pass.",
             static_cast<unsigned>(kMostListedEntries));
  }
}

// Depth first, in the current folder, which `folder` names in the log and `self`
// holds. Sub-folders are entered by name and left with "..", and every deletion
// names an entry of the current folder, so nothing is ever removed but what this
// walk listed, whatever is renamed, swapped or linked while it runs. After every
// change of folder the walk checks that it stands in the held folder it meant to
// reach. False when it does not, or when the listing budget is spent: the walk has
// lost its place, or has done its share for this pass, and stops altogether.
bool Updater::RemoveFolderContents(const std::string& folder, HANDLE self) {
  std::vector<Listed> entries;
  if (!ListCurrentFolder(entries)) {
    WriteLog(2, "%s", "_findfirst error!");
    // Below the top a folder left whole is only an old version not yet gone; at the
    // top nothing was looked at, which the pass's outcome must not call a clean-up.
    if (self == walkTop) cleanUpFailure = "_findfirst error! in " + folder;
    return true;
  }
  bool goOn = budget > 0;
  for (const Listed& entry : entries) {
    const std::string& name = entry.name;
    if (name == "2.0" || name == installedVersion || IsSameFolderName(name, installedFolderName) || name[0] == '.') {
      continue;
    }
    // A path that would not fit its 260-byte buffer is left alone: a cut one could
    // name another entry. So is a name that a call by name would not reach as it
    // reads: " .." enters this very folder on Windows, "a." names "a".
    if (folder.size() + 1 + name.size() >= kPathBufferSize || !IsPlainChildName(name)) continue;
    // As the log shows it: a listed name is outside text, which must not start a line
    // of its own.
    const std::string path = folder + kPathSeparator + LogText(name);
    // Only a plain folder is entered: a link, a junction, a mounted or a read-only
    // folder is handled as a file, whose deletion leaves it and everything behind
    // it whole.
    if (entry.attrib != _A_SUBDIR) {
      _unlink(name.c_str());
      WriteLog(1, "Remove file: %s", path.c_str());
      continue;
    }
    HANDLE held = HoldFolder(name.c_str());
    if (held != INVALID_HANDLE_VALUE &&
        (IsSameFile(held, self) || (keptFolder != INVALID_HANDLE_VALUE && IsSameFile(held, keptFolder)))) {
      // The name leads back to this folder, or is the installed version's own folder
      // under another spelling: never entered, never removed.
      CloseHandle(held);
      continue;
    }
    bool inPlace = true;
    if (held == INVALID_HANDLE_VALUE || _chdir(name.c_str()) != 0) {
      WriteLog(2, "chdir failed: %s", path.c_str());
    } else if (!IsCurrentFolder(held)) {
      // Not where the walk meant to be: nothing here is to be deleted, and the way
      // back is not known.
      WriteLog(2, "chdir failed: %s", path.c_str());
      inPlace = false;
    } else {
      goOn = RemoveFolderContents(path, held);
      if (_chdir("..") != 0 || !IsCurrentFolder(self)) {
        WriteLog(2, "chdir failed: %s", folder.c_str());
        inPlace = false;
      }
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (!inPlace) return false;
    WriteLog(1, "Remove dir: %s", path.c_str());
    if (_rmdir(name.c_str()) == 0 && self == walkTop) ++removedVersions;
    if (!goOn) return false;
  }
  return goOn;
}
