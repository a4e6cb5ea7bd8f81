// The pass's named mutex as a lock file. flock, not a lock of the file's contents:
// the system drops it when the holder ends however it ends, and a second pass that
// only tries never waits.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AdminSecurity.h"
#include "platform/posix/internal.h"

namespace {

struct MutexObject : zelvo_posix::HandleObject {
  explicit MutexObject(int fd) : descriptor(fd) {}
  ~MutexObject() override { close(descriptor); }
  int descriptor;
  bool held = false;
};

MutexObject* AsMutex(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<MutexObject*>(static_cast<zelvo_posix::HandleObject*>(handle));
}

const char kGlobal[] = "Global\\";

}  // namespace

namespace zelvo_posix {

bool IsMutex(HANDLE handle) { return AsMutex(handle) != nullptr; }

int MutexDescriptor(HANDLE handle) {
  MutexObject* mutex = AsMutex(handle);
  return mutex == nullptr ? -1 : mutex->descriptor;
}

DWORD WaitForMutex(HANDLE handle, DWORD milliseconds) {
  MutexObject* mutex = AsMutex(handle);
  if (mutex == nullptr || milliseconds != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (mutex->held) return WAIT_OBJECT_0;
  while (flock(mutex->descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return WAIT_TIMEOUT;
    if (errno != EINTR) {
      SetLastError(ErrorFromErrno(errno));
      return WAIT_FAILED;
    }
  }
  mutex->held = true;
  return WAIT_OBJECT_0;
}

}  // namespace zelvo_posix

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  const std::size_t prefix = sizeof kGlobal - 1;
  if (initialOwner || name == nullptr || std::strncmp(name, kGlobal, prefix) != 0 || name[prefix] == '\0' ||
      std::strpbrk(name + prefix, "/\\") != nullptr || std::strcmp(name + prefix, "..") == 0 ||
      (attributes != nullptr &&
       (attributes->nLength != sizeof *attributes || attributes->bInheritHandle ||
        (attributes->lpSecurityDescriptor != nullptr &&
         std::strcmp(static_cast<const char*>(attributes->lpSecurityDescriptor), ZELVO_ADMIN_MUTEX_SDDL) != 0)))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string path = zelvo_posix::SystemRoot() + "/var/lib/" + (name + prefix) + ".lock";
  // Never through a link, never blocking on a FIFO: only a plain file is a lock.
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (descriptor == -1) {
    SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : zelvo_posix::ErrorFromErrno(errno));
    return nullptr;
  }
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new MutexObject(descriptor);
}

BOOL ReleaseMutex(HANDLE handle) {
  MutexObject* mutex = AsMutex(handle);
  if (mutex == nullptr || !mutex->held) {
    SetLastError(mutex == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_OWNER);
    return FALSE;
  }
  flock(mutex->descriptor, LOCK_UN);
  mutex->held = false;
  return TRUE;
}
