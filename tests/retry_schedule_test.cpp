// The pass's timed waits: the waitable timer stand-in on its own, and the real binary
// under libfaketime against the test service, with the faked times of its entries
// (the retry schedule, and the random delay before the check); and the one-pass lock
// while a pass runs. Their allowances are in real time, so ctest runs these tests
// with nothing beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/win32.h"
#include "support/TestSupport.h"
#include "support/Tinyproxy.h"
#include "test_service/TestService.h"

using namespace testsupport;

namespace {

// ---- the timer stand-in ------------------------------------------------------

int calls = 0;
DWORD firstCallSleepMs = 0;

void CALLBACK CountCall(LPVOID argument, DWORD, DWORD) {
  ++calls;
  if (argument != nullptr) *static_cast<int*>(argument) += 1;
  if (calls == 1 && firstCallSleepMs > 0) Sleep(firstCallSleepMs);
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = 0;
    firstCallSleepMs = 0;
    timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    ASSERT_NE(timer, nullptr);
  }
  void TearDown() override { EXPECT_TRUE(CloseHandle(timer)); }
  void Set(long long dueMs, LONG periodMs, LPVOID argument = nullptr) {
    LARGE_INTEGER due;
    due.QuadPart = -dueMs * 10000;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, periodMs, CountCall, argument, FALSE));
  }
  HANDLE timer = nullptr;
};

// Expiries do not pile up, and only an alertable wait of the setting thread runs them.
TEST_F(Timer, ExpiriesMakeOnePendingTickThatRunsOnlyInAnAlertableWaitOfItsThread) {
  int argument = 0;
  Set(1, 10, &argument);
  Sleep(100);  // ten expiries, in a plain wait
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(SleepEx(30, FALSE), 0u);
  EXPECT_EQ(calls, 0);
  std::thread other([] { EXPECT_EQ(SleepEx(30, TRUE), 0u); });
  other.join();
  EXPECT_EQ(calls, 0);

  Set(1, 1000, &argument);
  Sleep(50);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(argument, 1);
}

// A tick that fell due while one ran runs right after it, inside the same wait.
TEST_F(Timer, TickThatFellDueDuringATickRunsInTheSameWait) {
  firstCallSleepMs = 300;
  Set(1, 200);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(calls, 3);
}

TEST_F(Timer, CancelDropsThePendingTickAndTheRest) {
  Set(1, 20);
  Sleep(50);
  EXPECT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(SleepEx(100, TRUE), 0u);
  EXPECT_EQ(calls, 0);
}

// Due times keep to the period's grid: a tick that takes 60 of the 100 ms does not
// push the next one back.
TEST_F(Timer, DueTimesCountFromDueTimeToDueTime) {
  firstCallSleepMs = 0;
  const auto start = std::chrono::steady_clock::now();
  Set(100, 100);
  for (int wait = 0; wait < 5; ++wait) {
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    Sleep(60);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(calls, 5);
  // On the grid: the fifth tick at 500 ms, then 60 ms; from the end of each tick: 820 ms.
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::milliseconds(760));
}

TEST_F(Timer, OnlyRelativeDueTimesAreOffered) {
  LARGE_INTEGER due;
  due.QuadPart = 10000;
  SetLastError(0);
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, CountCall, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- the schedule through the real binary --------------------------------------

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const char kFailed[] = "[4]Get latest version failed, try again later.";
const char kStopped[] = "[2]Get latest version Retry stopped.";
const char kUnreadable[] = "[4]<unspecified file>(1): expected value\nbusy";
const char kCheck[] = "GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20";

// The texts of the entries.
std::vector<std::string> Texts(const std::vector<TimedEntry>& entries) {
  std::vector<std::string> texts;
  for (const auto& entry : entries) texts.push_back(entry.text);
  return texts;
}

class RetryPass : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    MakeDirs(root / "opt/Zelvo/2.0.7.12");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", root / "opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
  }

  // The check answers with replies[n] to its n-th request, the last one from then on.
  void CheckReplies(const std::vector<testservice::Reply>& replies) {
    checkReplies = replies;
    service.Route("/api/v1/upgrade", replies.front());
    service.OnRequest([this](const testservice::Request& request) {
      std::lock_guard<std::mutex> lock(trailLock);
      trail += request.method + " " + request.target + "\n";
      if (request.target.rfind("/api/v1/upgrade", 0) != 0) return;
      checks = std::min(checks + 1, checkReplies.size() - 1);
      service.Route("/api/v1/upgrade", checkReplies[checks]);
    });
    service.Start();
  }

  static testservice::Reply Body(const std::string& body) {
    testservice::Reply reply;
    reply.body = body;
    return reply;
  }

  // A pass at the given speed, from a known faked midnight, so that entry times tell.
  ChildResult Pass(long speed, Environment extra = Environment()) {
    RunOptions options;
    options.environment = extra;
    options.environment["ZELVO_SYSROOT"] = root.path();
    options.environment["TZ"] = "UTC";
    options.environment["LD_PRELOAD"] = FakeTimeLibrary();
    options.environment["FAKETIME"] = "@2026-01-01 00:00:00 x" + std::to_string(speed);
    options.timeoutSeconds = 120;
    return RunProgram({ZELVO_UPDATER_BINARY}, options);
  }

  std::string Trail() {
    std::lock_guard<std::mutex> lock(trailLock);
    return trail;
  }

  TempDir root;
  testservice::TestService service;
  std::vector<testservice::Reply> checkReplies;
  std::size_t checks = 0;
  std::mutex trailLock;
  std::string trail;
};

