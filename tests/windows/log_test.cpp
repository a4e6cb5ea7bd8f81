// The log folder and the log file's bytes on Windows: the all-users folder comes
// from the shell, the error codes from Windows, the file from its C runtime.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>

#include "WindowsTestSupport.h"
#include "log/LogWriter.h"

using namespace wintest;

namespace {

std::string AllUsersFolder() {
  char buffer[MAX_PATH + 1] = {0};
  const DWORD length = GetEnvironmentVariableA("ProgramData", buffer, sizeof buffer);
  return length == 0 ? std::string() : std::string(buffer, length);
}

const std::string kLogName = "zelvo_update_log.txt";

// Runs the log probe, which resets the log and writes one entry, and returns its
// console output.
Result Probe(const Environment& environment, const std::vector<std::string>& entries) {
  std::string line = Quote(ProgramFolder() + "\\zelvo-log-probe.exe");
  for (const std::string& entry : entries) line += " " + Quote(entry);
  return Run(line, environment);
}

struct FolderCase {
  const char* name;
  std::vector<std::string> existing;  // "A\..." below the all-users folder, "@\..." below the test's folder
  const char* appData;                // below the test's folder, nullptr: unset
  const char* temp;                   // below the test's folder, nullptr: unset
  const char* expected;               // the folder that gets the log file
  const char* console;                // with "A" and "@" as above
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class LogFolderTable : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    allUsers = AllUsersFolder();
    ASSERT_FALSE(allUsers.empty());
    RemoveTree(allUsers + "\\Kestrine");
  }
  void TearDown() override { RemoveTree(allUsers + "\\Kestrine"); }

