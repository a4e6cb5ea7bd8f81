// The old installation cleaner on real trees: what goes, what stays, and that
// nothing outside the installation folder is ever touched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ftw.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <csignal>
#include <random>
#include <spawn.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "log/LogWriter.h"
#include "support/TestSupport.h"
#include "updater/Updater.h"

using namespace testsupport;

namespace {

// Every entry below a folder, by path relative to it: "d" for a folder, "l>" and
// the target for a link, "f:" and the bytes for a file. Links are not followed.
using Snapshot = std::map<std::string, std::string>;

Snapshot* snapshotTarget = nullptr;
std::size_t snapshotPrefix = 0;

int AddEntry(const char* path, const struct stat* info, int, struct FTW*) {
  if (std::strlen(path) <= snapshotPrefix) return 0;  // the folder itself
  const std::string relative = std::string(path).substr(snapshotPrefix);
  std::string& value = (*snapshotTarget)[relative];
  if (S_ISDIR(info->st_mode)) {
    value = "d";
  } else if (S_ISLNK(info->st_mode)) {
    char target[4096];
    const ssize_t length = readlink(path, target, sizeof target);
    value = "l>" + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
  } else {
    value = "f:" + ReadFile(path);
  }
  return 0;
}

Snapshot Take(const std::string& folder) {
  Snapshot snapshot;
  snapshotTarget = &snapshot;
  snapshotPrefix = folder.size() + 1;
  nftw(folder.c_str(), AddEntry, 32, FTW_PHYS);
  return snapshot;
}

std::string Names(const Snapshot& snapshot) {
  std::string names;
  for (const auto& entry : snapshot) names += entry.first + (entry.second == "d" ? "/" : "") + " ";
  return names;
}

class Cleaner : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    MakeDirs(install);
  }
  void File(const std::string& relative, const std::string& contents = "x") {
    const std::string path = install + "/" + relative;
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, contents);
  }
  void Folder(const std::string& relative) { MakeDirs(install + "/" + relative); }

  // Runs the clean-up on installedPath with the given installed version, in a child
  // process, optionally as nobody; returns the entries it logged.
  // The installed version's own folder proves the folder the product's: made for the
  // clean-up where the test has none, and taken away after if still empty, so that
  // each test shows its own tree.
  std::string Clean(const std::string& version, bool asNobody = false, const std::string& path = std::string()) {
    const std::string installedPath = path.empty() ? install : path;
    const std::string recorded = installedPath + "/" + version;
    const bool made = Exists(installedPath) && !Exists(recorded) && mkdir(recorded.c_str(), 0755) == 0;
    const std::string log = CleanAs(installedPath, version, version, asNobody);
    if (made) rmdir(recorded.c_str());
    return log;
  }

  std::string CleanAs(const std::string& installedPath, const std::string& version, const std::string& recorded,
                      bool asNobody = false) {
    // As nobody the log folder is judged, and reset, by nobody too.
    const ChildResult result = InChild([&] {
      setenv("ZELVO_SYSROOT", root.path().c_str(), 1);
      if (asNobody) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0) {
          return 3;
        }
      }
      ResetLog();
      Updater updater;
      updater.installedPath = installedPath;
      updater.installedVersion = version;
      updater.installedFolderName = recorded;
      updater.CleanOldInstallation();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    return Exists(LogPathUnder(root.path())) ? LogMessages(root.path()) : std::string();
  }

  TempDir root;
  const std::string install = root / "opt/Zelvo";
  const std::string outside = root / "outside";
};