// Entry times are whole seconds, and each entry comes a little after the moment it
// stands for: its request and its log entry take real milliseconds, tens of them on a
// busy machine or under the sanitizers (68 seen in CI). The allowance is set in real
// time and the schedule runs slow enough for it to stay small in faked time: at x200
// it is 60 faked seconds, so a period off by a fifth still shows by the third tick
// and one off by a tenth by the fourth, and a tick that waited for the grid instead of
// running at once is hundreds of seconds late. The speed also keeps the client's 30 s
// receive time-out at 150 real ms, which a busy machine does not reach by itself.
// The grid itself starts when the timer is set, after the first failure's entry: a
// process that a loaded machine leaves waiting between the two shifts every tick by
// the same amount (1.3 real s seen with the sanitizers and both cores taken by
// others). That shift has an allowance of its own; each tick is then judged against
// the grid as it started.
const long kSpeed = 200;
const long kLateMs = 300;
const long kGridStartLateMs = 2000;
const int kLateSeconds = static_cast<int>(kLateMs * kSpeed / 1000);
const int kGridStartLateSeconds = static_cast<int>(kGridStartLateMs * kSpeed / 1000);

// Ticks as {when, due}, both in seconds after the first failure: none early, the grid
// started late by at most its own allowance, and each tick no later than kLateSeconds
// behind the grid as it started (the earliest tick, less its due time, tells where).
void ExpectOnTheGrid(const std::vector<std::pair<int, int>>& ticks) {
  int start = ticks.front().first - ticks.front().second;
  for (const auto& tick : ticks) start = std::min(start, tick.first - tick.second);
  EXPECT_LE(start, kGridStartLateSeconds) << "the grid started late";
  for (const auto& tick : ticks) {
    EXPECT_GE(tick.first, tick.second - 1) << "due at " << tick.second;
    EXPECT_LE(tick.first, tick.second + std::max(start, 0) + kLateSeconds) << "due at " << tick.second;
  }
}

// The pass's failure, one per tick at 300 s steps, then the stop at 1500 s.
void ExpectSixFailuresThenTheStop(const std::vector<TimedEntry>& entries) {
  ASSERT_EQ(Texts(entries), (std::vector<std::string>{kFailed, kFailed, kFailed, kFailed, kFailed, kFailed, kStopped}));
  std::vector<std::pair<int, int>> ticks;
  for (int tick = 1; tick <= 5; ++tick) ticks.push_back({entries[tick].second - entries[0].second, 300 * tick});
  ticks.push_back({entries[6].second - entries[0].second, 1500});  // the stop
  ExpectOnTheGrid(ticks);
}

TEST_F(RetryPass, ServiceThatNeverAnswersIsAskedFiveTimesMoreThenTheScheduleStops) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  const ChildResult result = Pass(kSpeed);  // nothing listens
  EXPECT_EQ(result.exitCode, 0);
  ExpectSixFailuresThenTheStop(TimedEntries(root.path()));
}

// A proxy that is down is a service that cannot be reached: the same five retries
// at the same times, and the service, which would have answered, hears nothing.
TEST_F(RetryPass, ProxyThatIsDownGetsTheSameRetriesAndTheServiceNothing) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  CheckReplies({Body(R"({"can_update":"false"})")});
  const std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const ChildResult result = Pass(kSpeed, {{"http_proxy", "http://" + down}});
  EXPECT_EQ(result.exitCode, 0);
  // Each failure says first that the proxy was in the way; the pass names it once.
  const std::string unreached = "[4]Proxy " + down + " for update.kestrine.example could not be reached, error=12029.";
  std::vector<TimedEntry> failures;
  std::vector<std::string> proxyEntries;
  for (const TimedEntry& entry : TimedEntries(root.path())) {
    if (entry.text.find("Proxy ") != std::string::npos) {
      proxyEntries.push_back(entry.text);
    } else {
      failures.push_back(entry);
    }
  }
  std::vector<std::string> expected{"[2]Proxy " + down +
                                    " for update.kestrine.example, from the environment (http_proxy)."};
  expected.insert(expected.end(), 6, unreached);
  EXPECT_EQ(proxyEntries, expected);
  ExpectSixFailuresThenTheStop(failures);
  EXPECT_EQ(Trail(), "");
}

TEST_F(RetryPass, AnswerAtTheThirdTickCleansAndEndsTheSchedule) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  MakeDirs(root / "opt/Zelvo/2.0.5.3");
  CheckReplies({Body("busy"), Body("busy"), Body("busy"), Body(R"({"can_update":"false"})")});
  const ChildResult result = Pass(kSpeed);
  EXPECT_EQ(result.exitCode, 0);
  const auto entries = TimedEntries(root.path());
  ASSERT_EQ(Texts(entries), (std::vector<std::string>{kUnreadable, kFailed, kUnreadable, kFailed, kUnreadable,
                                                      kFailed, "[2]Start to clean old installation...",
                                                      "[2]Clean old installation done.", kStopped}));
  ExpectOnTheGrid({{entries[3].second - entries[1].second, 300},
                   {entries[5].second - entries[1].second, 600},
                   {entries[6].second - entries[1].second, 900}});
  EXPECT_EQ(Trail(), std::string(kCheck) + "\n" + kCheck + "\n" + kCheck + "\n" + kCheck + "\n");
  EXPECT_FALSE(Exists(root / "opt/Zelvo/2.0.5.3"));
}

