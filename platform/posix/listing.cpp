// Folder listing, current folder and deletion, as the Windows runtime offers them.
// A listing describes each entry by lstat, so a symbolic link is a reparse point
// and never looks like a plain folder that a walk would enter; so is the root of a
// mount, as a mounted folder is on Windows.
//
// A walk goes down by name and comes back with "..", as on Windows, where every
// folder it stands in is held open and cannot be renamed or replaced. POSIX holds
// nothing, so the stand-in does it with descriptors: a folder entered by a plain
// name is opened without following a link, the folder it was entered from stays
// open, and ".." returns to that folder itself rather than to whatever ".." names
// by then. Names without a separator are looked up in the current folder only.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/internal.h"

namespace {

// Which folder is current, as the walk knows it: a new number each time a folder
// is entered, and the number it had when the walk comes back to it with "..".
unsigned long currentFolder = 0;
unsigned long lastFolderNumber = 0;

// A listing, and the folder it lists.
struct Listing {
  DIR* entries;
  unsigned long folder;
};

// What the listing last found at a name: whether _unlink may delete it as a file.
// A walk deletes each file right after listing it, so the listing's look at it
// spares _unlink a second one. Whatever takes the name in between is still
// deleted as an entry of this folder, never followed.
struct Listed {
  bool valid = false;
  unsigned long folder = 0;
  std::string name;
  bool deletable = false;
} lastListed;

// Windows deletes no read-only file, and the stand-in's read-only file is one its
// owner may not write, as the listing reports it. unlink(2) alone would delete it,
// for root at least. Nor does Windows delete a junction as a file: a link to a
// folder stays.
bool DeletableAsFile(mode_t mode, bool linkToFolder) {
  return !((S_ISREG(mode) && (mode & S_IWUSR) == 0) || (S_ISLNK(mode) && linkToFolder));
}

void Describe(int folder, unsigned long folderNumber, const dirent* entry, _finddata64i32_t* data) {
  std::memset(data, 0, sizeof *data);
  std::strncpy(data->name, entry->d_name, sizeof data->name - 1);
  lastListed.valid = false;
  struct statx info {};
  const unsigned int wanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME;
  if (statx(folder, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &info) != 0) {
    // Gone since it was listed: a plain file, whose deletion will fail harmlessly.
    data->attrib = _A_ARCH;
    return;
  }
  bool linkToFolder = false;
  if (S_ISLNK(info.stx_mode)) {
    struct stat target {};
    linkToFolder = fstatat(folder, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    data->attrib = FILE_ATTRIBUTE_REPARSE_POINT | (linkToFolder ? _A_SUBDIR : 0);
  } else if (S_ISDIR(info.stx_mode)) {
    data->attrib = _A_SUBDIR;
    if (zelvo_posix::IsMountRoot(folder, entry->d_name, &info)) data->attrib |= FILE_ATTRIBUTE_REPARSE_POINT;
  } else {
    data->attrib = _A_ARCH;
  }
  if ((info.stx_mode & S_IWUSR) == 0) data->attrib |= _A_RDONLY;
  data->time_create = info.stx_ctime.tv_sec;
  data->time_access = info.stx_atime.tv_sec;
  data->time_write = info.stx_mtime.tv_sec;
  data->size = static_cast<_fsize_t>(info.stx_size);
  lastListed.valid = true;
  lastListed.folder = folderNumber;
  lastListed.name = entry->d_name;
  lastListed.deletable = DeletableAsFile(info.stx_mode, linkToFolder);
}

// The next entry into data; false at the end of the listing.
bool Next(const Listing* listing, _finddata64i32_t* data) {
  errno = 0;
  const dirent* entry = readdir(listing->entries);
  if (entry == nullptr) {
    SetLastError(errno == 0 ? ERROR_FILE_NOT_FOUND : zelvo_posix::ErrorFromErrno(errno));
    if (errno == 0) errno = ENOENT;
    return false;
  }
  Describe(dirfd(listing->entries), listing->folder, entry, data);
  return true;
}

}  // namespace

std::intptr_t _findfirst64i32(const char* pattern, _finddata64i32_t* data) {
  if (pattern == nullptr || std::strcmp(pattern, "*") != 0 || data == nullptr) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder == -1) return zelvo_posix::CrtResult(-1);
  DIR* entries = fdopendir(folder);
  if (entries == nullptr) {
    const int error = errno;
    close(folder);
    errno = error;
    return zelvo_posix::CrtResult(-1);
  }
  auto* listing = new Listing{entries, currentFolder};
  if (!Next(listing, data)) {
    closedir(entries);
    delete listing;
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(listing);
}

int _findnext64i32(std::intptr_t handle, _finddata64i32_t* data) {
  if (handle == -1 || handle == 0 || data == nullptr) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return Next(reinterpret_cast<const Listing*>(handle), data) ? 0 : -1;
}

int _findclose(std::intptr_t handle) {
  if (handle == -1 || handle == 0) {
    errno = EINVAL;
    return -1;
  }
  auto* listing = reinterpret_cast<Listing*>(handle);
  const int result = closedir(listing->entries);
  delete listing;
  return result == 0 ? 0 : -1;
}

namespace {

// The folders a walk came down through, innermost last, each held open, with the
// number each had as the current folder.
struct Held {
  int descriptor;
  unsigned long number;
};
std::vector<Held> trail;

void DropTrail() {
  for (const Held& folder : trail) close(folder.descriptor);
  trail.clear();
}

bool IsPlainName(const char* path) {
  return *path != '\0' && std::strchr(path, '/') == nullptr && std::strcmp(path, ".") != 0 &&
         std::strcmp(path, "..") != 0;
}

}  // namespace

int _chdir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return zelvo_posix::CrtResult(-1);
  }
  if (std::strcmp(path, "..") == 0) {
    // Back to the folder the walk came from, never up through a name.
    if (trail.empty()) {
      errno = ENOENT;
      return zelvo_posix::CrtResult(-1);
    }
    const Held folder = trail.back();
    const int result = fchdir(folder.descriptor);
    if (result == 0) {
      trail.pop_back();
      close(folder.descriptor);
      currentFolder = folder.number;
    }
    return zelvo_posix::CrtResult(result);
  }
  if (IsPlainName(path)) {
    // Held for finding the way, not for reading: a folder that may be entered but
    // not listed is entered, as on Windows.
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here == -1) return zelvo_posix::CrtResult(-1);
    const int folder = openat(here, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link is refused as ENOTDIR would refuse a file.
    if (folder == -1 || fchdir(folder) != 0) {
      const int error = errno == ELOOP ? ENOTDIR : errno;
      if (folder != -1) close(folder);
      close(here);
      errno = error;
      return zelvo_posix::CrtResult(-1);
    }
    close(folder);
    trail.push_back(Held{here, currentFolder});
    currentFolder = ++lastFolderNumber;
    return 0;
  }
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(path, rest);
  const int target = openat(at, rest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int result = target == -1 ? -1 : fchdir(target);
  if (target != -1) {
    const int error = errno;
    close(target);
    errno = error;
  }
  if (result == 0) {
    DropTrail();
    currentFolder = ++lastFolderNumber;
  }
  return zelvo_posix::CrtResult(result);
}

