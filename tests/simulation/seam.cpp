// The adversary's seam, linked into a test build of the updater only (never the one
// that is installed): every file-system call the stand-in makes first hands the turn
// to another process and waits until it says it is done, so that a test can act as a
// local user at each point between the updater's checks and its uses.
//
// The calls are caught at link time (the linker's --wrap), so the stand-in's sources
// are the same as in the installed build. The other process is reached through a
// socket that the program inherits, named by ZELVO_ADVERSARY_FD; without it each call
// goes straight through. One message per call: the call's name, a NUL, the path it
// acts on as the kernel will read it (a relative path joined to its folder), a NUL.
// The answer is one byte.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int folder, const char* path, int flags, ...);
int __real_openat64(int folder, const char* path, int flags, ...);
int __real_stat(const char* path, struct stat* info);
int __real_lstat(const char* path, struct stat* info);
int __real_fstatat(int folder, const char* path, struct stat* info, int flags);
int __real_statx(int folder, const char* path, int flags, unsigned int mask, struct statx* info);
ssize_t __real_readlink(const char* path, char* buffer, size_t size);
ssize_t __real_readlinkat(int folder, const char* path, char* buffer, size_t size);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromFolder, const char* from, int toFolder, const char* to);
int __real_unlink(const char* path);
int __real_unlinkat(int folder, const char* path, int flags);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int folder, const char* path, mode_t mode);
int __real_rmdir(const char* path);
int __real_chdir(const char* path);
int __real_fchdir(int folder);
DIR* __real_opendir(const char* path);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
DIR* __real_fdopendir(int folder);
struct dirent* __real_readdir(DIR* listing);
int __real_chmod(const char* path, mode_t mode);
int __real_fchmod(int file, mode_t mode);
int __real_fchmodat(int folder, const char* path, mode_t mode, int flags);
int __real_chown(const char* path, uid_t owner, gid_t group);
int __real_fchown(int file, uid_t owner, gid_t group);
int __real_fchownat(int folder, const char* path, uid_t owner, gid_t group, int flags);
int __real_link(const char* from, const char* to);
int __real_faccessat(int folder, const char* path, int mode, int flags);
int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
int __real_execve(const char* path, char* const argv[], char* const envp[]);
int __real_connect(int socket, const struct sockaddr* address, socklen_t length);
ssize_t __real_sendto(int socket, const void* bytes, size_t size, int flags, const struct sockaddr* address,
                      socklen_t length);
ssize_t __real_sendmsg(int socket, const struct msghdr* message, int flags);
}

namespace {

std::mutex turns;
int channel = -2;  // -2: not looked up yet; -1: none
thread_local bool inTurn = false;

std::string FolderOf(int folder) {
  char text[4096];
  if (folder == AT_FDCWD) return getcwd(text, sizeof text) != nullptr ? text : "?";
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  const ssize_t length = __real_readlink(link, text, sizeof text);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "?";
}

std::string Joined(int folder, const char* path) {
  if (path != nullptr && path[0] == '/') return path;
  std::string base = FolderOf(folder);
  if (path == nullptr || path[0] == '\0') return base;
  return base == "/" ? "/" + std::string(path) : base + "/" + path;
}

// Hands the turn over and waits for it to come back. Keeps errno as it was, so the
// call after it sees what it would have seen without the seam.
void Turn(const char* call, int folder, const char* path) {
  if (inTurn) return;
  const int saved = errno;
  inTurn = true;
  {
    std::lock_guard<std::mutex> guard(turns);
    if (channel == -2) {
      const char* named = std::getenv("ZELVO_ADVERSARY_FD");
      channel = named != nullptr ? std::atoi(named) : -1;
      // The setup program and anything else the updater starts must not inherit it.
      if (channel >= 0 && fcntl(channel, F_SETFD, FD_CLOEXEC) != 0) channel = -1;
    }
    if (channel >= 0) {
      std::string message = call;
      message += '\0';
      message += Joined(folder, path);
      message += '\0';
      char answer = 0;
      if (send(channel, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()) ||
          recv(channel, &answer, 1, 0) != 1) {
        // The adversary has gone: the rest of the pass runs undisturbed.
        close(channel);
        channel = -1;
      }
    }
  }
  inTurn = false;
  errno = saved;
}

// A local socket's address is a path the kernel looks up like any other; a network
// address goes straight through.
void TurnAtSocket(const char* call, const struct sockaddr* address, socklen_t length) {
  if (address == nullptr || length <= sizeof(sa_family_t) || address->sa_family != AF_UNIX) return;
  const auto* local = reinterpret_cast<const sockaddr_un*>(address);
  const std::size_t room = std::min<std::size_t>(length - sizeof(sa_family_t), sizeof local->sun_path);
  const std::string path(local->sun_path, strnlen(local->sun_path, room));
  if (!path.empty()) Turn(call, AT_FDCWD, path.c_str());
}

mode_t ModeArgument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  Turn("open", AT_FDCWD, path);
  return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  Turn("open", AT_FDCWD, path);
  return __real_open64(path, flags, mode);
}

int __wrap_openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  Turn("openat", folder, path);
  return __real_openat(folder, path, flags, mode);
}

int __wrap_openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  Turn("openat", folder, path);
  return __real_openat64(folder, path, flags, mode);
}

int __wrap_stat(const char* path, struct stat* info) {
  Turn("stat", AT_FDCWD, path);
  return __real_stat(path, info);
}

