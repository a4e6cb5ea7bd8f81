// The whole pass through the real binary.
#include <gtest/gtest.h>

#include <chrono>

#include "support/TestSupport.h"

using namespace testsupport;

namespace {

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(root / "var/lib"); }
  std::string LogPath() const { return root / "var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt"; }
  ChildResult RunUpdater(RunOptions options = RunOptions()) {
    options.environment["ZELVO_SYSROOT"] = root.path();
    options.environment["TZ"] = "UTC";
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
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("\r\nGet installed version failed.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[4]"), std::string::npos) << log;
}

}  // namespace
