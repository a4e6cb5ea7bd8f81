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

void GetLocalTime(LPSYSTEMTIME time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm local{};
  // Never fails for a time that the clock gave; the zeros stand if it ever did.
  if (localtime_r(&seconds, &local) == nullptr) local = tm{};
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000L);
}