TEST_F(Cleaner, RemovesOldEntriesAndKeepsWhatBelongsToTheInstallation) {
  File("stray.log");
  File("zelvo-crash.dmp");
  File("2.0.7.12b/bin/zelvo.exe", "current");
  File("2.0/shared.dat", "shared");
  File("2.0.7.12B/bin/zelvo.exe", "same name but for the letter case");
  File("2.0.5.3/bin/zelvo.exe", "old");
  File("2.0.5.3/2.0.7.12b/plugin.dll", "kept deep down");
  File("2.0.5.3/bin/.config", "dot-file deep down");
  File("2.0.5.3/deeper/2.0/data", "2.0 deep down");
  File("2.0.5.3/deeper/junk");
  File(".cache/thumbnails/a.png");
  File(".settings.ini");
  Folder("empty/emptier");
  File("read-only/contents.txt", "inside a read-only folder");
  chmod((install + "/read-only").c_str(), 0555);
  MakeDirs(outside + "/folder");
  WriteFile(outside + "/folder/precious.txt", "precious");
  WriteFile(outside + "/file.txt", "outside file");
  symlink((outside + "/folder").c_str(), (install + "/link-to-folder").c_str());
  symlink((outside + "/file.txt").c_str(), (install + "/link-to-file").c_str());
  symlink((outside + "/folder").c_str(), (install + "/2.0.5.3/bin/link-deep").c_str());
  const Snapshot outsideBefore = Take(outside);

  EXPECT_EQ(Clean("2.0.7.12b"), "");

  EXPECT_EQ(Names(Take(install)),
            ".cache/ .cache/thumbnails/ .cache/thumbnails/a.png .settings.ini 2.0/ 2.0.5.3/ 2.0.5.3/2.0.7.12b/ "
            "2.0.5.3/2.0.7.12b/plugin.dll 2.0.5.3/bin/ 2.0.5.3/bin/.config 2.0.5.3/bin/link-deep "
            "2.0.5.3/deeper/ 2.0.5.3/deeper/2.0/ 2.0.5.3/deeper/2.0/data 2.0.7.12b/ 2.0.7.12b/bin/ "
            "2.0.7.12b/bin/zelvo.exe 2.0/shared.dat link-to-folder read-only/ read-only/contents.txt ");
  EXPECT_EQ(ReadFile(install + "/2.0.5.3/2.0.7.12b/plugin.dll"), "kept deep down");
  EXPECT_EQ(Take(outside), outsideBefore);
}

TEST_F(Cleaner, InstallationFolderItselfStaysWhenEmptied) {
  File("old/a");
  File("b");
  EXPECT_EQ(Clean("2.1.0.0"), "");
  EXPECT_TRUE(Exists(install));
  EXPECT_EQ(Names(Take(install)), "");
}

// An old version larger than one clean-up lists is removed over more than one pass,
// and the pass that stops at the bound says so; the next finishes it and says nothing.
TEST_F(Cleaner, CleanUpThatReachesItsBoundSaysSoAndTheNextFinishes) {
  Folder("2.0.5.3");
  for (int i = 0; i < 50100; ++i) {
    const std::string path = install + "/2.0.5.3/" + std::to_string(i);
    const int file = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_NE(file, -1);
    close(file);
  }
  EXPECT_EQ(Clean("2.1.0.0"),
            "[2]Clean-up listed 50000 entries, the most one pass lists: the rest is left for the next pass.\n");
  EXPECT_TRUE(Exists(install + "/2.0.5.3"));
  EXPECT_EQ(Clean("2.1.0.0"), "");
  EXPECT_FALSE(Exists(install + "/2.0.5.3"));
}

// The runtime deletes no read-only file, as Windows does not: it stays, and so
// does the folder that holds it.
TEST_F(Cleaner, ReadOnlyFileStays) {
  File("old/locked.log", "read-only");
  chmod((install + "/old/locked.log").c_str(), 0444);
  File("old/plain.log");
  File("stray.log");
  EXPECT_EQ(Clean("2.1.0.0"), "");
  EXPECT_EQ(Names(Take(install)), "old/ old/locked.log ");
}

// A relative installation path names a folder below wherever the pass was started
// (the root under systemd, System32 under the task scheduler): nothing is removed.
TEST_F(Cleaner, RelativeInstallationPathRemovesNothing) {
  File("old/Zelvo/old/file");
  File("stray");
  MakeDirs(root / "opt/opt/Zelvo");
  WriteFile(root / "opt/opt/Zelvo/elsewhere", "another folder that the relative path could name");
  const ChildResult result = OnMachine(root.path(), [&] {
    if (chdir(root.path().c_str()) != 0) return 3;
    Updater updater;
    updater.installedPath = "opt/Zelvo";
    updater.installedVersion = "2.1.0.0";
    updater.CleanOldInstallation();
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()),
            "[4]Path opt/Zelvo refused at opt/Zelvo: not a local folder below the root of a volume.\n"
            "[2]chdir failed: opt/Zelvo\n");
  EXPECT_EQ(Names(Take(install)), "old/ old/Zelvo/ old/Zelvo/old/ old/Zelvo/old/file stray ");
  EXPECT_EQ(ReadFile(root / "opt/opt/Zelvo/elsewhere"), "another folder that the relative path could name");
}

