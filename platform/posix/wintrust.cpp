// WinVerifyTrust for Authenticode signatures of PE files, with libcrypto: the image
// hash by Microsoft's rules, the PKCS#7 signature over it, and the signer's chain to
// the machine's trusted roots. The stand-in's trusted roots are those of the
// machine's certificate bundle, $ZELVO_SYSROOT/etc/ssl/certs/ca-certificates.crt.
//
// What it does not do that Windows does: no revocation lookup, no time stamps (a
// certificate is judged at the present time, so a time-stamped signature whose
// certificate has since expired fails here), and no catalog signatures.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/internal.h"

namespace {

// The state that the verify action leaves for the helpers until the close.
struct TrustState {
  std::vector<BYTE> certificate;  // the signer's, DER
  CERT_CONTEXT context{};
  CRYPT_PROVIDER_CERT chain{};
  CRYPT_PROVIDER_SGNR signer{};
  CRYPT_PROVIDER_DATA provider{};
};

std::mutex statesLock;
std::set<TrustState*> liveStates;

TrustState* LiveState(HANDLE handle) {
  std::lock_guard<std::mutex> hold(statesLock);
  TrustState* state = static_cast<TrustState*>(handle);
  return liveStates.count(state) != 0 ? state : nullptr;
}

struct Freer {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

bool ReadAt(int descriptor, std::uint64_t offset, void* buffer, std::size_t length) {
  char* at = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = pread(descriptor, at, length, static_cast<off_t>(offset));
    if (got <= 0) return false;
    at += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Where the parts of a PE image that its hash leaves out lie.
struct ImageLayout {
  std::uint64_t size = 0;          // of the whole file
  std::uint64_t checksum = 0;      // offset of the 4-byte CheckSum field
  std::uint64_t certificateEntry = 0;  // offset of the 8-byte security directory entry
  std::uint64_t table = 0;         // the certificate table's offset and size
  std::uint64_t tableSize = 0;
};

// ERROR_SUCCESS with the layout, or why the file is no signed PE image.
LONG ReadLayout(int descriptor, ImageLayout& layout) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  layout.size = static_cast<std::uint64_t>(info.st_size);
  unsigned char dos[64];
  if (layout.size < sizeof dos || !ReadAt(descriptor, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  const std::uint64_t header = Le32(dos + 0x3c);
  unsigned char pe[24 + 240];
  if (header + 24 > layout.size || !ReadAt(descriptor, header, pe, 24) || std::memcmp(pe, "PE\0\0", 4) != 0) {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  const std::uint16_t optionalSize = Le16(pe + 4 + 16);
  const std::uint64_t optional = header + 24;
  const std::size_t wanted = optionalSize < 240 ? optionalSize : 240;
  if (optional + wanted > layout.size || wanted < 2 || !ReadAt(descriptor, optional, pe + 24, wanted)) {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  const unsigned char* opt = pe + 24;
  const std::uint16_t magic = Le16(opt);
  // PE32 and PE32+ differ in where the directory count and the directories are.
  const std::size_t count = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (count == 0 || count + 4 + 5 * 8 > wanted) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  if (Le32(opt + count) < 5) return TRUST_E_NOSIGNATURE;
  layout.checksum = optional + 64;
  layout.certificateEntry = optional + count + 4 + 4 * 8;
  layout.table = Le32(opt + count + 4 + 4 * 8);
  layout.tableSize = Le32(opt + count + 4 + 4 * 8 + 4);
  if (layout.table == 0 || layout.tableSize == 0) return TRUST_E_NOSIGNATURE;
  // The table ends the file: bytes after it would be covered by no hash at all.
  if (layout.table < layout.certificateEntry + 8 || layout.table + layout.tableSize != layout.size) {
    return TRUST_E_BAD_DIGEST;
  }
  return ERROR_SUCCESS;
}

// The file's Authenticode hash: every byte but the checksum, the security directory
// entry and the certificate table, which the signature cannot cover.
bool ImageHash(int descriptor, const ImageLayout& layout, const EVP_MD* md, std::vector<unsigned char>& digest) {
  Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return false;
  const std::uint64_t ranges[3][2] = {{0, layout.checksum},
                                      {layout.checksum + 4, layout.certificateEntry},
                                      {layout.certificateEntry + 8, layout.table}};
  std::vector<unsigned char> buffer(256 * 1024);
  for (const auto& range : ranges) {
    for (std::uint64_t at = range[0]; at < range[1];) {
      const std::size_t length =
          static_cast<std::size_t>(range[1] - at < buffer.size() ? range[1] - at : buffer.size());
      if (!ReadAt(descriptor, at, buffer.data(), length) ||
          EVP_DigestUpdate(context.get(), buffer.data(), length) != 1) {
        return false;
      }
      at += length;
    }
  }
  digest.resize(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
}

// The machine's trusted roots; an empty store when the bundle is missing or is
// not the machine's own (a root that anybody else could add is no root).
Owned<X509_STORE> TrustedRoots() {
  Owned<X509_STORE> store(X509_STORE_new());
  if (!store) return store;
  // The bundle where some distributions keep it, behind an administrator's link in a
  // folder that passes: the link's own target is walked the same way, from the root
  // or from the folder it stands in. Anybody else's link is no way to the roots.
  std::string folderPath = zelvo_posix::SystemRoot() + "/etc/ssl/certs";
  std::string name = "ca-certificates.crt";
  int file = -1;
  for (int links = 0; links <= 40; ++links) {
    const int folder = zelvo_posix::OpenJudgedFolder(folderPath);
    if (folder == -1) return store;
    struct stat link {};
    if (fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      char target[4096];
      const ssize_t length = readlinkat(folder, name.c_str(), target, sizeof target - 1);
      close(folder);
      if (!zelvo_posix::IsAdministratorId(link.st_uid) || length <= 0) return store;
      const std::string text(target, static_cast<std::size_t>(length));
      const std::string::size_type cut = text.rfind('/');
      name = cut == std::string::npos ? text : text.substr(cut + 1);
      const std::string above = cut == std::string::npos ? std::string() : text.substr(0, cut);
      if (text[0] == '/') {
        folderPath = above.empty() ? "/" : above;
      } else if (!above.empty()) {
        folderPath += "/" + above;
      }
      continue;
    }
    file = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(folder);
    break;
  }
  if (file == -1) return store;
  struct stat info {};
  std::string text;
  if (fstat(file, &info) == 0 && S_ISREG(info.st_mode) && zelvo_posix::IsAdministratorId(info.st_uid) &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size < 64 * 1024 * 1024) {
    text.resize(static_cast<std::size_t>(info.st_size));
    if (!ReadAt(file, 0, &text[0], text.size())) text.clear();
  }
  close(file);
  // Its certificates are the roots; the CRLs among them, if any, are what a check of
  // revocation goes by.
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  STACK_OF(X509_INFO)* items = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) X509_STORE_add_cert(store.get(), item->x509);
    if (item->crl != nullptr) X509_STORE_add_crl(store.get(), item->crl);
  }
  if (items != nullptr) sk_X509_INFO_pop_free(items, X509_INFO_free);
  return store;
}

// No extended key usage at all, or one that names code signing or any use.
bool ForCodeSigning(X509* certificate) {
  return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0 ||
         (X509_get_extended_key_usage(certificate) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

LONG ChainError(int error) {
  switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_E_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return CRYPT_E_REVOCATION_OFFLINE;
    default:
      return CERT_E_CHAINING;
  }
}

// ERROR_SUCCESS with the signer's certificate, or the first check the file fails.
LONG Verify(int descriptor, bool revocation, std::vector<BYTE>& signerCertificate) {
  ImageLayout layout;
  LONG result = ReadLayout(descriptor, layout);
  if (result != ERROR_SUCCESS) return result;
  if (layout.tableSize > 16 * 1024 * 1024) return TRUST_E_BAD_DIGEST;
  std::vector<unsigned char> table(static_cast<std::size_t>(layout.tableSize));
  if (!ReadAt(descriptor, layout.table, table.data(), table.size())) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  // The first WIN_CERTIFICATE: revision 2.0, PKCS#7 signed data.
  if (table.size() < 8) return TRUST_E_NOSIGNATURE;
  const std::uint32_t length = Le32(table.data());
  if (length < 8 || length > table.size() || Le16(table.data() + 4) != 0x0200 || Le16(table.data() + 6) != 0x0002) {
    return TRUST_E_NOSIGNATURE;
  }
  const unsigned char* der = table.data() + 8;
  Owned<PKCS7> signature(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!signature || !PKCS7_type_is_signed(signature.get()) || signature->d.sign->contents == nullptr) {
    return TRUST_E_BAD_DIGEST;
  }
  // The signed content: SpcIndirectDataContent, which holds the image's digest.
  PKCS7* content = signature->d.sign->contents;
  static const char kIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
  char type[80];
  if (OBJ_obj2txt(type, sizeof type, content->type, 1) <= 0 || std::strcmp(type, kIndirectData) != 0 ||
      content->d.other == nullptr || content->d.other->type != V_ASN1_SEQUENCE) {
    return TRUST_E_BAD_DIGEST;
  }
  const ASN1_STRING* indirect = content->d.other->value.sequence;
  // Inside its SEQUENCE: the image data's type and value, then the DigestInfo.
  const unsigned char* inner = indirect->data;
  long innerLength = 0;
  int tag = 0, xclass = 0;
  if (ASN1_get_object(&inner, &innerLength, &tag, &xclass, indirect->length) & 0x80 || tag != V_ASN1_SEQUENCE) {
    return TRUST_E_BAD_DIGEST;
  }
  const unsigned char* contentStart = inner;
  const long contentLength = innerLength;
  const unsigned char* next = inner;
  long skip = 0;
  if (ASN1_get_object(&next, &skip, &tag, &xclass, innerLength) & 0x80 || tag != V_ASN1_SEQUENCE) {
    return TRUST_E_BAD_DIGEST;
  }
  next += skip;
  const unsigned char* digestInfo = next;
  Owned<X509_SIG> expected(
      d2i_X509_SIG(nullptr, &digestInfo, static_cast<long>(contentStart + contentLength - next)));
  if (!expected) return TRUST_E_BAD_DIGEST;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(expected.get(), &algorithm, &digest);
  const ASN1_OBJECT* algorithmObject = nullptr;
  X509_ALGOR_get0(&algorithmObject, nullptr, nullptr, algorithm);
  const EVP_MD* md = EVP_get_digestbyobj(algorithmObject);
  // MD5 no longer proves anything about a file: Windows refuses it too.
  if (md == nullptr || EVP_MD_get_size(md) < 20) return TRUST_E_BAD_DIGEST;
  std::vector<unsigned char> actual;
  if (!ImageHash(descriptor, layout, md, actual)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  if (static_cast<std::size_t>(digest->length) != actual.size() ||
      std::memcmp(digest->data, actual.data(), actual.size()) != 0) {
    return TRUST_E_BAD_DIGEST;
  }

  // The signature covers the content's value without its own tag and length.
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(signature.get())) != 1) return TRUST_E_BAD_DIGEST;
  Owned<BIO> signedBytes(BIO_new_mem_buf(contentStart, static_cast<int>(contentLength)));
  if (!signedBytes ||
      PKCS7_verify(signature.get(), nullptr, nullptr, signedBytes.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    return TRUST_E_BAD_DIGEST;
  }
  Owned<STACK_OF(X509)> signers(PKCS7_get0_signers(signature.get(), nullptr, 0));
  X509* signer = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
  if (signer == nullptr) return TRUST_E_BAD_DIGEST;
  // A certificate that names its uses must name code signing among them, and a
  // signer whose key usage is named must be allowed to sign.
  if (!ForCodeSigning(signer) ||
      ((X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0 &&
       (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0)) {
    return CERT_E_WRONG_USAGE;
  }

  Owned<X509_STORE> roots = TrustedRoots();
  Owned<X509_STORE_CTX> chain(X509_STORE_CTX_new());
  if (!roots || !chain || X509_STORE_CTX_init(chain.get(), roots.get(), signer, signature->d.sign->cert) != 1) {
    return CERT_E_CHAINING;
  }
  if (revocation) X509_STORE_CTX_set_flags(chain.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  if (X509_verify_cert(chain.get()) != 1) return ChainError(X509_STORE_CTX_get_error(chain.get()));
  // As Windows builds a chain for code signing: a CA on the way that limits its
  // certificates to other uses (TLS servers, say) passes on no right to sign code.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(chain.get());
  for (int i = 1; built != nullptr && i < sk_X509_num(built); ++i) {
    if (!ForCodeSigning(sk_X509_value(built, i))) return CERT_E_WRONG_USAGE;
  }

  unsigned char* encoded = nullptr;
  const int encodedLength = i2d_X509(signer, &encoded);
  if (encodedLength <= 0) return TRUST_E_BAD_DIGEST;
  signerCertificate.assign(encoded, encoded + encodedLength);
  OPENSSL_free(encoded);
  return ERROR_SUCCESS;
}

bool IsGenericVerify(const GUID* action) {
  const GUID generic = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return action != nullptr && std::memcmp(action, &generic, sizeof generic) == 0;
}

}  // namespace

LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
  WINTRUST_DATA* trust = static_cast<WINTRUST_DATA*>(data);
  if (!IsGenericVerify(action)) return static_cast<LONG>(0x800B0001u);  // TRUST_E_PROVIDER_UNKNOWN
  if (trust == nullptr || trust->cbStruct < sizeof(WINTRUST_DATA) || trust->dwUIChoice != WTD_UI_NONE ||
      trust->dwUnionChoice != WTD_CHOICE_FILE) {
    return ERROR_INVALID_PARAMETER;
  }
  if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
    TrustState* state = LiveState(trust->hWVTStateData);
    if (state != nullptr) {
      std::lock_guard<std::mutex> hold(statesLock);
      liveStates.erase(state);
      delete state;
    }
    trust->hWVTStateData = nullptr;
    return ERROR_SUCCESS;
  }
  if (trust->dwStateAction != WTD_STATEACTION_VERIFY || trust->pFile == nullptr ||
      trust->pFile->cbStruct < sizeof(WINTRUST_FILE_INFO) || trust->pFile->pcwszFilePath == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // The file as the caller holds it; by name only when it holds none.
  int descriptor = zelvo_posix::FileDescriptor(trust->pFile->hFile);
  int opened = -1;
  if (trust->pFile->hFile == nullptr || trust->pFile->hFile == INVALID_HANDLE_VALUE) {
    std::string path;
    for (const wchar_t* c = trust->pFile->pcwszFilePath; *c != 0; ++c) {
      if (*c > 0x7f) return TRUST_E_SUBJECT_FORM_UNKNOWN;  // only names the stand-in was given
      path += static_cast<char>(*c);
    }
    descriptor = opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (descriptor == -1) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  auto* state = new TrustState;
  const LONG result = Verify(descriptor, trust->fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN, state->certificate);
  if (opened != -1) close(opened);
  if (!state->certificate.empty()) {
    state->context.dwCertEncodingType = 1;  // X509_ASN_ENCODING
    state->context.pbCertEncoded = state->certificate.data();
    state->context.cbCertEncoded = static_cast<DWORD>(state->certificate.size());
    state->chain.cbStruct = sizeof state->chain;
    state->chain.pCert = &state->context;
    state->signer.cbStruct = sizeof state->signer;
    state->signer.csCertChain = 1;
    state->signer.pasCertChain = &state->chain;
    state->provider.cbStruct = sizeof state->provider;
    state->provider.pasSigners = &state->signer;
    state->provider.csSigners = 1;
  }
  {
    std::lock_guard<std::mutex> hold(statesLock);
    liveStates.insert(state);
  }
  trust->hWVTStateData = state;
  return result;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE handle) {
  TrustState* state = LiveState(handle);
  return state != nullptr ? &state->provider : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provider, DWORD signer, BOOL counterSigner,
                                                   DWORD) {
  if (provider == nullptr || counterSigner || signer >= provider->csSigners || provider->pasSigners == nullptr) {
    return nullptr;
  }
  return &provider->pasSigners[signer];
}
