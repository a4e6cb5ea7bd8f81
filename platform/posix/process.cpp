// Processes: the setup program is started directly, never through a shell, and it
// inherits none of our descriptors but the standard three.
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/internal.h"

extern char** environ;

namespace {

struct ProcessObject : zelvo_posix::HandleObject {
  explicit ProcessObject(pid_t id) : pid(id) {}
  pid_t pid;
  bool reaped = false;
};

struct ThreadObject : zelvo_posix::HandleObject {};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The Windows code for a program that cannot be started.
DWORD StartError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

namespace zelvo_posix {

std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  std::string program;
  if (*p == '"') {
    // A quoted program name ends at the next quote; there are no escapes in it.
    for (++p; *p != '\0' && *p != '"'; ++p) program += *p;
    if (*p == '"') ++p;
  } else {
    for (; *p != '\0' && !IsBlank(*p); ++p) program += *p;
  }
  words.push_back(program);

  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    std::string word;
    bool quoted = false;
    while (*p != '\0' && (quoted || !IsBlank(*p))) {
      std::size_t backslashes = 0;
      while (*p == '\\') {
        ++backslashes;
        ++p;
      }
      if (*p == '"') {
        // 2n backslashes and a quote: n backslashes and a quote mark;
        // 2n+1: n backslashes and a literal quote.
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else if (quoted && p[1] == '"') {
          word += '"';
          ++p;
        } else {
          quoted = !quoted;
        }
        ++p;
      } else {
        word.append(backslashes, '\\');
        if (*p != '\0' && (quoted || !IsBlank(*p))) word += *p++;
      }
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace zelvo_posix

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                    LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation) {
  if (applicationName != nullptr || commandLine == nullptr || inheritHandles || creationFlags != 0 ||
      environment != nullptr || currentDirectory != nullptr || startupInfo == nullptr ||
      processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<std::string> words = zelvo_posix::SplitCommandLine(commandLine);
  const std::string& program = words.front();
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }

  struct stat info {};
  if (stat(program.c_str(), &info) != 0) {
    SetLastError(StartError(errno));
    return FALSE;
  }
  // Windows has no execute bit: the caller chose this file to run.
  if (S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) == 0) {
    chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR);
  }

  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  zelvo_posix::StartWithFreshSignals(attributes);

  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    SetLastError(StartError(error));
    return FALSE;
  }

  processInformation->hProcess = new ProcessObject(pid);
  processInformation->hThread = new ThreadObject();
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (zelvo_posix::IsMutex(handle)) return zelvo_posix::WaitForMutex(handle, milliseconds);
  auto* process = zelvo_posix::LiveAs<ProcessObject>(handle);
  if (zelvo_posix::LiveHandle(handle) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (process == nullptr || milliseconds != INFINITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (!process->reaped) {
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(process->pid, &status, 0)) == -1 && errno == EINTR) {
    }
    if (ended == -1) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    process->reaped = true;
  }
  return WAIT_OBJECT_0;
}
