// Reading the installed product's record from the real registry, its values
// written by Windows' own reg.exe.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

#include "WindowsTestSupport.h"
#include "install/InstalledProduct.h"
#include "log/LogWriter.h"
#include "updater/Updater.h"

using namespace wintest;

namespace {

struct Value {
  std::string name;
  std::string type;
  std::string data;
};

struct RecordCase {
  const char* name;
  bool keyPresent;
  std::vector<Value> values;
  bool result;
  std::string installFolder;     // starts as "earlier"
  std::string installedPath;     // starts as "earlier path"
  std::string installedVersion;  // starts as "earlier version"
  std::string entry;             // the log entry's message, "" for none
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

const std::string k127(127, 'v');
const std::string k128(128, 'v');

std::string LogFile() {
  char buffer[MAX_PATH + 1] = {0};
  GetEnvironmentVariableA("ProgramData", buffer, sizeof buffer);
  return std::string(buffer) + "\\Kestrine\\Vantor\\2.0\\zelvo_update_log.txt";
}

class RecordTable : public ::testing::TestWithParam<RecordCase> {
 protected:
  void TearDown() override { RegDeleteTree("HKLM\\SOFTWARE\\Kestrine"); }
};

TEST_P(RecordTable, ReadsFieldsAndReports) {
  const RecordCase& c = GetParam();
  RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
  if (c.keyPresent) RegAddKey(kRecordKey);
  for (const Value& value : c.values) RegAdd(kRecordKey, value.name, value.type, value.data);

  // The log file is this process's own, made anew as a pass makes it, and stays
  // open: only what this case adds counts.
  ResetLog();
  const std::size_t logBefore = ReadBytes(LogFile()).size();
  Updater updater;
  updater.installFolder = "earlier";
  updater.installedPath = "earlier path";
  updater.installedVersion = "earlier version";
  EXPECT_EQ(updater.ReadInstalledProduct(), c.result);
  EXPECT_EQ(updater.installFolder, c.installFolder);
  EXPECT_EQ(updater.installedPath, c.installedPath);
  EXPECT_EQ(updater.installedVersion, c.installedVersion);
  const std::string log = ReadBytes(LogFile());
  // An entry is of level 3 unless it says its own level.
  const std::string entry = c.entry.empty() ? "" : (c.entry[0] == '[' ? c.entry : "[3]" + c.entry) + "\n";
  EXPECT_EQ(LogMessages(log.substr(std::min(logBefore, log.size()))), entry);

  // A second read of unchanged data ends the same.
  const bool again = updater.ReadInstalledProduct();
  EXPECT_EQ(again, c.result);
  EXPECT_EQ(updater.installedPath, c.installedPath);
}

const char kOpen[] = "Open Zelvo Reg failed for read.";
const char kPath[] = "read installed path from Reg failed.";
const char kVersion[] = "read version from Reg failed.";

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTable,
    ::testing::Values(
        RecordCase{"Installed", true, {{"Path", "REG_SZ", "C:\\Apps\\Product\\2.0.7.12"}, {"Version", "REG_SZ", "2.0.7.12"}},
                   true, "C:\\Apps\\Product", "C:\\Apps\\Product", "2.0.7.12", ""},
        // The version's own folder is never taken for the product's folder.
        RecordCase{"TrailingBackslash", true,
                   {{"Path", "REG_SZ", "C:\\Apps\\Product\\2.0\\\\"}, {"Version", "REG_SZ", "2.0"}}, true,
                   "C:\\Apps\\Product", "C:\\Apps\\Product", "2.0", ""},
        RecordCase{"ForwardSlashes", true, {{"Path", "REG_SZ", "C:/Apps/Product/2.0/"}, {"Version", "REG_SZ", "2.0"}},
                   true, "C:/Apps/Product", "C:/Apps/Product", "2.0", ""},
        // The example of the record's own description: the product's folder itself. (The
        // doubled backslash before the closing quote is one for reg.exe.)
        RecordCase{"ProductFolderWithATrailingBackslash", true,
                   {{"Path", "REG_SZ", "C:\\Apps\\Product\\\\"}, {"Version", "REG_SZ", "2.0.7.12"}}, true,
                   "C:\\Apps\\Product", "C:\\Apps\\Product", "2.0.7.12", ""},
        // The version's folder is matched as Windows matches names, without case.
        RecordCase{"VersionFolderInAnotherCase", true,
                   {{"Path", "REG_SZ", "C:\\Apps\\Product\\V2.0B\\\\"}, {"Version", "REG_SZ", "v2.0b"}}, true,
                   "C:\\Apps\\Product", "C:\\Apps\\Product", "v2.0b", ""},
        RecordCase{"DotPieceNamesNoFolder", true,
                   {{"Path", "REG_SZ", "C:\\Apps\\Product\\2.0\\."}, {"Version", "REG_SZ", "2.0"}}, false, "", "",
                   "2.0", "[4]Path C:\\Apps\\Product\\2.0\\. refused at C:\\Apps\\Product\\2.0\\.: a . or .. piece."},
        RecordCase{"TrailingDotNamesNoFolder", true,
                   {{"Path", "REG_SZ", "C:\\Apps\\Product.\\2.0"}, {"Version", "REG_SZ", "2.0"}}, false, "", "",
                   "2.0", "[4]Path C:\\Apps\\Product.\\2.0 refused at C:\\Apps\\Product.: a piece that ends in a blank or a dot."},
        RecordCase{"NoBackslash", true, {{"Path", "REG_SZ", "Product"}, {"Version", "REG_SZ", "2.0"}}, true, "earlier",
                   "Product", "2.0", ""},
        RecordCase{"OnlyLeadingBackslash", true, {{"Path", "REG_SZ", "\\Product"}, {"Version", "REG_SZ", "2.0"}},
                   false, "", "", "2.0", ""},
        RecordCase{"KeyMissing", false, {}, false, "earlier", "earlier path", "earlier version", kOpen},
        RecordCase{"PathMissing", true, {{"Version", "REG_SZ", "2.0"}}, false, "earlier", "earlier path",
                   "earlier version", kPath},
        RecordCase{"VersionMissing", true, {{"Path", "REG_SZ", "C:\\Apps\\P\\2.0"}}, false, "C:\\Apps\\P",
                   "C:\\Apps\\P", "earlier version", kVersion},
        RecordCase{"EmptyVersion", true, {{"Path", "REG_SZ", "C:\\Apps\\P\\2.0"}, {"Version", "REG_SZ", ""}}, false,
                   "C:\\Apps\\P", "C:\\Apps\\P", "", ""},
        RecordCase{"Version127Bytes", true, {{"Path", "REG_SZ", "C:\\P\\x"}, {"Version", "REG_SZ", k127}}, true,
                   "C:\\P", "C:\\P", k127, ""},
        RecordCase{"Version128Bytes", true, {{"Path", "REG_SZ", "C:\\P\\x"}, {"Version", "REG_SZ", k128}}, false,
                   "C:\\P", "C:\\P", "earlier version", kVersion},
        RecordCase{"Path128Bytes", true, {{"Path", "REG_SZ", "C:\\" + std::string(125, 'p')}, {"Version", "REG_SZ", "2.0"}},
                   false, "earlier", "earlier path", "earlier version", kPath},
        // The type is never looked at: a number's bytes are text up to the first zero.
        RecordCase{"VersionAsNumber", true, {{"Path", "REG_SZ", "C:\\P\\x"}, {"Version", "REG_DWORD", "0x00003231"}},
                   true, "C:\\P", "C:\\P", "12", ""},
        RecordCase{"ExpandableString", true,
                   {{"Path", "REG_EXPAND_SZ", "%ProgramFiles%\\Zelvo\\2.0"}, {"Version", "REG_SZ", "2.0"}}, true,
                   "%ProgramFiles%\\Zelvo", "%ProgramFiles%\\Zelvo", "2.0", ""}));

// Key and value names match without regard to letter case.
TEST(Record, NamesMatchWithoutCase) {
  RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
  RegAdd("HKLM\\SOFTWARE\\KESTRINE\\zelvo\\2.0", "PATH", "REG_SZ", "C:\\Apps\\Zelvo\\2.0.7.12");
  RegAdd("HKLM\\SOFTWARE\\KESTRINE\\zelvo\\2.0", "version", "REG_SZ", "2.0.7.12");
  Updater updater;
  EXPECT_TRUE(updater.ReadInstalledProduct());
  EXPECT_EQ(updater.installedPath, "C:\\Apps\\Zelvo");
  EXPECT_EQ(updater.installedVersion, "2.0.7.12");
  RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
}

// A registry link at the record's key name, leading to another product's record, is
// no record: whoever may add keys beside it could make another product's key, and its
// folder, stand for this one's, and the key judged would be the other product's.
TEST(Record, LinkAtTheKeyNameIsNoRecord) {
  RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
  RegAdd("HKLM\\SOFTWARE\\Kestrine\\Other\\2.0", "Path", "REG_SZ", "C:\\Apps\\Other\\2.0.7.12");
  RegAdd("HKLM\\SOFTWARE\\Kestrine\\Other\\2.0", "Version", "REG_SZ", "2.0.7.12");
  RegAddKey("HKLM\\SOFTWARE\\Kestrine\\Zelvo");
  // The view the updater reads: the 32-bit one, below WOW6432Node where Windows is
  // 64-bit; a link's target names the key as the registry itself does.
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  const REGSAM view = sizeof(void*) == 8 ? KEY_WOW64_32KEY : 0;
  const std::wstring target = std::wstring(L"\\REGISTRY\\MACHINE\\SOFTWARE\\") +
                              (sizeof(void*) == 8 || wow64 ? L"WOW6432Node\\" : L"") + L"Kestrine\\Other\\2.0";
  HKEY link = NULL;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrine\\Zelvo\\2.0", 0, NULL,
                            REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, KEY_ALL_ACCESS | KEY_CREATE_LINK | view, NULL,
                            &link, NULL),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(target.data()),
                           static_cast<DWORD>(target.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(link);
  // Followed, the link would read as the other product's record.
  HKEY through = NULL;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrine\\Zelvo\\2.0", 0, KEY_READ | view, &through),
            ERROR_SUCCESS);
  char path[128] = {0};
  DWORD size = sizeof path - 1;
  EXPECT_EQ(RegQueryValueExA(through, "Path", NULL, NULL, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
  EXPECT_STREQ(path, "C:\\Apps\\Other\\2.0.7.12");
  RegCloseKey(through);

  ResetLog();
  const std::size_t logBefore = ReadBytes(LogFile()).size();
  Updater updater;
  EXPECT_FALSE(updater.ReadInstalledProduct());
  EXPECT_EQ(updater.installedPath, "");
  const std::string log = ReadBytes(LogFile());
  EXPECT_EQ(LogMessages(log.substr(std::min(logBefore, log.size()))), std::string("[3]") + kOpen + "\n");
  // A link key goes with its own deletion, not with what it leads to.
  HKEY zelvo = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrine\\Zelvo", 0, KEY_ALL_ACCESS | view, &zelvo) == ERROR_SUCCESS) {
    HKEY own = NULL;
    if (RegOpenKeyExW(zelvo, L"2.0", REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS | view, &own) == ERROR_SUCCESS) {
      RegDeleteKeyW(own, L"");
      RegCloseKey(own);
    }
    RegCloseKey(zelvo);
  }
  RegDeleteTree("HKLM\\SOFTWARE\\Kestrine");
}

}  // namespace

