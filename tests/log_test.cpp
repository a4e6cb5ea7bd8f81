// The log folder's fallbacks and the log file's exact bytes.
#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "log/LogFolder.h"
#include "log/LogWriter.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

const uid_t kNobody = 65534;

struct FolderCase {
  const char* name;
  bool allUsersFolder;         // $SYSROOT/var/lib exists
  std::vector<std::string> existing;  // folders made before, relative to the temp dir
  const char* appData;         // relative to the temp dir, nullptr: unset
  const char* temp;            // relative to the temp dir, nullptr: unset
  const char* expected;        // relative to the temp dir
  const char* console;         // with "@" for the temp dir
  std::vector<std::string> created;  // folders that must exist afterwards
};

std::string Expand(const std::string& text, const std::string& root) {
  return std::regex_replace(text, std::regex("@"), root);
}

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class LogFolderTable : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LogFolderTable, ResolvesCreatesAndReports) {
  const FolderCase& c = GetParam();
  TempDir dir;
  if (c.allUsersFolder) MakeDirs(dir / "root/var/lib");
  for (const auto& folder : c.existing) MakeDirs(dir / folder);
  MakeDirs(dir / "user");
  MakeDirs(dir / "tmp");

  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", (dir / "root").c_str(), 1);
    if (c.appData) setenv("APPDATA", (dir / c.appData).c_str(), 1); else unsetenv("APPDATA");
    if (c.temp) setenv("TEMP", (dir / c.temp).c_str(), 1); else unsetenv("TEMP");
    const std::string first = GetLogFolder();
    std::printf("=%s\n", first.c_str());
    for (const auto& folder : c.created) {
      if (!Exists(dir / folder)) return 3;
    }
    // A later call must neither touch the disk nor print again.
    RemoveTree(dir / "root/var/lib/Kestrine/Vantor");
    const std::string second = GetLogFolder();
    return second == first ? 0 : 1;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, Expand(c.console, dir.path()) + "=" + (dir / c.expected) + "\n");
}

const char* kMkdir = "mkdir Path failed, error=183, path=@/root/var/lib/Kestrine\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LogFolderTable,
    ::testing::Values(
        FolderCase{"PreferredExists", true, {"root/var/lib/Kestrine/Vantor/2.0"}, "user", "tmp",
                   "root/var/lib/Kestrine/Vantor/2.0", "", {}},
        FolderCase{"PreferredCreated", true, {}, "user", "tmp", "root/var/lib/Kestrine/Vantor/2.0", "",
                   {"root/var/lib/Kestrine/Vantor/2.0"}},
        FolderCase{"KestrineWithoutVantorFallsToAppData", true, {"root/var/lib/Kestrine"}, "user", "tmp",
                   "user/Kestrine/Vantor/2.0", kMkdir, {"user/Kestrine/Vantor/2.0"}},
        FolderCase{"AppDataKestrineExistsFallsToTemp", true, {"root/var/lib/Kestrine", "user/Kestrine"}, "user",
                   "tmp", "tmp/Kestrine/Vantor/2.0",
                   "mkdir Path failed, error=183, path=@/root/var/lib/Kestrine\nGet APPDATA Path failed, error=183\n",
                   {"tmp/Kestrine/Vantor/2.0"}},
        FolderCase{"TempKestrineExistsIsTheFolder", true,
                   {"root/var/lib/Kestrine", "user/Kestrine", "tmp/Kestrine"}, "user", "tmp", "tmp/Kestrine",
                   "mkdir Path failed, error=183, path=@/root/var/lib/Kestrine\nGet APPDATA Path failed, error=183\n",
                   {}},
        FolderCase{"NoTempAppDataKestrineIsTheFolder", true, {"root/var/lib/Kestrine", "user/Kestrine"}, "user",
                   nullptr, "user/Kestrine",
                   "mkdir Path failed, error=183, path=@/root/var/lib/Kestrine\nGet APPDATA Path failed, "
                   "error=183\nGet TEMP Path failed, error=203\n",
                   {}},
        FolderCase{"NeitherVariableAllUsersKestrineIsTheFolder", true, {"root/var/lib/Kestrine"}, nullptr, nullptr,
                   "root/var/lib/Kestrine",
                   "mkdir Path failed, error=183, path=@/root/var/lib/Kestrine\nGet APPDATA Path failed, "
                   "error=203\nGet TEMP Path failed, error=203\n",
                   {}},
        FolderCase{"AppDataMissingFolderReportsPathNotFound", true, {"root/var/lib/Kestrine"}, "nowhere/user", "tmp",
                   "tmp/Kestrine/Vantor/2.0",
                   "mkdir Path failed, error=183, path=@/root/var/lib/Kestrine\nGet APPDATA Path failed, error=3\n",
                   {"tmp/Kestrine/Vantor/2.0"}}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Root passes every permission check, so the denied cases run as nobody.
TEST(LogFolder, UnwritablePreferredFolderFallsBack) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  TempDir dir;
  MakeDirs(dir / "root/var/lib/Kestrine/Vantor/2.0");
  MakeDirs(dir / "user");
  chown((dir / "user").c_str(), kNobody, kNobody);
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", (dir / "root").c_str(), 1);
    setenv("APPDATA", (dir / "user").c_str(), 1);
    unsetenv("TEMP");
    if (setresuid(kNobody, kNobody, kNobody) != 0) return 2;
    std::printf("=%s\n", GetLogFolder().c_str());
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "mkdir Path failed, error=183, path=" + (dir / "root/var/lib/Kestrine") + "\n=" +
                               (dir / "user/Kestrine/Vantor/2.0") + "\n");
}

