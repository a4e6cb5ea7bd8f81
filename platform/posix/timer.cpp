// Waitable timers whose routines run only inside an alertable SleepEx of the thread
// that set them. No thread of our own: expiries are worked out from the monotonic
// clock whenever that thread waits, which gives the same ticks as a timer that
// queued them as they fell due, because nothing but that wait can see them.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/internal.h"

namespace {

using Nanoseconds = long long;

Nanoseconds Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanoseconds>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct TimerObject;

std::mutex timersLock;
std::vector<TimerObject*> timers;

struct TimerObject : zelvo_posix::HandleObject {
  TimerObject() {
    std::lock_guard<std::mutex> lock(timersLock);
    timers.push_back(this);
  }
  ~TimerObject() override {
    std::lock_guard<std::mutex> lock(timersLock);
    timers.erase(std::find(timers.begin(), timers.end(), this));
  }
  bool armed = false;
  bool pending = false;
  Nanoseconds due = 0;
  Nanoseconds period = 0;  // 0: fires once
  PTIMERAPCROUTINE routine = nullptr;
  LPVOID argument = nullptr;
  std::thread::id owner;
};

TimerObject* AsTimer(HANDLE handle) {
  return zelvo_posix::LiveAs<TimerObject>(handle);
}

// Turns every expiry up to now into a pending tick: one at most, however many
// expiries passed. The next due time keeps to the period's own grid.
void Expire(TimerObject& timer, Nanoseconds now) {
  if (!timer.armed || timer.due > now) return;
  timer.pending = true;
  if (timer.period == 0) {
    timer.armed = false;
    return;
  }
  const Nanoseconds missed = (now - timer.due) / timer.period;
  timer.due += (missed + 1) * timer.period;
}

// Runs one pending tick of this thread's timers, if there is one. The routine may
// cancel, set or close any timer, so nothing is held across the call.
bool RunOnePendingTick() {
  PTIMERAPCROUTINE routine = nullptr;
  LPVOID argument = nullptr;
  {
    std::lock_guard<std::mutex> lock(timersLock);
    const Nanoseconds now = Now();
    const std::thread::id self = std::this_thread::get_id();
    for (TimerObject* timer : timers) {
      if (timer->owner != self) continue;
      Expire(*timer, now);
      if (timer->pending) {
        timer->pending = false;
        routine = timer->routine;
        argument = timer->argument;
        break;
      }
    }
  }
  if (routine == nullptr) return false;
  routine(argument, 0, 0);
  return true;
}

// The earliest due time of this thread's armed timers, or -1 when none is armed.
Nanoseconds NextDue() {
  std::lock_guard<std::mutex> lock(timersLock);
  const std::thread::id self = std::this_thread::get_id();
  Nanoseconds next = -1;
  for (const TimerObject* timer : timers) {
    if (timer->owner == self && timer->armed && (next < 0 || timer->due < next)) next = timer->due;
  }
  return next;
}

void SleepFor(Nanoseconds length) {
  timespec rest{};
  rest.tv_sec = static_cast<time_t>(length / 1000000000LL);
  rest.tv_nsec = static_cast<long>(length % 1000000000LL);
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

}  // namespace

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCSTR name) {
  if (attributes != nullptr || manualReset || name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new TimerObject();
}

BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE routine,
                      LPVOID argument, BOOL resume) {
  TimerObject* timer = AsTimer(handle);
  if (zelvo_posix::LiveHandle(handle) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only relative due times (zero or negative) are offered.
  if (timer == nullptr || dueTime == nullptr || dueTime->QuadPart > 0 || period < 0 || resume) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(timersLock);
  timer->armed = true;
  timer->pending = false;
  timer->due = Now() + (-dueTime->QuadPart) * 100;
  timer->period = static_cast<Nanoseconds>(period) * 1000000LL;
  timer->routine = routine;
  timer->argument = argument;
  timer->owner = std::this_thread::get_id();
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE handle) {
  TimerObject* timer = AsTimer(handle);
  if (timer == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(timersLock);
  timer->armed = false;
  timer->pending = false;
  return TRUE;
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  const Nanoseconds end = milliseconds == INFINITE ? -1 : Now() + static_cast<Nanoseconds>(milliseconds) * 1000000LL;
  for (;;) {
    if (RunOnePendingTick()) {
      // Whatever fell due while the routine ran runs too, before the wait returns.
      while (RunOnePendingTick()) {
      }
      return WAIT_IO_COMPLETION;
    }
    const Nanoseconds now = Now();
    if (end >= 0 && now >= end) return 0;
    Nanoseconds wake = NextDue();
    if (end >= 0 && (wake < 0 || wake > end)) wake = end;
    // With nothing armed and no limit the thread waits for ever, as on Windows;
    // it looks again now and then, since no other thread arms our timers.
    SleepFor(wake < 0 ? 1000000000LL : std::max<Nanoseconds>(wake - now, 0));
  }
}
