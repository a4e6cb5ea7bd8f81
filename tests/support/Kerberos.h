// A throw-away MIT Kerberos realm, CORP.EXAMPLE, for the tests of signing in to a
// proxy: its configuration, database and keytabs in a temporary folder of its own,
// and Debian's krb5kdc serving it on kdc.corp.example (127.0.0.8, in the sandbox's
// hosts file) until the object goes. Programs of the realm (the library, kinit,
// squid's helper) find it by KRB5_CONFIG.
#ifndef ZELVO_TESTS_KERBEROS_H
#define ZELVO_TESTS_KERBEROS_H

#include <string>

#include "support/Peer.h"
#include "support/TestSupport.h"

namespace testsupport {

class KerberosRealm {
 public:
  static constexpr const char* kRealm = "CORP.EXAMPLE";
  static constexpr const char* kAddress = "127.0.0.8";
  // The sandbox's machine and the proxy, as principals of the realm.
  static constexpr const char* kMachine = "host/zelvo-test.sub.corp.example";
  static constexpr const char* kProxyService = "HTTP/proxy.corp.example";

  // Makes the realm with the machine's and the proxy's principals, each with a
  // random key in a keytab of its own, and returns once the KDC takes
  // connections; throws when a step fails.
  KerberosRealm();
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  // The realm's krb5.conf: readable by all, as squid's helper reads it as proxy.
  std::string Config() const { return folder_ / "krb5.conf"; }
  // KRB5_CONFIG (and for the realm's own tools KRB5_KDC_PROFILE).
  Environment ToolEnvironment() const;
  unsigned short port() const { return port_; }

  // A new principal (without its realm) with a random key, written into a keytab
  // of its own (root's, 0600), whose path is returned.
  std::string AddPrincipal(const std::string& name);
  // Forgets a principal: a keytab of it then holds keys the KDC does not know.
  void DeletePrincipal(const std::string& name);
  std::string MachineKeytab() const { return folder_ / "machine.keytab"; }
  std::string ProxyKeytab() const { return folder_ / "proxy.keytab"; }

  // What the KDC logged, one line a request.
  std::string KdcLog() const { return ReadFile(folder_ / "kdc.log"); }
  void Stop() { kdc_.Stop(); }

 private:
  void Admin(const std::string& query);

  TempDir folder_;
  unsigned short port_ = 0;
  PeerProcess kdc_;
};

}  // namespace testsupport

#endif
