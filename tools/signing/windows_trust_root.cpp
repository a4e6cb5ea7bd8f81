// Adds a certificate to the machine's trusted roots of a Wine prefix, or takes it
// out again, for the tests of the setup's signature: the test root is trusted in
// the test's prefix only, and only while the tests run.
//   zelvo-trust-root add|remove CERTIFICATE.der
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: zelvo-trust-root add|remove CERTIFICATE.der\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[2], "rb");
  if (file == NULL) {
    std::perror(argv[2]);
    return 1;
  }
  std::vector<BYTE> der;
  BYTE buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) der.insert(der.end(), buffer, buffer + got);
  std::fclose(file);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == NULL) {
    std::fprintf(stderr, "zelvo-trust-root: the machine's Root store cannot be opened, error=%lu\n", GetLastError());
    return 1;
  }
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  bool done = false;
  if (certificate != NULL && std::strcmp(argv[1], "add") == 0) {
    done = CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, NULL) != FALSE;
  } else if (certificate != NULL) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate, NULL);
    done = found == NULL || CertDeleteCertificateFromStore(found) != FALSE;
  }
  const DWORD error = GetLastError();
  if (certificate != NULL) CertFreeCertificateContext(certificate);
  CertCloseStore(store, 0);
  if (!done) {
    std::fprintf(stderr, "zelvo-trust-root: %s %s failed, error=%lu\n", argv[1], argv[2], error);
    return 1;
  }
  return 0;
}
