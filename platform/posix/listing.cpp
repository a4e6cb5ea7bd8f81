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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/internal.h"

namespace {

void Describe(int folder, const dirent* entry, _finddata64i32_t* data) {
  std::memset(data, 0, sizeof *data);
  std::strncpy(data->name, entry->d_name, sizeof data->name - 1);
  struct stat info {};
  if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed: a plain file, whose deletion will fail harmlessly.
    data->attrib = _A_ARCH;
    return;
  }
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    data->attrib = FILE_ATTRIBUTE_REPARSE_POINT;
    if (fstatat(folder, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) data->attrib |= _A_SUBDIR;
  } else if (S_ISDIR(info.st_mode)) {
    data->attrib = _A_SUBDIR;
    if (zelvo_posix::IsMountRoot(folder, entry->d_name)) data->attrib |= FILE_ATTRIBUTE_REPARSE_POINT;
  } else {
    data->attrib = _A_ARCH;
  }
  if ((info.st_mode & S_IWUSR) == 0) data->attrib |= _A_RDONLY;
  data->time_create = info.st_ctime;
  data->time_access = info.st_atime;
  data->time_write = info.st_mtime;
  data->size = static_cast<_fsize_t>(info.st_size);
}

// The next entry into data; false at the end of the listing.
bool Next(DIR* listing, _finddata64i32_t* data) {
  errno = 0;
  const dirent* entry = readdir(listing);
  if (entry == nullptr) {
    SetLastError(errno == 0 ? ERROR_FILE_NOT_FOUND : zelvo_posix::ErrorFromErrno(errno));
    if (errno == 0) errno = ENOENT;
    return false;
  }
  Describe(dirfd(listing), entry, data);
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
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    const int error = errno;
    close(folder);
    errno = error;
    return zelvo_posix::CrtResult(-1);
  }
  if (!Next(listing, data)) {
    closedir(listing);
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
  return Next(reinterpret_cast<DIR*>(handle), data) ? 0 : -1;
}

int _findclose(std::intptr_t handle) {
  if (handle == -1 || handle == 0) {
    errno = EINVAL;
    return -1;
  }
  return closedir(reinterpret_cast<DIR*>(handle)) == 0 ? 0 : -1;
}

namespace {

// The folders a walk came down through, innermost last, each held open.
std::vector<int> trail;

void DropTrail() {
  for (int folder : trail) close(folder);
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
    const int folder = trail.back();
    const int result = fchdir(folder);
    if (result == 0) {
      trail.pop_back();
      close(folder);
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
    trail.push_back(here);
    return 0;
  }
  const int result = chdir(path);
  if (result == 0) DropTrail();
  return zelvo_posix::CrtResult(result);
}

int _rmdir(const char* path) { return zelvo_posix::CrtResult(rmdir(path)); }

int _unlink(const char* path) {
  // Windows deletes no read-only file, and the stand-in's read-only file is one
  // its owner may not write, as the listing reports it. unlink(2) alone would
  // delete it, for root at least. Nor does Windows delete a junction as a file: a
  // link to a folder stays.
  struct stat info {};
  struct stat target {};
  if (path != nullptr && lstat(path, &info) == 0 &&
      ((S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0) ||
       (S_ISLNK(info.st_mode) && stat(path, &target) == 0 && S_ISDIR(target.st_mode)))) {
    errno = EACCES;
    return zelvo_posix::CrtResult(-1);
  }
  // unlink(2) refuses a folder (EISDIR) and deletes a link, not what it names.
  return zelvo_posix::CrtResult(unlink(path));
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
