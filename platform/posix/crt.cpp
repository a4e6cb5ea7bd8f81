#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace {

int FailWithErrno() {
  SetLastError(zelvo_posix::ErrorFromErrno(errno));
  return -1;
}

int Result(int posixResult) { return posixResult == 0 ? 0 : FailWithErrno(); }

struct Listing {
  DIR* dir;
};

// Windows attribute word of one entry of an open listing. The entry is looked at
// through the listing's own folder, so a change of the current folder between
// calls does not matter.
unsigned AttributesOf(DIR* dir, const char* name) {
  struct stat info {};
  if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return _A_ARCH;
  if (S_ISLNK(info.st_mode)) {
    // Like a junction: never taken for a plain folder, never entered.
    unsigned attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    if (fstatat(dirfd(dir), name, &target, 0) == 0 && S_ISDIR(target.st_mode)) attributes |= _A_SUBDIR;
    return attributes;
  }
  unsigned attributes = S_ISDIR(info.st_mode) ? _A_SUBDIR : _A_ARCH;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= _A_RDONLY;
  return attributes;
}

bool NextEntry(Listing* listing, _finddata64i32_t* data) {
  errno = 0;
  dirent* entry = readdir(listing->dir);
  if (entry == nullptr) return false;
  std::memset(data, 0, sizeof *data);
  std::strncpy(data->name, entry->d_name, sizeof data->name - 1);
  data->attrib = AttributesOf(listing->dir, entry->d_name);
  struct stat info {};
  if (fstatat(dirfd(listing->dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    data->time_create = info.st_ctime;
    data->time_access = info.st_atime;
    data->time_write = info.st_mtime;
    data->size = static_cast<std::uint32_t>(info.st_size);
  }
  return true;
}

}  // namespace

int _access(const char* path, int mode) {
  if (path == nullptr || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) {
    errno = EINVAL;
    return -1;
  }
  return access(path, mode) == 0 ? 0 : -1;
}

int _mkdir(const char* path) { return Result(mkdir(path, 0755)); }

int _chdir(const char* path) { return Result(chdir(path)); }

int _rmdir(const char* path) { return Result(rmdir(path)); }

int _unlink(const char* path) { return Result(unlink(path)); }

std::intptr_t _findfirst64i32(const char* pattern, _finddata64i32_t* data) {
  if (pattern == nullptr || data == nullptr || std::strcmp(pattern, "*") != 0) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  DIR* dir = opendir(".");
  if (dir == nullptr) return FailWithErrno();
  auto* listing = new Listing{dir};
  if (!NextEntry(listing, data)) {
    closedir(dir);
    delete listing;
    errno = ENOENT;
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(listing);
}

int _findnext64i32(std::intptr_t handle, _finddata64i32_t* data) {
  if (handle == -1 || handle == 0 || data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!NextEntry(reinterpret_cast<Listing*>(handle), data)) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int _findclose(std::intptr_t handle) {
  if (handle == -1 || handle == 0) {
    errno = EINVAL;
    return -1;
  }
  auto* listing = reinterpret_cast<Listing*>(handle);
  closedir(listing->dir);
  delete listing;
  return 0;
}
