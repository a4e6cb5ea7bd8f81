// The setup launcher and the installation check with a real Windows child: the
// test setup program, started from a folder with a space in its name, writes the
// record with the registry calls an installer makes.
#include <gtest/gtest.h>

#include <windows.h>

#include "WindowsTestSupport.h"
#include "install/DigestCheck.h"
#include "install/SetupLauncher.h"
#include "updater/Updater.h"

using namespace wintest;

namespace {

struct SetupCase {
  const char* name;
  Environment environment;  // for the setup program, through the updater's own
  bool present;             // the setup program exists
  bool installed;           // CheckInstallation's result
  std::string recorded;     // what the setup program recorded
  std::string latest = "2.1.0.0";  // the version the service offered
};

void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

class SetupTable : public ::testing::TestWithParam<SetupCase> {
 protected:
  void SetUp() override {
    RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
    folder = dir / "Program Files\\Zelvo";
    MakeFolders(folder + "\\2.0.7.12");
    RegAdd(kRecordKey, "Path", "REG_SZ", folder + "\\2.0.7.12");
    RegAdd(kRecordKey, "Version", "REG_SZ", "2.0.7.12");
  }
  void TearDown() override {
    for (const auto& variable : GetParam().environment) SetEnvironmentVariableA(variable.first.c_str(), NULL);
    SetEnvironmentVariableA("ZELVO_TEST_SETUP_RECORD", NULL);
    RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
  }
  TempFolder dir;
  std::string folder;
};

TEST_P(SetupTable, StartsWaitsAndChecks) {
  const SetupCase& c = GetParam();
  const std::string setup = folder + "\\ZelvoSetup.exe";
  if (c.present) {
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\zelvo-test-setup.exe").c_str(), setup.c_str(), FALSE));
  }
  for (const auto& variable : c.environment) SetEnvironmentVariableA(variable.first.c_str(), variable.second.c_str());
  const std::string record = dir / "record.txt";
  SetEnvironmentVariableA("ZELVO_TEST_SETUP_RECORD", record.c_str());

  Updater updater;
  ASSERT_TRUE(updater.ReadInstalledProduct());
  updater.latestVersion = c.latest;
  RunSetup("\"" + setup + "\"" + "  /verysilent");
  // RunSetup returns only once the program has ended: its last line is there.
  std::string recorded = c.recorded;
  for (std::size_t at = recorded.find("{setup}"); at != std::string::npos; at = recorded.find("{setup}")) {
    recorded.replace(at, 7, setup);
  }
  EXPECT_EQ(ReadBytes(record), recorded);
  EXPECT_EQ(updater.CheckInstallation(), c.installed);
  if (c.installed) {
    EXPECT_EQ(updater.installedVersion, c.latest);
  }
}

const char kRan[] = "command line [\"{setup}\"  /verysilent]\nargument [/verysilent]\ndone\n";

// The setup is held from its check to its end: nobody may write, rename or delete
// it meanwhile, yet Windows still starts it from its path.
TEST(HeldSetup, CannotBeChangedYetStillRuns) {
  TempFolder dir;
  const std::string setup = dir / "ZelvoSetup.exe";
  const std::string other = dir / "Other.exe";
  ASSERT_TRUE(CopyFileA((ProgramFolder() + "\\zelvo-test-setup.exe").c_str(), setup.c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(setup.c_str(), other.c_str(), FALSE));
  HANDLE held = OpenSetupFile(setup);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  HANDLE writer = CreateFileA(setup.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(MoveFileA(setup.c_str(), (dir / "moved.exe").c_str()));
  EXPECT_FALSE(DeleteFileA(setup.c_str()));
  EXPECT_TRUE(NamesHeldFile(setup, held));
  EXPECT_FALSE(NamesHeldFile(other, held));

  const std::string record = dir / "record.txt";
  SetEnvironmentVariableA("ZELVO_TEST_SETUP_RECORD", record.c_str());
  SetEnvironmentVariableA("ZELVO_TEST_SETUP_FOLDER", "no");
  RunSetup("\"" + setup + "\"" + "  /verysilent");
  SetEnvironmentVariableA("ZELVO_TEST_SETUP_RECORD", NULL);
  SetEnvironmentVariableA("ZELVO_TEST_SETUP_FOLDER", NULL);
  EXPECT_EQ(ReadBytes(record), "command line [\"" + setup + "\"  /verysilent]\nargument [/verysilent]\ndone\n");
  EXPECT_TRUE(CloseHandle(held));
  EXPECT_TRUE(DeleteFileA(setup.c_str()));
  RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetupTable,
    ::testing::Values(
        SetupCase{"Installs", {}, true, true, kRan},
        SetupCase{"FailingExitCodeButInstalled", {{"ZELVO_TEST_SETUP_EXIT", "3"}}, true, true, kRan},
        SetupCase{"TakesItsTime", {{"ZELVO_TEST_SETUP_SLEEP", "2"}}, true, true, kRan},
        SetupCase{"VersionDiffersInCase", {{"ZELVO_TEST_SETUP_VERSION", "2.1.0.0-RC"}}, true, false, kRan,
                  "2.1.0.0-rc"},
        SetupCase{"VersionWithBlank", {{"ZELVO_TEST_SETUP_VERSION", "2.1.0.0 "}}, true, false, kRan},
        SetupCase{"NoVersionFolder", {{"ZELVO_TEST_SETUP_FOLDER", "no"}}, true, false, kRan},
        SetupCase{"ProgramMissing", {}, false, false, ""}));

}  // namespace
