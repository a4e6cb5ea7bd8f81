#include "service/UpdateService.h"

#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "log/LogWriter.h"
#include "service/HttpTransport.h"
#include "updater/Updater.h"

const char UpdateServiceHost[] = ZELVO_UPDATE_SERVICE_HOST;

namespace {

const char kOfferedMarker[] = "true";
// The JSON reader descends once per level; a deep enough answer would overflow the
// stack (10,000 levels do, with Windows' 1 MiB). A real answer has one level.
const int kMaxNesting = 256;

// Refuses an answer nested deeper than the reader can take, as the reader refuses
// any other answer it cannot read.
void CheckNesting(const std::string& answer) {
  int depth = 0;
  unsigned long line = 1;
  bool inString = false;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const char c = answer[i];
    if (c == '\n') ++line;
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) {
        throw boost::property_tree::json_parser::json_parser_error("nested too deeply", "", line);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

bool GetLatestVersion(Updater& updater) {
  // The version goes in as the record holds it: the service matches it byte for
  // byte. The transport still escapes what could break the request line.
  const std::string query =
      std::string("?") + "version=" + updater.installedVersion + "&tag=" + "2" + "&product=" + "20";
  std::string answer;
  if (!HttpGet(UpdateServiceHost, "/api/v1/upgrade" + query, answer)) return false;
  return ParseUpgradeInfo(answer, updater.upgradeInfo);
}

bool ParseUpgradeInfo(const std::string& answer, UpgradeInfo& info) {
  try {
    CheckNesting(answer);
    boost::property_tree::ptree tree;
    std::istringstream in(answer);
    boost::property_tree::read_json(in, tree);

    info.can_update = tree.get<std::string>("can_update");
    if (info.can_update != kOfferedMarker) return true;

    // Each value is kept as soon as it is read; a later missing key does not
    // undo the earlier ones.
    info.description = tree.get<std::string>("description");
    info.dbid = tree.get<std::int32_t>("dbid");
    info.url = tree.get<std::string>("url");
    info.version = tree.get<std::string>("version");
    info.md5 = tree.get<std::string>("md5");
    return true;
  } catch (const std::exception& error) {
    // The one line break stays between the reader's message and the answer; the
    // answer itself cannot start another line.
    WriteLog(4, "%s\n%s", error.what(), LogText(answer).c_str());
    return false;
  }
}

bool IsUpgradeOffered(Updater& updater) {
  updater.latestVersion = updater.upgradeInfo.version;
  return updater.upgradeInfo.can_update == kOfferedMarker;
}

bool ReportDownload(const Updater& updater) {
  std::ostringstream query;
  query << "?dbid=" << updater.upgradeInfo.dbid;
  return HttpPost(UpdateServiceHost, "/api/v1/check_for_upgrade", query.str());
}
