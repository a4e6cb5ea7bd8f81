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
}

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
    WriteLog(4, "%s\n%s", error.what(), answer.c_str());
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