// The product is updated by other means while the service is out of reach: the
// tick that hears "nothing new" cleans around the version the record names now,
// not the one the pass read at its start.
TEST_F(RetryPass, ProductUpdatedDuringTheRetriesKeepsItsNewVersion) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  MakeDirs(root / "opt/Zelvo/2.0.5.3");
  checkReplies = {Body("busy"), Body("busy"), Body(R"({"can_update":"false"})")};
  service.Route("/api/v1/upgrade", checkReplies.front());
  service.OnRequest([this](const testservice::Request& request) {
    std::lock_guard<std::mutex> lock(trailLock);
    trail += request.method + " " + request.target + "\n";
    checks = std::min(checks + 1, checkReplies.size() - 1);
    service.Route("/api/v1/upgrade", checkReplies[checks]);
    if (checks == 1) {
      // Another installer, between the first tick and the second.
      MakeDirs(root / "opt/Zelvo/2.1.0.0");
      WriteFile(root / "opt/Zelvo/2.1.0.0/zelvo.exe", "new");
      WriteFile(root / kKey + "/Path", root / "opt/Zelvo/2.1.0.0\n");
      WriteFile(root / kKey + "/Version", "2.1.0.0\n");
    }
  });
  service.Start();
  const ChildResult result = Pass(kSpeed);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Texts(TimedEntries(root.path())),
            (std::vector<std::string>{kUnreadable, kFailed, kUnreadable, kFailed,
                                      "[2]Start to clean old installation...", "[2]Clean old installation done.",
                                      kStopped}));
  EXPECT_EQ(ReadFile(root / "opt/Zelvo/2.1.0.0/zelvo.exe"), "new");
  EXPECT_FALSE(Exists(root / "opt/Zelvo/2.0.5.3"));
  EXPECT_FALSE(Exists(root / "opt/Zelvo/2.0.7.12"));
}

// The record cannot be read again before the clean-up: nothing is removed.
TEST_F(RetryPass, RecordGoneBeforeTheCleanUpRemovesNothing) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  MakeDirs(root / "opt/Zelvo/2.0.5.3");
  checkReplies = {Body("busy"), Body(R"({"can_update":"false"})")};
  service.Route("/api/v1/upgrade", checkReplies.front());
  service.OnRequest([this](const testservice::Request&) {
    checks = std::min(checks + 1, checkReplies.size() - 1);
    service.Route("/api/v1/upgrade", checkReplies[checks]);
    RemoveTree(root / kKey);
  });
  service.Start();
  EXPECT_EQ(Pass(kSpeed).exitCode, 0);
  EXPECT_EQ(Texts(TimedEntries(root.path())),
            (std::vector<std::string>{kUnreadable, kFailed, "[2]Start to clean old installation...",
                                      "[3]Open Zelvo Reg failed for read.",
                                      "[4]Get installed version failed.",
                                      "[2]Clean old installation done.", kStopped}));
  EXPECT_TRUE(Exists(root / "opt/Zelvo/2.0.5.3"));
}

// Two passes started at once: one runs, the other leaves at once without touching
// the log or the installation, so two setups never overlap and the log keeps the
// pass that installed.
TEST_F(RetryPass, SecondPassAtOnceLeavesAtOnce) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  const std::string release = root / "release.exe";
  WriteFile(release, ReadFile(ZELVO_TEST_SETUP_SCRIPT));
  testservice::Reply download;
  download.bodyFile = release;
  service.Route("/releases/ZelvoSetup.exe", download);
  service.Route("/api/v1/check_for_upgrade", Body("ok"));
  CheckReplies({Body(R"({"can_update":"true","description":"fixes","dbid":7,"version":"2.1.0.0","md5":")" + Md5HexOf(release) +
                     R"(","url":"http://download.kestrine.example/releases/ZelvoSetup.exe"})")});
  const std::string record = root / "setup-record.txt";
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    if (trial == 2) {
      // The all-users folder, where the lock lives, an administrator's link: the
      // lock is still the one lock of the machine, and the passes never overlap.
      ASSERT_EQ(rename((root / "var/lib").c_str(), (root / "srv-lib").c_str()), 0);
      ASSERT_EQ(symlink("../srv-lib", (root / "var/lib").c_str()), 0);
    }
    WriteFile(root / kKey + "/Path", root / "opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    RemoveTree(root / "opt/Zelvo/2.1.0.0");
    WriteFile(record, "");
    const Environment slow{{"ZELVO_TEST_SETUP_RECORD", record}, {"ZELVO_TEST_SETUP_SLEEP", "100"}};
    ChildResult first;
    ChildResult second;
    std::thread other([&] { second = Pass(100, slow); });
    first = Pass(100, slow);
    other.join();
    const std::string leaving = "Another update pass is running, this one ends\n";
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ((first.output == leaving) + (second.output == leaving), 1) << first.output << "|" << second.output;
    EXPECT_EQ(ReadFile(record), "argument [/verysilent]\ndone\n");
    EXPECT_EQ(LogMessages(root.path()), "[2]Update ZelvoSetup successfully.\n");
  }
}

