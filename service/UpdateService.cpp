#include "service/UpdateService.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "log/LogWriter.h"
#include "service/HttpTransport.h"
#include "service/RetryAfter.h"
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

// A service that is down or overloaded says when to come back: its answer is no
// reply, and the retries keep quiet until then. Any other answer, a Retry-After that
// does not read included, goes to the JSON reader as ever.
bool AsksToWait(const HttpAnswerHead& head, Updater& updater) {
  if ((head.status != 429 && head.status != 503) || head.retryAfter.empty()) return false;
  // The date form is read against the system's time, the wait then kept on the
  // monotonic clock, which a changed system time does not move.
  const std::time_t now = std::time(nullptr);
  std::int64_t seconds = 0;
  if (!ParseRetryAfter(head.retryAfter, static_cast<std::int64_t>(now), seconds)) return false;
  const ULONGLONG at = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000u;
  updater.askAgainAt = at == 0 ? 1 : at;

  const std::time_t until = now + static_cast<std::time_t>(seconds);
  char shown[64] = "";
  const std::tm* local = std::localtime(&until);
  if (local != nullptr) std::strftime(shown, sizeof shown, "%Y-%m-%d %X", local);
  updater.askAgainText = shown;
  WriteLog(2, "The update service asks to be asked again after %s.", shown);
  return true;
}

}  // namespace

bool GetLatestVersion(Updater& updater) {
  // The version goes in as the record holds it: the service matches it byte for
  // byte. The transport still escapes what could break the request line.
  const std::string query =
      std::string("?") + "version=" + updater.installedVersion + "&tag=" + "2" + "&product=" + "20";
  std::string answer;
  HttpAnswerHead head;
  if (!HttpGet(UpdateServiceHost, "/api/v1/upgrade" + query, answer, &head)) return false;
  if (AsksToWait(head, updater)) return false;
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
