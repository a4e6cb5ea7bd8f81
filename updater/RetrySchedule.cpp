#include "updater/RetrySchedule.h"

#include "log/LogWriter.h"
#include "service/UpdateService.h"
#include "updater/Updater.h"

namespace {

const int kRetryStop = 5;
const int kMaxWaits = 5;
const LONG kPeriodMs = 300000;

void LogStopped() { WriteLog(2, "%s", "Get latest version Retry stopped."); }

// Whether the service's Retry-After lies past `moment` (GetTickCount64 time).
bool AskedToWaitPast(ULONGLONG moment) { return g_updater->askAgainAt > moment; }

}  // namespace

void RetryGetLatestVersion() {
  HANDLE timer = CreateWaitableTimerA(NULL, FALSE, NULL);
  if (timer == NULL) {
    // No tick would ever come: waiting would hang the pass for ever.
    LogStopped();
    return;
  }
  LARGE_INTEGER dueTime;
  dueTime.QuadPart = -3000000000LL;  // 300 s from now, in 100 ns units
  if (!SetWaitableTimer(timer, &dueTime, kPeriodMs, RetryTimerRoutine, NULL, FALSE)) {
    LogStopped();
    CloseHandle(timer);
    return;
  }

  // A service that asks to wait past the last tick would get no request: stop now.
  const ULONGLONG lastTick = GetTickCount64() + static_cast<ULONGLONG>(kPeriodMs) * kMaxWaits;

  int wakes = 0;
  while (g_updater->retryCount < kRetryStop && !g_updater->suppressed && !AskedToWaitPast(lastTick)) {
    SleepEx(INFINITE, TRUE);
    if (++wakes >= kMaxWaits) break;
  }
  LogStopped();
  CancelWaitableTimer(timer);
  CloseHandle(timer);
}

void CALLBACK RetryTimerRoutine(LPVOID, DWORD, DWORD) { RetryTick(); }

void RetryTick() {
  if (g_updater == NULL) return;
  Updater& updater = *g_updater;
  // Inside the policy's window nothing is asked, and the retries end there.
  if (updater.suppressed || updater.HoldForSuppressionWindow()) return;
  // Too soon for the service: the tick still counts as one of the five waits, so
  // its wish never adds a request nor lengthens the pass.
  if (AskedToWaitPast(GetTickCount64())) return;
  if (!GetLatestVersion(updater)) {
    WriteLog(4, "%s", "Get latest version failed, try again later.");
    return;
  }
  // A tick that ran right after a successful one in the same wait asks once more
  // but never installs or cleans a second time.
  if (++updater.retryCount >= kRetryStop) {
    WriteLog(4, "%s", "Get latest version failed, try again later.");
    return;
  }
  updater.retryCount = kRetryStop;
  updater.UpdateOrClean();
}
