// The setup's Authenticode signature as Windows checks it (WinVerifyTrust), against
// the copies of the test setup program that tools/signing/zelvo-signed-setups
// signed for this run, with the run's test root trusted in this prefix only.
// Run through signature_table.sh, which makes them and names their folder in
// ZELVO_SIGNED_SETUPS.
#include <gtest/gtest.h>

#include <windows.h>

#include "WindowsTestSupport.h"
#include "install/DigestCheck.h"
#include "install/SignatureCheck.h"
#include "log/LogWriter.h"
#include "updater/Updater.h"

using namespace wintest;

namespace {

const char kPublisher[] = "Kestrine Test Publisher";

std::string Fixture() {
  char buffer[MAX_PATH + 1] = {0};
  const DWORD length = GetEnvironmentVariableA("ZELVO_SIGNED_SETUPS", buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer) : std::string();
}

std::string LogFile() {
  char buffer[MAX_PATH + 1] = {0};
  GetEnvironmentVariableA("ProgramData", buffer, sizeof buffer);
  return std::string(buffer) + "\\Kestrine\\Vantor\\2.0\\zelvo_update_log.txt";
}

struct SignatureCase {
  const char* name;
  const char* file;
  std::string publisher;
  bool thumbprint;  // the publisher's certificate's thumbprint is named
  bool accepted;
  const char* reason;  // how the log entry begins, after the common text
  // Shows only where the root's trust is checked: Wine's WinVerifyTrust accepts a
  // chain to a root that the machine does not trust (seen with this table's roots
  // swapped), which Windows refuses with CERT_E_UNTRUSTEDROOT.
  bool needsRootTrust = false;
};

bool IsWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

class SignatureTable : public ::testing::TestWithParam<SignatureCase> {
 protected:
  static void SetUpTestSuite() {
    if (Fixture().empty()) return;
    trusted = wintest::Run(Quote(ProgramFolder() + "\\zelvo-trust-root.exe") + " add " +
                  Quote(Fixture() + "\\trusted-root.der"))
                  .exitCode == 0;
  }
  static void TearDownTestSuite() {
    if (trusted) wintest::Run(Quote(ProgramFolder() + "\\zelvo-trust-root.exe") + " remove " + Quote(Fixture() + "\\trusted-root.der"));
  }
  static bool trusted;
};
bool SignatureTable::trusted = false;

TEST_P(SignatureTable, AcceptsOnlyTheNamedPublishersTrustedSignature) {
  const SignatureCase& c = GetParam();
  if (Fixture().empty()) GTEST_SKIP() << "no ZELVO_SIGNED_SETUPS: run through signature_table.sh";
  ASSERT_TRUE(trusted) << "the test root could not be trusted";
  if (c.needsRootTrust && IsWine()) GTEST_SKIP() << "Wine's WinVerifyTrust does not check the root's trust";
  TempFolder dir;
  const std::string file = dir / "ZelvoSetup.exe";
  WriteBytes(file, ReadBytes(Fixture() + "\\" + c.file));
  Updater updater;
  updater.installedVersion = "2.0.7.12";
  updater.setupPublisher = c.publisher;
  if (c.thumbprint) updater.setupThumbprints = ReadBytes(Fixture() + "\\publisher.sha256").substr(0, 64);

  ResetLog();
  const std::size_t logBefore = ReadBytes(LogFile()).size();
  HANDLE held = OpenSetupFile(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CheckHeldSetupSignature(held, file, updater), c.accepted);
  CloseHandle(held);
  const std::string log = ReadBytes(LogFile());
  const std::string entry = LogMessages(log.substr(std::min(logBefore, log.size())));
  if (c.accepted) {
    EXPECT_EQ(entry, "");
  } else {
    // The codes are Windows' own, which Wine's may not match one for one; the
    // reason they are read as is what an administrator acts on.
    const std::string begins = std::string("[4]Check setup signature failed: ") + c.reason;
    EXPECT_EQ(entry.substr(0, begins.size()), begins) << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SignatureTable,
    ::testing::Values(SignatureCase{"SignedByThePublisher", "signed.exe", kPublisher, false, true, ""},
                      SignatureCase{"SignedWithTheThumbprint", "signed.exe", kPublisher, true, true, ""},
                      SignatureCase{"NoPublisherNamedChecksNothing", "unsigned.exe", "", false, true, ""},
                      SignatureCase{"Unsigned", "unsigned.exe", kPublisher, false, false, "unsigned, error="},
                      SignatureCase{"AnotherPublisher", "other-publisher.exe", kPublisher, false, false,
                                    "another publisher, \"Other Test Publisher\"."},
                      SignatureCase{"OneByteChangedAfterSigning", "changed-after-signing.exe", kPublisher, false,
                                    false, "bad signature, error="},
                      SignatureCase{"SignatureValueChanged", "signature-changed.exe", kPublisher, false, false,
                                    "bad signature, error="},
                      SignatureCase{"RootNotTrusted", "untrusted-root.exe", kPublisher, false, false,
                                    "untrusted root, error=", true},
                      SignatureCase{"AnotherCertificateThanTheThumbprint", "second-certificate.exe", kPublisher,
                                    true, false, "another certificate of the publisher, thumbprint "},
                      // Windows itself takes these bytes unless EnableCertPaddingCheck is set.
                      SignatureCase{"BytesInsideTheCertificateTable", "padded.exe", kPublisher, false, false,
                                    "bad signature, bytes beside the signature in its certificate table."},
                      SignatureCase{"ASecondOrganization", "two-organizations.exe", kPublisher, false, false,
                                    "another publisher, \"Kestrine Test Publisher, Other Test Publisher\"."},
                      SignatureCase{"AnOlderRelease", "older.exe", kPublisher, false, false,
                                    "an older release, 1.0.0.0, than the installed 2.0.7.12."},
                      SignatureCase{"TwoCertificateRecords", "two-records.exe", kPublisher, false, false,
                                    "bad signature, bytes beside the signature in its certificate table."},
                      SignatureCase{"ATableThatDoesNotEndTheFile", "trailing.exe", kPublisher, false, false,
                                    "bad signature, bytes after its certificate table."},
                      SignatureCase{"NoVersionResource", "no-version.exe", kPublisher, false, false,
                                    "it carries no file version."}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

}  // namespace
