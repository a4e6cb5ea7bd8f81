#include "platform/posix/internal.h"

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<zelvo_posix::HandleObject*>(handle);
  return TRUE;
}
