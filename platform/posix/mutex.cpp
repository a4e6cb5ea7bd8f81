// The pass's named mutex as a lock file, held by a write lock of the whole file on
// its open description (fcntl F_OFD_SETLK): the system drops it when the holder ends
// however it ends, and a second pass that only tries never waits.
//
// Why a write lock and not a flock: a flock can be taken through any descriptor, a
// read-only one too, so a held flock on a file that others could open tells a pass
// nothing. A pass whose lock file an administrator linked (`cp -al`) or opened to all
// (`chmod -R a+rX`) meanwhile would look like a user who holds a file left open, and
// the rule that must let a pass past the user would let it run beside the pass. A
// write lock needs a descriptor open for writing, which nobody has of a file they
// may not write; a user who could read the file can hold only read locks. So:
// - the write lock taken: this pass holds the lock. A lock file that others could
//   have opened (not an administrator's, rights for group or others, another name)
//   is then replaced while held, so that the next pass finds one nobody else opened;
// - another's write lock on it: another pass holds it, whatever the file's mode,
//   owner or names have become since; this one leaves;
// - only read locks on it: no pass holds it, and none can while the read lock that
//   this pass takes beside them lasts; the file is replaced, the new one the lock.
// A replacement is made under the one temporary name <name>.new, exclusively, 0600,
// write-locked, and renamed over the name only after the pass has seen, holding it,
// that the name still names the file it holds: one pass at a time can be between
// the two, and no pass replaces a lock file that another holds. Both files stay
// locked until the pass ends, so that a pass that opened the old one before the
// rename finds it held too.
// Simpler ways fall short: to unlink and recreate a file judged unsafe, as before,
// replaces a lock that a pass holds; a folder of its own only moves the file that a
// chmod -R or a second name reaches.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/AdminSecurity.h"
#include "platform/posix/internal.h"

namespace {

struct MutexObject : zelvo_posix::HandleObject {
  MutexObject(int folder, std::string name, int file) : folder(folder), name(std::move(name)), file(file) {}
  ~MutexObject() override {
    Drop();
    close(folder);
  }
  // Closing a description drops its locks.
  void Drop() {
    if (file != -1) close(file);
    if (fresh != -1) close(fresh);
    file = -1;
    fresh = -1;
    held = false;
  }
  int folder;        // the lock's folder, as judged
  std::string name;  // the lock file's name in it
  int file;          // the file that stood at the name, or -1
  int fresh = -1;    // the file this pass put at the name in its place, or -1
  bool held = false;
};

MutexObject* AsMutex(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return zelvo_posix::LiveAs<MutexObject>(handle);
}

const char kGlobal[] = "Global\\";

// Never through a link, never blocking on a FIFO: only a plain file is a lock.
int OpenLockFile(int folder, const std::string& name) {
  const int descriptor = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (descriptor == -1) return -1;
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    errno = EACCES;
    return -1;
  }
  return descriptor;
}

// A lock file that nobody else can have opened: an administrator's plain file with no
// rights for group or others, with one name.
bool NobodyElseCouldOpen(int descriptor) {
  struct stat info {};
  return fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && zelvo_posix::IsAdministratorId(info.st_uid) &&
         (info.st_mode & 077) == 0 && info.st_nlink == 1;
}

enum class Lock { kTaken, kHeldByOthers, kFailed };

// A lock of the whole file on the open description, without waiting.
Lock LockWhole(int descriptor, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  if (fcntl(descriptor, F_OFD_SETLK, &range) == 0) return Lock::kTaken;
  return errno == EAGAIN || errno == EACCES ? Lock::kHeldByOthers : Lock::kFailed;
}

// Whether `name` in the folder, never followed, is the file open as `descriptor`.
bool IsAtName(int folder, const std::string& name, int descriptor) {
  struct stat there {};
  struct stat open {};
  return fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && fstat(descriptor, &open) == 0 &&
         there.st_dev == open.st_dev && there.st_ino == open.st_ino;
}

enum class Step { kDone, kBusy, kAgain, kFailed };

