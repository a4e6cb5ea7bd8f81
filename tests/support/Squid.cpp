/*
 * Runs squid as a proxy that demands a login and reads its access log back as requests. Each
 * constructor prepares the auth_param lines for its login scheme and passes them to Start(), which
 * gives the folder to squid's account, picks a port, writes the configuration and launches the
 * program. Requests() relies on the logformat written there, and Exchange() speaks to the same
 * port with raw bytes. StatusOf() reads the status from such an answer.
 */
#include "support/Squid.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

const char kSquid[] = "/usr/sbin/squid";
const char kNegotiateHelper[] = "/usr/lib/squid/negotiate_kerberos_auth";
const char kBasicHelper[] = "/usr/lib/squid/basic_fake_auth";

// squid started as root works as this account, which must then own its folder.
const passwd* SquidAccount() {
  // The record lives in static storage of the C library and a later lookup may overwrite it, so
  // use it before looking up another account.
  const passwd* account = getpwnam("proxy");
  if (account == nullptr) account = getpwnam("nobody");
  if (account == nullptr) throw std::runtime_error("neither proxy nor nobody exists for squid to run as");
  return account;
}

}  // namespace

Squid::Squid(const KerberosRealm& realm) {
  // The helper reads its keytab as squid's account; the realm's own copy stays root's.
  const std::string keytab = folder_ / "proxy.keytab";
  WriteFile(keytab, ReadFile(realm.ProxyKeytab()));
  const passwd* account = SquidAccount();
  // Giving a file to another account needs privilege, so without it this constructor throws here,
  // before squid is started.
  if (chown(keytab.c_str(), account->pw_uid, account->pw_gid) != 0 || chmod(keytab.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot hand the proxy's keytab to " + std::string(account->pw_name));
  }
  // These lines must end with a line end, because Start() appends its acl line directly after
  // them.
  Start(std::string("auth_param negotiate program ") + kNegotiateHelper + " -k " + keytab + " -s " +
            KerberosRealm::kProxyService + "@" + KerberosRealm::kRealm +
            "\nauth_param negotiate children 2 startup=1 idle=1\n"
            "auth_param negotiate keep_alive on\n",
        // The helper's replay cache in the folder too, not /var/tmp.
        {{"KRB5_CONFIG", realm.Config()}, {"KRB5RCACHEDIR", folder_.path()}});
}

Squid::Squid(BasicOnly) {
  Start(std::string("auth_param basic program ") + kBasicHelper +
            "\nauth_param basic children 2 startup=1 idle=1\n"
            "auth_param basic realm zelvo-test\n",
        {});
}

// The folder changes owner before squid runs, since squid creates its logs and pid file there
// under that account.
void Squid::Start(const std::string& authentication, const Environment& environment) {
  if (access(kSquid, X_OK) != 0) throw std::runtime_error("squid is not installed (scripts/install-deps)");
  const passwd* account = SquidAccount();
  chmod(folder_.path().c_str(), 0755);
  if (chown(folder_.path().c_str(), account->pw_uid, account->pw_gid) != 0) {
    throw std::runtime_error("cannot give squid's folder to " + std::string(account->pw_name));
  }
  // Chosen before the configuration is written, as the http_port line, Url() and the wait for the
  // start all use it.
  port_ = FreePortOn(kAddress);
  // Order counts in the text below: the login scheme has to be set up before the proxy_auth acl
  // that uses it, and http_access rules are tried from the top, so "deny all" must stay last.
  // strip_query_terms off keeps whole URLs in the log, and shutdown_lifetime 0 lets squid leave
  // without waiting for open connections when Stop() signals it.
  const std::string config = folder_ / "squid.conf";
  // Everything squid would keep elsewhere (pid, logs, network database, core files)
  // in the folder; DNS only to the loopback, though the sandbox's hosts file
  // answers every name a test uses.
  WriteFile(config, "http_port " + std::string(kAddress) + ":" + std::to_string(port_) + "\n" +
                        "visible_hostname " + kHost + "\n" +
                        "cache_effective_user " + account->pw_name + "\n" +
                        "pid_filename " + folder_ / "squid.pid" + "\n" +
                        "cache_log " + folder_ / "cache.log" + "\n" +
                        "logformat zelvo %un %rm %ru HTTP/%rv %>Hs\n"
                        "access_log stdio:" + folder_ / "access.log" + " zelvo\n" +
                        "cache_store_log none\n"
                        "netdb_filename none\n"
                        "coredump_dir " + folder_.path() + "\n" +
                        "cache deny all\n"
                        "cache_mem 8 MB\n"
                        "strip_query_terms off\n"
                        "shutdown_lifetime 0 seconds\n"
                        "pinger_enable off\n"
                        "logfile_rotate 0\n"
                        "dns_nameservers 127.0.0.1\n"
                        "forwarded_for delete\n" +
                        authentication +
                        "acl auth proxy_auth REQUIRED\n"
                        "http_access allow auth\n"
                        "http_access deny all\n");
  Environment variables = environment;
  // Set after the copy, so these two win over values the caller passed.
  variables["HOME"] = folder_.path();
  variables["TMPDIR"] = folder_.path();
  // -N keeps squid in the foreground, so the pid that PeerProcess watches and signals is squid's
  // own.
  squid_.Start({kSquid, "-N", "-f", config}, variables, folder_ / "squid.out", kAddress, port_);
}

Squid::~Squid() { Stop(); }

// Uses the host name, not the address: a Negotiate client asks for a ticket for the host in the
// proxy's URL.
std::string Squid::Url() const { return std::string("http://") + kHost + ":" + std::to_string(port_); }

// Reads the whole log again every 10 ms until enough requests are in it. With atLeast 0 the first
// reading is returned, even when there is no log yet.
std::vector<ProxiedRequest> Squid::Requests(std::size_t atLeast) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<ProxiedRequest> requests;
    std::istringstream log(Exists(folder_ / "access.log") ? ReadFile(folder_ / "access.log") : "");
    for (std::string line; std::getline(log, line);) {
      const std::size_t user = line.find(' ');
      const std::size_t status = line.rfind(' ');
      if (user == std::string::npos || status <= user) continue;
      ProxiedRequest request;
      request.user = line.substr(0, user);
      request.line = line.substr(user + 1, status - user - 1);
      request.status = std::atoi(line.c_str() + status + 1);
      // A connection that ended before a request (the check that squid listens)
      // got no answer.
      if (request.status != 0) requests.push_back(request);
    }
    if (requests.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Squid::Exchange(const std::string& request) const {
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  inet_pton(AF_INET, kAddress, &address.sin_addr);
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(connection);
    throw std::runtime_error("cannot connect to squid");
  }
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test.
    const ssize_t piece = send(connection, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Goes on to read all the same, as squid may have answered before it closed.
    if (piece <= 0) break;
    sent += static_cast<std::size_t>(piece);
  }
  std::string answer;
  for (;;) {
    pollfd readable{connection, POLLIN, 0};
    // The 30 seconds start anew with each piece. A request that leaves the connection open makes
    // the call wait them out after the answer, so ask squid to close it.
    if (poll(&readable, 1, 30000) <= 0) break;
    char buffer[4096];
    const ssize_t piece = recv(connection, buffer, sizeof buffer, 0);
    if (piece <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(piece));
  }
  close(connection);
  return answer;
}

// "HTTP/1.1 407 Proxy" has its first space at 8, so atoi reads from 9 and stops after 407.
int StatusOf(const std::string& answer) {
  if (answer.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = answer.find(' ');
  return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

}  // namespace testsupport
