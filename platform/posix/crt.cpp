/*
 * Carries out the C runtime's underscore-named file calls with POSIX ones. Calls that take a path
 * have HeldFolderFor turn it into a folder descriptor and a remaining name, and look that name up
 * relative to the descriptor. Failures of the system calls mostly pass through CrtResult, which
 * sets the last error beside errno; _access and _fdopen do not use it.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace zelvo_posix {

int CrtResult(int posixResult) {
  if (posixResult == 0) return 0;
  // Saved first and put back after, since the calls in between may change errno.
  const int error = errno;
  SetLastError(ErrorFromErrno(error));
  errno = error;
  return -1;
}

}  // namespace zelvo_posix

int _access(const char* path, int mode) {
  // The accepted modes equal F_OK, W_OK, R_OK and R_OK | W_OK, so faccessat takes them unchanged;
  // 1, execute, is refused.
  if (path == nullptr || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) {
    errno = EINVAL;
    return -1;
  }
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(path, rest);
  return faccessat(at, rest.c_str(), mode, 0) == 0 ? 0 : -1;
}

int _mkdir(const char* path) {
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(path, rest);
  return zelvo_posix::CrtResult(path == nullptr ? (errno = EINVAL, -1) : mkdirat(at, rest.c_str(), 0755));
}

int _open(const char* path, int flags, int mode) {
  // _O_BINARY is accepted but changes nothing below; an unlisted flag fails the call instead of
  // being dropped.
  const int known = _O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_EXCL | _O_BINARY;
  if (path == nullptr || (flags & ~known) != 0 || (mode & ~(_S_IREAD | _S_IWRITE)) != 0) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int posixFlags = O_CLOEXEC | O_NOFOLLOW;
  if (flags & _O_RDWR) {
    posixFlags |= O_RDWR;
  } else if (flags & _O_WRONLY) {
    posixFlags |= O_WRONLY;
  } else {
    posixFlags |= O_RDONLY;
  }
  if (flags & _O_CREAT) posixFlags |= O_CREAT;
  if (flags & _O_TRUNC) posixFlags |= O_TRUNC;
  if (flags & _O_EXCL) posixFlags |= O_EXCL;
  // On Windows a new file takes its rights from the folder, and the updater's folders
  // let users read what they hold: read for all, write for the owner alone.
  mode_t posixMode = 0;
  // Both bits give 0444 | 0200 = 0644; a umask of 077 would cut that to 0600 at openat, which the
  // fchmod below undoes.
  if (mode & _S_IREAD) posixMode |= S_IRUSR | S_IRGRP | S_IROTH;
  if (mode & _S_IWRITE) posixMode |= S_IWUSR;
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(path, rest);
  const int descriptor = openat(at, rest.c_str(), posixFlags, posixMode);
  if (descriptor == -1) {
    // Called only to set the last error, while errno is still openat's.
    zelvo_posix::CrtResult(-1);
    return -1;
  }
  // Windows has no umask. Only a file this call made is changed.
  if ((flags & _O_CREAT) != 0 && (flags & _O_EXCL) != 0) fchmod(descriptor, posixMode);
  return descriptor;
}

int _close(int descriptor) { return zelvo_posix::CrtResult(close(descriptor)); }

std::FILE* _fdopen(int descriptor, const char* mode) { return fdopen(descriptor, mode); }

int _chsize(int descriptor, long size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  return zelvo_posix::CrtResult(ftruncate(descriptor, static_cast<off_t>(size)));
}
