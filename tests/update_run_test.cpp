// The whole pass through the real binary.
#include <gtest/gtest.h>

#include <chrono>

#include "support/TestSupport.h"

using namespace testsupport;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(root / "var/lib"); }
  void WriteRecord(const std::string& path, const std::string& version) {
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", path + "\n");
    WriteFile(root / kKey + "/Version", version + "\n");
  }
  ChildResult RunUpdater(RunOptions options = RunOptions()) {
    options.environment["ZELVO_SYSROOT"] = root.path();
    return RunProgram({ZELVO_UPDATER_BINARY}, options);
  }
  TempDir root;
};

// Without a record the pass ends at once: no random delay, no request.
TEST_F(UpdateRun, UnreadableRecordEndsThePassAtOnce) {
  RunOptions options;
  options.timeoutSeconds = 20;
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result = RunUpdater(options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n");
}

TEST_F(UpdateRun, ExitCodeIsZeroWhateverItIsGiven) {
  WriteRecord("/opt/Zelvo/2.0", "");
  const ChildResult result = RunProgram({ZELVO_UPDATER_BINARY, "--help", "extra"},
                                        RunOptions{{{"ZELVO_SYSROOT", root.path()}}, "", 20, "", false});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "[4]Get installed version failed.\n");
}

}  // namespace
