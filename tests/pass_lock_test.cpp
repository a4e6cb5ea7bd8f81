// The pass lock of the stand-in (CreateMutexA and WaitForSingleObject over a lock
// file) when many processes take it at once while an administrator links its file
// and opens it to all, and a user holds whatever of it they can open: never two
// holders at a time, and holders all the while.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

const char kMutex[] = "Global\\Kestrine.Zelvo.2.0.Updater";
const char kLock[] = "var/lib/Kestrine.Zelvo.2.0.Updater.lock";

using Clock = std::chrono::steady_clock;

class PassLockRace : public ::testing::Test {
 public:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    setenv("ZELVO_SYSROOT", root.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELVO_SYSROOT"); }

  // A process of its own that runs fn until the race ends.
  pid_t Start(void (*fn)(PassLockRace&, int), int argument = 0) {
    const pid_t child = fork();
    if (child == 0) {
      std::srand(static_cast<unsigned>(getpid()));
      fn(*this, argument);
      _exit(0);
    }
    return child;
  }

  TempDir root;
  Clock::time_point until = Clock::now() + std::chrono::seconds(3);
  int counts[2] = {-1, -1};
};

// Takes the lock as a pass does, over and over; inside, it makes `inside`
// exclusively, waits a moment and removes it: a second holder at the same time finds
// it there and makes `overlap`. How often it held the lock goes to the counts pipe.
void Taker(PassLockRace& race, int) {
  const std::string inside = race.root / "inside";
  const std::string overlap = race.root / "overlap";
  int holds = 0;
  while (Clock::now() < race.until) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutex);
    if (mutex == nullptr) continue;
    if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
      const int mark = open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (mark == -1) close(open(overlap.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      usleep(500 + std::rand() % 1500);
      if (mark != -1) {
        close(mark);
        unlink(inside.c_str());
      }
      ++holds;
      ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    usleep(std::rand() % 500);
  }
  if (write(race.counts[1], &holds, sizeof holds) != sizeof holds) _exit(1);
}

// An administrator: opens the lock file to all (to writing too) and closes it again,
// gives it a second name and takes it away, opens a replacement in progress to all.
void Administrator(PassLockRace& race, int) {
  const std::string lock = race.root / kLock;
  const std::string fresh = lock + ".new";
  const std::string second = race.root / "second-name";
  while (Clock::now() < race.until) {
    switch (std::rand() % 6) {
      case 0: chmod(lock.c_str(), 0644); break;
      case 1: chmod(lock.c_str(), 0600); break;
      case 2: link(lock.c_str(), second.c_str()); break;
      case 3: unlink(second.c_str()); break;
      case 4: chmod(fresh.c_str(), 0644); break;
      default: chmod(lock.c_str(), 0666); break;
    }
    usleep(std::rand() % 2000);
  }
  unlink(second.c_str());
}

// nobody: opens what it can of the lock file and of a replacement in progress, takes
// their flock and a read lock where it can have them, and holds them a while, now
// and then longer than a pass holds the lock.
void User(PassLockRace& race, int) {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
    _exit(90);
  }
  const std::string names[] = {race.root / kLock, race.root / kLock + ".new"};
  while (Clock::now() < race.until) {
    const int file = open(names[std::rand() % 2].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file == -1) {
      usleep(200);
      continue;
    }
    flock(file, LOCK_EX | LOCK_NB);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    fcntl(file, F_OFD_SETLK, &range);
    usleep(std::rand() % 10 == 0 ? 50000 : std::rand() % 5000);
    close(file);
  }
}

TEST_F(PassLockRace, NeverTwoHoldersWhateverIsDoneToTheFile) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hold the lock as nobody";
  ASSERT_EQ(pipe(counts), 0);
  std::vector<pid_t> takers;
  for (int i = 0; i < 6; ++i) takers.push_back(Start(Taker, i));
  std::vector<pid_t> others{Start(Administrator), Start(User)};
  close(counts[1]);
  int total = 0;
  for (pid_t taker : takers) {
    int status = 0;
    ASSERT_EQ(waitpid(taker, &status, 0), taker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (pid_t other : others) {
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  int holds = 0;
  while (read(counts[0], &holds, sizeof holds) == sizeof holds) total += holds;
  close(counts[0]);
  EXPECT_FALSE(Exists(root / "overlap")) << "two holders at once";
  // Some hundreds in three seconds where nobody stands in the way, and a user who
  // holds the file takes none away; a few at least, however busy the machine: a race
  // that never ran would show nothing.
  EXPECT_GE(total, 10);
  EXPECT_FALSE(Exists(root / kLock + ".new"));
}

// nobody holds read locks on the lock file, open to all, and on a replacement that a
// pass left behind when it ended, opened to all since: neither stops a pass. The pass
// that takes the lock leaves a file at the name that nobody else could open and no
// replacement behind, and holds the lock against a second pass.
TEST_F(PassLockRace, FilesHeldByAUserStopNoPass) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hold the lock as nobody";
  const std::string lock = root / kLock;
  const std::string left = lock + ".new";
  WriteFile(lock, "");
  WriteFile(left, "");
  chmod(lock.c_str(), 0644);
  chmod(left.c_str(), 0644);
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t user = fork();
  if (user == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(90);
    }
    for (const std::string* name : {&lock, &left}) {
      const int file = open(name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      struct flock range {};
      range.l_type = F_RDLCK;
      range.l_whence = SEEK_SET;
      if (file == -1 || flock(file, LOCK_EX | LOCK_NB) != 0 || fcntl(file, F_OFD_SETLK, &range) != 0) _exit(91);
    }
    if (write(told[1], "h", 1) != 1) _exit(92);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(told[0], &byte, 1), 1);
  struct stat before {};
  ASSERT_EQ(stat(lock.c_str(), &before), 0);

  HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutex);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  struct stat after {};
  ASSERT_EQ(lstat(lock.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_FALSE(Exists(left));
  const ChildResult second = InChild([] {
    HANDLE other = CreateMutexA(nullptr, FALSE, kMutex);
    return other == nullptr ? 2 : WaitForSingleObject(other, 0) == WAIT_TIMEOUT ? 0 : 1;
  });
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
  kill(user, SIGKILL);
  waitpid(user, nullptr, 0);
  close(told[0]);
  close(told[1]);
}

}  // namespace