// Without the all-users folder the candidates start at the root of the drive. The
// child runs in a root of its own (a chroot into the temporary folder), so that the
// attempt never reaches the machine's real root.
TEST(LogFolder, NoAllUsersFolderStartsAtTheRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to chroot and to drop to nobody";
  TempDir dir;
  MakeDirs(dir / "root");
  MakeDirs(dir / "user");
  chown((dir / "user").c_str(), kNobody, kNobody);
  const ChildResult result = InChild([&] {
    if (chroot(dir.path().c_str()) != 0 || chdir("/") != 0) return 4;
    setenv("ZELVO_SYSROOT", "/root", 1);
    setenv("APPDATA", "/user", 1);
    if (setresuid(kNobody, kNobody, kNobody) != 0) return 2;
    std::printf("=%s\n", GetLogFolder().c_str());
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "mkdir Path failed, error=5, path=/Kestrine\n=/user/Kestrine/Vantor/2.0\n");
  EXPECT_TRUE(Exists(dir / "user/Kestrine/Vantor/2.0"));
}

// A variable too long for the 260-byte buffer counts as not set: the folder is
// never built from what the buffer held before.
TEST(LogFolder, VariableTooLongForTheBufferCountsAsNotSet) {
  TempDir dir;
  MakeDirs(dir / "root/var/lib/Kestrine");
  MakeDirs(dir / "tmp");
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", (dir / "root").c_str(), 1);
    setenv("APPDATA", (dir / std::string(300, 'a')).c_str(), 1);
    setenv("TEMP", (dir / "tmp").c_str(), 1);
    std::printf("=%s\n", GetLogFolder().c_str());
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "mkdir Path failed, error=183, path=" + (dir / "root/var/lib/Kestrine") +
                               "\nGet APPDATA Path failed, error=203\n=" + (dir / "tmp/Kestrine/Vantor/2.0") + "\n");
}

// ---- the log file -----------------------------------------------------------

// Runs the log probe at a frozen local time (Mon 2014-07-21 14:03:07 UTC).
ChildResult Probe(const std::string& root, const std::vector<std::string>& entries) {
  RunOptions options;
  options.environment = {{"ZELVO_SYSROOT", root}, {"TZ", "UTC"}, {"LC_ALL", "de_DE.UTF-8"}};
  if (!FakeTimeLibrary().empty()) {
    options.environment["LD_PRELOAD"] = FakeTimeLibrary();
    options.environment["FAKETIME"] = "2014-07-21 14:03:07";
  }
  std::vector<std::string> command{ZELVO_LOG_PROBE_BINARY};
  command.insert(command.end(), entries.begin(), entries.end());
  return RunProgram(command, options);
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    // The probe runs under this locale: without it the check of the weekday's
    // spelling would pass whatever the writer did.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing: scripts/install-deps";
    std::setlocale(LC_ALL, "C");
    MakeDirs(dir / "var/lib/Kestrine/Vantor/2.0");
  }
  std::string LogPath() const { return dir / "var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt"; }
  TempDir dir;
};

