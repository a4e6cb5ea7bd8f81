// The whole pass through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/TestSupport.h"
#include "test_service/TestService.h"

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

// A machine with Zelvo 2.0.7.12 installed below opt/Zelvo and a running service.
class UpdatePass : public UpdateRun {
 protected:
  void SetUp() override {
    UpdateRun::SetUp();
    MakeDirs(root / "opt/Zelvo/2.0.7.12");
    WriteRecord(root / "opt/Zelvo/2.0.7.12", "2.0.7.12");
    WriteFile(root / "release.bin", std::string("MZ setup program \0 bytes\n", 26));
  }
  void Answer(const std::string& json) {
    testservice::Reply reply;
    reply.body = json;
    service.Route("/api/v1/upgrade", reply);
  }
  std::string Offer(const std::string& url, const std::string& md5, int dbid = 77) {
    return R"({"can_update":"true","description":"fixes","dbid":)" + std::to_string(dbid) + R"(,"url":")" + url +
           R"(","version":"2.1.0.0","md5":")" + md5 + R"("})";
  }
  // Time runs 100 times faster: the random delay takes at most six seconds, and
  // the 30-second receive time-out still leaves a busy machine 300 ms.
  ChildResult Pass() {
    service.Start();
    RunOptions options;
    options.fakeTimeSpeed = "x100";
    options.timeoutSeconds = 60;
    return RunUpdater(options);
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : service.Requests()) targets.push_back(request.method + " " + request.target);
    return targets;
  }
  std::string SetupFile() const { return root / "opt/Zelvo/ZelvoSetup.exe"; }
  testservice::TestService service;
};

const std::string kCheck = "GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20";

TEST_F(UpdatePass, NoUpgradeOfferedCleansUp) {
  Answer(R"({"can_update":"True"})");
  const ChildResult result = Pass();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Targets(), std::vector<std::string>{kCheck});
  EXPECT_EQ(LogMessages(root.path()), "[2]Start to clean old installation...\n[2]Clean old installation done.\n");
}

TEST_F(UpdatePass, UnreachableServiceIsReported) {
  RunOptions options;
  options.fakeTimeSpeed = "x100";
  const ChildResult result = RunUpdater(options);  // nothing listens
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "[4]Get latest version failed, try again later.\n");
}

// The delay before the check is a whole number of seconds below 600, drawn anew by
// each process. Time starts at a known second and runs 1000 times faster, so the
// first entry's time tells the delay.
TEST_F(UpdatePass, RandomDelayBeforeTheCheckIsUnderTenMinutes) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  std::set<int> delays;
  for (int run = 0; run < 3; ++run) {
    RunOptions options;
    options.environment = {{"ZELVO_SYSROOT", root.path()},
                           {"TZ", "UTC"},
                           {"LD_PRELOAD", FakeTimeLibrary()},
                           {"FAKETIME", "@2026-01-01 00:00:00 x1000"}};
    ASSERT_EQ(RunProgram({ZELVO_UPDATER_BINARY}, options).exitCode, 0);
    const std::string log = ReadFile(LogPathUnder(root.path()));
    ASSERT_EQ(log.substr(0, 10), "[4]Thu 00:") << log;
    const int delay = std::stoi(log.substr(10, 2)) * 60 + std::stoi(log.substr(13, 2));
    EXPECT_LE(delay, 600) << log;  // 599 seconds and the failed connection
    delays.insert(delay);
  }
  EXPECT_GT(delays.size(), 1u) << "the same delay three times: not drawn per process";
}

TEST_F(UpdatePass, ErrorPageFailsTheCheck) {
  const ChildResult result = Pass();  // nothing routed: the check gets a 404 page
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Targets(), std::vector<std::string>{kCheck});
  const std::string log = LogMessages(root.path());
  EXPECT_EQ(log.substr(0, 3), "[4]");
  EXPECT_NE(log.find("\n[4]Get latest version failed, try again later.\n"), std::string::npos) << log;
}

TEST_F(UpdatePass, VerifiedDownloadIsReportedBeforeSetupAndDeleted) {
  testservice::Reply download;
  download.bodyFile = root / "release.bin";
  service.Route("/releases/ZelvoSetup.exe", download);
  Answer(Offer("http://download.kestrine.example/releases/ZelvoSetup.exe", Md5HexOf(root / "release.bin"), -3));
  const ChildResult result = Pass();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Targets(), (std::vector<std::string>{kCheck, "GET /releases/ZelvoSetup.exe",
                                                 "POST /api/v1/check_for_upgrade?dbid=-3"}));
  EXPECT_FALSE(Exists(SetupFile()));
}

TEST_F(UpdatePass, DigestMismatchSkipsReportAndDeletesTheFile) {
  testservice::Reply download;
  download.body = "tampered";
  service.Route("/releases/ZelvoSetup.exe", download);
  Answer(Offer("http://download.kestrine.example/releases/ZelvoSetup.exe", Md5HexOf(root / "release.bin")));
  const ChildResult result = Pass();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Targets(), (std::vector<std::string>{kCheck, "GET /releases/ZelvoSetup.exe"}));
  EXPECT_EQ(LogMessages(root.path()), "[4]Check download file digest failed.\n");
  EXPECT_FALSE(Exists(SetupFile()));
}

// A url without a host: no download, no report, and the deletion of the file that
// was never written is reported.
TEST_F(UpdatePass, InvalidUrlEndsAtTheFailedDeletion) {
  Answer(Offer("ZelvoSetup.exe", Md5HexOf(root / "release.bin")));
  const ChildResult result = Pass();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Targets(), std::vector<std::string>{kCheck});
  EXPECT_EQ(LogMessages(root.path()),
            "[4]Download url is invalid.:ZelvoSetup.exe\n[2]Remove [" + SetupFile() + "] failed.\n");
}

}  // namespace
