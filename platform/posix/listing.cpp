// Folder listing, current folder and deletion, as the Windows runtime offers them.
// A listing describes each entry by lstat, so a symbolic link is a reparse point
// and never looks like a plain folder that a walk would enter.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  } else {
    data->attrib = S_ISDIR(info.st_mode) ? _A_SUBDIR : _A_ARCH;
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

int _chdir(const char* path) { return zelvo_posix::CrtResult(chdir(path)); }

int _rmdir(const char* path) { return zelvo_posix::CrtResult(rmdir(path)); }

int _unlink(const char* path) {
  // Windows deletes no read-only file, and the stand-in's read-only file is one
  // its owner may not write, as the listing reports it. unlink(2) alone would
  // delete it, for root at least.
  struct stat info {};
  if (path != nullptr && lstat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0) {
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
