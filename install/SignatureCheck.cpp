#include "install/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "install/DigestCheck.h"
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
    case 0x80092013u:  // CRYPT_E_REVOCATION_OFFLINE
    case 0x800B010Eu:  // CERT_E_REVOCATION_FAILURE
    case 0x80092012u:  // CRYPT_E_NO_REVOCATION_CHECK
      return "revocation unknown";
    case 0x800B0110u:  // CERT_E_WRONG_USAGE
      return "certificate not for code signing";
    default:
      return "not trusted";
  }
}

// Every organization in the certificate's subject, as UTF-8, joined by ", ", and in
// `count` how many there are. Only a subject with exactly one names a publisher: a
// second one would let a certificate pass for whichever of them is compared.
std::string OrganizationOf(X509* certificate, int& count) {
  count = 0;
  X509_NAME* subject = X509_get_subject_name(certificate);
  std::string organizations;
  for (int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1; at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_organizationName, at)) {
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (count++ > 0) organizations += ", ";
    if (length > 0) organizations.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
  }
  return organizations;
}

std::uint32_t Little32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reads `length` bytes at `offset` of the stream; false when the file has fewer.
bool ReadAt(std::FILE* file, long offset, unsigned char* into, std::size_t length) {
  return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(into, 1, length, file) == length;
}

// Where the PE image's headers are, as its file gives them.
struct PeHeaders {
  long optional = 0;          // the optional header
  unsigned optionalSize = 0;  // its size, after which the section table starts
  unsigned sections = 0;
  long directories = 0;       // the data directories
};

// False when the file is no PE32 or PE32+ image.
bool ReadPeHeaders(std::FILE* file, PeHeaders& pe) {
  unsigned char bytes[24];
  long header = 0;
  if (!ReadAt(file, 0x3C, bytes, 4) || (header = static_cast<long>(Little32(bytes))) <= 0 ||
      !ReadAt(file, header, bytes, 24) || std::memcmp(bytes, "PE\0\0", 4) != 0) {
    return false;
  }
  pe.sections = bytes[6] | bytes[7] << 8;
  pe.optionalSize = bytes[20] | bytes[21] << 8;
  pe.optional = header + 24;
  if (!ReadAt(file, pe.optional, bytes, 2)) return false;
  const unsigned magic = bytes[0] | bytes[1] << 8;
  pe.directories = pe.optional + (magic == 0x20B ? 112 : 96);
  return magic == 0x10B || magic == 0x20B;
}

// The address and size of the data directory `index` (2 resources, 4 security).
bool ReadDirectory(std::FILE* file, const PeHeaders& pe, int index, std::uint32_t& address, std::uint32_t& size) {
  unsigned char bytes[8];
  if (!ReadAt(file, pe.directories + 8 * index, bytes, 8)) return false;
  address = Little32(bytes);
  size = Little32(bytes + 4);
  return true;
}

// The file version of the PE image, from its version resource (the first RT_VERSION
// resource's VS_FIXEDFILEINFO), as four numbers; false when it has none.
bool FileVersionOf(std::FILE* file, unsigned (&version)[4]) {
  PeHeaders pe;
  std::uint32_t resources = 0;
  std::uint32_t resourcesSize = 0;
  if (!ReadPeHeaders(file, pe) || !ReadDirectory(file, pe, 2, resources, resourcesSize) || resources == 0) {
    return false;
  }
  // An address of the image as an offset of the file, through the section that holds it.
  auto offsetOf = [&](std::uint32_t address, long& offset) {
    for (unsigned i = 0; i < pe.sections && i < 96; ++i) {
      unsigned char row[40];
      if (!ReadAt(file, pe.optional + static_cast<long>(pe.optionalSize) + 40 * static_cast<long>(i), row, 40)) {
        return false;
      }
      const std::uint32_t start = Little32(row + 12);
      const std::uint32_t length = Little32(row + 16);
      if (address >= start && address - start < length) {
        offset = static_cast<long>(Little32(row + 20) + (address - start));
        return true;
      }
    }
    return false;
  };
  long root = 0;
  bool found = offsetOf(resources, root);
  // Three levels, type, name and language: the version type, then the first of each.
  long directory = root;
  for (int level = 0; found && level < 3; ++level) {
    unsigned char head[16];
    found = ReadAt(file, directory, head, 16);
    const unsigned entries = found ? (head[12] | head[13] << 8) + (head[14] | head[15] << 8) : 0;
    std::uint32_t next = 0;
    bool chosen = false;
    for (unsigned i = 0; found && !chosen && i < entries && i < 4096; ++i) {
      unsigned char entry[8];
      found = ReadAt(file, directory + 16 + 8 * static_cast<long>(i), entry, 8);
      if (found && (level > 0 || Little32(entry) == 16)) {
        next = Little32(entry + 4);
        chosen = true;
      }
    }
    const bool below = (next & 0x80000000u) != 0;
    found = found && chosen && below == (level < 2);
    directory = root + static_cast<long>(next & 0x7FFFFFFFu);
  }
  // The data entry, then VS_VERSIONINFO: its header and key take 40 bytes.
  unsigned char bytes[16];
  long data = 0;
  found = found && ReadAt(file, directory, bytes, 8) && Little32(bytes + 4) >= 40 + 16 &&
          offsetOf(Little32(bytes), data) && ReadAt(file, data + 40, bytes, 16) && Little32(bytes) == 0xFEEF04BDu;
  if (!found) return false;
  const std::uint32_t high = Little32(bytes + 8);
  const std::uint32_t low = Little32(bytes + 12);
  version[0] = high >> 16;
  version[1] = high & 0xFFFFu;
  version[2] = low >> 16;
  version[3] = low & 0xFFFFu;
  return true;
}

