#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace {

int FailWithErrno() {
  SetLastError(zelvo_posix::ErrorFromErrno(errno));
  return -1;
}

int Result(int posixResult) { return posixResult == 0 ? 0 : FailWithErrno(); }

}  // namespace

int _access(const char* path, int mode) {
  if (path == nullptr || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) {
    errno = EINVAL;
    return -1;
  }
  return access(path, mode) == 0 ? 0 : -1;
}

int _mkdir(const char* path) { return Result(mkdir(path, 0755)); }