// A lock file that an admin left readable by all is one that any user could have
// opened and hold: such a file is no lock. The pass replaces it with a new one of its
// own and runs, however long the user holds the old one.
TEST_F(RetryPass, LockThatOthersCouldOpenIsReplaced) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  if (getuid() != 0) GTEST_SKIP() << "needs root to hold the lock as nobody";
  const std::string lock = root / "var/lib/Kestrine.Zelvo.2.0.Updater.lock";
  WriteFile(lock, "");
  chmod(lock.c_str(), 0644);
  // nobody holds it, from a read-only descriptor, for longer than the pass takes.
  const std::string held = root / "held";
  std::vector<std::string> words{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "flock", "-s",
                                 lock, "sh", "-c", "touch " + held + "; sleep 60"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  chmod(root.path().c_str(), 0777);
  pid_t holder = -1;
  // A group of its own, so that the sleep it starts ends with it.
  posix_spawnattr_t group;
  posix_spawnattr_init(&group);
  posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&group, 0);
  ASSERT_EQ(posix_spawnp(&holder, "setpriv", nullptr, &group, argv.data(), environ), 0);
  posix_spawnattr_destroy(&group);
  for (int i = 0; i < 500 && !Exists(held); ++i) usleep(10000);
  chmod(root.path().c_str(), 0755);
  ASSERT_TRUE(Exists(held));

  CheckReplies({Body(R"({"can_update":"false"})")});
  const ChildResult result = Pass(100);
  kill(-holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(LogMessages(root.path()), "[2]Start to clean old installation...\n[2]Clean old installation done.\n");
  struct stat info {};
  ASSERT_EQ(stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
}

// ---- the lock while a pass holds it ----------------------------------------------

// What happens to the lock file while the first pass holds it and its setup runs.
enum class Meddling {
  kNothing,
  kSecondName,  // an administrator's hard-link backup of var/lib (cp -al): link() to a name outside
  kOpenedTree,  // chmod -R a+rX over var/lib
  kOpenedMode,  // the lock file's mode opened to 0644
};

struct LockRow {
  const char* name;
  Meddling meddling;
  bool unpacksFirst;  // the setup makes its version folder before it writes the record
  bool usersHold;     // nobody, who may read the lock file now, opens it and holds it from then on
};

const LockRow kLockRows[] = {
    {"NothingDone", Meddling::kNothing, false, false},
    {"SecondName", Meddling::kSecondName, false, false},
    {"OpenedTree", Meddling::kOpenedTree, false, false},
    {"OpenedMode", Meddling::kOpenedMode, false, false},
    {"OpenedModeThenHeldByNobody", Meddling::kOpenedMode, false, true},
    {"OpenedTreeThenHeldByNobody", Meddling::kOpenedTree, false, true},
    {"SecondNameWhileTheSetupUnpacks", Meddling::kSecondName, true, false},
    {"OpenedTreeWhileTheSetupUnpacks", Meddling::kOpenedTree, true, false},
    {"OpenedModeWhileTheSetupUnpacks", Meddling::kOpenedMode, true, false},
};

void PrintTo(const LockRow& row, std::ostream* out) { *out << row.name; }

// Everything below a folder as lstat sees it, times of change included (not of access).
std::map<std::string, std::string> TreeOf(const std::string& top) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(top, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    char text[160];
    std::snprintf(text, sizeof text, "mode %o owner %u links %lu inode %lu size %lld modified %lld.%09ld changed %lld.%09ld",
                  static_cast<unsigned>(info.st_mode), static_cast<unsigned>(info.st_uid),
                  static_cast<unsigned long>(info.st_nlink), static_cast<unsigned long>(info.st_ino),
                  static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                  info.st_mtim.tv_nsec, static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    tree[path.substr(top.size())] = text;
  }
  return tree;
}

// nobody opens the lock file, now that it may, and holds it as a user can: its flock
// where it can have it, and a read lock of fcntl, which it waits for while a pass
// holds the file. It says 'o' on `told` once it has the file open, 'r' once it has
// the read lock.
pid_t HoldAsNobody(const std::string& lock, int told) {
  const char* path = lock.c_str();
  const pid_t child = fork();
  if (child != 0) return child;
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
    _exit(90);
  }
  const int file = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file == -1) _exit(91);
  flock(file, LOCK_EX | LOCK_NB);
  if (write(told, "o", 1) != 1) _exit(92);
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  if (fcntl(file, F_OFD_SETLKW, &range) != 0) _exit(93);
  if (write(told, "r", 1) != 1) _exit(94);
  for (;;) pause();
}

// The next byte on `from` within 60 s, or 0.
char ByteFrom(int from) {
  pollfd ready{from, POLLIN, 0};
  char byte = 0;
  if (poll(&ready, 1, 60000) != 1 || read(from, &byte, 1) != 1) return 0;
  return byte;
}

class LockWhilePassRuns : public RetryPass, public ::testing::WithParamInterface<LockRow> {};