int __wrap_lstat(const char* path, struct stat* info) {
  Turn("lstat", AT_FDCWD, path);
  return __real_lstat(path, info);
}

int __wrap_fstatat(int folder, const char* path, struct stat* info, int flags) {
  Turn("fstatat", folder, path);
  return __real_fstatat(folder, path, info, flags);
}

int __wrap_statx(int folder, const char* path, int flags, unsigned int mask, struct statx* info) {
  Turn("statx", folder, path);
  return __real_statx(folder, path, flags, mask, info);
}

ssize_t __wrap_readlink(const char* path, char* buffer, size_t size) {
  Turn("readlink", AT_FDCWD, path);
  return __real_readlink(path, buffer, size);
}

ssize_t __wrap_readlinkat(int folder, const char* path, char* buffer, size_t size) {
  Turn("readlinkat", folder, path);
  return __real_readlinkat(folder, path, buffer, size);
}

int __wrap_rename(const char* from, const char* to) {
  Turn("rename", AT_FDCWD, from);
  return __real_rename(from, to);
}

int __wrap_renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  Turn("renameat", fromFolder, from);
  return __real_renameat(fromFolder, from, toFolder, to);
}

int __wrap_unlink(const char* path) {
  Turn("unlink", AT_FDCWD, path);
  return __real_unlink(path);
}

int __wrap_unlinkat(int folder, const char* path, int flags) {
  Turn("unlinkat", folder, path);
  return __real_unlinkat(folder, path, flags);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  Turn("mkdir", AT_FDCWD, path);
  return __real_mkdir(path, mode);
}

int __wrap_mkdirat(int folder, const char* path, mode_t mode) {
  Turn("mkdirat", folder, path);
  return __real_mkdirat(folder, path, mode);
}

int __wrap_rmdir(const char* path) {
  Turn("rmdir", AT_FDCWD, path);
  return __real_rmdir(path);
}

int __wrap_chdir(const char* path) {
  Turn("chdir", AT_FDCWD, path);
  return __real_chdir(path);
}

int __wrap_fchdir(int folder) {
  Turn("fchdir", folder, "");
  return __real_fchdir(folder);
}

// libcrypto's own opening of files (its configuration, a certificate file): the
// seam sees the static library's calls as it sees the stand-in's.
FILE* __wrap_fopen(const char* path, const char* mode) {
  Turn("fopen", AT_FDCWD, path);
  return __real_fopen(path, mode);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
  Turn("fopen64", AT_FDCWD, path);
  return __real_fopen64(path, mode);
}

DIR* __wrap_opendir(const char* path) {
  Turn("opendir", AT_FDCWD, path);
  return __real_opendir(path);
}

DIR* __wrap_fdopendir(int folder) {
  Turn("fdopendir", folder, "");
  return __real_fdopendir(folder);
}

struct dirent* __wrap_readdir(DIR* listing) {
  Turn("readdir", dirfd(listing), "");
  return __real_readdir(listing);
}

int __wrap_chmod(const char* path, mode_t mode) {
  Turn("chmod", AT_FDCWD, path);
  return __real_chmod(path, mode);
}

int __wrap_fchmod(int file, mode_t mode) {
  Turn("fchmod", file, "");
  return __real_fchmod(file, mode);
}

int __wrap_fchmodat(int folder, const char* path, mode_t mode, int flags) {
  Turn("fchmodat", folder, path);
  return __real_fchmodat(folder, path, mode, flags);
}

int __wrap_chown(const char* path, uid_t owner, gid_t group) {
  Turn("chown", AT_FDCWD, path);
  return __real_chown(path, owner, group);
}

int __wrap_fchown(int file, uid_t owner, gid_t group) {
  Turn("fchown", file, "");
  return __real_fchown(file, owner, group);
}

int __wrap_fchownat(int folder, const char* path, uid_t owner, gid_t group, int flags) {
  Turn("fchownat", folder, path);
  return __real_fchownat(folder, path, owner, group, flags);
}

int __wrap_link(const char* from, const char* to) {
  Turn("link", AT_FDCWD, to);
  return __real_link(from, to);
}

int __wrap_faccessat(int folder, const char* path, int mode, int flags) {
  Turn("faccessat", folder, path);
  return __real_faccessat(folder, path, mode, flags);
}

int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  Turn("exec", AT_FDCWD, path);
  return __real_posix_spawn(pid, path, actions, attributes, argv, envp);
}

int __wrap_execve(const char* path, char* const argv[], char* const envp[]) {
  Turn("exec", AT_FDCWD, path);
  return __real_execve(path, argv, envp);
}

int __wrap_connect(int socket, const struct sockaddr* address, socklen_t length) {
  TurnAtSocket("connect", address, length);
  return __real_connect(socket, address, length);
}

ssize_t __wrap_sendto(int socket, const void* bytes, size_t size, int flags, const struct sockaddr* address,
                      socklen_t length) {
  TurnAtSocket("sendto", address, length);
  return __real_sendto(socket, bytes, size, flags, address, length);
}

ssize_t __wrap_sendmsg(int socket, const struct msghdr* message, int flags) {
  if (message != nullptr) TurnAtSocket("sendmsg", static_cast<const sockaddr*>(message->msg_name), message->msg_namelen);
  return __real_sendmsg(socket, message, flags);
}

}  // extern "C"
