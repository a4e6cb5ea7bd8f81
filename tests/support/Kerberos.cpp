#include "support/Kerberos.h"

#include <cctype>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

const char kKdc[] = "/usr/sbin/krb5kdc";
const char kDatabaseUtility[] = "/usr/sbin/kdb5_util";
const char kAdmin[] = "/usr/sbin/kadmin.local";

// A keytab's name from its principal's: "host/a.b" as "host_a.b".
std::string FileNameOf(const std::string& principal) {
  std::string name;
  for (char c : principal) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return name + ".keytab";
}

}  // namespace

KerberosRealm::KerberosRealm() {
  for (const char* program : {kKdc, kDatabaseUtility, kAdmin}) {
    if (access(program, X_OK) != 0) {
      throw std::runtime_error(std::string(program) +
                               " is not installed (scripts/install-deps: krb5-kdc, krb5-admin-server)");
    }
  }
  // squid's helper runs as proxy and reads the configuration from here; the
  // database and the keytabs stay root's alone (0600).
  chmod(folder_.path().c_str(), 0755);
  port_ = FreePortOn(kAddress);
  const std::string at = std::string(kAddress) + ":" + std::to_string(port_);
  // No name of the realm is looked up in DNS or turned round by it: the sandbox's
  // hosts file is all there is, and the proxy's principal is the name it is given.
  WriteFile(Config(), std::string("[libdefaults]\n"
                                  " default_realm = ") + kRealm + "\n"
                      " dns_lookup_kdc = false\n"
                      " dns_lookup_realm = false\n"
                      " rdns = false\n"
                      " dns_canonicalize_hostname = false\n"
                      // A pass under sped-up time runs up to its ten minutes of random
                      // wait ahead of the KDC's clock.
                      " clockskew = 3600\n"
                      "[realms]\n " + kRealm + " = {\n"
                      "  kdc = kdc.corp.example:" + std::to_string(port_) + "\n"
                      " }\n"
                      "[domain_realm]\n"
                      " .corp.example = " + kRealm + "\n"
                      " corp.example = " + kRealm + "\n");
  chmod(Config().c_str(), 0644);
  WriteFile(folder_ / "kdc.conf", "[kdcdefaults]\n"
                                  " kdc_listen = " + at + "\n"
                                  " kdc_tcp_listen = " + at + "\n"
                                  "[realms]\n " + kRealm + " = {\n"
                                  "  database_name = " + folder_ / "principal" + "\n"
                                  "  key_stash_file = " + folder_ / "stash" + "\n"
                                  "  acl_file = " + folder_ / "kadm5.acl" + "\n"
                                  "  kdc_listen = " + at + "\n"
                                  "  kdc_tcp_listen = " + at + "\n"
                                  " }\n"
                                  "[logging]\n"
                                  " kdc = FILE:" + folder_ / "kdc.log" + "\n"
                                  " admin_server = FILE:" + folder_ / "kadmin.log" + "\n"
                                  " default = FILE:" + folder_ / "krb5.log" + "\n");
  WriteFile(folder_ / "kadm5.acl", "");
  RunOptions options;
  options.environment = ToolEnvironment();
  options.timeoutSeconds = 120;
  const ChildResult created =
      RunProgram({kDatabaseUtility, "-r", kRealm, "create", "-s", "-P", "zelvo-test-master-key"}, options);
  if (created.exitCode != 0) throw std::runtime_error("kdb5_util create failed: " + created.output);
  const std::string machine = AddPrincipal(kMachine);
  const std::string proxy = AddPrincipal(kProxyService);
  if (rename(machine.c_str(), MachineKeytab().c_str()) != 0 || rename(proxy.c_str(), ProxyKeytab().c_str()) != 0) {
    throw std::runtime_error("cannot name the keytabs");
  }
  kdc_.Start({kKdc, "-n", "-r", kRealm}, ToolEnvironment(), folder_ / "krb5kdc.out", kAddress, port_);
}

KerberosRealm::~KerberosRealm() { Stop(); }

Environment KerberosRealm::ToolEnvironment() const {
  return {{"KRB5_CONFIG", Config()}, {"KRB5_KDC_PROFILE", folder_ / "kdc.conf"}};
}

void KerberosRealm::Admin(const std::string& query) {
  RunOptions options;
  options.environment = ToolEnvironment();
  options.timeoutSeconds = 120;
  const ChildResult result = RunProgram({kAdmin, "-r", kRealm, "-q", query}, options);
  // kadmin.local says what went wrong on its error output and still ends with 0.
  if (result.exitCode != 0) throw std::runtime_error("kadmin.local -q \"" + query + "\" failed: " + result.output);
}

std::string KerberosRealm::AddPrincipal(const std::string& name) {
  const std::string keytab = folder_ / FileNameOf(name);
  Admin("addprinc -randkey " + name);
  Admin("ktadd -k " + keytab + " " + name);
  struct stat info {};
  if (stat(keytab.c_str(), &info) != 0 || info.st_size < 8) throw std::runtime_error("no keytab of " + name);
  chmod(keytab.c_str(), 0600);
  return keytab;
}

void KerberosRealm::DeletePrincipal(const std::string& name) { Admin("delprinc -force " + name); }

}  // namespace testsupport
