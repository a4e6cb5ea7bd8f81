#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace zelvo_posix {

int CrtResult(int posixResult) {
  if (posixResult == 0) return 0;
  const int error = errno;
  SetLastError(ErrorFromErrno(error));
  errno = error;
  return -1;
}

}  // namespace zelvo_posix

int _access(const char* path, int mode) {
  if (path == nullptr || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) {
    errno = EINVAL;
    return -1;
  }
  return access(path, mode) == 0 ? 0 : -1;
}

int _mkdir(const char* path) { return zelvo_posix::CrtResult(mkdir(path, 0755)); }
