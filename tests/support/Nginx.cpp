/*
 * Runs a private nginx for a test and turns its access log into values the test can compare. The
 * constructor writes a configuration into the object's temporary folder and leaves the start and
 * the wait for port 80 to PeerProcess. The log_format in that configuration, the splitting in
 * Requests() and the two numbers BodyBytesSent() reads must agree, so change them together.
 */
#include "support/Nginx.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

const char kNginx[] = "/usr/sbin/nginx";

}  // namespace

Nginx::Nginx(const std::string& address, const std::string& root) {
  if (access(kNginx, X_OK) != 0) throw std::runtime_error("nginx is not installed (scripts/install-deps)");
  const std::string dir = folder_.path();
  std::string temps;
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    temps += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
  }
  // With daemon off and master_process off the started process is the server itself, so the pid
  // PeerProcess holds is the one that serves.
  WriteFile(dir + "/nginx.conf",
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                "/error.log;\nevents { worker_connections 64; }\nhttp {\n" + temps +
                "  log_format zelvo escape=none '$status|$body_bytes_sent|$http_range|$http_if_range';\n"
                "  access_log " + dir + "/access.log zelvo;\n"
                "  server {\n    listen " + address + ":80;\n    root " + root + ";\n  }\n}\n");
  process_.Start({kNginx, "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"}, Environment(),
                 dir + "/output.txt", address, 80);
}

Nginx::~Nginx() { Stop(); }

void Nginx::Stop() { process_.Stop(); }

std::vector<std::string> Nginx::Requests() const {
  std::vector<std::string> lines;
  std::istringstream log(ReadFile(folder_ / "access.log"));
  std::string line;
  while (std::getline(log, line)) {
    // Fields apart by '|', which none of them holds; one not sent shows as "-".
    std::string shown;
    std::size_t at = 0;
    for (int field = 0; field < 4; ++field) {
      const std::size_t end = line.find('|', at);
      // "206|100|bytes=0-99|" becomes "206 100 bytes=0-99 -": the last field starts at
      // line.size(), where substr gives an empty string.
      const std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      shown += (field == 0 ? "" : " ") + (value.empty() ? std::string("-") : value);
      at = end == std::string::npos ? line.size() : end + 1;
    }
    lines.push_back(shown);
  }
  return lines;
}

std::uint64_t Nginx::BodyBytesSent() const {
  std::uint64_t total = 0;
  for (const std::string& line : Requests()) {
    std::istringstream fields(line);
    std::string status;
    std::uint64_t bytes = 0;
    if (fields >> status >> bytes) total += bytes;
  }
  return total;
}

// A 1000-byte file modified at 1700000000 gives "6553f100-3e8", quotes included; a path that stat
// cannot read gives an empty string.
std::string NginxETag(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<unsigned long>(info.st_mtime),
                static_cast<unsigned long>(info.st_size));
  return text;
}

}  // namespace testsupport