// While a first pass holds the lock and its setup runs, something happens to the lock
// file; then a second pass starts. Whatever happened, the second pass leaves at once
// with its console line and touches nothing: it asks the service nothing (offered
// nothing, it would clean the version that the setup is unpacking), runs no setup and
// removes, makes or changes no file. The first pass installs, and a third one, after
// both, takes the lock as any pass does, even from a user who holds the old file.
TEST_P(LockWhilePassRuns, SecondPassLeavesAtOnceAndTouchesNothing) {
  const LockRow& row = GetParam();
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  if (row.usersHold && getuid() != 0) GTEST_SKIP() << "needs root to hold the lock as nobody";
  const std::string release = root / "release.exe";
  WriteFile(release, ReadFile(ZELVO_TEST_SETUP_SCRIPT));
  testservice::Reply download;
  download.bodyFile = release;
  service.Route("/releases/ZelvoSetup.exe", download);
  service.Route("/api/v1/check_for_upgrade", Body("ok"));
  CheckReplies({Body(R"({"can_update":"true","description":"fixes","dbid":7,"version":"2.1.0.0","md5":")" +
                     Md5HexOf(release) + R"(","url":"http://download.kestrine.example/releases/ZelvoSetup.exe"})"),
                Body(R"({"can_update":"false"})")});
  const std::string lock = root / "var/lib/Kestrine.Zelvo.2.0.Updater.lock";
  const std::string record = root / "setup-record.txt";
  const std::string gate = root / "setup-goes-on";
  const std::string unpacked = root / "opt/Zelvo/2.1.0.0/zelvo.exe";
  Environment setup{{"ZELVO_TEST_SETUP_RECORD", record}, {"ZELVO_TEST_SETUP_WAIT_FOR", gate}};
  if (row.unpacksFirst) setup["ZELVO_TEST_SETUP_UNPACK_FIRST"] = "yes";

  ChildResult first;
  std::thread firstPass([&] { first = Pass(kSpeed, setup); });
  pid_t holder = -1;
  int told[2] = {-1, -1};
  // However the test ends, the setup goes on, the first pass ends and nobody lets go.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{[&] {
    WriteFile(gate, "");
    if (firstPass.joinable()) firstPass.join();
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    for (int end : told) {
      if (end != -1) close(end);
    }
  }};
  // The setup has started and waits (and has unpacked, where it does that first).
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = ReadFile(record) == "argument [/verysilent]\n" && (!row.unpacksFirst || ReadFile(unpacked) == "unpacked\n");
    if (!waiting) usleep(10000);
  }
  ASSERT_TRUE(waiting) << "the first pass's setup did not start";

  switch (row.meddling) {
    case Meddling::kNothing:
      break;
    case Meddling::kSecondName:
      MakeDirs(root / "backup/var/lib");
      ASSERT_EQ(link(lock.c_str(), (root / "backup/var/lib/Kestrine.Zelvo.2.0.Updater.lock").c_str()), 0);
      break;
    case Meddling::kOpenedTree:
      ASSERT_EQ(RunProgram({"chmod", "-R", "a+rX", root / "var/lib"}).exitCode, 0);
      break;
    case Meddling::kOpenedMode:
      ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
      break;
  }
  if (row.usersHold) {
    ASSERT_EQ(pipe(told), 0);
    holder = HoldAsNobody(lock, told[1]);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ByteFrom(told[0]), 'o') << "nobody could not open the lock file";
  }

  const std::string asked = Trail();
  const auto tree = TreeOf(root.path());
  const ChildResult second = Pass(kSpeed, setup);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.output, "Another update pass is running, this one ends\n");
  EXPECT_EQ(Trail(), asked);
  EXPECT_EQ(TreeOf(root.path()), tree);

  WriteFile(gate, "");
  firstPass.join();
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.output, "");
  EXPECT_EQ(ReadFile(record), "argument [/verysilent]\ndone\n");
  EXPECT_EQ(ReadFile(root / kKey + "/Version"), "2.1.0.0\n");
  if (row.unpacksFirst) {
  EXPECT_EQ(ReadFile(unpacked), "unpacked\n");
  }
  EXPECT_EQ(LogMessages(root.path()), "[2]Update ZelvoSetup successfully.\n");
  EXPECT_EQ(Trail(), std::string(kCheck) + "\nGET /releases/ZelvoSetup.exe\nPOST /api/v1/check_for_upgrade?dbid=7\n");

  // nobody has the read lock on the file that the first pass held, now that it ended.
  if (row.usersHold) {
  ASSERT_EQ(ByteFrom(told[0]), 'r') << "nobody did not get its read lock";
  }
  const ChildResult third = Pass(kSpeed);
  EXPECT_EQ(third.exitCode, 0);
  EXPECT_EQ(third.output, "");
  EXPECT_EQ(LogMessages(root.path()), "[2]Start to clean old installation...\n[2]Clean old installation done.\n");
  EXPECT_EQ(Trail(), std::string(kCheck) +
                         "\nGET /releases/ZelvoSetup.exe\nPOST /api/v1/check_for_upgrade?dbid=7\n"
                         "GET /api/v1/upgrade?version=2.1.0.0&tag=2&product=20\n");
  EXPECT_FALSE(Exists(root / "opt/Zelvo/2.0.7.12"));
  EXPECT_TRUE(Exists(root / "opt/Zelvo/2.1.0.0"));
  if (row.unpacksFirst) {
  EXPECT_EQ(ReadFile(unpacked), "unpacked\n");
  }
  // The lock file the passes leave is one nobody else could have opened.
  struct stat info {};
  ASSERT_EQ(lstat(lock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_FALSE(Exists(lock + ".new"));
}

INSTANTIATE_TEST_SUITE_P(Rows, LockWhilePassRuns, ::testing::ValuesIn(kLockRows),
                         [](const ::testing::TestParamInfo<LockRow>& info) { return std::string(info.param.name); });

// The tick that gets the offer installs for 400 faked seconds; the tick that fell due
// meanwhile runs right after it in the same wait, asks once more, and installs nothing.
TEST_F(RetryPass, TickAfterASlowSuccessfulTickAsksOnceMoreAndInstallsNothing) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  const std::string release = root / "release.exe";
  WriteFile(release, ReadFile(ZELVO_TEST_SETUP_SCRIPT));
  testservice::Reply download;
  download.bodyFile = release;
  service.Route("/releases/ZelvoSetup.exe", download);
  const std::string offer = R"({"can_update":"true","description":"","dbid":5,"version":"2.1.0.0","md5":")" + Md5HexOf(release) +
                            R"(","url":"http://download.kestrine.example/releases/ZelvoSetup.exe"})";
  CheckReplies({Body("busy"), Body(offer)});
  const std::string setupTrail = root / "setup.txt";
  const ChildResult result =
      Pass(kSpeed, {{"ZELVO_TEST_SETUP_SLEEP", "400"}, {"ZELVO_TEST_SETUP_RECORD", setupTrail}});
  EXPECT_EQ(result.exitCode, 0);
  const auto entries = TimedEntries(root.path());
  ASSERT_EQ(Texts(entries), (std::vector<std::string>{kUnreadable, kFailed, "[2]Update ZelvoSetup successfully.",
                                                      kFailed, kStopped}));
  // The tick at 300 s ends after the due time of 600 s; the next runs right after it.
  EXPECT_GE(entries[2].second - entries[1].second, 700);
  EXPECT_LE(entries[3].second - entries[2].second, kLateSeconds);
  EXPECT_EQ(Trail(), std::string(kCheck) + "\n" + kCheck +
                         "\nGET /releases/ZelvoSetup.exe\nPOST /api/v1/check_for_upgrade?dbid=5\n"
                         // the version as the installation check re-read it
                         "GET /api/v1/upgrade?version=2.1.0.0&tag=2&product=20\n");
  EXPECT_EQ(ReadFile(setupTrail), "argument [/verysilent]\ndone\n");
  EXPECT_EQ(ReadFile(root / kKey + "/Version"), "2.1.0.0\n");
}

