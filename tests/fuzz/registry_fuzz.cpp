// Any bytes in the record's values: a read never writes past the caller's buffer,
// a value it returns is terminated within it, and the record read never takes a
// value it could not hold whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "FuzzMachine.h"
#include "platform/win32.h"
#include "updater/Updater.h"

namespace {

std::string key;

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) __builtin_trap();
  if (size != 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = fuzzmachine::Make();
  key = root + "/etc";
  for (const char* piece : {"/registry", "/HKEY_LOCAL_MACHINE", "/SOFTWARE", "/Kestrine", "/Zelvo", "/2.0"}) {
    mkdir(key.c_str(), 0755);
    key += piece;
  }
  mkdir(key.c_str(), 0755);
  return 0;
}

// The first byte picks the caller's buffer size; the rest is the value, which goes
// to "Version" (and, split at its middle, also to "Path").
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DWORD bufferSize = data[0];
  Write(key + "/Version", data + 1, size - 1);
  Write(key + "/Path", data + 1, (size - 1) / 2);

  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrine\\Zelvo\\2.0", 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    __builtin_trap();
  }
  // Exactly the size the caller says, so that a write past it is caught.
  std::vector<BYTE> buffer(bufferSize);
  DWORD type = REG_NONE;
  DWORD got = bufferSize;
  const LONG result = RegQueryValueExA(handle, "Version", nullptr, &type, buffer.empty() ? nullptr : buffer.data(),
                                       buffer.empty() ? nullptr : &got);
  if (result == ERROR_SUCCESS && !buffer.empty()) {
    if (got == 0 || got > bufferSize || buffer[got - 1] != 0 || type != REG_SZ) __builtin_trap();
  } else if (result == ERROR_MORE_DATA && got <= bufferSize) {
    __builtin_trap();
  }
  RegCloseKey(handle);

  Updater updater;
  if (updater.ReadInstalledProduct() &&
      (updater.installedVersion.size() > 127 || updater.installedPath.size() > 127 || updater.installedVersion.empty())) {
    __builtin_trap();
  }
  return 0;
}
