// The old installation cleaner on a real Windows file system, with the attributes
// that only Windows has: read-only, hidden and archive folders, read-only files
// and junctions.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "WindowsTestSupport.h"
#include "updater/Updater.h"

using namespace wintest;

namespace {

const char kVersion[] = "2.0.7.12b";

// Every entry below folder, relative, folders with a trailing backslash; links and
// junctions are listed but not entered.
void Take(const std::string& folder, const std::string& prefix, std::set<std::string>& names) {
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    names.insert(prefix + name + (isFolder ? "\\" : ""));
    // A name that ends in a blank or a dot is not entered by it: " .." is this folder.
    const bool asWritten = name.back() != ' ' && name.back() != '.';
    if (isFolder && asWritten && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      Take(folder + "\\" + name, prefix + name + "\\", names);
    }
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
}

std::string Names(const std::string& folder) {
  std::set<std::string> names;
  Take(folder, "", names);
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// A junction at link naming target, made as Windows makes one: a folder with a
// mount-point reparse point. False where the file system cannot hold one.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryA(link.c_str(), NULL)) return false;
  HANDLE handle = CreateFileA(link.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + std::wstring(target.begin(), target.end());
  const USHORT substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  std::vector<BYTE> buffer(8 + 8 + substituteBytes + 2 * sizeof(wchar_t), 0);
  auto put16 = [&](std::size_t at, USHORT value) { std::memcpy(&buffer[at], &value, sizeof value); };
  const DWORD tag = 0xA0000003u;  // IO_REPARSE_TAG_MOUNT_POINT
  std::memcpy(&buffer[0], &tag, sizeof tag);
  put16(4, static_cast<USHORT>(buffer.size() - 8));
  put16(8, 0);                                      // substitute name offset
  put16(10, substituteBytes);                       // substitute name length
  put16(12, static_cast<USHORT>(substituteBytes + sizeof(wchar_t)));  // print name offset
  put16(14, 0);                                     // print name length
  std::memcpy(&buffer[16], substitute.data(), substituteBytes);
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(handle, 0x000900A4u /* FSCTL_SET_REPARSE_POINT */, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), NULL, 0, &returned, NULL);
  CloseHandle(handle);
  if (!made) RemoveDirectoryA(link.c_str());
  return made != FALSE;
}

class Cleaner : public ::testing::Test {
 public:
  void SetUp() override {
    install = dir / "Zelvo";
    outside = dir / "outside";
    MakeFolders(outside + "\\folder");
    WriteBytes(outside + "\\folder\\precious.txt", "precious");
  }
  void File(const std::string& relative, const std::string& contents = "x") {
    const std::string path = install + "\\" + relative;
    MakeFolders(path.substr(0, path.rfind('\\')));
    WriteBytes(path, contents);
  }
  // Sets attributes and tells whether Windows (or Wine) kept them.
  bool Mark(const std::string& relative, DWORD attributes) {
    const std::string path = install + "\\" + relative;
    SetFileAttributesA(path.c_str(), attributes);
    return (GetFileAttributesA(path.c_str()) & attributes) == attributes;
  }
  // The installed version's own folder proves the folder the product's: made for the
  // clean-up where the test has none, and taken away after if still empty.
  std::string Clean() {
    char before[MAX_PATH + 1] = {0};
    GetCurrentDirectoryA(MAX_PATH, before);
    const std::string recorded = install + "\\" + kVersion;
    const bool made = Exists(install) && !Exists(recorded) && CreateDirectoryA(recorded.c_str(), NULL);
    Updater updater;
    updater.installedPath = install;
    updater.installedVersion = kVersion;
    updater.installedFolderName = kVersion;
    updater.CleanOldInstallation();
    SetCurrentDirectoryA(before);
    if (made) RemoveDirectoryA(recorded.c_str());
    return Names(install);
  }
  TempFolder dir;
  std::string install;
  std::string outside;
};

TEST_F(Cleaner, RemovesOldEntriesAndKeepsWhatBelongsToTheInstallation) {
  File("stray.log");
  File("2.0.7.12b\\bin\\zelvo.exe");
  File("2.0\\shared.dat");
  File("2.0.5.3\\bin\\zelvo.exe");
  File("2.0.5.3\\2.0.7.12b\\plugin.dll");
  File("2.0.5.3\\deeper\\2.0\\data");
  File("2.0.5.3\\deeper\\junk");
  File(".cache\\thumbnails\\a.png");
  File(".settings.ini");
  MakeFolders(install + "\\empty\\emptier");
  EXPECT_EQ(Clean(),
            ".cache\\ .cache\\thumbnails\\ .cache\\thumbnails\\a.png .settings.ini 2.0.5.3\\ 2.0.5.3\\2.0.7.12b\\ "
            "2.0.5.3\\2.0.7.12b\\plugin.dll 2.0.5.3\\deeper\\ 2.0.5.3\\deeper\\2.0\\ 2.0.5.3\\deeper\\2.0\\data "
            "2.0.7.12b\\ 2.0.7.12b\\bin\\ 2.0.7.12b\\bin\\zelvo.exe 2.0\\ 2.0\\shared.dat ");
}

// One old entry with a Windows attribute beside the current version; what stays.
struct AttributeCase {
  const char* name;
  std::function<bool(Cleaner&)> make;  // false: the file system cannot hold it
  const char* remains;
};
void PrintTo(const AttributeCase& c, std::ostream* out) { *out << c.name; }

class Attributes : public Cleaner, public ::testing::WithParamInterface<AttributeCase> {};

// The runtime deletes no read-only file, and the walk enters no folder whose
// attribute word has any bit beside the folder bit.
TEST_P(Attributes, DecideWhatStays) {
  File("2.0.7.12b\\zelvo.exe");
  if (!GetParam().make(*this)) GTEST_SKIP() << "this file system cannot hold " << GetParam().name;
  std::set<std::string> expected{"2.0.7.12b\\", "2.0.7.12b\\zelvo.exe"};
  std::istringstream remains(GetParam().remains);
  for (std::string name; remains >> name;) expected.insert(name);
  std::string text;
  for (const std::string& name : expected) text += name + " ";
  EXPECT_EQ(Clean(), text);
  EXPECT_EQ(ReadBytes(outside + "\\folder\\precious.txt"), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Attributes,
    ::testing::Values(
        AttributeCase{"ReadOnlyFile",
                      [](Cleaner& c) {
                        c.File("old.log");
                        return c.Mark("old.log", FILE_ATTRIBUTE_READONLY);
                      },
                      "old.log "},
        AttributeCase{"HiddenFile",
                      [](Cleaner& c) {
                        c.File("old.log");
                        return c.Mark("old.log", FILE_ATTRIBUTE_HIDDEN);
                      },
                      ""},
        AttributeCase{"ReadOnlyFolder",
                      [](Cleaner& c) {
                        c.File("2.0.5.3\\zelvo.exe");
                        return c.Mark("2.0.5.3", FILE_ATTRIBUTE_READONLY);
                      },
                      "2.0.5.3\\ 2.0.5.3\\zelvo.exe "},
        AttributeCase{"HiddenFolder",
                      [](Cleaner& c) {
                        c.File("2.0.5.3\\zelvo.exe");
                        return c.Mark("2.0.5.3", FILE_ATTRIBUTE_HIDDEN);
                      },
                      "2.0.5.3\\ 2.0.5.3\\zelvo.exe "},
        AttributeCase{"ArchiveFolder",
                      [](Cleaner& c) {
                        c.File("2.0.5.3\\zelvo.exe");
                        return c.Mark("2.0.5.3", FILE_ATTRIBUTE_ARCHIVE);
                      },
                      "2.0.5.3\\ 2.0.5.3\\zelvo.exe "},
        AttributeCase{"Junction",
                      [](Cleaner& c) { return MakeJunction(c.install + "\\old-link", c.outside + "\\folder"); },
                      "old-link\\ "},
        AttributeCase{"PlainFolder",
                      [](Cleaner& c) {
                        c.File("2.0.5.3\\zelvo.exe");
                        return true;
                      },
                      ""}));

// A name whose characters the ANSI listing maps to a separator ("best fit": U+FF3C,
// the full-width reverse solidus, comes back as "\\") is no child of the folder: it is
// left alone, and nothing it would climb to is deleted or entered.
TEST_F(Cleaner, NamesThatWouldClimbAreLeftAlone) {
  File("2.0.5.3\\zelvo.exe");
  WriteBytes(dir / "victim.txt", "victim");
  MakeFolders(dir / "victimdir");
  WriteBytes(dir / "victimdir\\inner.txt", "victim");
  const std::wstring wide(install.begin(), install.end());
  const std::wstring climb = L"\uFF3C..\uFF3C..\uFF3C";
  HANDLE file = CreateFileW((wide + L"\\a" + climb + L"victim.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  ASSERT_TRUE(CreateDirectoryW((wide + L"\\b" + climb + L"victimdir").c_str(), NULL));
  std::set<std::string> listed;
  Take(install, "", listed);
  if (listed.count("a\\..\\..\\victim.txt") == 0) {
    GTEST_SKIP() << "this code page maps no character of the names to a separator";
  }
  // The listing here follows the names as they read, so it shows the folder's file.
  EXPECT_EQ(Clean(), "a\\..\\..\\victim.txt b\\..\\..\\victimdir\\ b\\..\\..\\victimdir\\inner.txt ");
  EXPECT_EQ(ReadBytes(dir / "victim.txt"), "victim");
  EXPECT_EQ(ReadBytes(dir / "victimdir\\inner.txt"), "victim");
}

// Names that Windows reaches as something else than they read, in an old version's
// folder that a user may write: " .." is the folder itself, so a walk that entered
// it and came back with ".." climbed out of the installation; "a." is "a"; CON is a
// device; full-width dots and the ideographic space come back from the ANSI listing
// as dots and blanks. Each is left alone, as file and as folder, and nothing outside
// the installation changes: not the victims beside it, nor those one level higher.
TEST_F(Cleaner, NamesWindowsWouldChangeLeaveEverythingOutsideWhole) {
  const std::wstring names[] = {L" ..", L" ", L"\uFF0E\uFF0E", L"\u3000\uFF0E\uFF0E", L"a.", L"a ", L"CON",
                                L"NUL.txt", L"x\uFF3C..\uFF3C..", L"x\u2215..\u2215.."};
  // Deep enough that every level a climb could reach lies in the test's own folder.
  install = dir / "one\\two\\Zelvo";
  File("2.0.7.12b\\bin\\zelvo.exe", "current");
  const std::string old = install + "\\2.0.5.3";
  MakeFolders(old);
  const std::wstring wideOld = L"\\\\?\\" + std::wstring(old.begin(), old.end());
  int made = 0;
  for (const std::wstring& name : names) {
    // By the long-path form, which takes each name as it is written.
    const std::wstring folder = wideOld + L"\\" + name;
    if (CreateDirectoryW(folder.c_str(), NULL)) {
      ++made;
      HANDLE inside = CreateFileW((folder + L"\\inside.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
      if (inside != INVALID_HANDLE_VALUE) CloseHandle(inside);
    }
    HANDLE file = CreateFileW((wideOld + L"\\f" + name).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  if (made == 0) GTEST_SKIP() << "this file system takes none of the names";
  // Victims beside the installation, one level above it and two, and one old file
  // in the product's folder, which goes, and only it.
  const std::string victims[] = {dir / "one\\two\\victim.txt", dir / "one\\two\\victimdir\\inner.txt",
                                 dir / "one\\victim.txt", dir / "victim.txt", install + "\\victim-old.txt"};
  for (const std::string& victim : victims) {
    MakeFolders(victim.substr(0, victim.rfind('\\')));
    WriteBytes(victim, "victim");
  }
  const std::string left = Clean();
  for (const std::string& victim : victims) {
    if (victim == victims[4]) {
      EXPECT_FALSE(Exists(victim)) << victim;
    } else {
      EXPECT_EQ(ReadBytes(victim), "victim") << victim;
    }
  }
  EXPECT_EQ(ReadBytes(install + "\\2.0.7.12b\\bin\\zelvo.exe"), "current");
  EXPECT_NE(left.find("2.0.5.3\\"), std::string::npos) << left;
}

// The walk checks where it stands after entering the installation folder: a folder
// above it that another account could change stops the clean-up before it starts.
TEST_F(Cleaner, NothingIsRemovedBelowALinkAtTheTop) {
  File("2.0.5.3\\zelvo.exe");
  const std::string real = install;
  install = dir / "link";
  if (!MakeJunction(install, real)) GTEST_SKIP() << "this file system cannot hold a junction";
  Clean();
  EXPECT_TRUE(Exists(real + "\\2.0.5.3\\zelvo.exe"));
}

TEST_F(Cleaner, FolderItselfStaysWhenEmptied) {
  File("old\\a");
  File("b");
  EXPECT_EQ(Clean(), "");
  EXPECT_TRUE(Exists(install));
}

}  // namespace
