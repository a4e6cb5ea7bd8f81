// Every wait is built on the process clocks, so that time can be sped up from
// outside (libfaketime) without any switch in the program.
#include <cerrno>
#include <ctime>

#include "platform/posix/internal.h"

ULONGLONG GetTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000ull + static_cast<ULONGLONG>(now.tv_nsec) / 1000000ull;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  timespec rest{};
  rest.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  rest.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
  // A signal does not shorten the sleep: go on with what is left.
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}