const std::string kTimeLine = "Mon 14:03:07 2014-07-21\r\n";

TEST_F(LogFile, EntriesHaveExactBytes) {
  const ChildResult result =
      Probe(dir.path(), {"2=Start to clean old installation...", "4=first line\nsecond line", "0=zero", "10=ten",
                         "3=", "1=dropped detail", "9=nine"});
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(ReadFile(LogPath()), "[2]" + kTimeLine + "Start to clean old installation...\r\n" +
                                     "[4]" + kTimeLine + "first line\r\nsecond line\r\n" +
                                     "[0]" + kTimeLine + "zero\r\n" +
                                     "[:]" + kTimeLine + "ten\r\n" +
                                     "[3]" + kTimeLine + "\r\n" +
                                     "[9]" + kTimeLine + "nine\r\n");
}

TEST_F(LogFile, LongMessageIsCutAt1023Characters) {
  const std::string message(2000, 'x');
  ASSERT_EQ(Probe(dir.path(), {"2=" + message}).exitCode, 0);
  // 3 bytes of prefix + 24 of time line + 996 of message = 1023 characters.
  EXPECT_EQ(ReadFile(LogPath()), "[2]" + kTimeLine + std::string(996, 'x') + "\r\n");
}

TEST_F(LogFile, OnlyDetailEntriesLeaveNoFile) {
  WriteFile(LogPath(), "old run\r\n");
  ASSERT_EQ(Probe(dir.path(), {"1=detail", "1=more detail"}).exitCode, 0);
  EXPECT_FALSE(Exists(LogPath()));
}

TEST_F(LogFile, EachRunStartsAFreshFile) {
  ASSERT_EQ(Probe(dir.path(), {"2=first run"}).exitCode, 0);
  ASSERT_EQ(Probe(dir.path(), {"3=second run"}).exitCode, 0);
  EXPECT_EQ(ReadFile(LogPath()), "[3]" + kTimeLine + "second run\r\n");
}

// A log folder that does not exist loses entries silently; once it exists, the
// next entry opens the file and is written.
TEST(LogWriter, MissingFolderLosesEntriesUntilItExists) {
  TempDir dir;
  MakeDirs(dir / "root/var/lib/Kestrine");
  const std::string folder = dir / "gone/Kestrine";
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", (dir / "root").c_str(), 1);
    unsetenv("APPDATA");
    setenv("TEMP", (dir / "gone").c_str(), 1);
    if (GetLogFolder() != folder) return 2;
    WriteLog(4, "%s", "lost entry");
    WriteLog(2, "Error %u in %s.", 12029u, "lost too");
    MakeDirs(folder);
    WriteLog(2, "Error %u in %s.", 12002u, "kept");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string log = ReadFile(folder + "/zelvo_update_log.txt");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[2\]\w{3} \d\d:\d\d:\d\d \d{4}-\d\d-\d\d\r\nError 12002 in kept\.\r\n)")))
      << log;
}

// Each entry reaches the file before WriteLog returns, so another reader sees it
// while the log is still open.
TEST(LogWriter, EntryIsInTheFileWhenWriteLogReturns) {
  TempDir dir;
  MakeDirs(dir / "var/lib");
  const std::string path = dir / "var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt";
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
    ResetLog();
    WriteLog(2, "%s", "one");
    if (ReadFile(path).find("one\r\n") == std::string::npos) return 3;
    WriteLog(2, "%s", "two");
    return ReadFile(path).find("two\r\n") == std::string::npos ? 4 : 0;
  });
  EXPECT_EQ(result.exitCode, 0);
}

// What another account puts at the log's name: things that lead to
// {dir}/outside/file, or to {dir}/outside/created that does not exist yet.
void PlantAt(const std::string& what, const std::string& path, const std::string& dir) {
  if (what == "dangling link") symlink((dir + "/outside/created").c_str(), path.c_str());
  if (what == "link") symlink((dir + "/outside/file").c_str(), path.c_str());
  if (what == "hard link") link((dir + "/outside/file").c_str(), path.c_str());
  if (what == "fifo") mkfifo(path.c_str(), 0666);
  if (what == "file of another user") {
    WriteFile(path, "outside");
    chown(path.c_str(), kNobody, kNobody);
  }
}