TEST_F(Cleaner, MissingInstallationFolderIsLoggedAndNothingRemoved) {
  File("stray");
  EXPECT_EQ(Clean("2.1.0.0", false, install + "/missing"),
            "[4]Path " + install + "/missing refused at " + install + "/missing: not a folder.\n[2]chdir failed: " +
                install + "/missing\n");
  EXPECT_TRUE(Exists(install + "/stray"));
}

// Root enters every folder, so the denied ones are met as nobody.
TEST_F(Cleaner, FolderThatCannotBeEnteredOrListedIsLoggedAndTheWalkGoesOn) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to run as";
  File("a-old/file");
  File("locked/secret", "kept: cannot be entered");
  File("unlistable/hidden", "kept: cannot be listed");
  File("z-old/file");
  MakeDirs(root / "var/lib/Kestrine/Vantor/2.0");
  RunProgram({"chown", "-R", "nobody", install, root / "var/lib/Kestrine"});
  RunProgram({"chown", "root", install + "/locked"});
  chmod((install + "/locked").c_str(), 0700);
  chmod((install + "/unlistable").c_str(), 0300);

  const std::string log = Clean("2.1.0.0", true);

  EXPECT_EQ(log, "[2]chdir failed: " + install + "/locked\n[2]_findfirst error!\n") << log;
  chmod((install + "/unlistable").c_str(), 0755);
  EXPECT_EQ(Names(Take(install)), "locked/ locked/secret unlistable/ unlistable/hidden ");
}

// A full path of more than 259 characters is never built: the entry is skipped,
// and above all no cut path names something else that the walk then removes.
TEST_F(Cleaner, EntryWhosePathIsTooLongIsSkipped) {
  // A folder whose path is 255 characters long: "<folder>/2.0" fits exactly.
  std::string deep = install;
  while (deep.size() < 255 - 51) deep += "/" + std::string(50, 'd');
  deep += "/" + std::string(255 - deep.size() - 1, 'e');
  ASSERT_EQ(deep.size(), 255u);
  MakeDirs(deep);
  WriteFile(deep + "/2.0", "kept: named 2.0");
  WriteFile(deep + "/2.0" + std::string(30, 'x'), "too long to name");
  WriteFile(deep + "/ok", "short enough to remove");
  WriteFile(deep + "/abc", "259 characters: the longest path that fits");
  WriteFile(deep + "/abcd", "260 characters: one too many");

  EXPECT_EQ(Clean("2.1.0.0"), "");

  EXPECT_EQ(ReadFile(deep + "/2.0"), "kept: named 2.0");
  EXPECT_EQ(ReadFile(deep + "/2.0" + std::string(30, 'x')), "too long to name");
  EXPECT_FALSE(Exists(deep + "/ok"));
  EXPECT_FALSE(Exists(deep + "/abc"));
  EXPECT_EQ(ReadFile(deep + "/abcd"), "260 characters: one too many");
}

