// OpenSSL 3 marks the one-shot MD5 calls deprecated; they are the calls this
// check is written against, so ask for the 1.1 API in this file only.
#define OPENSSL_API_COMPAT 0x10100000L

#include "install/DigestCheck.h"

#include <cstdint>
#include <cstdio>
#include <openssl/md5.h>

#include "log/LogWriter.h"
#include "updater/Updater.h"

namespace {

// The stream reads the file into this buffer a quarter of a MiB at a time; left to
// itself the runtime reads 4 KiB at a time (glibc ignores a size given without a
// buffer), a system call for every two chunks. Static storage: the heap is not for
// the data, and the main thread's 1 MiB stack on Windows has no room to spare. One
// file is checked at a time and its stream is closed before the call returns, so one
// buffer serves every call.
const std::size_t kStreamBufferSize = 256 * 1024;
char streamBuffer[kStreamBufferSize];

}  // namespace

HANDLE OpenSetupFile(const std::string& setupFile) {
  HANDLE file = CreateFileA(setupFile.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  BY_HANDLE_FILE_INFORMATION information;
  if (file != INVALID_HANDLE_VALUE &&
      (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
       (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  if (file == INVALID_HANDLE_VALUE) WriteLog(4, "Open setup file failed: %s", setupFile.c_str());
  return file;
}

bool CheckDownloadDigest(const std::string& setupFile, const Updater& updater) {
  HANDLE setup = OpenSetupFile(setupFile);
  if (setup == INVALID_HANDLE_VALUE) return false;
  const bool matches = CheckHeldDownloadDigest(setup, updater);
  CloseHandle(setup);
  return matches;
}

std::FILE* OpenHeldStream(HANDLE setup) {
  HANDLE copy = NULL;
  std::FILE* file = NULL;
  if (DuplicateHandle(GetCurrentProcess(), setup, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY);
    if (descriptor == -1) {
      CloseHandle(copy);
    } else if ((file = _fdopen(descriptor, "rb")) == NULL) {
      _close(descriptor);
    }
  }
  return file;
}

bool CheckHeldDownloadDigest(HANDLE setup, const Updater& updater) {
  // The stream reads through a second handle of the same open file, so that closing
  // the stream leaves the caller's hold in place.
  FILE* file = OpenHeldStream(setup);
  if (file == NULL) {
    WriteLog(4, "%s", "Can't Read all content of setup file.");
    return false;
  }

  std::setvbuf(file, streamBuffer, _IOFBF, kStreamBufferSize);

  std::fseek(file, 0, SEEK_END);
  const long end = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);

  // The size is a signed 32-bit count, as a 32-bit runtime reports it. A file too
  // large for it cannot be checked: letting the count wrap would let a 4 GiB file
  // pass as a small one.
  const bool representable = end >= 0 && end <= static_cast<long>(INT32_MAX);
  const std::int32_t size = representable ? static_cast<std::int32_t>(end) : -1;
  std::int32_t total = 0;
  bool complete = representable;

  MD5_CTX context;
  MD5_Init(&context);
  unsigned char buffer[2048];
  std::size_t got = 0;
  while (complete && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    MD5_Update(&context, buffer, got);
    if (static_cast<std::int64_t>(total) + static_cast<std::int64_t>(got) > size) {
      complete = false;  // the file grew while it was read
    } else {
      total += static_cast<std::int32_t>(got);
    }
  }
  std::fclose(file);

  if (!complete || total != size) {
    WriteLog(4, "%s", "Can't Read all content of setup file.");
    return false;
  }

  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context);
  char text[33] = {0};
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    std::snprintf(text + 2 * i, 2, "%0x", digest[i] >> 4);
    std::snprintf(text + 2 * i + 1, 2, "%0x", digest[i] & 0x0f);
  }

  if (updater.upgradeInfo.md5 != text) {
    WriteLog(4, "%s", "Check download file digest failed.");
    return false;
  }
  return true;
}