  std::string Expand(const std::string& text) const {
    std::string result = std::regex_replace(text, std::regex("A\\\\"), "\x02\\");
    result = std::regex_replace(result, std::regex("@"), dir.path());
    std::string out;
    for (char c : result) {
      if (c == '\x02') {
        out += allUsers;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string allUsers;
  TempFolder dir;
};

TEST_P(LogFolderTable, ResolvesCreatesAndReports) {
  const FolderCase& c = GetParam();
  for (const std::string& folder : c.existing) MakeFolders(Expand(folder));
  Environment environment;
  environment["APPDATA"] = c.appData != nullptr ? dir / c.appData : kUnset;
  environment["TEMP"] = c.temp != nullptr ? dir / c.temp : kUnset;
  environment["TMP"] = kUnset;
  const Result result = Probe(environment, {"2=resolved"});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u);
  // The console lines pass through the runtime's text mode: CR LF.
  EXPECT_EQ(result.output, Expand(c.console));
  EXPECT_EQ(LogMessages(ReadBytes(Expand(c.expected) + "\\" + kLogName)), "[2]resolved\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LogFolderTable,
    ::testing::Values(
        FolderCase{"PreferredCreated", {}, "user", "tmp", "A\\Kestrine\\Vantor\\2.0", ""},
        FolderCase{"PreferredExists", {"A\\Kestrine\\Vantor\\2.0"}, "user", "tmp", "A\\Kestrine\\Vantor\\2.0", ""},
        FolderCase{"KestrineWithoutVantorFallsToAppData", {"A\\Kestrine", "@\\user"}, "user", "tmp",
                   "@\\user\\Kestrine\\Vantor\\2.0", "mkdir Path failed, error=183, path=A\\Kestrine\r\n"},
        FolderCase{"AppDataKestrineExistsFallsToTemp", {"A\\Kestrine", "@\\user\\Kestrine", "@\\tmp"}, "user",
                   "tmp", "@\\tmp\\Kestrine\\Vantor\\2.0",
                   "mkdir Path failed, error=183, path=A\\Kestrine\r\nGet APPDATA Path failed, error=183\r\n"},
        FolderCase{"AppDataFolderMissingIsPathNotFound", {"A\\Kestrine", "@\\tmp"}, "no-such-folder", "tmp",
                   "@\\tmp\\Kestrine\\Vantor\\2.0",
                   "mkdir Path failed, error=183, path=A\\Kestrine\r\nGet APPDATA Path failed, error=3\r\n"},
        // As the table has it: the chain an earlier pass made under APPDATA fails the
        // creation like any folder that stands, and TEMP is tried next; the Kestrine
        // that stands under TEMP is the log folder itself.
        FolderCase{"AppDataChainOfAnEarlierPassFallsToTemp",
                   {"A\\Kestrine", "@\\user\\Kestrine\\Vantor\\2.0", "@\\tmp"}, "user", "tmp",
                   "@\\tmp\\Kestrine\\Vantor\\2.0",
                   "mkdir Path failed, error=183, path=A\\Kestrine\r\nGet APPDATA Path failed, error=183\r\n"},
        FolderCase{"TempChainOfAnEarlierPassIsTheKestrineFolder",
                   {"A\\Kestrine", "@\\user\\Kestrine", "@\\tmp\\Kestrine\\Vantor\\2.0"}, "user", "tmp",
                   "@\\tmp\\Kestrine",
                   "mkdir Path failed, error=183, path=A\\Kestrine\r\nGet APPDATA Path failed, error=183\r\n"},
        FolderCase{"TempKestrineExistsIsTheFolder", {"A\\Kestrine", "@\\user\\Kestrine", "@\\tmp\\Kestrine"},
                   "user", "tmp", "@\\tmp\\Kestrine",
                   "mkdir Path failed, error=183, path=A\\Kestrine\r\nGet APPDATA Path failed, error=183\r\n"},
        FolderCase{"NeitherVariableSet", {"A\\Kestrine"}, nullptr, nullptr, "A\\Kestrine",
                   "mkdir Path failed, error=183, path=A\\Kestrine\r\nGet APPDATA Path failed, error=203\r\n"
                   "Get TEMP Path failed, error=203\r\n"}));

// The same bytes as on every system: "[" level "]", the local time line, the
// message, every line feed stored as CR LF, and a 1023-byte cap on one entry.
TEST(LogWriter, WritesTheSameBytesAsEverywhere) {
  const std::string allUsers = AllUsersFolder();
  RemoveTree(allUsers + "\\Kestrine");
  const std::string longMessage(1100, 'x');
  const Result result = Probe(Environment(), {"2=first", "3=two\nlines", "1=never written", "4=" + longMessage});
  ASSERT_EQ(result.exitCode, 0u) << result.output;
  const std::string log = ReadBytes(allUsers + "\\Kestrine\\Vantor\\2.0\\" + kLogName);
  const std::string time = R"([A-Z][a-z]{2} \d\d:\d\d:\d\d \d{4}-\d\d-\d\d\r\n)";
  // Byte 1023 of an entry is its terminator: the header takes 3 + 24 of the rest.
  const std::string expected = R"(\[2\])" + time + "first\r\n" + R"(\[3\])" + time + "two\r\nlines\r\n" +
                               R"(\[4\])" + time + std::string(1023 - 3 - 24, 'x') + "\r\n";
  EXPECT_TRUE(std::regex_match(log, std::regex(expected))) << log.substr(0, 200);

  // A second run starts a fresh file.
  ASSERT_EQ(Probe(Environment(), {"2=again"}).exitCode, 0u);
  EXPECT_EQ(LogMessages(ReadBytes(allUsers + "\\Kestrine\\Vantor\\2.0\\" + kLogName)), "[2]again\n");
  RemoveTree(allUsers + "\\Kestrine");
}

// The previous run's log, held open by a reader that does not share deletion, cannot
// be deleted by the reset: the run's entries go at its end, as the reader sees.
TEST(LogWriter, OldLogHeldByAReaderGetsTheEntriesAppended) {
  const std::string allUsers = AllUsersFolder();
  RemoveTree(allUsers + "\\Kestrine");
  MakeFolders(allUsers + "\\Kestrine\\Vantor\\2.0");
  const std::string log = allUsers + "\\Kestrine\\Vantor\\2.0\\" + kLogName;
  WriteBytes(log, "[2]Wed 10:00:00 2026-12-16\r\nyesterday\r\n");
  HANDLE reader = CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const Result result = Probe(Environment(), {"2=today"});
  CloseHandle(reader);
  EXPECT_EQ(result.exitCode, 0u) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(LogMessages(ReadBytes(log)), "[2]yesterday\n[2]today\n");
  RemoveTree(allUsers + "\\Kestrine");
}

// A reader that holds the old log without sharing writes keeps the run's first
// entries out; the next entry after it lets go opens the log and is written.
TEST(LogWriter, OldLogHeldWithoutWriteSharingIsOpenedOnceTheReaderLetsGo) {
  const std::string allUsers = AllUsersFolder();
  RemoveTree(allUsers + "\\Kestrine");
  MakeFolders(allUsers + "\\Kestrine\\Vantor\\2.0");
  const std::string log = allUsers + "\\Kestrine\\Vantor\\2.0\\" + kLogName;
  WriteBytes(log, "[2]Wed 10:00:00 2026-12-16\r\nyesterday\r\n");
  HANDLE reader =
      CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ResetLog();
  WriteLog(2, "%s", "while held");
  CloseHandle(reader);
  WriteLog(2, "%s", "after");
  EXPECT_EQ(LogMessages(ReadBytes(log)), "[2]yesterday\n[2]after\n");
}

}  // namespace