// What another account plants at the log's name after the reset, before the first
// entry, is never followed, written through or waited on: the pass runs without a
// log file and says so, and what was planted and what it names stay as they were.
TEST(LogWriter, NameTakenAfterTheResetIsNeverWrittenThrough) {
  for (const std::string what : {"dangling link", "link", "hard link", "fifo", "file of another user"}) {
    SCOPED_TRACE(what);
    TempDir dir;
    MakeDirs(dir / "var/lib");
    MakeDirs(dir / "outside");
    WriteFile(dir / "outside/file", "outside");
    const std::string path = dir / "var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt";
    const ChildResult result = InChild(
        [&] {
          setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
          ResetLog();
          PlantAt(what, path, dir.path());
          WriteLog(2, "%s", "entry");
          return 0;
        },
        20);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Log file cannot be replaced, path=" + path + ", the pass runs without a log file\n");
    EXPECT_EQ(ReadFile(dir / "outside/file"), "outside");
    EXPECT_FALSE(Exists(dir / "outside/created"));
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    if (what == "file of another user") {
      EXPECT_EQ(ReadFile(path), "outside");
    }
  }
}

// The previous run's log that cannot be deleted (here: append-only, which even root
// cannot delete) gets the run's entries at its end, as long as it is the
// administrators' own and has no other name; otherwise the pass runs without a log
// file and says so.
TEST(LogWriter, OldLogThatCannotBeDeletedGetsTheEntriesAppended) {
  struct Case {
    const char* name;
    bool appended;
  };
  for (const Case& c : {Case{"the administrators'", true}, Case{"another user's", false},
                        Case{"a second name outside", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeDirs(dir / "var/lib/Kestrine/Vantor/2.0");
    MakeDirs(dir / "outside");
    const std::string path = dir / "var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt";
    const std::string old = "[2]Wed 10:00:00 2026-12-16\r\nyesterday\r\n";
    WriteFile(path, old);
    if (std::string(c.name) == "another user's") chown(path.c_str(), kNobody, kNobody);
    if (std::string(c.name) == "a second name outside") link(path.c_str(), (dir / "outside/file").c_str());
    if (RunProgram({"chattr", "+a", path}).exitCode != 0) GTEST_SKIP() << "the file system has no append-only files";
    const ChildResult result = InChild([&] {
      setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
      ResetLog();
      WriteLog(2, "%s", "one");
      WriteLog(4, "%s", "two");
      return 0;
    });
    const std::string after = ReadFile(path);
    RunProgram({"chattr", "-a", path});
    EXPECT_EQ(result.exitCode, 0);
    if (c.appended) {
      EXPECT_EQ(result.output, "");
      ASSERT_EQ(after.compare(0, old.size(), old), 0) << after;
      EXPECT_EQ(LogMessages(dir.path()), "[2]yesterday\n[2]one\n[4]two\n");
    } else {
      EXPECT_EQ(result.output, "Log file cannot be replaced, path=" + path + ", the pass runs without a log file\n");
      EXPECT_EQ(after, old);
    }
  }
}

// The reset removes whatever is not a folder at the log's name, as itself.
TEST(LogWriter, ResetRemovesWhatStandsAtTheNameWithoutFollowingIt) {
  for (const std::string what : {"dangling link", "link", "hard link", "fifo"}) {
    SCOPED_TRACE(what);
    TempDir dir;
    MakeDirs(dir / "var/lib/Kestrine/Vantor/2.0");
    MakeDirs(dir / "outside");
    WriteFile(dir / "outside/file", "outside");
    const std::string path = dir / "var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt";
    PlantAt(what, path, dir.path());
    const ChildResult result = InChild(
        [&] {
          setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
          ResetLog();
          WriteLog(2, "%s", "entry");
          return 0;
        },
        20);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "outside/file"), "outside");
    EXPECT_FALSE(Exists(dir / "outside/created"));
    EXPECT_EQ(LogMessages(dir.path()), "[2]entry\n");
  }
}

