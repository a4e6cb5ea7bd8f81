#include <cerrno>
#include <cstdlib>

#include "platform/posix/internal.h"

namespace {
thread_local DWORD lastError = 0;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

namespace zelvo_posix {

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case EEXIST:
    case ENOTEMPTY:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

std::string SystemRoot() {
  const char* root = std::getenv("ZELVO_SYSROOT");
  if (root == nullptr) return std::string();
  std::string text(root);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace zelvo_posix