// Requests that hang for more than the period: every tick that fell due meanwhile
// runs right after its predecessor inside the first wait, so more than five ticks
// run before the fifth wait returns. At x200 the service's pieces, 20 real ms apart,
// stay well inside the 30 s receive time-out.
TEST_F(RetryPass, TicksThatHangPastThePeriodRunBackToBack) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  testservice::Reply hanging = Body("busy" + std::string(80, ' '));
  hanging.pieceSize = 1;  // about 1.7 real s, 330 faked s
  CheckReplies({Body("busy"), hanging, hanging, hanging, Body("busy")});
  const ChildResult result = Pass(kSpeed);
  EXPECT_EQ(result.exitCode, 0);
  const auto entries = TimedEntries(root.path());
  std::vector<int> failures;
  for (const auto& entry : entries) {
    if (entry.text == kFailed) failures.push_back(entry.second - entries[0].second);
  }
  ASSERT_EQ(entries.back().text, kStopped);
  // The first check, the three hanging ticks and the one due at 1200 in the first
  // wait, then one tick in each of the other four waits.
  ASSERT_EQ(failures.size(), 9u) << LogMessages(root.path());
  // Each of the first four ticks starts right after its predecessor: the hanging
  // ones end more than a period later, the fast one at once.
  EXPECT_GT(failures[1], 600);
  EXPECT_GT(failures[2] - failures[1], 300);
  EXPECT_GT(failures[3] - failures[2], 300);
  EXPECT_LE(failures[4] - failures[3], kLateSeconds);
  EXPECT_GE(failures[4], 1200);
  std::vector<std::pair<int, int>> onTheGrid;
  for (int tick = 5; tick <= 8; ++tick) onTheGrid.push_back({failures[tick], 300 * tick});
  ExpectOnTheGrid(onTheGrid);
  const std::string requests = Trail();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 9);
}

TEST_F(RetryPass, FirstCheckThatSucceedsNeverStartsTheSchedule) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  CheckReplies({Body(R"({"can_update":"false"})")});
  const ChildResult result = Pass(kSpeed);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "[2]Start to clean old installation...\n[2]Clean old installation done.\n");
  EXPECT_EQ(Trail(), std::string(kCheck) + "\n");
}

// ---- the service's Retry-After ---------------------------------------------------------

const char kAsked[] = "[2]The update service asks to be asked again after ";
const char kClean[] = "[2]Start to clean old installation...";
const char kCleaned[] = "[2]Clean old installation done.";
// 2026-01-01 00:00:00 UTC, where the passes' faked time starts.
const std::time_t kMidnight = 1767225600;

// A reply to the check. A Retry-After of "date+N" goes out as the IMF-fixdate N faked
// seconds after the request came, as the test reckons faked time: from the pass's
// start, which is before the child's own, so that the date the child reads lies N
// seconds ahead or a little more.
struct Check {
  int status;
  std::string retryAfter;  // no header when empty
  std::string body;
};

Check Busy() { return {200, "", "busy"}; }
Check NoUpdate() { return {200, "", R"({"can_update":"false"})"}; }
Check Wait(int status, const std::string& retryAfter) { return {status, retryAfter, "busy"}; }

// An entry as the pass must write it, and for one that shows when a tick ran (or the
// retries stopped) its due time on the timer's grid, else -1. The service's wish is
// "asked+N", until N seconds after the entry's own time, or "asked=TIME" for a time
// known beforehand.
struct Expected {
  std::string text;
  int due;
};

Expected At(const std::string& text, int due = -1) { return {text, due}; }
Expected Asked(int seconds, int due = -1) { return {"asked+" + std::to_string(seconds), due}; }
Expected AskedAt(const std::string& time, int due = -1) { return {"asked=" + time, due}; }

struct RetryAfterCase {
  const char* name;
  std::vector<Check> checks;  // the n-th request's reply, the last one from then on
  std::vector<Expected> entries;
  std::size_t requests;
  std::string event;  // the outcome's event, "{until}" the last wish's time; empty: not checked
};

void PrintTo(const RetryAfterCase& c, std::ostream* out) { *out << c.name; }

// "YYYY-MM-DD HH:MM:SS" as seconds after the faked midnight; -1 when it is not one.
int SecondsAfterMidnight(const std::string& text) {
  std::tm time{};
  char rest = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &time.tm_year, &time.tm_mon, &time.tm_mday, &time.tm_hour,
                  &time.tm_min, &time.tm_sec, &rest) != 6) {
    return -1;
  }
  time.tm_year -= 1900;
  time.tm_mon -= 1;
  return static_cast<int>(timegm(&time) - kMidnight);
}

std::string FixdateAfterMidnight(long long seconds) {
  const std::time_t moment = kMidnight + static_cast<std::time_t>(seconds);
  std::tm time{};
  gmtime_r(&moment, &time);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &time);
  return text;
}

class RetryAfterPass : public RetryPass, public ::testing::WithParamInterface<RetryAfterCase> {};

