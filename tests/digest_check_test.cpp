// The downloaded setup program's MD5 check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "install/DigestCheck.h"
#include "install/SetupLauncher.h"
#include "support/TestSupport.h"
#include "updater/Updater.h"

using namespace testsupport;

namespace {

const char kMismatch[] = "[4]Check download file digest failed.\n";
const char kShort[] = "[4]Can't Read all content of setup file.\n";

class Digest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(root / "var/lib"); }

  // Checks file against expected in a fresh process; returns the result and
  // leaves the log for LogMessages. The path goes in as a char*, as the benchmark
  // passes it: that must reach the path's check, never be taken for a handle.
  bool Check(const std::string& file, const std::string& expected) {
    const ChildResult result = OnMachine(root.path(), [&] {
      Updater updater;
      updater.upgradeInfo.md5 = expected;
      return CheckDownloadDigest(file.c_str(), updater) ? 0 : 1;
    });
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
    return result.exitCode == 0;
  }

  std::string MakeFile(std::size_t length) {
    const std::string path = root / ("setup-" + std::to_string(length) + ".exe");
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + length) % 251);
    WriteFile(path, bytes);
    return path;
  }

  TempDir root;
};

// Lengths around the 2048-byte read size, and past several fills of the stream's
// buffer with a partial last one: every chunk and the last partial one
// must be fed to the digest.
TEST_F(Digest, MatchesAnIndependentDigestForEveryLength) {
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048},
                             std::size_t{2049}, std::size_t{3 * 2048}, std::size_t{3 * 2048 + 1}, std::size_t{1 << 20},
                             std::size_t{(1 << 20) + 2049}}) {
    const std::string file = MakeFile(length);
    EXPECT_TRUE(Check(file, Md5HexOf(file))) << "length " << length;
    EXPECT_EQ(LogMessages(root.path()), "") << "length " << length;
  }
}

// The expected text is compared whole, case-sensitively, untrimmed.
TEST_F(Digest, ExpectedTextMustBeExactly32LowercaseDigits) {
  const std::string file = MakeFile(5000);
  const std::string right = Md5HexOf(file);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, right) << "digest without letters; pick other bytes";
  std::string otherDigit = right;
  otherDigit[31] = otherDigit[31] == '0' ? '1' : '0';
  for (const std::string& expected : {std::string(), upper, " " + right, right + " ", right + "\n", "\r\n" + right,
                                      right.substr(0, 31), right + "0", otherDigit}) {
    EXPECT_FALSE(Check(file, expected)) << "[" << expected << "]";
    EXPECT_EQ(LogMessages(root.path()), kMismatch) << "[" << expected << "]";
  }
}

// Every call reads through the same stream buffer: a check must see only its own
// file, after a larger one, after a failed one, and again after a smaller one.
TEST_F(Digest, ChecksInOneProcessSeeOnlyTheirOwnFile) {
  const std::string large = MakeFile((1 << 20) + 777);
  const std::string small = MakeFile(3000);
  const std::string largeDigest = Md5HexOf(large);
  const std::string smallDigest = Md5HexOf(small);
  const ChildResult result = OnMachine(root.path(), [&] {
    Updater updater;
    int failures = 0;
    updater.upgradeInfo.md5 = largeDigest;
    if (!CheckDownloadDigest(large, updater)) failures |= 1;
    updater.upgradeInfo.md5 = largeDigest;
    if (CheckDownloadDigest(small, updater)) failures |= 2;
    updater.upgradeInfo.md5 = smallDigest;
    if (!CheckDownloadDigest(small, updater)) failures |= 4;
    updater.upgradeInfo.md5 = largeDigest;
    if (!CheckDownloadDigest(large, updater)) failures |= 8;
    return failures;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), kMismatch);
}

// The pass checks the file it holds: each check reads it from its start, and the
// hold outlives the check, so that the file that runs is the file that was checked.
TEST_F(Digest, HeldFileIsReadFromItsStartAndStaysHeld) {
  const std::string file = MakeFile(5000);
  const std::string digest = Md5HexOf(file);
  const ChildResult result = OnMachine(root.path(), [&] {
    HANDLE held = OpenSetupFile(file);
    if (held == INVALID_HANDLE_VALUE) return 1;
    Updater updater;
    updater.upgradeInfo.md5 = digest;
    int failures = 0;
    if (!CheckHeldDownloadDigest(held, updater)) failures |= 2;
    if (!CheckHeldDownloadDigest(held, updater)) failures |= 4;
    if (!NamesHeldFile(file, held)) failures |= 8;
    if (!CloseHandle(held)) failures |= 16;
    return failures;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "");
}

// What stands at the setup's name when it is opened for the check and the launch:
// only a plain file is taken, at once, and the path still names the held file only
// while nothing was put in its place.
TEST_F(Digest, OnlyAPlainFileIsHeldForTheLaunch) {
  struct Planted {
    const char* name;
    void (*make)(const std::string& path, const std::string& outside);
    bool opens;
  };
  const Planted rows[] = {
      {"PlainFile", [](const std::string& path, const std::string&) { WriteFile(path, "MZ"); }, true},
      {"LinkToAFile", [](const std::string& path, const std::string& outside) { symlink(outside.c_str(), path.c_str()); },
       false},
      {"Fifo", [](const std::string& path, const std::string&) { mkfifo(path.c_str(), 0600); }, false},
      {"Folder", [](const std::string& path, const std::string&) { MakeDirs(path); }, false},
  };
  for (const Planted& row : rows) {
    const std::string path = root / "ZelvoSetup.exe";
    const std::string outside = root / "outside.exe";
    RunProgram({"rm", "-rf", path});
    WriteFile(outside, "MZ outside");
    row.make(path, outside);
    const ChildResult result = OnMachine(root.path(), [&] {
      HANDLE held = OpenSetupFile(path);
      if (held == INVALID_HANDLE_VALUE) return 1;
      int failures = NamesHeldFile(path, held) ? 0 : 2;
      // Another file put at the name: the path names the held file no more.
      rename(path.c_str(), (path + ".old").c_str());
      WriteFile(path, "MZ");
      if (NamesHeldFile(path, held)) failures |= 4;
      CloseHandle(held);
      return failures;
    }, 10);
    EXPECT_EQ(result.exitCode, row.opens ? 0 : 1) << row.name;
    EXPECT_EQ(LogMessages(root.path()), row.opens ? "" : "[4]Open setup file failed: " + path + "\n") << row.name;
    RunProgram({"rm", "-rf", path + ".old"});
  }
}

TEST_F(Digest, MissingFileQuotesThePath) {
  const std::string missing = root / "no such folder/ZelvoSetup.exe";
  EXPECT_FALSE(Check(missing, "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(LogMessages(root.path()), "[4]Open setup file failed: " + missing + "\n");
}

// A size that does not fit a signed 32-bit count must fail, never wrap: a file of
// 4 GiB would otherwise pass as an empty one. Sparse files cost no disk.
TEST_F(Digest, SizesBeyondTwoGibibytesFail) {
  const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
  for (const off_t size : {off_t{1} << 31, off_t{1} << 32, (off_t{1} << 32) + 10}) {
    const std::string path = root / "sparse.exe";
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    EXPECT_FALSE(Check(path, empty)) << size;
    EXPECT_EQ(LogMessages(root.path()), kShort) << size;
  }
}

}  // namespace
