#include <mutex>
#include <unordered_set>

#include "platform/posix/internal.h"

namespace {

// Never destroyed: an object released while the process exits still finds it.
std::mutex& LiveLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::unordered_set<const void*>& Live() {
  static auto* live = new std::unordered_set<const void*>;
  return *live;
}

}  // namespace

namespace zelvo_posix {

HandleObject::HandleObject() {
  std::lock_guard<std::mutex> guard(LiveLock());
  Live().insert(this);
}

HandleObject::~HandleObject() {
  std::lock_guard<std::mutex> guard(LiveLock());
  Live().erase(this);
}

HandleObject* LiveHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(LiveLock());
  // The pointer is looked up as a value and turned into an object only when the
  // table holds it.
  return Live().count(handle) == 0 ? nullptr : static_cast<HandleObject*>(handle);
}

}  // namespace zelvo_posix

BOOL CloseHandle(HANDLE handle) {
  // The current process's pseudo-handle is never closed, and closing it succeeds.
  if (handle == GetCurrentProcess()) return TRUE;
  zelvo_posix::HandleObject* object = zelvo_posix::LiveHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete object;
  return TRUE;
}