// The decisions fall at the wish against the ticks, which run late by real time: each
// wish lies at least 150 faked seconds (0.75 real s at x200) from the ticks around it,
// wherever a late tick or a late grid could put them, and a wish past the last tick
// lies far past it. A stop "at once" comes before the first tick was due.
TEST_P(RetryAfterPass, TicksKeepTheServicesWish) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  const RetryAfterCase& c = GetParam();
  JournalSocket journal(root.path());
  std::vector<testservice::Reply> replies;
  for (const Check& check : c.checks) {
    testservice::Reply reply;
    reply.status = check.status;
    reply.body = check.body;
    if (!check.retryAfter.empty()) reply.headers = {{"Retry-After", check.retryAfter}};
    replies.push_back(reply);
  }
  std::chrono::steady_clock::time_point started;
  service.ShapeReply([&](const testservice::Request&, testservice::Reply& reply) {
    for (auto& header : reply.headers) {
      if (header.second.rfind("date+", 0) != 0) continue;
      std::lock_guard<std::mutex> lock(trailLock);
      const auto faked = (std::chrono::steady_clock::now() - started) * kSpeed;
      header.second = FixdateAfterMidnight(std::chrono::duration_cast<std::chrono::seconds>(faked).count() +
                                           std::stoll(header.second.substr(5)));
    }
  });
  CheckReplies(replies);
  {
    std::lock_guard<std::mutex> lock(trailLock);
    started = std::chrono::steady_clock::now();
  }
  const ChildResult result = Pass(kSpeed);
  EXPECT_EQ(result.exitCode, 0);

  const std::vector<TimedEntry> entries = TimedEntries(root.path());
  ASSERT_EQ(entries.size(), c.entries.size()) << LogMessages(root.path());
  int failed = -1;  // the pass's own failure, after which the timer is set
  int until = -1;   // the last wish so far
  std::string untilText;
  std::vector<std::pair<int, int>> ticks;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + entries[i].text);
    const std::string& want = c.entries[i].text;
    // Nothing is sent before the time the service asked for: an entry other than
    // these two stands for a request.
    if (until >= 0 && entries[i].text != kStopped && entries[i].text != kFailed) {
      EXPECT_GE(entries[i].second, until - 1) << "asked before " << untilText;
    }
    if (want.rfind("asked", 0) == 0) {
      const std::string prefix = kAsked;
      ASSERT_EQ(entries[i].text.substr(0, prefix.size()), prefix);
      ASSERT_EQ(entries[i].text.back(), '.');
      untilText = entries[i].text.substr(prefix.size(), entries[i].text.size() - prefix.size() - 1);
      until = SecondsAfterMidnight(untilText);
      ASSERT_GE(until, 0) << untilText;
      if (want[5] == '=') {
        EXPECT_EQ(untilText, want.substr(6));
      } else {
        const int asked = std::stoi(want.substr(6));
        EXPECT_GE(until - entries[i].second, asked - kLateSeconds);
        EXPECT_LE(until - entries[i].second, asked + kLateSeconds);
      }
    } else {
      EXPECT_EQ(entries[i].text, want);
    }
    if (failed < 0 && entries[i].text == kFailed) failed = entries[i].second;
    if (c.entries[i].due >= 0) {
      ASSERT_GE(failed, 0);
      ticks.push_back({entries[i].second - failed, c.entries[i].due});
    }
  }
  if (!ticks.empty()) ExpectOnTheGrid(ticks);
  if (!ticks.empty() && ticks.front().second == 0) {
    // A first tick at 300 s would have come at least 300 s after the failure.
    EXPECT_LT(ticks.front().first, 300) << "the retries did not end at once";
  }
  const std::string requests = Trail();
  EXPECT_EQ(static_cast<std::size_t>(std::count(requests.begin(), requests.end(), '\n')), c.requests) << requests;
  EXPECT_EQ(requests.find("check_for_upgrade"), std::string::npos);
  if (!c.event.empty()) {
    std::string event = c.event;
    const std::size_t mark = event.find("{until}");
    if (mark != std::string::npos) event.replace(mark, 7, untilText);
    const std::vector<JournalEntry> events = journal.Entries();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("ZELVO_EVENT_ID") + " " + events[0].at("PRIORITY") + " " + events[0].at("MESSAGE"), event);
  }
}

const char kUnreachable[] =
    "1002 4 The update service update.kestrine.example gave no usable answer, the last retry included: "
    "Zelvo stays at 2.0.7.12.";
const char kUnreachableAsked[] =
    "1002 4 The update service update.kestrine.example gave no usable answer (it asked to wait until {until}), "
    "the last retry included: Zelvo stays at 2.0.7.12.";

