// The one walk of a path that the pass acts on, and the folders it holds.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Trust.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

struct Walked {
  bool trusted = false;
  std::string piece, reason, resolved;
};

// Walks `path` in a fresh process, /proc hidden from it when `withoutProc`, and
// reports what the walk said.
Walked Walk(const std::string& path, bool withoutProc = false) {
  const ChildResult result = InChild([&] {
    if (withoutProc) {
      // A mount namespace of its own, with nothing where the kernel's names of
      // descriptors would be.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
        return 3;
      }
    }
    std::string piece;
    const char* reason = NULL;
    std::string resolved;
    const bool trusted = JudgeFolderPath(path, true, piece, reason, &resolved);
    std::printf("%d\n%s\n%s\n%s\n", trusted ? 1 : 0, piece.c_str(), reason == NULL ? "" : reason, resolved.c_str());
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  Walked walked;
  std::istringstream lines(result.output);
  std::string trusted;
  std::getline(lines, trusted);
  std::getline(lines, walked.piece);
  std::getline(lines, walked.reason);
  std::getline(lines, walked.resolved);
  walked.trusted = trusted == "1";
  return walked;
}

class FolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "srv/opt/Zelvo");
    MakeDirs(root / "links");
  }
  TempDir root;
};

// Each link is read where it stands and its own target walked: no answer of the
// kernel's for a whole path is needed, so a machine without /proc walks the same.
TEST_F(FolderWalk, LinksAreFollowedOneAtATimeWithoutProc) {
  ASSERT_EQ(symlink("links/a", (root / "opt").c_str()), 0);
  ASSERT_EQ(symlink("b", (root / "links/a").c_str()), 0);
  ASSERT_EQ(symlink((root / "srv").c_str(), (root / "links/b").c_str()), 0);
  // "opt" leads through links/a and links/b to srv; then opt/Zelvo is srv/opt/Zelvo.
  ASSERT_EQ(rename((root / "srv/opt").c_str(), (root / "srv/tmp").c_str()), 0);
  ASSERT_EQ(symlink("tmp", (root / "srv/opt").c_str()), 0);
  for (const bool withoutProc : {false, true}) {
    SCOPED_TRACE(withoutProc ? "without /proc" : "with /proc");
    const Walked walked = Walk(root / "opt/opt/Zelvo", withoutProc);
    EXPECT_TRUE(walked.trusted) << walked.piece << ": " << walked.reason;
    EXPECT_EQ(walked.resolved, root / "srv/tmp/Zelvo");
  }
}

// What the walk refuses, the piece it names and why, whatever lies beyond.
TEST_F(FolderWalk, RefusalsNameThePieceAndTheReason) {
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
    const char* path;   // walked, relative to the root
    const char* piece;  // refused, relative to the root
    const char* reason;
  };
  const Case cases[] = {
      {"DanglingLink", [](const std::string& r) { symlink((r + "/nowhere").c_str(), (r + "/opt").c_str()); },
       "opt/Zelvo", "nowhere", "not a folder"},
      {"LinkToAFile",
       [](const std::string& r) {
         WriteFile(r + "/file", "x");
         symlink("file", (r + "/opt").c_str());
       },
       "opt/Zelvo", "file", "not a folder"},
      {"UsersLinkBehindAnAdministratorsLink",
       [](const std::string& r) {
         chmod((r + "/links").c_str(), 01777);
         symlink((r + "/srv").c_str(), (r + "/links/users").c_str());
         lchown((r + "/links/users").c_str(), 65534, 65534);
         symlink("links/users/opt", (r + "/opt").c_str());
       },
       "opt/Zelvo", "links/users", "a link, junction or mount point that another account made"},
      {"LinkInAFolderOthersMayEmpty",
       [](const std::string& r) {
         chmod((r + "/links").c_str(), 0777);
         symlink((r + "/srv/opt").c_str(), (r + "/links/opt").c_str());
         symlink("links/opt", (r + "/opt").c_str());
       },
       "opt/Zelvo", "links/opt", "another account may remove, rename or re-permission it"},
      {"LinkToItself", [](const std::string& r) { symlink("opt", (r + "/opt").c_str()); }, "opt/Zelvo", "opt",
       "more than 40 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir machine;
    MakeDirs(machine / "srv/opt/Zelvo");
    MakeDirs(machine / "links");
    c.make(machine.path());
    const Walked walked = Walk(machine / c.path);
    EXPECT_FALSE(walked.trusted);
    EXPECT_EQ(walked.piece, machine / c.piece);
    EXPECT_EQ(walked.reason, c.reason);
  }
}

// The folders a walk judged stay held: a name below them reaches what was judged
// even after the folder was moved away and another put in its place, as on Windows,
// where a folder held without delete sharing cannot be moved at all. Once the chain
// is let go, the name reaches whatever stands there.
TEST_F(FolderWalk, NamesBelowAHeldChainReachWhatWasJudged) {
  const std::string folder = root / "srv/opt/Zelvo";
  const ChildResult result = InChild([&] {
    FolderChain chain;
    std::string piece;
    const char* reason = NULL;
    std::string resolved;
    if (!JudgeFolderPath(folder, true, piece, reason, &resolved, &chain)) return 2;
    // An administrator's program moves the folder and puts another in its place.
    if (rename(folder.c_str(), (root / "srv/opt/moved").c_str()) != 0 || mkdir(folder.c_str(), 0755) != 0) return 3;
    const int file = _open((resolved + "/written-while-held").c_str(), _O_CREAT | _O_EXCL | _O_RDWR, _S_IWRITE);
    if (file == -1) return 4;
    _close(file);
    const bool seen = GetFileAttributesA((resolved + "/written-while-held").c_str()) != INVALID_FILE_ATTRIBUTES;
    chain.Release();
    const bool seenAfter = GetFileAttributesA((resolved + "/written-while-held").c_str()) != INVALID_FILE_ATTRIBUTES;
    return seen && !seenAfter ? 0 : 5;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Exists(root / "srv/opt/moved/written-while-held"));
  EXPECT_FALSE(Exists(folder + "/written-while-held"));
}

}  // namespace
