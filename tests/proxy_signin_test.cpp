// The machine signs in to its proxy: whole passes of the real binary, in the
// sandbox, through Debian's squid, against a real MIT KDC on the loopback. A proxy
// that wants Negotiate lets the pass through with the machine's own keytab; one that
// offers only Basic never gets a password, and the pass fails as an unreachable
// service does, saying why.
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Kerberos.h"
#include "support/Squid.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const char kPolicy[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo";
const char kCheckLine[] = "GET http://update.kestrine.example/api/v1/upgrade?version=2.0.7.12&tag=2&product=20 HTTP/1.1";

class ProxySignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    MakeDirs(root / "var/lib");
    MakeDirs(root / "opt/Zelvo/2.0.7.12");
    MakeDirs(root / "opt/Zelvo/2.0.5.3");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", root / "opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    testservice::Reply nothing;
    nothing.body = R"({"can_update":"false"})";
    service.Route("/api/v1/upgrade", nothing);
    service.Start();
  }

  // The policy sends every request to the proxy, by its name, which its Kerberos
  // service principal names too.
  void ProxyByPolicy(unsigned short port) {
    MakeDirs(root / kPolicy);
    WriteFile(root / kPolicy + "/ProxyMode", "fixed_servers\n");
    WriteFile(root / kPolicy + "/ProxyServer", std::string(Squid::kHost) + ":" + std::to_string(port) + "\n");
  }

  void MachineKeytab(const std::string& keytab) {
    MakeDirs(root / "etc");
    WriteFile(root / "etc/krb5.keytab", ReadFile(keytab));
    chmod((root / "etc/krb5.keytab").c_str(), 0600);
  }

  // One pass, its time sped up; the random wait puts its clock ahead of the KDC's
  // by up to ten minutes, which the realm allows. With `realTimeouts` the monotonic
  // clock stays real: the HTTP time-outs and the sign-in child's time keep their real
  // length, so a busy machine cannot turn a slow KDC into a failure; the retry ticks,
  // which that clock times, then would too, so only a pass that needs none takes it.
  ChildResult Pass(const Environment& environment, bool realTimeouts) {
    RunOptions options;
    options.environment = environment;
    options.environment["ZELVO_SYSROOT"] = root.path();
    options.environment["HOME"] = home.path();
    options.environment["TMPDIR"] = home.path();
    options.fakeTimeSpeed = "x1000";
    if (realTimeouts) options.environment["DONT_FAKE_MONOTONIC"] = "1";
    options.timeoutSeconds = 120;
    return RunProgram({ZELVO_UPDATER_BINARY}, options);
  }

  std::string Log() { return Exists(LogPathUnder(root.path())) ? LogMessages(root.path()) : ""; }

  TempDir root;
  TempDir home;
  testservice::TestService service;
};

// The check goes through on the second try, signed in as the machine; the clean-up
// runs; no ticket cache is left anywhere by name.
TEST_F(ProxySignIn, NegotiateWithTheMachinesKeytabGetsThrough) {
  KerberosRealm realm;
  Squid squid(realm);
  ProxyByPolicy(squid.port());
  MachineKeytab(realm.MachineKeytab());
  const ChildResult result = Pass(realm.ToolEnvironment(), true);
  EXPECT_EQ(result.exitCode, 0);
  const std::string proxy = std::string(Squid::kHost) + ":" + std::to_string(squid.port());
  EXPECT_EQ(Log(), "[2]Proxy " + proxy + " for update.kestrine.example, from policy ProxyServer.\n"
                   "[2]Start to clean old installation...\n[2]Clean old installation done.\n")
      << squid.CacheLog();
  EXPECT_FALSE(Exists(root / "opt/Zelvo/2.0.5.3"));
  const std::vector<ProxiedRequest> requests = squid.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 407);
  EXPECT_EQ(requests[0].line, kCheckLine);
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(requests[1].user, std::string(KerberosRealm::kMachine) + "@" + KerberosRealm::kRealm);
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(RunProgram({"sh", "-c", "ls -A \"$0\" /tmp | grep krb5cc || true", home.path()}).output, "");
}

// What a sign-in cannot be had with: the request fails as one the proxy refused,
// with its entry before the pass's own, on every tick, and the service hears nothing.
TEST_F(ProxySignIn, WithoutAUsableSignInThePassFailsSayingWhy) {
  KerberosRealm realm;
  // Keys of a principal the KDC no longer knows.
  const std::string unknown = realm.AddPrincipal("host/gone.corp.example");
  realm.DeletePrincipal("host/gone.corp.example");
  const struct {
    const char* name;
    bool basicOnly;
    std::string keytab;  // "" for none
    const char* why;
  } cases[] = {
      {"BasicOnlyGetsNoPassword", true, realm.MachineKeytab(), "it asks for a sign-in the machine does not give (Basic)."},
      {"NoKeytab", false, "", "the machine could not sign in, error=12015."},
      {"KeytabOfAnUnknownPrincipal", false, unknown, "the machine could not sign in, error=12015."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Squid> squid = c.basicOnly ? std::make_unique<Squid>(Squid::BasicOnly()) : std::make_unique<Squid>(realm);
    ProxyByPolicy(squid->port());
    RemoveTree(root / "etc/krb5.keytab");
    if (!c.keytab.empty()) MachineKeytab(c.keytab);
    RemoveTree(LogPathUnder(root.path()));
    service.ClearRequests();
    // Each ends the same way whether or not the child had its time: no header.
    const ChildResult result = Pass(realm.ToolEnvironment(), false);
    EXPECT_EQ(result.exitCode, 0);
    const std::string proxy = std::string(Squid::kHost) + ":" + std::to_string(squid->port());
    std::string expected = "[2]Proxy " + proxy + " for update.kestrine.example, from policy ProxyServer.\n";
    for (int tick = 0; tick < 6; ++tick) {
      expected += "[4]Proxy " + proxy + " refused the request for update.kestrine.example: " + c.why + "\n" +
                  "[4]Get latest version failed, try again later.\n";
    }
    expected += "[2]Get latest version Retry stopped.\n";
    EXPECT_EQ(Log(), expected);
    // No password, and no name, ever reached the proxy.
    for (const ProxiedRequest& request : squid->Requests(6)) {
      EXPECT_EQ(request.user, "-");
      EXPECT_EQ(request.status, 407);
    }
    EXPECT_EQ(service.Requests().size(), 0u);
  }
}

}  // namespace
