// The whole pass through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/TestSupport.h"
#include "test_service/TestService.h"
#include "updater/Updater.h"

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
  ChildResult Pass(const std::string& speed = "x100") {
    service.Start();
    RunOptions options;
    options.fakeTimeSpeed = speed;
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

// The delay before the check is a whole number of seconds below 600, drawn anew by
// each process. Time starts at a known second and runs 1000 times faster, so the
// first entry's time tells the delay, plus a few faked seconds for starting up and
// asking (real milliseconds). Eight draws all below 100 s would happen to a right
// delay once in a million passes, and always to one taken modulo 60.
TEST_F(UpdatePass, RandomDelayBeforeTheCheckIsUnderTenMinutes) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  Answer(R"({"can_update":"false"})");
  service.Start();
  std::set<int> delays;
  for (int run = 0; run < 8; ++run) {
    RunOptions options;
    options.environment = {{"ZELVO_SYSROOT", root.path()},
                           {"TZ", "UTC"},
                           {"LD_PRELOAD", FakeTimeLibrary()},
                           {"FAKETIME", "@2026-01-01 00:00:00 x1000"}};
    ASSERT_EQ(RunProgram({ZELVO_UPDATER_BINARY}, options).exitCode, 0);
    const auto entries = TimedEntries(root.path());
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries[0].text, "[2]Start to clean old installation...");
    EXPECT_LE(entries[0].second, 599 + 30) << "run " << run;
    delays.insert(entries[0].second);
  }
  EXPECT_GE(*delays.rbegin(), 100) << "eight delays under 100 s: not drawn from 0 to 599";
  EXPECT_GT(delays.size(), 1u) << "the same delay every time: not drawn per process";
}

