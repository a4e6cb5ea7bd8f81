// Shows whether Wine's waits run faster under the time-scaling library: waits once
// as asked and prints how long the wait took by Windows' own clock, in
// milliseconds. Whoever starts it compares that with the real time it took.
//   zelvo-timescale-probe none    no wait: what starting Wine costs
//   zelvo-timescale-probe sleep   Sleep(30000)
//   zelvo-timescale-probe timer   one tick of a waitable timer due in 30 s, in an
//                                 alertable wait, as the retry schedule waits
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

int ticks = 0;

void CALLBACK Tick(LPVOID, DWORD, DWORD) { ++ticks; }

}  // namespace

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "none";
  const ULONGLONG start = GetTickCount64();
  if (std::strcmp(what, "sleep") == 0) {
    Sleep(30000);
  } else if (std::strcmp(what, "timer") == 0) {
    HANDLE timer = CreateWaitableTimerA(NULL, FALSE, NULL);
    LARGE_INTEGER due;
    due.QuadPart = -300000000LL;
    if (timer == NULL || !SetWaitableTimer(timer, &due, 30000, Tick, NULL, FALSE)) return 2;
    SleepEx(INFINITE, TRUE);
    CancelWaitableTimer(timer);
    CloseHandle(timer);
    if (ticks != 1) return 3;
  } else if (std::strcmp(what, "none") != 0) {
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(GetTickCount64() - start));
  return 0;
}
