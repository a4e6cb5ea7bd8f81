// Shared by the stand-in's families; never included by the updater's own code.
#ifndef ZELVO_PLATFORM_POSIX_INTERNAL_H
#define ZELVO_PLATFORM_POSIX_INTERNAL_H

#include <chrono>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/posix/win32_posix.h"

namespace zelvo_posix {

// What a HANDLE points at: a process, thread, timer, file, mutex or token of the
// stand-in, released by CloseHandle whatever its kind. Every object is on a table of
// live handles from its construction to its destruction, so that a value the
// stand-in never handed out, or one already closed, is refused as Windows refuses
// it (ERROR_INVALID_HANDLE) instead of being read as an object.
struct HandleObject {
  HandleObject();
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;
  virtual ~HandleObject();
};

// The live object behind `handle`, or null for anything else (null, the
// pseudo-handles, a closed handle, a made-up value).
HandleObject* LiveHandle(HANDLE handle);

// The live object behind `handle` when it is of kind `Object`, or null.
template <typename Object>
Object* LiveAs(HANDLE handle) {
  return dynamic_cast<Object*>(LiveHandle(handle));
}

// The Windows code closest to an errno value from a file or folder call.
DWORD ErrorFromErrno(int error);

// The folder that stands for the machine's root: $ZELVO_SYSROOT, or "" for "/".
std::string SystemRoot();

// A C runtime result from a POSIX one: 0 stays 0; otherwise -1, with the last-error
// code set from errno (errno itself is kept, as the C runtime keeps it).
int CrtResult(int posixResult);

// A command line split as Windows splits it for a new process: the program first
// (quoted, or up to white space), then its arguments by the C runtime's rules.
std::vector<std::string> SplitCommandLine(const char* commandLine);

// WaitForSingleObject on a mutex of the stand-in: takes it when it is free.
DWORD WaitForMutex(HANDLE handle, DWORD milliseconds);
bool IsMutex(HANDLE handle);

// The descriptor whose owner is the mutex's (the lock's folder) behind a mutex
// handle, or -1.
int MutexDescriptor(HANDLE handle);

// Whether a call that makes an object with the security of `sddl` may take
// `attributes`: none at all, or not inherited, with no descriptor or the one that
// ConvertStringSecurityDescriptorToSecurityDescriptorA made of `sddl`.
bool IsOfferedSecurity(const SECURITY_ATTRIBUTES* attributes, const char* sddl);
// The descriptor behind a handle that CreateFileA gave, or -1.
int FileDescriptor(HANDLE handle);

// Where a path call looks `name` up: the folder held without delete sharing whose
// name is the longest that `name` starts with, and in `rest` the name below it ("."
// for the folder itself); AT_FDCWD and the whole name when none is held.
int HeldFolderFor(const char* name, std::string& rest);

// Whether the folder `name` (relative to `folder`, never followed; "" for `folder`
// itself) is the root of a mount: a mounted folder is a reparse point on Windows.
// `known` is a statx of it already taken, or null.
bool IsMountRoot(int folder, const char* name, const struct statx* known = nullptr);

// A folder of the machine's own ($ZELVO_SYSROOT/...), opened for reading from the
// root one folder at a time, every folder and administrator's link on the way
// judged; with `ownLast`, the folder itself writable by nobody else either; -1 with
// errno set (EACCES when refused).
int OpenJudgedFolder(const std::string& path, bool ownLast = false);

// Whether a user id is the machine's administrator's: root, or the account the
// stand-in runs as (a test's machine is its own).
bool IsAdministratorId(uid_t uid);

// A confined child of the stand-in (zelvo-pac, zelvo-negotiate), found beside the
// running program or in its libexec folder, judged as opened, started through the
// descriptor with only `variables` ("NAME=value") as its environment, `message` on
// its standard input, and its standard output read up to `maxAnswer` bytes. It
// answered when it ended with 0 and said something within `wallLimit`; otherwise it
// is killed and reaped.
enum class ChildOutcome { kAnswered, kNoAnswer, kNoChild };
ChildOutcome RunConfinedChild(const char* name, const std::string& message, const std::vector<std::string>& variables,
                              std::chrono::steady_clock::duration wallLimit, std::size_t maxAnswer,
                              std::string& answer);
// A child starts as a fresh program would: no blocked signals, default handlers.
void StartWithFreshSignals(posix_spawnattr_t& attributes);

// One field of a child's message: its length (4 bytes, host order), then its bytes.
void AppendChildField(std::string& message, const std::string& field);

}  // namespace zelvo_posix

#endif
