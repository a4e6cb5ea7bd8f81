// The setup's Authenticode signature against the vendor that the build names:
// setups signed and tampered with by osslsigncode, with certificates made for the
// run, checked by the stand-in's WinVerifyTrust against the machine's roots.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "install/DigestCheck.h"
#include "install/SignatureCheck.h"
#include "support/TestSupport.h"
#include "updater/Updater.h"

using namespace testsupport;

namespace {

const char kPublisher[] = "Kestrine Test Publisher";

// The machine's roots: trusted; none; a bundle others may write; the bundle where
// some distributions keep it, behind an administrator's link or another account's.
enum class Store { Trusted, Missing, WritableByOthers, AdministratorsLink, UsersLink };

struct SignatureCase {
  const char* name;
  std::string file;  // in SignedSetups()
  std::string publisher = kPublisher;
  std::string thumbprints;  // {publisher}: the publisher's certificate's
  Store store = Store::Trusted;
  bool accepted = false;
  std::string log;  // {thumbprint}: that of the certificate that signed it
};

void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

std::string Replace(std::string text, const std::string& mark, const std::string& value) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

std::string PublisherThumbprint() {
  std::string text = ReadFile(SignedSetups() + "/publisher.sha256");
  return text.substr(0, 64);
}

std::string Fail(const std::string& reason) { return "[4]Check setup signature failed: " + reason + "\n"; }

class Signature : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(root / "var/lib"); }

  // The check of `file` held, in a fresh process on this machine.
  bool Check(const std::string& file, const std::string& publisher, const std::string& thumbprints) {
    return CheckOn(root.path(), file, publisher, thumbprints, false);
  }
  bool CheckOn(const std::string& machine, const std::string& file, const std::string& publisher,
               const std::string& thumbprints, bool revocation) {
    const ChildResult result = OnMachine(machine, [&] {
      Updater updater;
      updater.installedVersion = "2.0.7.12";
      updater.setupRevocation = revocation;
      updater.setupPublisher = publisher;
      updater.setupThumbprints = thumbprints;
      HANDLE held = OpenSetupFile(file);
      if (held == INVALID_HANDLE_VALUE) return 3;
      const bool accepted = CheckHeldSetupSignature(held, file, updater);
      CloseHandle(held);
      return accepted ? 0 : 1;
    });
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
    return result.exitCode == 0;
  }

  TempDir root;
};