// A version as the record holds it, up to four numbers; false for anything else.
bool ParseVersion(const std::string& text, unsigned (&version)[4]) {
  unsigned parts[4] = {0, 0, 0, 0};
  int count = 0;
  std::size_t at = 0;
  while (count < 4 && at < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    unsigned long value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && value <= 0xFFFF) {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    if (value > 0xFFFF) return false;
    parts[count++] = static_cast<unsigned>(value);
    if (at < text.size() && text[at++] != '.') return false;
  }
  if (count == 0 || at < text.size()) return false;
  for (int i = 0; i < 4; ++i) version[i] = parts[i];
  return true;
}

// Why the certificate table of the PE file is not one signature and nothing else, or
// NULL when it is (or when the file is no PE image, which the system's check refuses
// as unsigned). Windows leaves the table out of the signed hash, so whatever a
// network attacker adds inside it keeps the signature valid unless the machine sets
// EnableCertPaddingCheck: the table must end the file and hold one WIN_CERTIFICATE of
// PKCS#7 signed data whose DER blob fills its record, with at most the zero bytes
// that align it to eight.
const char* CertificateTableFault(std::FILE* file) {
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  PeHeaders pe;
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (size <= 0 || !ReadPeHeaders(file, pe) || !ReadDirectory(file, pe, 4, address, length) || length == 0) {
    return NULL;
  }
  const long table = static_cast<long>(address);
  const long tableSize = static_cast<long>(length);
  const char* const beside = "bad signature, bytes beside the signature in its certificate table";
  unsigned char bytes[16];
  std::uint32_t record = 0;
  if (table <= 0 || table > size || tableSize > size - table || table + tableSize != size) {
    return "bad signature, bytes after its certificate table";
  }
  if (tableSize < 13 || !ReadAt(file, table, bytes, 13) || (record = Little32(bytes)) < 13 ||
      record > static_cast<std::uint32_t>(tableSize) || (bytes[4] | bytes[5] << 8) != 0x0200 ||
      (bytes[6] | bytes[7] << 8) != 0x0002 || bytes[8] != 0x30) {
    return "bad signature, a certificate table that is not one PKCS#7 signature";
  }
  // The blob's own length, from its DER header.
  const unsigned char* der = bytes + 8;
  long blob = -1;
  if (der[1] < 0x80) blob = 2 + der[1];
  if (der[1] == 0x81) blob = 3 + der[2];
  if (der[1] == 0x82) blob = 4 + (der[2] << 8 | der[3]);
  if (der[1] == 0x83) blob = 5 + (der[2] << 16 | der[3] << 8 | der[4]);
  // After it, to the end of the table, only the zeros that align to eight.
  const long rest = tableSize - 8 - blob;
  if (blob < 0 || 8 + blob > static_cast<long>(record) || rest < 0 || rest >= 8) return beside;
  unsigned char zeros[8] = {0};
  if (rest > 0 && !ReadAt(file, table + 8 + blob, zeros, static_cast<std::size_t>(rest))) return beside;
  for (long i = 0; i < rest; ++i) {
    if (zeros[i] != 0) return beside;
  }
  return NULL;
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
  // The held file's own structure is read through one stream: its certificate table
  // before the system's check, which takes bytes added there unless the machine says
  // not to, and its version after it.
  std::FILE* image = OpenHeldStream(setup);
  if (image == NULL) {
    WriteLog(4, "%s%s", kFailed, "its certificate table cannot be read.");
    return false;
  }
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{image};
  if (const char* fault = CertificateTableFault(image)) {
    WriteLog(4, "%s%s.", kFailed, fault);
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
  // A build for a fleet that requires it checks the revocation of the whole chain,
  // and a setup whose revocation cannot be told is refused; otherwise the machine's
  // policy decides.
  data.fdwRevocationChecks = updater.setupRevocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
  if (updater.setupRevocation) data.dwProvFlags |= WTD_REVOCATION_CHECK_CHAIN;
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
  int organizations = 0;
  const std::string organization = OrganizationOf(certificate, organizations);
  X509_free(certificate);
  if (organizations != 1 || organization != updater.setupPublisher) {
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
  // The signature proves who made the setup, not that it is newer: an old, genuinely
  // signed release replayed with an offer that names it would take the machine back.
  unsigned setupVersion[4];
  if (!FileVersionOf(image, setupVersion)) {
    WriteLog(4, "%s%s", kFailed, "it carries no file version.");
    return false;
  }
  unsigned installed[4];
  if (ParseVersion(updater.installedVersion, installed) &&
      std::lexicographical_compare(setupVersion, setupVersion + 4, installed, installed + 4)) {
    WriteLog(4, "%san older release, %u.%u.%u.%u, than the installed %s.", kFailed, setupVersion[0], setupVersion[1],
             setupVersion[2], setupVersion[3], LogText(updater.installedVersion).c_str());
    return false;
  }
  return true;
}