// Another account swaps folders of the tree for links to outside, back and forth,
// while the walk runs: whatever the timing, the walk removes nothing outside. Enough
// folders and trials that a walk which entered or deleted by full path lost files
// outside in every run of this test.
TEST_F(Cleaner, FoldersSwappedForLinksWhileTheWalkRunsNeverLeadOutside) {
  const int kFolders = 12;
  const int kFiles = 150;
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RemoveTree(install);
    RemoveTree(outside);
    std::vector<std::string> pairs;
    for (int i = 0; i < kFolders; ++i) {
      const std::string name = "old-" + std::to_string(i);
      for (int f = 0; f < kFiles; ++f) {
        File(name + "/sub/file-" + std::to_string(f));
        MakeDirs(outside + "/" + name + "/sub");
        WriteFile(outside + "/" + name + "/sub/file-" + std::to_string(f), "outside");
      }
      symlink((outside + "/" + name).c_str(), (install + "/swap-" + std::to_string(i)).c_str());
      pairs.push_back(install + "/" + name);
      pairs.push_back(install + "/swap-" + std::to_string(i));
    }
    const Snapshot outsideBefore = Take(outside);

    std::vector<std::string> command{ZELVO_SWAP_RACER_BINARY};
    command.insert(command.end(), pairs.begin(), pairs.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t racer = 0;
    ASSERT_EQ(posix_spawn(&racer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    Clean("2.1.0.0");
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);

    EXPECT_EQ(Take(outside), outsideBefore);
  }
}

// A folder mounted inside the tree is a reparse point: never entered, all it holds
// stays.
TEST_F(Cleaner, MountedFolderIsNeverEntered) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
  MakeDirs(outside + "/mounted");
  WriteFile(outside + "/mounted/precious", "outside");
  Folder("old/mounted");
  File("old/junk");
  ASSERT_EQ(mount((outside + "/mounted").c_str(), (install + "/old/mounted").c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::string log = Clean("2.1.0.0");
  umount2((install + "/old/mounted").c_str(), MNT_DETACH);
  EXPECT_EQ(log, "");
  EXPECT_EQ(ReadFile(outside + "/mounted/precious"), "outside");
  EXPECT_EQ(Names(Take(install)), "old/ old/mounted/ ");
}

// The folder is the product's only when it holds the installed version's own
// folder, a real one: a record that names anything else removes nothing, and the
// log says which folder was missing.
TEST_F(Cleaner, NothingIsRemovedWithoutTheRecordedFolder) {
  struct Case {
    const char* name;
    std::string recorded;                                // as the record names it
    std::function<void(const std::string&)> make;  // makes it below the product folder
  };
  const Case cases[] = {
      {"Missing", "2.1.0.0", [](const std::string&) {}},
      {"AFile", "2.1.0.0", [](const std::string& at) { WriteFile(at, "not a folder"); }},
      {"ALinkToAFolder", "2.1.0.0",
       [this](const std::string& at) { symlink((outside + "/folder").c_str(), at.c_str()); }},
      {"OnlyInAnotherCase", "2.1.0.0", [](const std::string& at) { MakeDirs(at.substr(0, at.size() - 1) + "X"); }},
      {"TrailingBlank", "2.1.0.0 ", [](const std::string& at) { MakeDirs(at); }},
      {"CarriageReturn", "2.1.0.0\r", [](const std::string& at) { MakeDirs(at.substr(0, at.size() - 1)); }},
      {"TheFolderItself", ".", [](const std::string&) {}},
      {"Empty", "", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(install);
    RemoveTree(outside);
    MakeDirs(outside + "/folder");
    WriteFile(outside + "/folder/precious", "outside");
    File("2.0.5.3/bin/zelvo.exe");
    File("stray.log");
    c.make(install + "/" + c.recorded);
    const Snapshot before = Take(install);
    const std::string log = CleanAs(install, "2.1.0.0", c.recorded);
    EXPECT_EQ(Take(install), before);
    EXPECT_EQ(ReadFile(outside + "/folder/precious"), "outside");
    EXPECT_EQ(log, "[4]Path " + install + "/" + LogText(c.recorded) + " refused at " + install + "/" +
                       LogText(c.recorded) + ": not there as a plain folder.\n");
  }
}

// Names that Windows reaches as something else than they read (trailing blanks and
// dots dropped, devices) are left alone on both systems, so that one rule decides
// what a clean-up removes wherever it runs.
TEST_F(Cleaner, NamesWindowsWouldChangeAreLeftAlone) {
  for (const char* name : {" ..", " ", "a.", "a ", "CON", "nul.txt", "Com1", "LPT9.log", "aux .x"}) {
    File(std::string("old/") + name + "/inside");
    File(name);
  }
  File("old/plain");
  File("CONSOLE.txt");
  EXPECT_EQ(Clean("2.1.0.0"), "");
  EXPECT_EQ(Names(Take(install)),
            "   .. CON Com1 LPT9.log a  a. aux .x nul.txt old/ old/ / old/ ../ old/ ../inside old/ /inside "
            "old/CON/ old/CON/inside old/Com1/ old/Com1/inside old/LPT9.log/ old/LPT9.log/inside old/a / "
            "old/a /inside old/a./ old/a./inside old/aux .x/ old/aux .x/inside old/nul.txt/ old/nul.txt/inside ");
}

// Another account keeps making folders inside an old version, nested and side by
// side, for as long as the clean-up runs: the clean-up still ends, having removed
// what it listed, and leaves the rest to the next pass.
TEST_F(Cleaner, FoldersMadeWhileTheWalkRunsCannotKeepItGoing) {
  for (int i = 0; i < 50; ++i) File("old/keep-busy/" + std::to_string(i));
  const std::string busy = install + "/old/keep-busy";
  std::vector<std::string> command{ZELVO_SWAP_RACER_BINARY, "--nest", busy};
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t racer = 0;
  ASSERT_EQ(posix_spawn(&racer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Let it get ahead of the walk first.
  usleep(300 * 1000);
  const auto start = std::chrono::steady_clock::now();
  // A walk that never ends is killed then, and the test fails.
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", root.path().c_str(), 1);
    ResetLog();
    Updater updater;
    updater.installedPath = install;
    updater.installedVersion = "2.1.0.0";
    updater.installedFolderName = "2.1.0.0";
    MakeDirs(install + "/2.1.0.0");
    updater.CleanOldInstallation();
    return 0;
  }, 240);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  kill(racer, SIGKILL);
  waitpid(racer, nullptr, 0);
  EXPECT_EQ(result.exitCode, 0) << "the clean-up did not end within 240 s";
  EXPECT_LT(seconds.count(), 240);
  EXPECT_TRUE(Exists(install + "/2.1.0.0"));
}

// Random trees with random kept names and links out of the tree: an entry stays
// exactly when a name on its path is kept or something below it stays, and the
// world outside is unchanged byte for byte.
TEST_F(Cleaner, RandomTreesKeepExactlyTheKeptAndNeverTouchOutside) {
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const char* const names[] = {"2.0", "2.1.0.0", "2.1.0.0A", ".hidden", "old", "bin", "data.bin", "x", "2.0.1"};
  const std::string version = "2.1.0.0";
  MakeDirs(outside + "/tree");
  WriteFile(outside + "/tree/target.txt", "outside");
  WriteFile(outside + "/file", "outside file");

  for (int round = 0; round < 25; ++round) {
    RemoveTree(install);
    MakeDirs(install);
    std::vector<std::string> folders{""};
    const int entries = 5 + static_cast<int>(random() % 40);
    for (int i = 0; i < entries; ++i) {
      const std::string parent = folders[random() % folders.size()];
      // Half the names are bare, so the kept ones appear as such at any depth.
      std::string name = names[random() % 9];
      if (random() % 2) name += "-" + std::to_string(i);
      const std::string path = (parent.empty() ? "" : parent + "/") + name;
      const std::string full = install + "/" + path;
      // The version's own folder at the top is what proves the folder the product's.
      if (Exists(full) || path == version) continue;
      switch (random() % 4) {
        case 0:
          WriteFile(full, "file " + path);
          break;
        case 1:
        case 2:
          MakeDirs(full);
          folders.push_back(path);
          break;
        default:
          symlink((random() % 2 ? outside + "/tree" : outside + "/file").c_str(), full.c_str());
      }
    }
    const Snapshot before = Take(install);
    const Snapshot outsideBefore = Take(outside);

    Snapshot expected;
    for (const auto& entry : before) {
      std::size_t start = 0;
      bool kept = false;
      while (start <= entry.first.size()) {
        const std::size_t end = std::min(entry.first.find('/', start), entry.first.size());
        const std::string component = entry.first.substr(start, end - start);
        if (component == "2.0" || component == version || component[0] == '.') kept = true;
        start = end + 1;
      }
      // A link to a folder stays, as a junction does; a link to a file goes.
      if (entry.second == "l>" + outside + "/tree") kept = true;
      if (!kept) continue;
      // The entry and every folder above it stay.
      for (std::size_t cut = entry.first.find('/'); cut != std::string::npos; cut = entry.first.find('/', cut + 1)) {
        expected[entry.first.substr(0, cut)] = "d";
      }
      expected[entry.first] = entry.second;
    }

    EXPECT_EQ(Clean(version), "");
    EXPECT_EQ(Take(install), expected) << "round " << round;
    EXPECT_EQ(Take(outside), outsideBefore) << "round " << round;
  }
}

}  // namespace
