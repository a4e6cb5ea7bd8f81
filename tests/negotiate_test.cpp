// Signing the machine in to a proxy by Negotiate with its own keytab, against a real
// MIT KDC and a real squid in the sandbox: the header gets a request through squid
// as the machine's host/ principal; a keytab that is not the machine's own (none, a
// link, a FIFO, somebody else's, writable by others, of a principal the KDC does not
// know) gives none, without waiting; and no Kerberos file by name is read or written,
// whatever cache the environment or the configuration names.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/proxy.h"
#include "support/Kerberos.h"
#include "support/Squid.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;
using testservice::Reply;
using testservice::TestService;

namespace {

const std::string kMachinePrincipal = std::string(KerberosRealm::kMachine) + "@" + KerberosRealm::kRealm;
const std::string kTarget = "/api/v1/upgrade?version=2.0.7.12&tag=2&product=20";
const std::string kUrl = "http://update.kestrine.example" + kTarget;
const uid_t kNobody = 65534;

// ---- keytabs as the file format has them -------------------------------------------

std::uint32_t BigEndian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

std::string BigEndianBytes(std::uint32_t value, std::size_t size) {
  std::string out;
  for (std::size_t i = size; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string LittleEndianBytes(std::uint32_t value, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// The entries of a keytab that kadmin wrote (format 0x0502), each without its length.
std::vector<std::string> EntriesOf(const std::string& keytab) {
  if (keytab.compare(0, 2, "\x05\x02") != 0) throw std::runtime_error("not a 0x0502 keytab");
  std::vector<std::string> entries;
  for (std::size_t at = 2; at + 4 <= keytab.size();) {
    const auto size = static_cast<std::int32_t>(BigEndian(keytab, at, 4));
    at += 4;
    if (size == 0) break;
    if (size < 0) {
      at += static_cast<std::size_t>(-size);
      continue;
    }
    entries.push_back(keytab.substr(at, static_cast<std::size_t>(size)));
    at += static_cast<std::size_t>(size);
  }
  return entries;
}

std::string WithLength(const std::string& entry) {
  return BigEndianBytes(static_cast<std::uint32_t>(entry.size()), 4) + entry;
}

// The same keys in the first format (0x0501): numbers in this machine's byte order
// (little-endian here), the realm counted among the components, no name type.
std::string InFirstFormat(const std::string& keytab) {
  std::string out("\x05\x01", 2);
  for (const std::string& entry : EntriesOf(keytab)) {
    std::size_t at = 0;
    std::string converted;
    auto counted = [&] {
      const std::uint32_t length = BigEndian(entry, at, 2);
      converted += LittleEndianBytes(length, 2) + entry.substr(at + 2, length);
      at += 2 + length;
    };
    const std::uint32_t components = BigEndian(entry, at, 2);
    converted += LittleEndianBytes(components + 1, 2);
    at += 2;
    for (std::uint32_t i = 0; i <= components; ++i) counted();  // the realm, then each component
    at += 4;                                                      // the name type
    converted += LittleEndianBytes(BigEndian(entry, at, 4), 4);   // timestamp
    converted += entry.substr(at + 4, 1);                         // 8-bit key version
    converted += LittleEndianBytes(BigEndian(entry, at + 5, 2), 2);  // enctype
    at += 7;
    counted();  // the key
    for (; at + 4 <= entry.size(); at += 4) converted += LittleEndianBytes(BigEndian(entry, at, 4), 4);
    out += LittleEndianBytes(static_cast<std::uint32_t>(converted.size()), 4) + converted;
  }
  return out;
}

// The proxy's own keys first, then a hole left by a removed entry, then the machine's.
std::string ServiceKeysFirstAndAHole(const KerberosRealm& realm) {
  std::string out("\x05\x02", 2);
  for (const std::string& entry : EntriesOf(ReadFile(realm.ProxyKeytab()))) out += WithLength(entry);
  out += BigEndianBytes(static_cast<std::uint32_t>(-24), 4) + std::string(24, '\0');
  for (const std::string& entry : EntriesOf(ReadFile(realm.MachineKeytab()))) out += WithLength(entry);
  return out;
}

// ---- the machine ---------------------------------------------------------------------

// A machine's root: etc/ root's and 0755, its keytab (when put there) root's and 0600.
class Machine {
 public:
  Machine() {
    MakeDirs(root / "etc");
    chmod(Etc().c_str(), 0755);
  }
  std::string Etc() const { return root / "etc"; }
  std::string Keytab() const { return root / "etc/krb5.keytab"; }
  void PutKeytab(const std::string& bytes) const {
    unlink(Keytab().c_str());
    WriteFile(Keytab(), bytes);
    chmod(Keytab().c_str(), 0600);
  }
  TempDir root;
};

std::string ProxyRequest(const std::string& authorization) {
  return "GET " + kUrl + " HTTP/1.1\r\nHost: update.kestrine.example\r\n" +
         (authorization.empty() ? "" : "Proxy-Authorization: " + authorization + "\r\n") + "Connection: close\r\n\r\n";
}

bool HasHeader(const std::string& answer, const std::string& line) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

Reply Answer(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

// A realm, a machine whose keytab is the realm's host/ one, squid asking for
// Negotiate, and the update service behind it.
class SignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.PutKeytab(ReadFile(realm.MachineKeytab()));
    // Before the service's threads start: they never read the environment, but
    // setenv beside them is better avoided.
    setenv("ZELVO_SYSROOT", machine.root.path().c_str(), 1);
    setenv("KRB5_CONFIG", realm.Config().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    setenv("TMPDIR", home.path().c_str(), 1);
    unsetenv("KRB5CCNAME");
    try {
      service.Start();
    } catch (const std::exception& error) {
      FAIL() << "cannot listen on 127.0.0.1:80 (" << error.what() << "); run the tests inside scripts/sandbox";
    }
    service.Route("/api/v1/upgrade", Answer(R"({"can_update":"false"})"));
  }

  // The header for the proxy, and squid's answer to the check sent with it; what
  // squid logged of it in `logged`.
  std::string SignedInAnswer(ProxiedRequest* logged) {
    std::string header;
    EXPECT_TRUE(zelvo_posix::MachineNegotiateHeader(Squid::kHost, header));
    EXPECT_EQ(header.rfind("Negotiate ", 0), 0u) << header;
    const std::size_t before = proxy.Requests().size();
    const std::string answer = proxy.Exchange(ProxyRequest(header));
    const auto requests = proxy.Requests(before + 1);
    if (requests.size() > before) *logged = requests.back();
    return answer;
  }

  KerberosRealm realm;
  Squid proxy{realm};
  Machine machine;
  TempDir home;
  TestService service;
};

// Without a header squid wants Negotiate; with the machine's, in any form of its
// keytab that MIT writes, the check goes through as the machine's host/ principal,
// also when the keytab holds another service's keys first.
TEST_F(SignedIn, MachinesHeaderGetsThroughSquidAsItsHostPrincipal) {
  const std::string refused = proxy.Exchange(ProxyRequest(""));
  EXPECT_EQ(StatusOf(refused), 407) << refused;
  EXPECT_TRUE(HasHeader(refused, "Proxy-Authenticate: Negotiate")) << refused;
  EXPECT_EQ(service.Requests().size(), 0u);

  const struct {
    const char* name;
    std::string keytab;
  } rows[] = {
      {"TheMachinesKeytab", ReadFile(realm.MachineKeytab())},
      {"FirstFormat", InFirstFormat(ReadFile(realm.MachineKeytab()))},
      {"ServiceKeysFirstAndAHole", ServiceKeysFirstAndAHole(realm)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine.PutKeytab(row.keytab);
    service.ClearRequests();
    ProxiedRequest logged;
    const std::string answer = SignedInAnswer(&logged);
    EXPECT_EQ(StatusOf(answer), 200) << answer << proxy.CacheLog();
    EXPECT_NE(answer.find(R"({"can_update":"false"})"), std::string::npos) << answer;
    EXPECT_EQ(logged.user, kMachinePrincipal);
    EXPECT_EQ(logged.line, "GET " + kUrl + " HTTP/1.1");
    EXPECT_EQ(logged.status, 200);
    const auto received = service.Requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, kTarget);
  }
  // The KDC saw the machine ask for its ticket and for the proxy's.
  EXPECT_NE(realm.KdcLog().find("AS_REQ"), std::string::npos);
  EXPECT_NE(realm.KdcLog().find(std::string(KerberosRealm::kProxyService) + "@"), std::string::npos);
}

// ---- nothing by name ---------------------------------------------------------------------

// What happens to the files of one folder, as inotify tells it.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE |
                                                             IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB) < 0) {
      throw std::runtime_error("cannot watch " + folder);
    }
  }
  ~FolderWatch() { close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // The names of the files something happened to since the last call (those that
  // start with `prefix`), "." for the folder itself.
  std::set<std::string> Touched(const std::string& prefix = "") {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = read(fd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : ".";
        if (name.rfind(prefix, 0) == 0) names.insert(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

// The folder the service's HOME and TMPDIR name holds a cache a local user planted,
// full of tickets of theirs (the proxy's among them), and is where the
// configuration may put the default cache; root's default would be
// /tmp/krb5cc_0. Whichever the environment or the configuration names, the call
// opens none of them, makes none, and signs in as the machine. The watches are shown
// to see a program of the library that does use those names.
TEST_F(SignedIn, NoCredentialCacheByNameIsReadOrWritten) {
  const std::string mallory = realm.AddPrincipal("mallory");
  const std::string planted = home / "krb5cc_planted";
  RunOptions tool;
  tool.environment = realm.ToolEnvironment();
  ASSERT_EQ(RunProgram({"kinit", "-k", "-t", mallory, "-c", "FILE:" + planted, "mallory"}, tool).exitCode, 0);
  ASSERT_EQ(RunProgram({"kvno", "-c", "FILE:" + planted, KerberosRealm::kProxyService}, tool).exitCode, 0);
  ASSERT_EQ(chown(planted.c_str(), kNobody, kNobody), 0);
  const std::string plantedBytes = ReadFile(planted);
  TempDir configFolder;
  const std::string defaultInHome = configFolder / "default-cache.conf";
  WriteFile(defaultInHome, "[libdefaults]\n default_ccache_name = FILE:" + home.path() + "/krb5cc_%{uid}\n");
  const std::string rootsDefault = "/tmp/krb5cc_" + std::to_string(geteuid());
  struct stat rootsBefore {};
  const bool rootsExisted = lstat(rootsDefault.c_str(), &rootsBefore) == 0;

  const struct {
    const char* name;
    const char* cacheName;  // KRB5CCNAME, null for none
    std::string config;     // KRB5_CONFIG
    // A program of the library's that uses the default cache, and what it touches
    // in the folder.
    std::vector<std::string> control;
    std::string controlTouches;
  } rows[] = {
      {"PlantedCacheInTheEnvironment", "planted", realm.Config(), {"klist"}, "krb5cc_planted"},
      {"DefaultCacheOfTheConfiguration", nullptr, defaultInHome + ":" + realm.Config(),
       {"kinit", "-k", "-t", realm.MachineKeytab(), KerberosRealm::kMachine}, "krb5cc_" + std::to_string(geteuid())},
      {"LibrarysOwnDefault", nullptr, realm.Config(), {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cacheName = row.cacheName == nullptr ? "" : "FILE:" + planted;
    if (row.cacheName != nullptr) {
      setenv("KRB5CCNAME", cacheName.c_str(), 1);
    } else {
      unsetenv("KRB5CCNAME");
    }
    setenv("KRB5_CONFIG", row.config.c_str(), 1);
    FolderWatch watchHome(home.path());
    FolderWatch watchTmp("/tmp");

    ProxiedRequest logged;
    const std::string answer = SignedInAnswer(&logged);
    EXPECT_EQ(StatusOf(answer), 200) << answer << proxy.CacheLog();
    EXPECT_EQ(logged.user, kMachinePrincipal);
    EXPECT_EQ(watchHome.Touched(), std::set<std::string>{});
    EXPECT_EQ(watchTmp.Touched("krb5cc"), std::set<std::string>{});
    EXPECT_EQ(ReadFile(planted), plantedBytes);
    struct stat rootsAfter {};
    const bool rootsExists = lstat(rootsDefault.c_str(), &rootsAfter) == 0;
    EXPECT_EQ(rootsExists, rootsExisted);
    if (rootsExists && rootsExisted) {
      EXPECT_EQ(rootsAfter.st_mtime, rootsBefore.st_mtime);
    }

    if (!row.control.empty()) {
      RunOptions options;
      options.environment = {{"KRB5_CONFIG", row.config},
                             {"KRB5CCNAME", row.cacheName == nullptr ? kUnset : cacheName.c_str()}};
      RunProgram(row.control, options);
      EXPECT_EQ(watchHome.Touched().count(row.controlTouches), 1u) << "the watch sees no use of the cache";
      if (row.cacheName == nullptr) unlink((home / row.controlTouches).c_str());
    }
  }
  unsetenv("KRB5CCNAME");
  setenv("KRB5_CONFIG", realm.Config().c_str(), 1);
}

// ---- what gives no header ------------------------------------------------------------

// One machine that must not sign in, or, as the first row, one that must: the call
// runs in a child of its own, given a minute, which it never needs.
struct RefusalRow {
  const char* name;
  std::function<void(const Machine&, KerberosRealm&)> arrange;
  std::string proxyHost = Squid::kHost;
  bool signsIn = false;
};

TEST(MachineNegotiate, GivesNoHeaderForAKeytabThatIsNotTheMachinesOwn) {
  KerberosRealm realm;
  const std::string machineKeys = ReadFile(realm.MachineKeytab());
  const std::string strangerKeys = ReadFile(realm.AddPrincipal("host/stranger.sub.corp.example"));
  realm.DeletePrincipal("host/stranger.sub.corp.example");
  TempDir elsewhere;
  const std::string outside = elsewhere / "krb5.keytab";
  WriteFile(outside, machineKeys);
  chmod(outside.c_str(), 0600);

  auto keys = [](const std::string& bytes, mode_t mode = 0600, uid_t owner = 0) {
    return [bytes, mode, owner](const Machine& machine, KerberosRealm&) {
      machine.PutKeytab(bytes);
      ASSERT_EQ(chmod(machine.Keytab().c_str(), mode), 0);
      ASSERT_EQ(chown(machine.Keytab().c_str(), owner, owner), 0);
    };
  };
  const std::vector<RefusalRow> rows = {
      {"TheMachinesKeytab", keys(machineKeys), Squid::kHost, true},
      {"NoKeytab", [](const Machine&, KerberosRealm&) {}},
      {"NoEtcFolder", [](const Machine& machine, KerberosRealm&) { RemoveTree(machine.Etc()); }},
      {"EtcWritableByOthers",
       [&](const Machine& machine, KerberosRealm& r) {
         keys(machineKeys)(machine, r);
         chmod(machine.Etc().c_str(), 0777);
       }},
      {"LinkToTheKeys",
       [&](const Machine& machine, KerberosRealm&) {
         ASSERT_EQ(symlink(outside.c_str(), machine.Keytab().c_str()), 0);
       }},
      {"Fifo", [](const Machine& machine, KerberosRealm&) { ASSERT_EQ(mkfifo(machine.Keytab().c_str(), 0600), 0); }},
      {"Folder", [](const Machine& machine, KerberosRealm&) { MakeDirs(machine.Keytab()); }},
      {"OwnedByNobody", keys(machineKeys, 0600, kNobody)},
      {"WritableByGroup", keys(machineKeys, 0620)},
      {"WritableByOthers", keys(machineKeys, 0602)},
      {"Empty", keys("")},
      {"NotAKeytab", keys("\x05\x02 this is no keytab at all")},
      {"UnknownVersion", keys("\x05\x03" + machineKeys.substr(2))},
      {"CutShort", keys(machineKeys.substr(0, machineKeys.size() - 9))},
      {"LargerThanAnyKeytab", keys(machineKeys + std::string(1 << 20, '\0'))},
      {"PrincipalTheKdcDoesNotKnow", keys(strangerKeys)},
      {"ProxyWithoutAPrincipal", keys(machineKeys), "proxy2.corp.example"},
      {"ProxyNameWithASlash", keys(machineKeys), "proxy.corp.example/x"},
      {"KdcDown",
       [&](const Machine& machine, KerberosRealm& r) {
         keys(machineKeys)(machine, r);
         r.Stop();
       }},
  };
  ASSERT_EQ(rows.back().name, std::string("KdcDown")) << "the realm ends there";
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    Machine machine;
    row.arrange(machine, realm);
    const ChildResult child = InChild(
        [&] {
          setenv("ZELVO_SYSROOT", machine.root.path().c_str(), 1);
          setenv("KRB5_CONFIG", realm.Config().c_str(), 1);
          setenv("KRB5CCNAME", ("FILE:" + elsewhere / "no-cache").c_str(), 1);
          std::string header;
          const bool made = zelvo_posix::MachineNegotiateHeader(row.proxyHost, header);
          if (made != !header.empty()) return 3;
          return made ? 0 : 1;
        },
        60);
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, row.signsIn ? 0 : 1);
  }
  EXPECT_FALSE(Exists(elsewhere / "no-cache"));
}

// ---- the child that runs Kerberos -------------------------------------------------------

// The status lines of this process's child named `name`, or "" while there is none.
std::string ChildStatus(const std::string& name) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return "";
  std::string found;
  while (dirent* entry = readdir(processes)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = ReadFile("/proc/" + pid + "/status");
    if (status.find("Name:\t" + name + "\n") != std::string::npos &&
        status.find("PPid:\t" + std::to_string(getpid()) + "\n") != std::string::npos) {
      found = status;
      break;
    }
  }
  closedir(processes);
  return found;
}

std::string StatusField(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return "<none>";
  const std::size_t start = at + field.size() + 2;
  return status.substr(start, status.find('\n', start) - start);
}

// A KDC that takes every request and answers none: the library waits, and while it
// does the child is seen as it runs. It is nobody, can gain nothing, is filtered,
// may write no file; and it is killed when its time is up, with no header made.
TEST(MachineNegotiate, KerberosRunsAsNobodyAndIsStoppedWhenItsKdcNeverAnswers) {
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, KerberosRealm::kAddress, &address.sin_addr);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  TempDir folder;
  WriteFile(folder / "krb5.conf", std::string("[libdefaults]\n default_realm = CORP.EXAMPLE\n dns_lookup_kdc = false\n"
                                              "[realms]\n CORP.EXAMPLE = {\n  kdc = ") +
                                      KerberosRealm::kAddress + ":" + std::to_string(ntohs(address.sin_port)) +
                                      "\n }\n");
  chmod((folder / "krb5.conf").c_str(), 0644);
  chmod(folder.path().c_str(), 0755);
  KerberosRealm realm;
  Machine machine;
  machine.PutKeytab(ReadFile(realm.MachineKeytab()));
  realm.Stop();
  setenv("ZELVO_SYSROOT", machine.root.path().c_str(), 1);
  setenv("KRB5_CONFIG", (folder / "krb5.conf").c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  auto signing = std::async(std::launch::async, [] {
    std::string header;
    return zelvo_posix::MachineNegotiateHeader(Squid::kHost, header) || !header.empty();
  });
  std::string status;
  while (status.empty() && signing.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    status = ChildStatus("zelvo-negotiate");
  }
  ASSERT_FALSE(status.empty()) << "the child was never seen running";
  EXPECT_EQ(StatusField(status, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(StatusField(status, "Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(StatusField(status, "Groups").find_first_not_of(' '), std::string::npos) << "no groups";
  EXPECT_EQ(StatusField(status, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(status, "Seccomp"), "2");
  EXPECT_EQ(StatusField(status, "CapEff"), "0000000000000000");
  EXPECT_FALSE(signing.get());
  // Its 15 s of the updater's clock, and no more, on however busy a machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(ChildStatus("zelvo-negotiate"), "") << "the child was left running";
  close(silent);
  unsetenv("KRB5_CONFIG");
  unsetenv("ZELVO_SYSROOT");
}

// ---- the Basic-only peer -------------------------------------------------------------------

// squid in its other mode wants Basic alone: a Negotiate header gets a second 407,
// and what a client that does send a password sends shows in its log.
TEST(BasicOnlySquid, WantsBasicAndLogsWhoSentAPassword) {
  Squid proxy{Squid::BasicOnly{}};
  const std::string refused = proxy.Exchange(ProxyRequest(""));
  EXPECT_EQ(StatusOf(refused), 407) << refused;
  EXPECT_TRUE(HasHeader(refused, "Proxy-Authenticate: Basic realm=\"zelvo-test\"")) << refused;
  EXPECT_EQ(refused.find("Negotiate"), std::string::npos) << refused;
  const std::string again = proxy.Exchange(ProxyRequest("Negotiate YIIBAAYJKoZIhvcSAQICAQBu"));
  EXPECT_EQ(StatusOf(again), 407) << again;
  // "zelvo:secret"; nothing listens on port 80 here, so squid's own error page.
  proxy.Exchange(ProxyRequest("Basic emVsdm86c2VjcmV0"));
  const auto requests = proxy.Requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].user, "-");
  EXPECT_EQ(requests[0].status, 407);
  EXPECT_EQ(requests[1].status, 407);
  EXPECT_EQ(requests[2].user, "zelvo");
  EXPECT_EQ(requests[2].line, "GET " + kUrl + " HTTP/1.1");
  EXPECT_EQ(requests[2].status, 503);
}

}  // namespace
