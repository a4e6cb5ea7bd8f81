// Any url: a split that succeeds gives a path that starts with "/" and a host and
// path that stand in the url one after the other; a failed one leaves both alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzMachine.h"
#include "service/HttpTransport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzmachine::Make();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string host = "host before";
  std::string path = "path before";
  if (SplitDownloadUrl(url, host, path)) {
    if (path.empty() || path[0] != '/' || url.find("//" + host + path) == std::string::npos) __builtin_trap();
  } else if (host != "host before" || path != "path before") {
    __builtin_trap();
  }
  return 0;
}
