// Runs one call of the updater's HTTP transport, for tests that run it as a real
// process (under libfaketime, say) and for the benchmark:
//   zelvo-http-probe get HOST OBJECT
//   zelvo-http-probe post HOST PATH [QUERY]
//   zelvo-http-probe download HOST OBJECT FILE
// Prints "true" or "false" (and, for get, the body after it); exits 0 on true,
// 1 on false, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "log/LogWriter.h"
#include "service/HttpTransport.h"

int main(int argc, char** argv) {
  const std::string operation = argc > 1 ? argv[1] : "";
  bool result = false;
  std::string body;
  ResetLog();
  if (operation == "get" && argc == 4) {
    result = HttpGet(argv[2], argv[3], body);
  } else if (operation == "post" && (argc == 4 || argc == 5)) {
    result = HttpPost(argv[2], argv[3], argc == 5 ? argv[4] : "");
  } else if (operation == "download" && argc == 5) {
    result = HttpDownloadToFile(argv[2], argv[3], argv[4]);
  } else {
    std::fprintf(stderr, "usage: zelvo-http-probe get|post|download HOST OBJECT [QUERY|FILE]\n");
    return 2;
  }
  std::printf("%s\n%s", result ? "true" : "false", body.c_str());
  return result ? 0 : 1;
}