int _rmdir(const char* path) {
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(path, rest);
  return zelvo_posix::CrtResult(path == nullptr ? (errno = EINVAL, -1) : unlinkat(at, rest.c_str(), AT_REMOVEDIR));
}

int _unlink(const char* path) {
  bool deletable = true;
  if (path != nullptr && lastListed.valid && lastListed.folder == currentFolder && lastListed.name == path) {
    deletable = lastListed.deletable;
  }
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(path, rest);
  if (path != nullptr && !(lastListed.valid && lastListed.folder == currentFolder && lastListed.name == path)) {
    struct stat info {};
    struct stat target {};
    deletable = fstatat(at, rest.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                DeletableAsFile(info.st_mode, S_ISLNK(info.st_mode) && fstatat(at, rest.c_str(), &target, 0) == 0 &&
                                                  S_ISDIR(target.st_mode));
  }
  lastListed.valid = false;
  if (!deletable) {
    errno = EACCES;
    return zelvo_posix::CrtResult(-1);
  }
  if (path == nullptr) {
    errno = EINVAL;
    return zelvo_posix::CrtResult(-1);
  }
  // unlinkat without AT_REMOVEDIR refuses a folder (EISDIR) and deletes a link, not
  // what it names.
  return zelvo_posix::CrtResult(unlinkat(at, rest.c_str(), 0));
}

char* _getcwd(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (getcwd(buffer, static_cast<std::size_t>(size)) == nullptr) {
    zelvo_posix::CrtResult(-1);
    return nullptr;
  }
  return buffer;
}
