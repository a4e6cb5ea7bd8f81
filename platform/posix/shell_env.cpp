#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/posix/internal.h"

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  if (path == nullptr || csidl != CSIDL_COMMON_APPDATA || create) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The all-users data folder of the machine that $ZELVO_SYSROOT stands for.
  const std::string folder = zelvo_posix::SystemRoot() + "/var/lib";
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || folder.size() >= 260) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(name);
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::size_t length = std::strlen(value);
  if (buffer == nullptr || length + 1 > size) {
    // Too small: the size needed, terminator included, and the buffer untouched.
    return static_cast<DWORD>(length + 1);
  }
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}
