// Paths in a double-byte ANSI code page, as Windows before 10 1903 gives them to a
// program on a Japanese system, whatever its manifest asks: "表" is 0x95 0x5C and
// "ソ" is 0x83 0x5C, their second byte the backslash, and "ア" is 0x83 0x41, its
// second byte an "A". Run under a Japanese locale, in which Wine's ANSI code page
// is 932 and its IsDBCSLeadByte answers as Windows does.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "install/InstalledProduct.h"
#include "log/LogWriter.h"

#define HYO "\x95\x5c"
#define SO "\x83\x5c"
#define A_KATAKANA "\x83\x41"

namespace {

class DoubleBytePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under any other code page every case below passes for the wrong reason.
    ASSERT_EQ(GetACP(), 932u) << "run under a Japanese locale, LC_ALL=ja_JP.UTF-8";
  }
};

TEST_F(DoubleBytePaths, SeparatorsAreWholeCharacters) {
  const std::string path = "C:\\" HYO SO "\\a\\" HYO;
  EXPECT_EQ(FindPathSeparator(path, 3), 7u);
  EXPECT_EQ(FindLastPathSeparator(path), 9u);
  EXPECT_EQ(FindLastPathSeparator(path, 9), 7u);
  EXPECT_EQ(FindPathSeparator(HYO SO), std::string::npos);
  // A lead byte that ends the text has no second byte, and stands alone.
  EXPECT_EQ(FindLastPathSeparator("a\\\x95"), 1u);
}

struct SplitCase {
  const char* name;
  const char* path;
  const char* version;
  const char* productFolder;
  const char* recordedFolder;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class DoubleByteSplits : public DoubleBytePaths, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DoubleByteSplits, RecordIsCutAtItsSeparators) {
  const SplitCase& c = GetParam();
  std::string piece;
  EXPECT_EQ(OffPiece(c.path, piece), nullptr);
  EXPECT_TRUE(IsLocalInstallFolder(c.productFolder));
  std::string productFolder;
  std::string recordedFolder;
  const char* unproven = "";
  ASSERT_TRUE(SplitInstalledPath(c.path, c.version, productFolder, recordedFolder, unproven));
  EXPECT_EQ(unproven, nullptr);
  EXPECT_EQ(productFolder, c.productFolder);
  EXPECT_EQ(recordedFolder, c.recordedFolder);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DoubleByteSplits,
    ::testing::Values(
        SplitCase{"VersionFolder", "C:\\Kestrine\\Zelvo " HYO SO "\\2.0.7.12", "2.0.7.12", "C:\\Kestrine\\Zelvo " HYO SO,
                  "2.0.7.12"},
        SplitCase{"VersionFolderAndSeparator", "C:\\Kestrine\\Zelvo " HYO SO "\\2.0.7.12\\", "2.0.7.12",
                  "C:\\Kestrine\\Zelvo " HYO SO, "2.0.7.12"},
        SplitCase{"ProductFolderAndSeparator", "C:\\Kestrine\\" HYO "\\", "2.0.7.12", "C:\\Kestrine\\" HYO,
                  "2.0.7.12"},
        SplitCase{"LastPieceEndsInTheByteOfASeparator", "C:\\Kestrine\\" SO, SO, "C:\\Kestrine", SO},
        SplitCase{"EveryPieceSo", "C:\\" SO "\\" SO SO "\\" SO, SO, "C:\\" SO "\\" SO SO, SO}));

TEST_F(DoubleBytePaths, NamesAreMatchedAndJudgedByCharacters) {
  EXPECT_TRUE(IsSameFolderName("Zelvo " HYO "A", "ZELVO " HYO "a"));
  // "ア" is no "a" of another case.
  EXPECT_FALSE(IsSameFolderName(A_KATAKANA, "\x83\x61"));
  EXPECT_TRUE(IsPlainChildName(HYO ".txt"));
  EXPECT_TRUE(IsPlainChildName(SO));
  EXPECT_FALSE(IsPlainChildName(HYO "\\a"));
  EXPECT_TRUE(IsLocalInstallFolder("C:\\" HYO));
  EXPECT_FALSE(IsLocalInstallFolder("C:\\" HYO "\\..\\a"));
  std::string piece;
  EXPECT_STREQ(OffPiece("C:\\" SO "\\..\\a", piece), "a . or .. piece");
  EXPECT_EQ(piece, "C:\\" SO "\\..");
}

TEST_F(DoubleBytePaths, LogEscapesOnlyRealBackslashes) {
  EXPECT_EQ(LogText(HYO "\\" SO), HYO "\\\\" SO);
  EXPECT_EQ(LogText(HYO "\r"), HYO "\\r");
}

}  // namespace
