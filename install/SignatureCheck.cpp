#include "install/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "log/LogWriter.h"
#include "updater/Updater.h"

#ifdef _WIN32
#include <softpub.h>
#include <wintrust.h>
#endif

namespace {

const char kFailed[] = "Check setup signature failed: ";

// What WinVerifyTrust's answer means to whoever reads the log.
const char* ReasonOf(LONG status) {
  switch (static_cast<DWORD>(status)) {
    case 0x800B0100u:  // TRUST_E_NOSIGNATURE
    case 0x800B0003u:  // TRUST_E_SUBJECT_FORM_UNKNOWN
    case 0x800B0001u:  // TRUST_E_PROVIDER_UNKNOWN
      return "unsigned";
    case 0x80096010u:  // TRUST_E_BAD_DIGEST
    case 0x80096004u:  // TRUST_E_CERT_SIGNATURE
    case 0x80091007u:  // CRYPT_E_HASH_VALUE
    case 0x80090006u:  // NTE_BAD_SIGNATURE
      return "bad signature";
    case 0x800B0109u:  // CERT_E_UNTRUSTEDROOT
    case 0x800B010Au:  // CERT_E_CHAINING
    case 0x800B010Du:  // CERT_E_UNTRUSTEDTESTROOT
      return "untrusted root";
    case 0x800B0101u:  // CERT_E_EXPIRED
      return "certificate expired";
    case 0x800B010Cu:  // CERT_E_REVOKED
      return "certificate revoked";
    default:
      return "not trusted";
  }
}

// The first organization in the certificate's subject, as UTF-8; empty when none.
std::string OrganizationOf(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1;
  if (at < 0) return std::string();
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  std::string organization;
  if (length > 0) organization.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return organization;
}

std::string Sha256Hex(const BYTE* data, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

bool ParseThumbprints(const std::string& list, std::string& normalized) {
  normalized.clear();
  std::string current;
  bool valid = true;
  auto finish = [&]() {
    if (current.empty()) return;
    if (current.size() != 64) valid = false;
    normalized += (normalized.empty() ? "" : ";") + current;
    current.clear();
  };
  for (char c : list) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == ';' || c == ',' || std::isspace(byte)) {
      finish();
    } else if (c != ':') {
      if (!std::isxdigit(byte)) valid = false;
      current += static_cast<char>(std::tolower(byte));
    }
  }
  finish();
  return valid;
}

bool CheckHeldSetupSignature(HANDLE setup, const std::string& setupFile, const Updater& updater) {
  if (updater.setupPublisher.empty()) return true;

  // The name is what WinVerifyTrust reports; the file it reads is the held one.
  std::vector<wchar_t> name(setupFile.size() + 1, L'\0');
  if (!setupFile.empty() &&
      MultiByteToWideChar(CP_ACP, 0, setupFile.c_str(), -1, name.data(), static_cast<int>(name.size())) == 0) {
    WriteLog(4, "%sunsigned, the name %s cannot be given to the check.", kFailed, setupFile.c_str());
    return false;
  }
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = name.data();
  file.hFile = setup;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // No revocation checks of its own: the machine's policy decides them.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Nobody is at the machine: no window may ever wait for an answer.
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  std::vector<BYTE> signer;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* first = provider != NULL ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : NULL;
    if (first != NULL && first->csCertChain > 0 && first->pasCertChain != NULL &&
        first->pasCertChain[0].pCert != NULL) {
      PCCERT_CONTEXT certificate = first->pasCertChain[0].pCert;
      signer.assign(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (status != ERROR_SUCCESS) {
    WriteLog(4, "%s%s, error=0x%08X.", kFailed, ReasonOf(status), static_cast<unsigned>(status));
    return false;
  }
  const unsigned char* der = signer.data();
  X509* certificate = signer.empty() ? nullptr : d2i_X509(nullptr, &der, static_cast<long>(signer.size()));
  if (certificate == nullptr) {
    WriteLog(4, "%s%s", kFailed, "the signer's certificate cannot be read.");
    return false;
  }
  const std::string organization = OrganizationOf(certificate);
  X509_free(certificate);
  if (organization != updater.setupPublisher) {
    WriteLog(4, "%sanother publisher, \"%s\".", kFailed, LogText(organization).c_str());
    return false;
  }
  // A list that cannot be read names no certificate: none is taken for the vendor's.
  std::string thumbprints;
  const bool readable = ParseThumbprints(updater.setupThumbprints, thumbprints);
  if (!readable || !thumbprints.empty()) {
    const std::string thumbprint = Sha256Hex(signer.data(), signer.size());
    const bool known = readable && thumbprint.size() == 64 &&
                       (";" + thumbprints + ";").find(";" + thumbprint + ";") != std::string::npos;
    if (!known) {
      WriteLog(4, "%sanother certificate of the publisher, thumbprint %s.", kFailed, thumbprint.c_str());
      return false;
    }
  }
  return true;
}