std::vector<RetryAfterCase> RetryAfterCases() {
  // What a 429 or 503 gets when its Retry-After is missing or does not read: the
  // page goes to the JSON reader, as any answer's.
  const Expected unreadable = At(kUnreadable);
  return {
      {"SecondsShorterThanATickTheFirstTickAsks",
       {Wait(503, "120"), NoUpdate()},
       {Asked(120), At(kFailed), At(kClean, 300), At(kCleaned), At(kStopped)},
       2,
       ""},
      {"ZeroTheFirstTickAsks",
       {Wait(503, "0"), NoUpdate()},
       {Asked(0), At(kFailed), At(kClean, 300), At(kCleaned), At(kStopped)},
       2,
       ""},
      {"SecondsBetweenTicksTheTickBeforeSendsNothing",
       {Wait(429, "560"), NoUpdate()},
       {Asked(560), At(kFailed), At(kClean, 600), At(kCleaned), At(kStopped)},
       2,
       ""},
      {"DateBetweenTicksTheTickBeforeSendsNothing",
       {Wait(503, "date+520"), NoUpdate()},
       {Asked(520), At(kFailed), At(kClean, 600), At(kCleaned), At(kStopped)},
       2,
       ""},
      {"ObsoleteDateInThePastCountsAsNow",
       {Wait(503, "Wednesday, 31-Dec-25 23:00:00 GMT"), NoUpdate()},
       {Asked(0), At(kFailed), At(kClean, 300), At(kCleaned), At(kStopped)},
       2,
       ""},
      {"SecondsPastTheLastTickEndTheRetriesAtOnce",
       {Wait(503, "2400")},
       {Asked(2400), At(kFailed), At(kStopped, 0)},
       1,
       kUnreachableAsked},
      {"DatePastTheLastTickEndsTheRetriesAtOnce",
       {Wait(429, "Thu, 01 Jan 2026 02:00:00 GMT")},
       {AskedAt("2026-01-01 02:00:00"), At(kFailed), At(kStopped, 0)},
       1,
       kUnreachableAsked},
      {"SecondsOverADayCountAsADay",
       {Wait(503, "999999999999999999999")},
       {Asked(86400), At(kFailed), At(kStopped, 0)},
       1,
       kUnreachableAsked},
      {"DateOverADayAheadCountsAsADay",
       {Wait(503, "Sat, 03 Jan 2026 00:00:00 GMT")},
       {Asked(86400), At(kFailed), At(kStopped, 0)},
       1,
       kUnreachableAsked},
      {"MissingOrUnreadableIsAnswerAsToday",
       {Wait(503, "soon"), Wait(503, ""), Wait(429, "120s"), Wait(503, "-60"),
        Wait(503, "Thu, 32 Jan 2026 00:00:00 GMT"), Wait(429, "Thu, 01 Jan 2026 00:00:00 UTC")},
       {unreadable, At(kFailed), At(kUnreadable, 300), At(kFailed), At(kUnreadable, 600), At(kFailed),
        At(kUnreadable, 900), At(kFailed), At(kUnreadable, 1200), At(kFailed), At(kUnreadable, 1500), At(kFailed),
        At(kStopped, 1500)},
       6,
       kUnreachable},
      {"OnAnOkAnswerIsIgnored",
       {{200, "900", R"({"can_update":"false"})"}},
       {At(kClean), At(kCleaned)},
       1,
       "1001 6 Zelvo 2.0.7.12 is the latest release offered; the clean-up removed 0 old versions."},
      {"TickThatGetsOneMovesTheTimeOn",
       {Busy(), Wait(503, "450"), NoUpdate()},
       {unreadable, At(kFailed), Asked(450, 300), At(kFailed), At(kClean, 900), At(kCleaned), At(kStopped)},
       3,
       ""},
      {"TickThatGetsOneLeavesOnlyTheLastTick",
       {Busy(), Wait(429, "1050"), Busy()},
       {unreadable, At(kFailed), Asked(1050, 300), At(kFailed), At(kUnreadable, 1500), At(kFailed),
        At(kStopped, 1500)},
       3,
       kUnreachable},
      {"TickThatGetsOnePastTheLastTickEndsTheRetries",
       {Busy(), Wait(503, "1800"), Busy()},
       {unreadable, At(kFailed), Asked(1800, 300), At(kFailed), At(kStopped, 300)},
       2,
       kUnreachableAsked},
      {"WishOfTheCheckThenOfATick",
       {Wait(503, "560"), Wait(503, "450"), NoUpdate()},
       {Asked(560), At(kFailed), Asked(450, 600), At(kFailed), At(kClean, 1200), At(kCleaned), At(kStopped)},
       3,
       ""},
  };
}

INSTANTIATE_TEST_SUITE_P(RetryAfter, RetryAfterPass, ::testing::ValuesIn(RetryAfterCases()),
                         [](const ::testing::TestParamInfo<RetryAfterCase>& info) { return info.param.name; });

// ---- the random delay before the check ---------------------------------------------

// A pass of its own, with the record and service of the retry passes.
class UpdateRun : public RetryPass {};

// The delay before the check is a whole number of seconds below 600, drawn anew by
// each process. Time starts at a known second and runs 100 times faster, so the
// first entry's time tells the delay, plus the faked seconds of starting up and
// asking: up to 90, the 0.9 real seconds that a process under the sanitizers took on
// a machine whose cores were busy (at 1000 times, 30 faked seconds were not enough).
// A delay drawn from up to 20 minutes still shows past that in nearly every run of
// eight. Eight draws all below 100 s would happen to a right delay once in a million
// passes, and always to one taken modulo 60.
TEST_F(UpdateRun, RandomDelayBeforeTheCheckIsUnderTenMinutes) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  CheckReplies({Body(R"({"can_update":"false"})")});
  std::set<int> delays;
  for (int run = 0; run < 8; ++run) {
    RunOptions options;
    options.environment = {{"ZELVO_SYSROOT", root.path()},
                           {"TZ", "UTC"},
                           {"LD_PRELOAD", FakeTimeLibrary()},
                           {"FAKETIME", "@2026-01-01 00:00:00 x100"}};
    ASSERT_EQ(RunProgram({ZELVO_UPDATER_BINARY}, options).exitCode, 0);
    const auto entries = TimedEntries(root.path());
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries[0].text, "[2]Start to clean old installation...");
    EXPECT_LE(entries[0].second, 599 + 90) << "run " << run;
    delays.insert(entries[0].second);
  }
  EXPECT_GE(*delays.rbegin(), 100) << "eight delays under 100 s: not drawn from 0 to 599";
  EXPECT_GT(delays.size(), 1u) << "the same delay every time: not drawn per process";
}

}  // namespace