// The pass starts a fresh log: nothing of the previous run's file is left.
TEST_F(UpdateRun, PreviousRunsLogIsDeletedFirst) {
  MakeDirs(root / "var/lib/Kestrine/Vantor/2.0");
  WriteFile(LogPathUnder(root.path()), "[2]Mon 14:03:07 2014-07-21\r\nUpdate ZelvoSetup successfully.\r\n");
  ASSERT_EQ(RunUpdater().exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n");
}

// The retry timer's routine reaches the Updater only through g_updater, which must
// never name one that is gone.
TEST(UpdaterObject, PointerNamesTheLiveUpdaterOnly) {
  {
    Updater updater;
    EXPECT_EQ(g_updater, &updater);
  }
  EXPECT_EQ(g_updater, nullptr);
}

// An error page is an unreadable answer: the check and its five retries fail alike.
// Time runs faster here, for the 25 minutes of retries.
TEST_F(UpdatePass, ErrorPageFailsTheCheck) {
  const ChildResult result = Pass("x1000");  // nothing routed: the check gets a 404 page
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Targets(), std::vector<std::string>(6, kCheck));
  const std::string log = LogMessages(root.path());
  EXPECT_EQ(log.substr(0, 3), "[4]");
  EXPECT_NE(log.find("\n[4]Get latest version failed, try again later.\n"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 37), "[2]Get latest version Retry stopped.\n");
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

namespace {

// One offered release 2.1.0.0 installed by the project's test setup program, which
// the service serves; each row picks how the setup behaves and where the product lives.
struct SetupRow {
  const char* name;
  const char* parent;          // the installation folder, below the machine's root
  bool program;                // false: the release is a text file, not a program
  Environment setup;           // how the test setup program behaves
  const char* log;             // {folder}: the installation folder, {setup}: the setup file
  const char* version;         // the record's version afterwards
  const char* folder;          // what the installation folder holds afterwards
  const char* trail;           // the requests and the setup's arguments, in the order they came
  const char* offered = "2.1.0.0";
};

void PrintTo(const SetupRow& row, std::ostream* out) { *out << row.name; }

const char kInstalledTrail[] =
    "request GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20\n"
    "request GET /releases/ZelvoSetup.exe\n"
    "request POST /api/v1/check_for_upgrade?dbid=77\n"
    "argument [/verysilent]\n"
    "done\n";
const char kNotStartedTrail[] =
    "request GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20\n"
    "request GET /releases/ZelvoSetup.exe\n"
    "request POST /api/v1/check_for_upgrade?dbid=77\n";

const SetupRow kSetupRows[] = {
    {"Installs", "opt/Zelvo", true, {}, "[2]Update ZelvoSetup successfully.\n", "2.1.0.0", "2.0.7.12 2.1.0.0",
     kInstalledTrail},
    {"InstallsIntoAFolderWithASpace", "opt/Zelvo Files", true, {}, "[2]Update ZelvoSetup successfully.\n",
     "2.1.0.0", "2.0.7.12 2.1.0.0", kInstalledTrail},
    {"ExitsNonZeroButInstalls", "opt/Zelvo", true, {{"ZELVO_TEST_SETUP_EXIT", "3"}},
     "[2]Update ZelvoSetup successfully.\n", "2.1.0.0", "2.0.7.12 2.1.0.0", kInstalledTrail},
    {"WritesTheVersionInOtherCase", "opt/Zelvo", true, {{"ZELVO_TEST_SETUP_VERSION", "2.1.0.0-RC"}},
     "[4]Install ZelvoSetup failed, version not changed.\n", "2.1.0.0-RC", "2.0.7.12 2.1.0.0-RC",
     kInstalledTrail, "2.1.0.0-rc"},
    {"WritesTheVersionWithATrailingBlank", "opt/Zelvo", true, {{"ZELVO_TEST_SETUP_VERSION", "2.1.0.0 "}},
     "[4]Install ZelvoSetup failed, version not changed.\n", "2.1.0.0 ", "2.0.7.12 2.1.0.0 ", kInstalledTrail},
    {"MakesNoVersionFolder", "opt/Zelvo", true, {{"ZELVO_TEST_SETUP_FOLDER", "no"}},
     "[4]Install ZelvoSetup failed, version folder {folder}/2.1.0.0 not found.\n", "2.1.0.0", "2.0.7.12",
     kInstalledTrail},
    {"IsKilledBySignal", "opt/Zelvo", true, {{"ZELVO_TEST_SETUP_SIGNAL", "KILL"}},
     "[4]Install ZelvoSetup failed, version not changed.\n", "2.0.7.12", "2.0.7.12",
     "request GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20\n"
     "request GET /releases/ZelvoSetup.exe\n"
     "request POST /api/v1/check_for_upgrade?dbid=77\n"
     "argument [/verysilent]\n"},
    {"IsNotAProgram", "opt/Zelvo", false, {}, "[4]Install ZelvoSetup failed, version not changed.\n", "2.0.7.12",
     "2.0.7.12", kNotStartedTrail},
    // The setup leaves a folder where its file was: a file deletion never removes
    // a folder, so the pass says the file could not be removed.
    {"LeavesAFolderUnderItsName", "opt/Zelvo", true, {{"ZELVO_TEST_SETUP_REPLACE_WITH_FOLDER", "yes"}},
     "[2]Update ZelvoSetup successfully.\n[2]Remove [{setup}] failed.\n", "2.1.0.0",
     "2.0.7.12 2.1.0.0 ZelvoSetup.exe", kInstalledTrail},
};

std::string Substitute(std::string text, const std::string& mark, const std::string& value) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

std::string Listing(const std::string& folder) {
  const ChildResult result = RunProgram({"ls", "-1", folder});
  std::string names = result.output;
  for (char& c : names) {
    if (c == '\n') c = ' ';
  }
  if (!names.empty()) names.pop_back();
  return names;
}

class SetupScenario : public UpdateRun, public ::testing::WithParamInterface<SetupRow> {};

TEST_P(SetupScenario, PassEndsAsTheRecordAndTheFolderSay) {
  const SetupRow& row = GetParam();
  const std::string folder = root / row.parent;
  const std::string setupFile = folder + "/ZelvoSetup.exe";
  MakeDirs(folder + "/2.0.7.12");
  WriteRecord(folder + "/2.0.7.12", "2.0.7.12");
  const std::string release = root / "release.exe";
  WriteFile(release, row.program ? ReadFile(ZELVO_TEST_SETUP_SCRIPT) : "just text, no program\n");

  const std::string trail = root / "trail.txt";
  testservice::TestService service;
  testservice::Reply download;
  download.bodyFile = release;
  service.Route("/releases/ZelvoSetup.exe", download);
  testservice::Reply answer;
  answer.body = std::string(R"({"can_update":"true","description":"fixes","dbid":77,)") +
                R"("url":"http://download.kestrine.example/releases/ZelvoSetup.exe",)" + R"("version":")" +
                row.offered + R"(","md5":")" + Md5HexOf(release) + R"("})";
  service.Route("/api/v1/upgrade", answer);
  service.OnRequest([&](const testservice::Request& request) {
    std::FILE* file = std::fopen(trail.c_str(), "a");
    std::fprintf(file, "request %s %s\n", request.method.c_str(), request.target.c_str());
    std::fclose(file);
  });
  service.Start();

  RunOptions options;
  options.fakeTimeSpeed = "x100";
  options.environment = row.setup;
  options.environment["ZELVO_TEST_SETUP_RECORD"] = trail;
  const ChildResult result = RunUpdater(options);

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()),
            Substitute(Substitute(row.log, "{folder}", folder), "{setup}", setupFile));
  EXPECT_EQ(ReadFile(root / kKey + "/Version"), std::string(row.version) + "\n");
  EXPECT_EQ(Listing(folder), row.folder);
  EXPECT_EQ(ReadFile(trail), row.trail);
}

INSTANTIATE_TEST_SUITE_P(Rows, SetupScenario, ::testing::ValuesIn(kSetupRows),
                         [](const ::testing::TestParamInfo<SetupRow>& info) { return std::string(info.param.name); });

}  // namespace