// A log folder is used only when no other account can change it or a folder above
// it up to the all-users folder; otherwise the chain goes on, and where it ends on a
// folder that fails too, there is no log file at all. A folder of the
// administrators' that lets others in (as one made before the updater gave its
// folders their own rights) is made theirs alone, and used.
TEST(LogFolder, FolderThatOthersMayChangeIsNeverUsed) {
  struct Case {
    const char* name;
    const char* plant;    // what stands in the way
    const char* folder;   // the log folder expected, relative to the root; "" none
    const char* modes;    // Kestrine, Vantor and 2.0 after the pass
  };
  // No folder that the pass did not make is ever re-permissioned: the folders above
  // are shared with other software, and a right only to add to them is harmless. A
  // folder of the chain that fails sends the fallbacks on, which end on A\Kestrine,
  // used as the log's own folder only where it passes as it stands.
  for (const Case& c :
       {Case{"2.0 writable by others", "chmod 2.0", "var/lib/Kestrine", "755 755 777"},
        Case{"the chain sticky and writable by all", "chmod chain", "", "1777 1777 1777"},
        Case{"Kestrine writable by the group", "chmod-g Kestrine", "", "775 755 755"},
        Case{"2.0 owned by another user", "chown 2.0", "var/lib/Kestrine", "755 755 755"},
        // An administrator's link is followed, as any of theirs, and the log is written
        // in the folder it leads to, as the walk found it; another account's is not.
        Case{"Vantor an administrator's link", "link Vantor", "outside/2.0", ""},
        Case{"Vantor another account's link", "user's link Vantor", "var/lib/Kestrine", ""},
        Case{"Kestrine owned by another user", "chown Kestrine", "", "755 755 755"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeDirs(dir / "var/lib/Kestrine/Vantor/2.0");
    MakeDirs(dir / "outside/2.0");
    const std::string plant = c.plant;
    const std::string kestrine = dir / "var/lib/Kestrine";
    const std::vector<std::string> chain{kestrine, kestrine + "/Vantor", kestrine + "/Vantor/2.0"};
    if (plant == "chmod 2.0") chmod(chain[2].c_str(), 0777);
    if (plant == "chmod chain") {
      for (const std::string& folder : chain) chmod(folder.c_str(), 01777);
    }
    if (plant == "chown 2.0") chown(chain[2].c_str(), kNobody, kNobody);
    if (plant == "link Vantor" || plant == "user's link Vantor") {
      RemoveTree(kestrine + "/Vantor");
      symlink((dir / "outside").c_str(), (kestrine + "/Vantor").c_str());
      if (plant != "link Vantor") lchown((kestrine + "/Vantor").c_str(), kNobody, kNobody);
    }
    if (plant == "chown Kestrine") chown(kestrine.c_str(), kNobody, kNobody);
    if (plant == "chmod-g Kestrine") chmod(kestrine.c_str(), 0775);
    const ChildResult result = InChild([&] {
      setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
      unsetenv("APPDATA");
      unsetenv("TEMP");
      ResetLog();
      WriteLog(2, "%s", "entry");
      std::printf("folder=%s\n", GetLogFolder().c_str());
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    const std::string expected = std::string(c.folder).empty() ? "" : dir / c.folder;
    EXPECT_NE(result.output.find("folder=" + expected + "\n"), std::string::npos) << result.output;
    if (!expected.empty()) {
      EXPECT_NE(ReadFile(expected + "/zelvo_update_log.txt").find("\r\nentry\r\n"), std::string::npos);
    } else {
      EXPECT_NE(result.output.find("the pass runs without a log file"), std::string::npos) << result.output;
      EXPECT_FALSE(Exists(kestrine + "/zelvo_update_log.txt"));
    }
    if (*c.modes != '\0') {
      std::string modes;
      for (const std::string& folder : chain) {
        struct stat info {};
        stat(folder.c_str(), &info);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
        modes += std::string(modes.empty() ? "" : " ") + mode;
      }
      EXPECT_EQ(modes, c.modes);
    }
    if (plant != "link Vantor") {
      EXPECT_EQ(RunProgram({"find", dir / "outside", "-type", "f"}).output, "");
    }
  }
}

// A machine whose all-users folder cannot take the log keeps its log in the
// fallback that the first pass made: the second pass, a day later, finds it again.
// The fallbacks as the table of the log folder has them: a folder that an earlier
// pass made under APPDATA fails the creation, so TEMP is tried next; one under TEMP
// is then the log folder itself.
TEST(LogFolder, FallbackThatExistsIsTakenAsTheTableSays) {
  for (const std::string variable : {"APPDATA", "TEMP"}) {
    SCOPED_TRACE(variable);
    TempDir dir;
    MakeDirs(dir / "var/lib/Kestrine");
    chown((dir / "var/lib/Kestrine").c_str(), kNobody, kNobody);
    MakeDirs(dir / "fallback");
    std::string outputs;
    for (const char* day : {"first", "second"}) {
      const ChildResult result = InChild([&] {
        setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
        unsetenv("APPDATA");
        unsetenv("TEMP");
        setenv(variable.c_str(), (dir / "fallback").c_str(), 1);
        ResetLog();
        WriteLog(2, "%s", day);
        std::printf("folder=%s\n", GetLogFolder().c_str());
        return 0;
      });
      EXPECT_EQ(result.exitCode, 0);
      outputs += result.output;
    }
    const std::string mkdir = "mkdir Path failed, error=183, path=" + dir / "var/lib/Kestrine" + "\n";
    const std::string first = variable == "TEMP" ? "Get APPDATA Path failed, error=203\n" : "";
    const std::string second = variable == "TEMP" ? "Get APPDATA Path failed, error=203\n"
                                                  : "Get APPDATA Path failed, error=183\nGet TEMP Path failed, error=203\n";
    EXPECT_EQ(outputs, mkdir + first + "folder=" + dir / "fallback/Kestrine/Vantor/2.0" + "\n" + mkdir + second +
                           "folder=" + dir / "fallback/Kestrine" + "\n");
    EXPECT_NE(ReadFile(dir / "fallback/Kestrine/Vantor/2.0/zelvo_update_log.txt").find("\r\nfirst\r\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(dir / "fallback/Kestrine/zelvo_update_log.txt").find("\r\nsecond\r\n"), std::string::npos);
  }
}

// A folder the updater creates for its log is the administrators' whatever the
// process's umask would allow.
TEST(LogFolder, CreatedFoldersAreTheAdministratorsOnly) {
  TempDir dir;
  MakeDirs(dir / "var/lib");
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", dir.path().c_str(), 1);
    umask(0);
    ResetLog();
    return GetLogFolder() == dir / "var/lib/Kestrine/Vantor/2.0" ? 0 : 2;
  });
  EXPECT_EQ(result.exitCode, 0);
  for (const char* folder : {"Kestrine", "Kestrine/Vantor", "Kestrine/Vantor/2.0"}) {
    struct stat info {};
    ASSERT_EQ(stat((dir / "var/lib/" + std::string(folder)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
  }
}

}  // namespace

namespace {

// Outside text in an entry, as a reader that splits lines on more than line feeds
// (Python's splitlines, many viewers) or that shows text by its direction would
// take it: nothing of it can stand as a line of its own or turn around on screen.
TEST(LogText, EscapesWhatAReaderCouldTakeForAnotherEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 2.0.7.12", "plain 2.0.7.12"},
      {"line\nfeed\r\ttab\\", "line\\nfeed\\r\\ttab\\\\"},
      {"[2]Mon", "\\x5b2]Mon"},
      {"next\xc2\x85line", "next\\xc2\\x85line"},                     // U+0085, NEL
      {"raw\x85" "byte", "raw\\x85byte"},                              // no UTF-8
      {"line\xe2\x80\xa8sep", "line\\xe2\\x80\\xa8sep"},               // U+2028
      {"para\xe2\x80\xa9sep", "para\\xe2\\x80\\xa9sep"},               // U+2029
      {"\xe2\x80\xae" "exe.txt", "\\xe2\\x80\\xaeexe.txt"},               // right-to-left override
      {"iso\xe2\x81\xa6late", "iso\\xe2\\x81\\xa6late"},               // U+2066
      {"cut\xe2\x80", "cut\\xe2\\x80"},                                // a character cut short
      {"long\xc0\x8a", "long\\xc0\\x8a"},                              // an overlong line feed
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                             // a surrogate
      {"Gr\xc3\xbc\xc3\x9f\x65 \xe8\xa1\xa8 \xf0\x9f\x98\x80", "Gr\xc3\xbc\xc3\x9f\x65 \xe8\xa1\xa8 \xf0\x9f\x98\x80"},
  };
  for (const auto& [outside, shown] : cases) EXPECT_EQ(LogText(outside), shown) << outside;
}

}  // namespace
