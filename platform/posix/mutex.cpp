// The pass's named mutex as a lock file. flock, not a lock of the file's contents:
// the system drops it when the holder ends however it ends, and a second pass that
// only tries never waits.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
  return zelvo_posix::LiveAs<MutexObject>(handle);
}

const char kGlobal[] = "Global\\";

// The lock file, a plain file of an administrator's that nobody else can have opened:
// flock needs only a descriptor, read-only will do. One that others could open (an
// admin left it readable by all, or it has another name) is no lock: it is replaced by
// a new file, made exclusively.
int OpenLockFile(int folder, const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int descriptor = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor == -1) return -1;
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(descriptor);
      errno = EACCES;
      return -1;
    }
    if (zelvo_posix::IsAdministratorId(info.st_uid) && (info.st_mode & 077) == 0 && info.st_nlink == 1) return descriptor;
    close(descriptor);
    if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    descriptor = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor != -1) return descriptor;
    if (errno != EEXIST) return -1;
  }
  errno = EACCES;
  return -1;
}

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

namespace {

struct BoundaryObject : zelvo_posix::HandleObject {
  std::vector<std::vector<BYTE>> sids;
};

struct NamespaceObject : zelvo_posix::HandleObject {
  explicit NamespaceObject(const std::string& prefix) : prefix(prefix) { open().push_back(this); }
  ~NamespaceObject() override { open().erase(std::find(open().begin(), open().end(), this)); }
  static std::vector<NamespaceObject*>& open() {
    static std::vector<NamespaceObject*> spaces;
    return spaces;
  }
  std::string prefix;
};

template <typename Object>
Object* As(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return zelvo_posix::LiveAs<Object>(handle);
}

// The length of a name's prefix: "Global\\", or that of a namespace open here.
std::size_t PrefixOf(const char* name) {
  if (std::strncmp(name, kGlobal, sizeof kGlobal - 1) == 0) return sizeof kGlobal - 1;
  for (const NamespaceObject* space : NamespaceObject::open()) {
    const std::string& prefix = space->prefix;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0 && name[prefix.size()] == '\\') return prefix.size() + 1;
  }
  return 0;
}

HANDLE OpenNamespace(LPVOID boundary, LPCWSTR widePrefix) {
  std::string narrow;
  for (const wchar_t* c = widePrefix; c != nullptr && *c != L'\0'; ++c) {
    narrow += *c > 0 && *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  const char* prefix = widePrefix == nullptr ? nullptr : narrow.c_str();
  const BoundaryObject* within = As<BoundaryObject>(boundary);
  std::vector<BYTE> administrators(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(administrators.size());
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size);
  administrators.resize(size);
  if (within == nullptr || prefix == nullptr || *prefix == '\0' || std::strpbrk(prefix, "/\\") != nullptr ||
      std::find(within->sids.begin(), within->sids.end(), administrators) == within->sids.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!zelvo_posix::IsAdministratorId(geteuid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new NamespaceObject(prefix);
}

}  // namespace

HANDLE CreateBoundaryDescriptorW(LPCWSTR name, ULONG flags) {
  if (name == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new BoundaryObject();
}

BOOL AddSIDToBoundaryDescriptor(HANDLE* boundary, PSID sid) {
  BoundaryObject* descriptor = boundary == nullptr ? nullptr : As<BoundaryObject>(*boundary);
  if (boundary != nullptr && zelvo_posix::LiveHandle(*boundary) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (descriptor == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  descriptor->sids.emplace_back(bytes, bytes + 8 + 4 * bytes[1]);
  return TRUE;
}

void DeleteBoundaryDescriptor(HANDLE boundary) { delete As<BoundaryObject>(boundary); }

HANDLE CreatePrivateNamespaceW(LPSECURITY_ATTRIBUTES attributes, LPVOID boundary, LPCWSTR prefix) {
  if (!zelvo_posix::IsOfferedSecurity(attributes, ZELVO_ADMIN_MUTEX_SDDL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenNamespace(boundary, prefix);
}

HANDLE OpenPrivateNamespaceW(LPVOID boundary, LPCWSTR prefix) { return OpenNamespace(boundary, prefix); }

BOOLEAN ClosePrivateNamespace(HANDLE space, ULONG flags) {
  NamespaceObject* open = As<NamespaceObject>(space);
  if (zelvo_posix::LiveHandle(space) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (open == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  delete open;
  return 1;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  const std::size_t prefix = name == nullptr ? 0 : PrefixOf(name);
  if (initialOwner || prefix == 0 || name[prefix] == '\0' ||
      std::strpbrk(name + prefix, "/\\") != nullptr || std::strcmp(name + prefix, "..") == 0 ||
      !zelvo_posix::IsOfferedSecurity(attributes, ZELVO_ADMIN_MUTEX_SDDL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Never through a link, never blocking on a FIFO: only a plain file is a lock.
  // The locks' folder, walked from the root as every folder of the machine's is, an
  // administrator's link on the way followed, and writable by nobody else: otherwise
  // another account could rename a held lock away, or put its own file at the name,
  // and take the lock.
  const int folder = zelvo_posix::OpenJudgedFolder(zelvo_posix::SystemRoot() + "/var/lib", true);
  const int descriptor = folder == -1 ? -1 : OpenLockFile(folder, std::string(name + prefix) + ".lock");
  const int error = errno;
  if (folder != -1) close(folder);
  if (descriptor == -1) {
    SetLastError(error == ELOOP ? ERROR_ACCESS_DENIED : zelvo_posix::ErrorFromErrno(error));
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
