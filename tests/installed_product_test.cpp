// Reading the installed product's registry record.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "install/InstalledProduct.h"
#include "support/TestSupport.h"
#include "updater/Updater.h"

using namespace testsupport;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";

struct RecordCase {
  const char* name;
  bool keyPresent;
  std::optional<std::string> path;     // file contents, nullopt: no value
  std::optional<std::string> version;  // file contents, nullopt: no value
  bool result;
  std::string installFolder;  // starts as "earlier"
  std::string installedPath;  // starts as "earlier path"
  std::string installedVersion;  // starts as "earlier version"
  std::string entry;          // the one log entry's message, "" for none
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

const std::string k127(127, 'v');
const std::string k128(128, 'v');

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

// Reads the record in a fresh process and returns the fields, one per line, then
// the log file's messages.
std::string ReadRecord(const TempDir& root, int reads) {
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", root.path().c_str(), 1);
    Updater updater;
    updater.installFolder = "earlier";
    updater.installedPath = "earlier path";
    updater.installedVersion = "earlier version";
    bool ok = false;
    for (int i = 0; i < reads; ++i) ok = updater.ReadInstalledProduct();
    std::printf("%d\n%s\n%s\n%s\n", ok ? 1 : 0, updater.installFolder.c_str(), updater.installedPath.c_str(),
                updater.installedVersion.c_str());
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  return result.output;
}

TEST_P(RecordTable, ReadsFieldsAndReports) {
  const RecordCase& c = GetParam();
  TempDir root;
  MakeDirs(root / "var/lib");
  if (c.keyPresent) MakeDirs(root / kKey);
  if (c.path) WriteFile(root / kKey + "/Path", *c.path);
  if (c.version) WriteFile(root / kKey + "/Version", *c.version);

  EXPECT_EQ(ReadRecord(root, 1), std::string(c.result ? "1" : "0") + "\n" + c.installFolder + "\n" + c.installedPath +
                                      "\n" + c.installedVersion + "\n");
  EXPECT_EQ(LogMessages(root.path()), c.entry.empty() ? "" : c.entry + "\n");
}

const std::string kNoKey = "[3]Open Zelvo Reg failed for read.";
const std::string kNoPath = "[3]read installed path from Reg failed.";
const std::string kNoVersion = "[3]read version from Reg failed.";

INSTANTIATE_TEST_SUITE_P(
    Values, RecordTable,
    ::testing::Values(
        RecordCase{"Ordinary", true, "/opt/Kestrine/Zelvo/2.0.7.12\n", "2.0.7.12\n", true, "/opt/Kestrine/Zelvo",
                   "/opt/Kestrine/Zelvo", "2.0.7.12", ""},
        // The installed version's own folder is never taken for the product's.
        RecordCase{"TrailingSeparatorsGoFirst", true, "/opt/Zelvo/2.0.7.12//\n", "2.0.7.12", true, "/opt/Zelvo",
                   "/opt/Zelvo", "2.0.7.12", ""},
        RecordCase{"CrLfEndsEachValue", true, "/opt/Zelvo/2.0.7.12\r\n", "2.0.7.12\r\n", true, "/opt/Zelvo",
                   "/opt/Zelvo", "2.0.7.12", ""},
        RecordCase{"NoSeparatorKeepsInstallFolder", true, "Zelvo", "2.0.7.12", true, "earlier", "Zelvo", "2.0.7.12",
                   ""},
        RecordCase{"LoneSeparator", true, "/", "2.0.7.12", false, "", "", "2.0.7.12", ""},
        // The Part's own example: the product's folder, the version's below it.
        RecordCase{"ProductFolderWithATrailingSeparator", true, "/opt/Zelvo/\n", "2.0.7.12\n", true, "/opt/Zelvo",
                   "/opt/Zelvo", "2.0.7.12", ""},
        RecordCase{"DotPieceNamesNoFolder", true, "/opt/Zelvo/2.0.7.12/.\n", "2.0.7.12\n", false, "", "",
                   "2.0.7.12", "[4]Path /opt/Zelvo/2.0.7.12/. refused at /opt/Zelvo/2.0.7.12/.: a . or .. piece."},
        RecordCase{"OnlySeparatorFirst", true, "/Zelvo", "2.0.7.12", false, "", "", "2.0.7.12", ""},
        RecordCase{"Value127BytesReadWhole", true, "/opt/Zelvo", k127, true, "/opt", "/opt", k127, ""},
        RecordCase{"Version128BytesRefused", true, "/opt/Zelvo", k128, false, "/opt", "/opt", "earlier version",
                   kNoVersion},
        RecordCase{"Path128BytesRefused", true, "/" + k128.substr(1), "2.0", false, "earlier", "earlier path",
                   "earlier version", kNoPath},
        RecordCase{"EmptyVersion", true, "/opt/Zelvo/2.0", "", false, "/opt/Zelvo", "/opt/Zelvo", "", ""},
        RecordCase{"ZeroByteEndsText", true, std::string("/opt/Zelvo/x\0/evil", 18), std::string("2.1\0junk", 8),
                   true, "/opt/Zelvo", "/opt/Zelvo", "2.1", ""},
        RecordCase{"MissingKey", false, std::nullopt, std::nullopt, false, "earlier", "earlier path",
                   "earlier version", kNoKey},
        RecordCase{"MissingPath", true, std::nullopt, "2.0.7.12", false, "earlier", "earlier path", "earlier version",
                   kNoPath},
        RecordCase{"MissingVersion", true, "/opt/Zelvo/2.0", std::nullopt, false, "/opt/Zelvo", "/opt/Zelvo",
                   "earlier version", kNoVersion}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// "Path" into the product's folder and the installed version's own folder, as the
// pass and the clean-up take them. Only a record that names the version's own folder
// (or the product's, with a separator after it) proves the folder the clean-up empties;
// any other still names where the update goes.
TEST(Record, ProductAndVersionFolders) {
  const char* const kNotTheVersion = "not the installed version's own folder, so nothing is cleaned";
  const char* const kBlankOrDot = "a piece that ends in a blank or a dot";
  const char* const kControl = "a control character in a piece";
  struct Case {
    std::string path, version;
    bool usable;
    std::string product, recorded;
    const char* unproven;
  };
  const Case cases[] = {
      {"/opt/Zelvo/2.0.7.12", "2.0.7.12", true, "/opt/Zelvo", "2.0.7.12", nullptr},
      {"/opt/Zelvo/2.0.7.12/", "2.0.7.12", true, "/opt/Zelvo", "2.0.7.12", nullptr},
      {"/opt/Zelvo/2.0.7.12///", "2.0.7.12", true, "/opt/Zelvo", "2.0.7.12", nullptr},
      {"/opt/Zelvo/", "2.0.7.12", true, "/opt/Zelvo", "2.0.7.12", nullptr},
      {"/opt/Kestrine/Zelvo//", "2.0.7.12", true, "/opt/Kestrine/Zelvo", "2.0.7.12", nullptr},
      // The product's own folder without a separator after it: the vendor's folder
      // above must not be taken for the product's.
      {"/opt/Kestrine/Zelvo", "2.0.7.12", true, "/opt/Kestrine", "", kNotTheVersion},
      {"/opt/Zelvo/current", "2.0.7.12", true, "/opt/Zelvo", "", kNotTheVersion},
      // Letter case counts here; on Windows it does not.
      {"/opt/Zelvo/2.0.7.12B", "2.0.7.12b", true, "/opt/Zelvo", "", kNotTheVersion},
      {"/opt/Zelvo/2.0.7.12B/", "2.0.7.12b", true, "/opt/Zelvo/2.0.7.12B", "2.0.7.12b", nullptr},
      // A stray character at the end of the last piece stops only the clean-up.
      {"/opt/Zelvo/2.0.7.12\r", "2.0.7.12", true, "/opt/Zelvo", "", kControl},
      {"/opt/Zelvo/2.0.7.12 ", "2.0.7.12", true, "/opt/Zelvo", "", kBlankOrDot},
      {"/opt/Zelvo/2.0.7.12.", "2.0.7.12", true, "/opt/Zelvo", "", kBlankOrDot},
      {"Zelvo", "2.0.7.12", true, "Zelvo", "", nullptr},
      // Anywhere else, or alone, it leaves nothing to download into or clean.
      {"/opt/Zelvo/2.0.7.12/\n", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo/2.0.7.12/ ", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo/2.0.7.12/.", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo/2.0.7.12/..", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo/2.0.7.12/./", "2.0.7.12", false, "", "", nullptr},
      {"/opt/./Zelvo/2.0.7.12", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo/../2.0.7.12", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo /2.0.7.12", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo./2.0.7.12", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zelvo/2.0.7.12./", "2.0.7.12", false, "", "", nullptr},
      {"/opt/Zel\tvo/2.0.7.12", "2.0.7.12", false, "", "", nullptr},
  };
  for (const Case& c : cases) {
    std::string product = "earlier";
    std::string recorded = "earlier";
    const char* unproven = "earlier";
    EXPECT_EQ(SplitInstalledPath(c.path, c.version, product, recorded, unproven), c.usable) << c.path;
    EXPECT_EQ(product, c.product) << c.path;
    EXPECT_EQ(recorded, c.recorded) << c.path;
    EXPECT_STREQ(unproven, c.unproven) << c.path;
  }
}

// Only a folder below the root of a local volume, written plainly, is one the pass
// may download into, run from or clean.
TEST(Record, LocalInstallFolders) {
  const std::pair<const char*, bool> cases[] = {
      {"/opt/Zelvo", true},     {"/opt", true},          {"/", false},           {"", false},
      {"opt/Zelvo", false},     {"Zelvo", false},        {"//host/share", false}, {"/opt//Zelvo", false},
      {"/opt/Zelvo/", false},   {"/./opt", false},       {"/opt/../etc", false},  {"/opt/.", false},
      {"\\\\?\\UNC\\host\\share", false}, {"C:\\Zelvo", false}};
  for (const auto& [folder, local] : cases) EXPECT_EQ(IsLocalInstallFolder(folder), local) << folder;
}

TEST(Record, NamesMatchWithoutRegardToCase) {
  TempDir root;
  MakeDirs(root / "var/lib");
  MakeDirs(root / "etc/registry/HKEY_LOCAL_MACHINE/software/KESTRINE/zelvo/2.0");
  WriteFile(root / "etc/registry/HKEY_LOCAL_MACHINE/software/KESTRINE/zelvo/2.0/PATH", "/srv/zelvo/2.0\n");
  WriteFile(root / "etc/registry/HKEY_LOCAL_MACHINE/software/KESTRINE/zelvo/2.0/version", "2.0\n");
  EXPECT_EQ(ReadRecord(root, 1), "1\n/srv/zelvo\n/srv/zelvo\n2.0\n");
}

// Windows holds one key or value for a name whatever its case; a key folder here can
// hold several spellings. Two of the administrators' are refused, naming both, and
// the record is then one that cannot be read; another account's key beside the
// administrators' is passed over and said, and the administrators' record read. A
// value of another's in the record's key is a key others may change, and refused.
TEST(Record, OneSpellingOfEachName) {
  const std::string kRead = "1\n/opt/Zelvo\n/opt/Zelvo\n2.0.7.12\n";
  const std::string kUnread = "0\nearlier\nearlier path\nearlier version\n";
  const struct {
    const char* other;  // below HKEY_LOCAL_MACHINE; a folder unless it ends in a value's name
    bool folder;
    bool others;  // owned by nobody
    std::string read;
    std::string log;
  } cases[] = {
      {"SOFTWARE/kestrine", true, false, kUnread,
       "[3]Key SOFTWARE\\Kestrine is spelled twice: Kestrine and kestrine.\n" + kNoKey + "\n"},
      {"SOFTWARE/Kestrine/ZELVO/2.0", true, false, kUnread,
       "[3]Key SOFTWARE\\Kestrine\\Zelvo is spelled twice: ZELVO and Zelvo.\n" + kNoKey + "\n"},
      {"SOFTWARE/Kestrine/Zelvo/2.0/PATH", false, false, kUnread,
       "[3]Key SOFTWARE\\Kestrine\\Zelvo\\2.0 holds a value spelled twice: PATH and Path.\n" + kNoKey + "\n"},
      // A value may share a key's name, as on Windows.
      {"SOFTWARE/Kestrine/zelvo", false, false, kRead, ""},
      {"SOFTWARE/KESTRINE", true, true, kRead,
       "[3]Key SOFTWARE\\KESTRINE ignored beside SOFTWARE\\Kestrine: others than the administrators may change "
       "it.\n"},
      {"SOFTWARE/Kestrine/Zelvo/2.0/version", false, true, kUnread, kNoKey + "\n"},
  };
  for (const auto& c : cases) {
    if (c.others && getuid() != 0) {
      std::printf("skipped %s: needs root to give it to nobody\n", c.other);
      continue;
    }
    TempDir root;
    MakeDirs(root / "var/lib");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", "/opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    const std::string other = root / "etc/registry/HKEY_LOCAL_MACHINE/" + c.other;
    if (c.folder) {
      MakeDirs(other);
    } else {
      WriteFile(other, "2.1.0.0\n");
    }
    if (c.others) {
      ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(ReadRecord(root, 1), c.read) << c.other;
    EXPECT_EQ(LogMessages(root.path()), c.log) << c.other;
  }
}

TEST(Record, TwoReadsEndLikeOne) {
  TempDir root;
  MakeDirs(root / "var/lib");
  MakeDirs(root / kKey);
  WriteFile(root / kKey + "/Path", "/opt/Zelvo/2.0.7.12\n");
  WriteFile(root / kKey + "/Version", "2.0.7.12\n");
  EXPECT_EQ(ReadRecord(root, 2), ReadRecord(root, 1));
}

TEST(Record, UnreadableKeyIsReportedLikeAMissingOne) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  TempDir root;
  MakeDirs(root / "var/lib/Kestrine/Vantor/2.0");
  RunProgram({"chown", "nobody", root / "var/lib/Kestrine/Vantor/2.0"});
  MakeDirs(root / kKey);
  WriteFile(root / kKey + "/Path", "/opt/Zelvo/2.0\n");
  WriteFile(root / kKey + "/Version", "2.0\n");
  chmod((root / kKey).c_str(), 0700);
  const ChildResult result = InChild([&] {
    setenv("ZELVO_SYSROOT", root.path().c_str(), 1);
    if (setresuid(65534, 65534, 65534) != 0) return 2;
    Updater updater;
    return updater.ReadInstalledProduct() ? 1 : 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), kNoKey + "\n");
}

// A key with many values has a security descriptor larger than the first guess at
// its size: it is still read whole, and one value among them that another account may
// set is still seen.
TEST(Record, KeyWithManyValuesIsJudgedWhole) {
  for (const bool oneWritable : {false, true}) {
    TempDir root;
    MakeDirs(root / "var/lib");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", "/opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    for (int i = 0; i < 200; ++i) {
      const std::string value = root / kKey + "/Extra" + std::to_string(i);
      WriteFile(value, "x");
      // Each value file is one more entry in the descriptor, for its owner.
      chmod(value.c_str(), 0444);
    }
    if (oneWritable) chmod((root / kKey + "/Extra199").c_str(), 0666);
    const std::string read = ReadRecord(root, 1);
    EXPECT_EQ(read.substr(0, 2), oneWritable ? "0\n" : "1\n") << read;
  }
}

// A huge value file is refused from its size alone: reading it whole would take
// 3 GiB where a 32-bit process has 2 at most, and here 256 MiB.
TEST(Record, HugeValueIsRefusedWithoutBeingRead) {
  TempDir root;
  MakeDirs(root / "var/lib");
  MakeDirs(root / kKey);
  WriteFile(root / kKey + "/Path", "/opt/Zelvo/2.0\n");
  ASSERT_EQ(truncate((root / kKey + "/Version").c_str(), 0), -1);  // not there yet
  WriteFile(root / kKey + "/Version", "");
  ASSERT_EQ(truncate((root / kKey + "/Version").c_str(), 3LL << 30), 0);
  const ChildResult result = InChild([&] {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves far more than the cap
    const rlimit limit{256ul << 20, 256ul << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
#endif
    setenv("ZELVO_SYSROOT", root.path().c_str(), 1);
    Updater updater;
    return updater.ReadInstalledProduct() ? 1 : 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), kNoVersion + "\n");
}

}  // namespace
