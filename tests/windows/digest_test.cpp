// The digest check on Windows, against Windows' own MD5 (CryptoAPI) as the
// independent reference, for lengths around the 2048-byte read size.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include "WindowsTestSupport.h"
#include "install/DigestCheck.h"
#include "updater/Updater.h"

using namespace wintest;

namespace {

std::string WindowsMd5(const std::string& bytes) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  std::string hex;
  if (CryptAcquireContextA(&provider, NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
      CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0)) {
    BYTE digest[16];
    DWORD length = sizeof digest;
    if (CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) {
      static const char digits[] = "0123456789abcdef";
      for (DWORD i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
      }
    }
  }
  if (hash != 0) CryptDestroyHash(hash);
  if (provider != 0) CryptReleaseContext(provider, 0);
  return hex;
}

bool Check(const std::string& file, const std::string& md5) {
  Updater updater;
  updater.upgradeInfo.md5 = md5;
  return CheckDownloadDigest(file, updater);
}

TEST(Digest, MatchesWindowsOwnDigestForEveryLength) {
  TempFolder dir;
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048},
                             std::size_t{2049}, std::size_t{3 * 2048 + 1}, std::size_t{1 << 20}}) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + length) % 251);
    // Line feeds and Ctrl-Z among the bytes: a file read in text mode would lose them.
    if (length > 10) {
      bytes[3] = '\n';
      bytes[5] = '\x1a';
      bytes[7] = '\r';
    }
    const std::string file = dir / ("setup-" + std::to_string(length) + ".exe");
    WriteBytes(file, bytes);
    const std::string md5 = WindowsMd5(bytes);
    ASSERT_EQ(md5.size(), 32u);
    EXPECT_TRUE(Check(file, md5)) << length;
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper != md5) {
      EXPECT_FALSE(Check(file, upper)) << length;
    }
    std::string other = md5;
    other[31] = other[31] == '0' ? '1' : '0';
    EXPECT_FALSE(Check(file, other)) << length;
  }
}

TEST(Digest, MissingFileFails) {
  TempFolder dir;
  EXPECT_FALSE(Check(dir / "missing.exe", WindowsMd5("")));
}

}  // namespace