class SignatureTable : public Signature, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureTable, AcceptsOnlyTheNamedPublishersTrustedSignature) {
  const SignatureCase& c = GetParam();
  const std::string thumbprint = PublisherThumbprint();
  if (c.store != Store::Missing) TrustTestRoot(root.path());
  if (c.store == Store::WritableByOthers) chmod((root / "etc/ssl/certs/ca-certificates.crt").c_str(), 0666);
  if (c.store == Store::AdministratorsLink || c.store == Store::UsersLink) {
    const std::string bundle = root / "etc/ssl/certs/ca-certificates.crt";
    MakeDirs(root / "etc/pki/tls/certs");
    ASSERT_EQ(rename(bundle.c_str(), (root / "etc/pki/tls/certs/ca-bundle.crt").c_str()), 0);
    ASSERT_EQ(symlink("../../pki/tls/certs/ca-bundle.crt", bundle.c_str()), 0);
    if (c.store == Store::UsersLink) {
      ASSERT_EQ(lchown(bundle.c_str(), 65534, 65534), 0);
    }
  }
  const std::string file = root / "ZelvoSetup.exe";
  WriteFile(file, ReadFile(SignedSetups() + "/" + c.file));
  EXPECT_EQ(Check(file, c.publisher, Replace(c.thumbprints, "{publisher}", thumbprint)), c.accepted);
  // The thumbprint in a refusal is that of the certificate that signed the file.
  std::string log = c.log;
  if (log.find("{thumbprint}") != std::string::npos) {
    const std::string line = LogMessages(root.path());
    const std::size_t at = line.find("thumbprint ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string shown = line.substr(at + 11, 64);
    EXPECT_NE(shown, thumbprint);
    log = Replace(log, "{thumbprint}", shown);
  }
  EXPECT_EQ(LogMessages(root.path()), log);
}

// The thumbprint as Windows shows it (upper case) and as openssl does (colons).
std::string Shown(const std::string& hex, bool colons) {
  std::string text;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (colons && i > 0 && i % 2 == 0) text += ':';
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SignatureTable,
    ::testing::Values(
        SignatureCase{"SignedByThePublisher", "signed.exe", kPublisher, "", Store::Trusted, true, ""},
        SignatureCase{"SignedWithOneOfTheThumbprints", "signed.exe", kPublisher,
                      std::string(64, '0') + "; {publisher}", Store::Trusted, true, ""},
        SignatureCase{"NoPublisherNamedChecksNothing", "unsigned.exe", "", "", Store::Missing, true, ""},
        SignatureCase{"Unsigned", "unsigned.exe", kPublisher, "", Store::Trusted, false,
                      Fail("unsigned, error=0x800B0100.")},
        SignatureCase{"AnotherPublisher", "other-publisher.exe", kPublisher, "", Store::Trusted, false,
                      Fail("another publisher, \"Other Test Publisher\".")},
        SignatureCase{"PublisherComparedExactly", "signed.exe", "kestrine test publisher", "", Store::Trusted,
                      false, Fail("another publisher, \"Kestrine Test Publisher\".")},
        SignatureCase{"OneByteChangedAfterSigning", "changed-after-signing.exe", kPublisher, "", Store::Trusted,
                      false, Fail("bad signature, error=0x80096010.")},
        SignatureCase{"SignatureValueChanged", "signature-changed.exe", kPublisher, "", Store::Trusted, false,
                      Fail("bad signature, error=0x80096010.")},
        SignatureCase{"RootNotTrusted", "untrusted-root.exe", kPublisher, "", Store::Trusted, false,
                      Fail("untrusted root, error=0x800B0109.")},
        SignatureCase{"NoTrustedRootsAtAll", "signed.exe", kPublisher, "", Store::Missing, false,
                      Fail("untrusted root, error=0x800B0109.")},
        // Anybody who may write the machine's roots could add their own.
        SignatureCase{"RootsThatOthersMayWriteAreNoRoots", "signed.exe", kPublisher, "", Store::WritableByOthers,
                      false, Fail("untrusted root, error=0x800B0109.")},
        SignatureCase{"RootsBehindAnAdministratorsLink", "signed.exe", kPublisher, "", Store::AdministratorsLink,
                      true, ""},
        SignatureCase{"RootsBehindAnotherAccountsLinkAreNoRoots", "signed.exe", kPublisher, "", Store::UsersLink,
                      false, Fail("untrusted root, error=0x800B0109.")},
        SignatureCase{"AnotherCertificateThanTheThumbprints", "second-certificate.exe", kPublisher, "{publisher}",
                      Store::Trusted, false, Fail("another certificate of the publisher, thumbprint {thumbprint}.")},
        // Bytes grown into the certificate table, which the signature's hash leaves out.
        SignatureCase{"BytesInsideTheCertificateTable", "padded.exe", kPublisher, "", Store::Trusted, false,
                      Fail("bad signature, bytes beside the signature in its certificate table.")},
        SignatureCase{"ASecondOrganization", "two-organizations.exe", kPublisher, "", Store::Trusted, false,
                      Fail("another publisher, \"Kestrine Test Publisher, Other Test Publisher\".")},
        // Code signing is a right that every CA on the way must pass on, and the signer's
        // key must be one that may sign.
        SignatureCase{"IntermediateOnlyForTlsServers", "tls-intermediate.exe", kPublisher, "", Store::Trusted, false,
                      Fail("certificate not for code signing, error=0x800B0110.")},
        SignatureCase{"SignerKeyWithoutDigitalSignature", "no-digital-signature.exe", kPublisher, "", Store::Trusted,
                      false, Fail("certificate not for code signing, error=0x800B0110.")},
        SignatureCase{"TwoCertificateRecords", "two-records.exe", kPublisher, "", Store::Trusted, false,
                      Fail("bad signature, bytes beside the signature in its certificate table.")},
        SignatureCase{"ATableThatDoesNotEndTheFile", "trailing.exe", kPublisher, "", Store::Trusted, false,
                      Fail("bad signature, bytes after its certificate table.")},
        SignatureCase{"NoVersionResource", "no-version.exe", kPublisher, "", Store::Trusted, false,
                      Fail("it carries no file version.")},
        // A genuine release older than the installed one, replayed with an offer that names it.
        SignatureCase{"AnOlderRelease", "older.exe", kPublisher, "", Store::Trusted, false,
                      Fail("an older release, 1.0.0.0, than the installed 2.0.7.12.")}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// The thumbprints are read as Windows and openssl show them, and a list that is
// not one names no certificate.
TEST_F(Signature, ThumbprintsAsToolsShowThem) {
  TrustTestRoot(root.path());
  const std::string file = root / "ZelvoSetup.exe";
  WriteFile(file, ReadFile(SignedSetups() + "/signed.exe"));
  const std::string hex = PublisherThumbprint();
  for (const std::string& list : {Shown(hex, false), Shown(hex, true), " " + hex + " ,", hex + "\n"}) {
    EXPECT_TRUE(Check(file, kPublisher, list)) << list;
  }
  for (const std::string& list : {hex.substr(1), hex + "0", hex + ";xyz", hex.substr(0, 63) + "g"}) {
    EXPECT_FALSE(Check(file, kPublisher, list)) << list;
  }
}

// What is checked is the file held since the digest, not whatever has its name by
// the time of the check.
TEST_F(Signature, TheHeldFileIsTheOneChecked) {
  TrustTestRoot(root.path());
  const std::string file = root / "ZelvoSetup.exe";
  const std::string other = root / "other.exe";
  for (const bool heldIsSigned : {true, false}) {
    WriteFile(file, ReadFile(SignedSetups() + (heldIsSigned ? "/signed.exe" : "/unsigned.exe")));
    WriteFile(other, ReadFile(SignedSetups() + (heldIsSigned ? "/unsigned.exe" : "/signed.exe")));
    const ChildResult result = OnMachine(root.path(), [&] {
      Updater updater;
      updater.setupPublisher = kPublisher;
      HANDLE held = OpenSetupFile(file);
      if (held == INVALID_HANDLE_VALUE || std::rename(other.c_str(), file.c_str()) != 0) return 3;
      const bool accepted = CheckHeldSetupSignature(held, file, updater);
      CloseHandle(held);
      return accepted ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, heldIsSigned ? 0 : 1) << "held signed: " << heldIsSigned;
  }
}

// A build that requires revocation checks refuses a setup whose revocation cannot be
// told (no CRL of its issuer among the machine's roots) and one that is revoked; the
// CRL that revokes nothing lets it through. Without the setting nothing is asked.
TEST_F(Signature, RevocationOfTheWholeChainWhenTheBuildRequiresIt) {
  const struct {
    const char* crl;  // appended to the machine's bundle, or none
    bool revocation;
    const char* log;  // "" when accepted
  } cases[] = {
      {"", true, "revocation unknown, error=0x80092013."},
      {"clean.crl.pem", true, ""},
      {"revoked.crl.pem", true, "certificate revoked, error=0x800B010C."},
      {"revoked.crl.pem", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.crl) + (c.revocation ? " checked" : " not checked"));
    TempDir machine;
    MakeDirs(machine / "var/lib");
    TrustTestRoot(machine.path());
    if (*c.crl != '\0') {
      const std::string bundle = machine / "etc/ssl/certs/ca-certificates.crt";
      WriteFile(bundle, ReadFile(bundle) + ReadFile(SignedSetups() + "/" + c.crl));
    }
    const std::string file = machine / "ZelvoSetup.exe";
    WriteFile(file, ReadFile(SignedSetups() + "/signed.exe"));
    EXPECT_EQ(CheckOn(machine.path(), file, kPublisher, "", c.revocation), *c.log == '\0');
    EXPECT_EQ(LogMessages(machine.path()), *c.log == '\0' ? "" : Fail(c.log));
  }
}

// Bytes after the signature are covered by no hash: a file that carries them is
// refused, whatever its digest, before the system's check is asked.
TEST_F(Signature, DataAfterTheSignatureIsRefused) {
  TrustTestRoot(root.path());
  const std::string file = root / "ZelvoSetup.exe";
  WriteFile(file, ReadFile(SignedSetups() + "/signed.exe") + "more code");
  EXPECT_FALSE(Check(file, kPublisher, ""));
  EXPECT_EQ(LogMessages(root.path()), Fail("bad signature, bytes after its certificate table."));
}

}  // namespace
