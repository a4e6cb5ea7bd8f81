// Runs one call of the updater's HTTP transport or update service protocol as a
// process of its own, for tests that run it for real (under libfaketime, say, or
// beside a test service's threads) and for the benchmark:
//   zelvo-http-probe get HOST OBJECT [BODY_BEFORE]
//   zelvo-http-probe post HOST PATH [QUERY]
//   zelvo-http-probe download HOST OBJECT FILE
//   zelvo-http-probe check VERSION
//   zelvo-http-probe report DBID
// Prints "true" or "false" and a line end, then for get the body, for check the
// answer's fields "can_update|description|dbid|url|version|md5"; exits 0 on true,
// 1 on false, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/LogWriter.h"
#include "service/HttpTransport.h"
#include "service/UpdateService.h"
#include "updater/Updater.h"

int main(int argc, char** argv) {
  const std::string operation = argc > 1 ? argv[1] : "";
  bool result = false;
  std::string output;
  ResetLog();
  if (operation == "get" && (argc == 4 || argc == 5)) {
    output = argc == 5 ? argv[4] : "";
    result = HttpGet(argv[2], argv[3], output);
  } else if (operation == "post" && (argc == 4 || argc == 5)) {
    result = HttpPost(argv[2], argv[3], argc == 5 ? argv[4] : "");
  } else if (operation == "download" && argc == 5) {
    result = HttpDownloadToFile(argv[2], argv[3], argv[4]);
  } else if (operation == "check" && argc == 3) {
    Updater updater;
    updater.installedVersion = argv[2];
    result = GetLatestVersion(updater);
    const UpgradeInfo& info = updater.upgradeInfo;
    output = info.can_update + "|" + info.description + "|" + std::to_string(info.dbid) + "|" + info.url + "|" +
             info.version + "|" + info.md5;
  } else if (operation == "report" && argc == 3) {
    Updater updater;
    updater.upgradeInfo.dbid = static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10));
    result = ReportDownload(updater);
  } else {
    std::fprintf(stderr, "usage: zelvo-http-probe get|post|download|check|report ...\n");
    return 2;
  }
  std::printf("%s\n", result ? "true" : "false");
  std::fwrite(output.data(), 1, output.size(), stdout);
  return result ? 0 : 1;
}
