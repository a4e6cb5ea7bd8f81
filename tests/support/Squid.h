// Debian's squid as a proxy that wants a login: on a port of its own on
// proxy.corp.example (127.0.0.6, in the sandbox's hosts file), with its
// configuration, pid file and logs in a temporary folder of its own, no disk cache,
// and stopped when the object goes. It forwards to the sandbox's hosts (the test
// service on update.kestrine.example:80) only for a client that signed in: by
// Negotiate against a KerberosRealm (squid's negotiate_kerberos_auth with the
// realm's HTTP/proxy.corp.example keytab), or in the other mode by Basic alone (any
// user name and password pass, so what a client sends shows in the log).
#ifndef ZELVO_TESTS_SQUID_H
#define ZELVO_TESTS_SQUID_H

#include <cstddef>
#include <string>
#include <vector>

#include "support/Kerberos.h"
#include "support/Peer.h"
#include "support/TestSupport.h"

namespace testsupport {

// One request as squid's access log has it.
struct ProxiedRequest {
  std::string user;  // who signed in ("host/zelvo-test.sub.corp.example@CORP.EXAMPLE"), "-" for nobody
  std::string line;  // "GET http://update.kestrine.example/api/v1/upgrade?... HTTP/1.1"
  int status = 0;    // the status squid answered with: 407 for a request it wanted a login for
};

class Squid {
 public:
  static constexpr const char* kAddress = "127.0.0.6";
  static constexpr const char* kHost = "proxy.corp.example";

  // Negotiate (Kerberos) only, against `realm`, which must outlive the proxy.
  explicit Squid(const KerberosRealm& realm);
  // Basic only: the proxy that a machine must never send a password to.
  struct BasicOnly {};
  explicit Squid(BasicOnly);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  unsigned short port() const { return port_; }
  // "http://proxy.corp.example:PORT", as an admin writes it.
  std::string Url() const;
  // Every request of the access log that squid answered, in order, once it holds at
  // least `atLeast` (squid writes an entry when its transaction is over, which may be
  // a moment after the client got its answer); what there is after 30 s otherwise.
  std::vector<ProxiedRequest> Requests(std::size_t atLeast = 0) const;
  // squid's own log, to explain a failure.
  std::string CacheLog() const { return ReadFile(folder_ / "cache.log"); }
  // Sends `request` (its bytes as they stand) to the proxy and returns all it
  // answered up to the close of the connection (at most 30 s of silence).
  std::string Exchange(const std::string& request) const;
  void Stop() { squid_.Stop(); }

 private:
  void Start(const std::string& authentication, const Environment& environment);

  TempDir folder_;
  unsigned short port_ = 0;
  PeerProcess squid_;
};

// The status code of an HTTP answer's first line, 0 when there is none.
int StatusOf(const std::string& answer);

}  // namespace testsupport

#endif
