/*
 * Repeats a failed version check every five minutes, within limits.
 */
#ifndef ZELVO_UPDATER_RETRYSCHEDULE_H
#define ZELVO_UPDATER_RETRYSCHEDULE_H

#include "platform/win32.h"

void RetryGetLatestVersion();
/* Runs on the waiting thread, inside its alertable SleepEx. */
void CALLBACK RetryTimerRoutine(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);
void RetryTick();

#endif