// Something stands at the temporary name already. Write-locked, it is another pass's
// replacement: that pass takes the lock (kBusy). Otherwise it is left over by a pass
// that ended before it could rename it, or it is no file at all: it goes once this
// pass holds it (a write lock, or a read lock beside a user's), so that no pass can.
Step ClearTemporary(int folder, const std::string& temporary) {
  const int found = openat(folder, temporary.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (found == -1) {
    if (errno == ENOENT) return Step::kAgain;  // renamed over the name meanwhile
    if (errno != ELOOP) return Step::kFailed;
    return unlinkat(folder, temporary.c_str(), 0) == 0 || errno == ENOENT ? Step::kAgain : Step::kFailed;
  }
  struct stat info {};
  Lock lock = Lock::kTaken;
  if (fstat(found, &info) != 0) {
    lock = Lock::kFailed;
  } else if (S_ISREG(info.st_mode) && (lock = LockWhole(found, F_WRLCK)) == Lock::kHeldByOthers) {
    lock = LockWhole(found, F_RDLCK);
    if (lock == Lock::kHeldByOthers) {
      close(found);
      return Step::kBusy;
    }
  }
  if (lock == Lock::kTaken && IsAtName(folder, temporary, found) && unlinkat(folder, temporary.c_str(), 0) != 0 &&
      errno != ENOENT) {
    lock = Lock::kFailed;
  }
  const int error = errno;
  close(found);
  errno = error;
  return lock == Lock::kTaken ? Step::kAgain : Step::kFailed;
}

// Puts a new lock file at the name in place of `held`, a file that this pass holds
// (by its write lock, or by a read lock that keeps every write lock off it): made
// exclusively under the temporary name, root's (the pass's own), 0600, write-locked,
// and renamed over the name while the name still names `held`. The new file's
// descriptor in `fresh`.
Step PutFreshLock(int folder, const std::string& name, int held, int& fresh) {
  const std::string temporary = name + ".new";
  const int made =
      openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (made == -1) return errno == EEXIST ? ClearTemporary(folder, temporary) : Step::kFailed;
  // Taken by another pass as a left-over in the moment before this one locked it.
  const Lock lock = LockWhole(made, F_WRLCK);
  if (lock != Lock::kTaken) {
    close(made);
    return lock == Lock::kHeldByOthers ? Step::kAgain : Step::kFailed;
  }
  // Only now, with the temporary name this pass's, can no other pass change the name:
  // one that replaced `held` first has done so already.
  Step step = Step::kDone;
  if (!IsAtName(folder, name, held)) {
    step = Step::kAgain;
  } else if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    step = Step::kFailed;
  }
  if (step == Step::kDone) {
    fresh = made;
    return step;
  }
  const int error = errno;
  if (IsAtName(folder, temporary, made)) unlinkat(folder, temporary.c_str(), 0);
  close(made);
  errno = error;
  return step;
}

DWORD FailedWith(int error) {
  SetLastError(zelvo_posix::ErrorFromErrno(error));
  return WAIT_FAILED;
}

// How often a pass looks again when the name changed under it: each time another
// pass or an administrator put another file there in the meantime.
const int kAttempts = 16;

}  // namespace

namespace zelvo_posix {

bool IsMutex(HANDLE handle) { return AsMutex(handle) != nullptr; }

// The mutex's owner is its folder's: only administrators make names there. The lock
// file's own owner is judged when the lock is taken.
int MutexDescriptor(HANDLE handle) {
  MutexObject* mutex = AsMutex(handle);
  return mutex == nullptr ? -1 : mutex->folder;
}

DWORD WaitForMutex(HANDLE handle, DWORD milliseconds) {
  MutexObject* mutex = AsMutex(handle);
  if (mutex == nullptr || milliseconds != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (mutex->held) return WAIT_OBJECT_0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (mutex->file == -1 && (mutex->file = OpenLockFile(mutex->folder, mutex->name)) == -1) return FailedWith(errno);
    Lock lock = LockWhole(mutex->file, F_WRLCK);
    const bool written = lock == Lock::kTaken;
    // Held by others: by a pass when a write lock is among their locks, which a read
    // lock cannot be taken beside.
    if (lock == Lock::kHeldByOthers && (lock = LockWhole(mutex->file, F_RDLCK)) == Lock::kHeldByOthers) {
      mutex->Drop();
      return WAIT_TIMEOUT;
    }
    if (lock == Lock::kFailed) {
      const int error = errno;
      mutex->Drop();
      return FailedWith(error);
    }
    // A file that another pass put another in place of, before this one locked it.
    if (!IsAtName(mutex->folder, mutex->name, mutex->file)) {
      mutex->Drop();
      continue;
    }
    if (written && NobodyElseCouldOpen(mutex->file)) {
      mutex->held = true;
      return WAIT_OBJECT_0;
    }
    const Step step = PutFreshLock(mutex->folder, mutex->name, mutex->file, mutex->fresh);
    // Holding the write lock, the pass holds the lock even where the file could not be
    // replaced: every other pass sees the write lock.
    if (step == Step::kDone || (written && step != Step::kAgain)) {
      mutex->held = true;
      return WAIT_OBJECT_0;
    }
    const int error = errno;
    mutex->Drop();
    if (step == Step::kBusy) return WAIT_TIMEOUT;
    if (step == Step::kFailed) return FailedWith(error);
  }
  return WAIT_TIMEOUT;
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
  // The locks' folder, walked from the root as every folder of the machine's is, an
  // administrator's link on the way followed, and writable by nobody else: otherwise
  // another account could rename a held lock away, or put its own file at the name,
  // and take the lock. It stays open with the mutex: the lock file is taken, and
  // replaced where it must be, in it when the mutex is waited for.
  const int folder = zelvo_posix::OpenJudgedFolder(zelvo_posix::SystemRoot() + "/var/lib", true);
  const std::string file = std::string(name + prefix) + ".lock";
  const int descriptor = folder == -1 ? -1 : OpenLockFile(folder, file);
  const int error = errno;
  if (descriptor == -1) {
    if (folder != -1) close(folder);
    SetLastError(error == ELOOP ? ERROR_ACCESS_DENIED : zelvo_posix::ErrorFromErrno(error));
    return nullptr;
  }
  return new MutexObject(folder, file, descriptor);
}

BOOL ReleaseMutex(HANDLE handle) {
  MutexObject* mutex = AsMutex(handle);
  if (mutex == nullptr || !mutex->held) {
    SetLastError(mutex == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_OWNER);
    return FALSE;
  }
  // The files go with their locks: the next wait finds the lock file again by name.
  mutex->Drop();
  return TRUE;
}
