// The rules by which Windows delivers a periodic waitable timer's routine, which the
// retry schedule depends on, with periods of a few hundred milliseconds instead of
// five minutes.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace {

const LONG kPeriodMs = 200;

struct Ticks {
  int count = 0;
  DWORD busyMs = 0;  // how long the first tick runs
  std::vector<DWORD> at;
};

void CALLBACK Tick(LPVOID argument, DWORD, DWORD) {
  Ticks& ticks = *static_cast<Ticks*>(argument);
  ticks.at.push_back(GetTickCount());
  if (++ticks.count == 1 && ticks.busyMs != 0) Sleep(ticks.busyMs);
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override { timer = CreateWaitableTimerA(NULL, FALSE, NULL); }
  void TearDown() override {
    CancelWaitableTimer(timer);
    CloseHandle(timer);
  }
  // First due after one period, then every period, as the schedule sets it.
  void Start() {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kPeriodMs) * 10000;
    started = GetTickCount();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, kPeriodMs, Tick, &ticks, FALSE));
  }
  HANDLE timer = NULL;
  Ticks ticks;
  DWORD started = 0;
};

// Rule 1 and 2: no tick runs in a plain sleep, and expiries while no alertable wait
// runs make one pending tick, not several.
TEST_F(Timer, PlainSleepRunsNoTickAndExpiriesDoNotPileUp) {
  ASSERT_NE(timer, nullptr);
  Start();
  Sleep(4 * kPeriodMs + kPeriodMs / 2);
  EXPECT_EQ(ticks.count, 0);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(ticks.count, 1);
}

// Each alertable wait returns after one tick, at the period's pace from the setting.
TEST_F(Timer, EachWaitRunsTheNextTick) {
  ASSERT_NE(timer, nullptr);
  Start();
  for (int wait = 1; wait <= 3; ++wait) {
    EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(ticks.count, wait);
  }
  const DWORD elapsed = GetTickCount() - started;
  EXPECT_GE(elapsed + 20, static_cast<DWORD>(3 * kPeriodMs)) << elapsed;
  EXPECT_LT(elapsed, static_cast<DWORD>(6 * kPeriodMs)) << elapsed;
}

// Rule 3: a tick that runs past the next due time is followed, inside the same
// wait, by the one that fell due meanwhile, and by no more.
TEST_F(Timer, TickThatFellDueMeanwhileRunsInTheSameWait) {
  ASSERT_NE(timer, nullptr);
  ticks.busyMs = 2 * kPeriodMs + kPeriodMs / 2;
  Start();
  EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(ticks.count, 2);
}

// Cancelling drops a tick that fell due but has not run.
TEST_F(Timer, CancelDropsAPendingTick) {
  ASSERT_NE(timer, nullptr);
  Start();
  Sleep(kPeriodMs + kPeriodMs / 2);
  ASSERT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(SleepEx(2 * kPeriodMs, TRUE), 0u);
  EXPECT_EQ(ticks.count, 0);
}

}  // namespace