namespace {

// Only a folder below the root of a local drive, spelled plainly, is one the pass
// may download into, run from or clean: every network or device spelling, a drive's
// root and a drive-relative path are refused.
TEST(InstallFolder, OnlyPlainLocalFoldersBelowARoot) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Program Files\\Kestrine\\Zelvo", true},
      {"C:/Program Files/Kestrine/Zelvo", true},
      {"d:\\Zelvo", true},
      {"C:\\", false},
      {"C:", false},
      {"C:Zelvo", false},
      {"\\\\server\\share\\Zelvo", false},
      {"//server/share/Zelvo", false},
      {"\\\\?\\UNC\\server\\share\\Zelvo", false},
      {"\\??\\UNC\\server\\share\\Zelvo", false},
      {"\\\\?\\C:\\Zelvo", false},
      {"\\\\.\\C:\\Zelvo", false},
      {"\\Zelvo", false},
      {"Zelvo", false},
      {"C:\\Zelvo\\..\\Windows", false},
      {"C:\\Zelvo\\.\\x", false},
      {"C:\\Zelvo\\\\x", false},
      {"C:\\Zelvo\\", false},
      {"C:\\Zelvo:stream", false},
      {"C:\\Zelvo.", false},
      {"C:\\Zelvo ", false},
  };
  for (const auto& [folder, local] : cases) EXPECT_EQ(IsLocalInstallFolder(folder), local) << folder;
}

}  // namespace
