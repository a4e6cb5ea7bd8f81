#include "updater/RetrySchedule.h"

// Not built yet: the schedule returns at once, so a pass whose check failed ends.
void RetryGetLatestVersion() {}

void CALLBACK RetryTimerRoutine(LPVOID, DWORD, DWORD) { RetryTick(); }

void RetryTick() {}
