// The platform's default proxy on POSIX: the environment read as curl reads it (a
// table, checked against the machine's own curl), a proxy URL that cannot be used,
// and the transport through Debian's tinyproxy in the sandbox.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/proxy.h"
#include "platform/win32.h"
#include "service/HttpTransport.h"
#include "support/TestSupport.h"
#include "support/Tinyproxy.h"
#include "test_service/TestService.h"

using namespace testsupport;
using testservice::Reply;
using testservice::TestService;
using zelvo_posix::ProxyRoute;

namespace {

const std::string kServiceHost = "update.kestrine.example";
const std::string kDownloadHost = "download.kestrine.example";
const std::string kCheck = "/api/v1/upgrade?version=2.0.7.12&tag=2&product=20";
const std::string kAgent = "WinHTTP  Zelvo/1.0";
const char* const kVariables[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};

// ---- reading the variables ----------------------------------------------------------

// One environment and one request host, and where the request goes: "direct",
// "unusable" or the proxy as "host:port" ("[address]:port" for IPv6).
struct VariablesRow {
  const char* name;
  Environment environment;  // of kVariables; the others are unset
  std::string host;
  std::string route;
  // Where the stand-in refuses on purpose what curl would try: another scheme, a
  // user and password, port 0, a colon without a port. curl is not asked then.
  bool asCurl = true;
};

std::vector<VariablesRow> VariablesRows() {
  const std::string proxy = "http://127.0.0.1:3999";
  auto bypass = [&](const char* name, const std::string& noProxy, const std::string& host, bool direct) {
    return VariablesRow{name, {{"http_proxy", proxy}, {"no_proxy", noProxy}}, host, direct ? "direct" : "127.0.0.1:3999"};
  };
  return {
      // Which variables count.
      {"NothingSet", {}, kServiceHost, "direct"},
      {"LowerCaseProxy", {{"http_proxy", proxy}}, kServiceHost, "127.0.0.1:3999"},
      {"UpperCaseProxyIsNotRead", {{"HTTP_PROXY", proxy}}, kServiceHost, "direct"},
      {"AllProxyIsNotRead", {{"all_proxy", proxy}, {"ALL_PROXY", proxy}}, kServiceHost, "direct", false},
      {"EmptyProxyIsNone", {{"http_proxy", ""}, {"HTTP_PROXY", proxy}}, kServiceHost, "direct"},
      {"UpperCaseNoProxy", {{"http_proxy", proxy}, {"NO_PROXY", kServiceHost}}, kServiceHost, "direct"},
      {"LowerCaseNoProxyWins", {{"http_proxy", proxy}, {"no_proxy", "other.example"}, {"NO_PROXY", kServiceHost}},
       kServiceHost, "127.0.0.1:3999"},
      {"EmptyLowerCaseNoProxyIsNotSet", {{"http_proxy", proxy}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, kServiceHost,
       "direct"},
      // The proxy URL.
      {"NoScheme", {{"http_proxy", "127.0.0.1:3999"}}, kServiceHost, "127.0.0.1:3999"},
      {"SchemeInUpperCase", {{"http_proxy", "HTTP://127.0.0.1:3999"}}, kServiceHost, "127.0.0.1:3999"},
      {"NoPortIs1080", {{"http_proxy", "http://127.0.0.1"}}, kServiceHost, "127.0.0.1:1080"},
      {"LeadingZeros", {{"http_proxy", "http://127.0.0.1:03999"}}, kServiceHost, "127.0.0.1:3999"},
      {"TrailingSlash", {{"http_proxy", "http://127.0.0.1:3999/"}}, kServiceHost, "127.0.0.1:3999"},
      {"PathIgnored", {{"http_proxy", "http://127.0.0.1:3999/proxy?x#y"}}, kServiceHost, "127.0.0.1:3999"},
      {"HostName", {{"http_proxy", "http://proxy.unresolved.example:8080"}}, kServiceHost, "proxy.unresolved.example:8080"},
      {"IPv6Address", {{"http_proxy", "http://[::1]:3999"}}, kServiceHost, "[::1]:3999"},
      {"PortTooLarge", {{"http_proxy", "http://127.0.0.1:70000"}}, kServiceHost, "unusable"},
      {"PortWithSign", {{"http_proxy", "http://127.0.0.1:+39"}}, kServiceHost, "unusable"},
      {"PortNotANumber", {{"http_proxy", "http://127.0.0.1:web"}}, kServiceHost, "unusable"},
      {"NoHost", {{"http_proxy", "http://:3999"}}, kServiceHost, "unusable"},
      {"LeadingBlank", {{"http_proxy", " http://127.0.0.1:3999"}}, kServiceHost, "unusable"},
      {"TrailingBlank", {{"http_proxy", "http://127.0.0.1:3999 "}}, kServiceHost, "unusable"},
      {"UnclosedIPv6", {{"http_proxy", "http://[::1:3999"}}, kServiceHost, "unusable"},
      {"FtpScheme", {{"http_proxy", "ftp://127.0.0.1:3999"}}, kServiceHost, "unusable"},
      {"HttpsScheme", {{"http_proxy", "https://127.0.0.1:3999"}}, kServiceHost, "unusable", false},
      {"SocksScheme", {{"http_proxy", "socks5://127.0.0.1:3999"}}, kServiceHost, "unusable", false},
      {"UserAndPassword", {{"http_proxy", "http://zelvo:secret@127.0.0.1:3999"}}, kServiceHost, "unusable", false},
      {"UserOnly", {{"http_proxy", "http://zelvo@127.0.0.1:3999"}}, kServiceHost, "unusable", false},
      {"PortZero", {{"http_proxy", "http://127.0.0.1:0"}}, kServiceHost, "unusable", false},
      {"ColonWithoutPort", {{"http_proxy", "http://127.0.0.1:"}}, kServiceHost, "unusable", false},
      // no_proxy, and that a bypassed host never looks at the proxy URL.
      {"BypassedHostIgnoresAnUnusableProxy", {{"http_proxy", "socks5://x"}, {"no_proxy", kServiceHost}}, kServiceHost,
       "direct"},
      bypass("AsteriskAlone", "*", kServiceHost, true),
      bypass("AsteriskInAList", "*,other.example", kServiceHost, false),
      bypass("AsteriskWithBlank", " *", kServiceHost, false),
      bypass("ExactName", "update.kestrine.example", kServiceHost, true),
      bypass("NameInOtherCase", "UPDATE.Kestrine.Example", kServiceHost, true),
      bypass("DomainSuffix", "kestrine.example", kServiceHost, true),
      bypass("DomainSuffixWithDot", ".kestrine.example", kServiceHost, true),
      bypass("TrailingDots", "kestrine.example.", kServiceHost + ".", true),
      bypass("OnlyWholeLabels", "estrine.example", kServiceHost, false),
      bypass("WildcardIsNotAPattern", "*.kestrine.example", kServiceHost, false),
      bypass("LongerThanTheHost", "www.update.kestrine.example", kServiceHost, false),
      bypass("OtherHostOnly", "download.kestrine.example", kServiceHost, false),
      bypass("OneOfAList", "a.example,,download.kestrine.example , update.kestrine.example", kServiceHost, true),
      bypass("BlankSeparated", "a.example\tupdate.kestrine.example", kServiceHost, true),
      bypass("WithAPortNeverMatches", "update.kestrine.example:80", kServiceHost, false),
      bypass("JustADot", ".", kServiceHost, false),
      bypass("AddressExactly", "127.0.0.2", "127.0.0.2", true),
      bypass("AddressInNetwork", "10.0.0.0/8,127.0.0.1/24", "127.0.0.2", true),
      bypass("AddressOutsideNetwork", "127.0.1.0/24", "127.0.0.2", false),
      bypass("AddressPrefixTooLong", "127.0.0.2/33", "127.0.0.2", false),
      bypass("AddressIsNoSuffix", "0.0.2", "127.0.0.2", false),
      bypass("IPv6Address", "::1", "[::1]", true),
  };
}

// Where the stand-in's reading of this process's environment sends a request to host.
std::string RouteInThisProcess(const VariablesRow& row) {
  for (const char* name : kVariables) unsetenv(name);
  for (const auto& [name, value] : row.environment) setenv(name.c_str(), value.c_str(), 1);
  const ProxyRoute route = zelvo_posix::RouteFor(zelvo_posix::ReadProxySettings(), row.host);
  for (const char* name : kVariables) unsetenv(name);
  switch (route.kind) {
    case ProxyRoute::Kind::Direct:
      return "direct";
    case ProxyRoute::Kind::Unusable:
      return "unusable";
    case ProxyRoute::Kind::Proxy:
      break;
  }
  const bool ipv6 = route.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + route.host + "]" : route.host) + ":" + std::to_string(route.port);
}

// Where curl sends the same request, from what it tells with -v. Nothing listens on
// the proxy ports of the table, and no name resolves but the sandbox's, so each try
// ends at once.
std::string RouteOfCurl(const VariablesRow& row) {
  RunOptions options;
  for (const char* name : kVariables) options.environment[name] = kUnset;
  for (const auto& [name, value] : row.environment) options.environment[name] = value;
  options.timeoutSeconds = 20;
  const ChildResult curl = RunProgram(
      {"sh", "-c", "curl -sv --connect-timeout 2 -o /dev/null \"$0\" 2>&1", "http://" + row.host + ":9/"}, options);
  const std::string& said = curl.output;
  if (said.find("Uses proxy env variable http_proxy") == std::string::npos) return "direct";
  if (said.find("Unsupported proxy") != std::string::npos) return "unusable";
  const std::size_t trying = said.find("Trying ");
  if (trying != std::string::npos) return said.substr(trying + 7, said.find("...", trying) - trying - 7);
  const std::string unresolved = "Could not resolve proxy: ";
  const std::size_t at = said.find(unresolved);
  if (at != std::string::npos) return said.substr(at + unresolved.size(), said.find('\n', at) - at - unresolved.size());
  return "curl said: " + said;
}

TEST(ProxyVariables, ReadAsCurlReadsThem) {
  for (const VariablesRow& row : VariablesRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RouteInThisProcess(row), row.route);
    if (!row.asCurl) continue;
    const std::string curl = RouteOfCurl(row);
    // curl only names a proxy host it could not resolve, without its port.
    if (curl.find(':') == std::string::npos && row.route.rfind(curl + ":", 0) == 0) continue;
    EXPECT_EQ(curl, row.route) << "curl reads it otherwise";
  }
}

// ---- a proxy URL that cannot be used ---------------------------------------------------

// A listening socket that nobody accepts from: a connection attempt shows as a
// pending connection.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Port() const { return std::to_string(port_); }
  bool Connected() const {
    pollfd pending{fd_, POLLIN, 0};
    return poll(&pending, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The last-error code of a request sent as the updater sends it, through the
// WinHTTP calls themselves.
DWORD SendError(const wchar_t* host) {
  const HINTERNET session = WinHttpOpen(AgentName, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  const HINTERNET connection = WinHttpConnect(session, host, 80, 0);
  const HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/api/v1/upgrade", nullptr, nullptr, nullptr, 0);
  SetLastError(0);
  const BOOL sent = WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0);
  const DWORD error = sent ? 0 : GetLastError();
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return error;
}

// Nothing listens on port 80 in this test: a request that went direct fails with
// 12029, and one taken to the listener would show there.
TEST(ProxyVariables, UnusableProxyFailsTheRequestWith12005AndIsNotGuessedAt) {
  Listener listener;
  const std::string at = "127.0.0.1:" + listener.Port();
  const struct {
    const char* name;
    std::string url;
    std::string noProxy;
    DWORD error;
  } cases[] = {
      {"SocksScheme", "socks5://" + at, "", ERROR_WINHTTP_INVALID_URL},
      {"HttpsScheme", "https://" + at, "", ERROR_WINHTTP_INVALID_URL},
      {"UserAndPassword", "http://zelvo:secret@" + at, "", ERROR_WINHTTP_INVALID_URL},
      {"NoHost", "http://:" + listener.Port(), "", ERROR_WINHTTP_INVALID_URL},
      {"BadPort", "http://127.0.0.1:" + listener.Port() + "0000", "", ERROR_WINHTTP_INVALID_URL},
      {"BlankInside", "http://127.0.0.1 :" + listener.Port(), "", ERROR_WINHTTP_INVALID_URL},
      {"BypassedHostGoesDirect", "socks5://" + at, "kestrine.example", ERROR_WINHTTP_CANNOT_CONNECT},
      {"UnreachableProxy", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()), "", ERROR_WINHTTP_CANNOT_CONNECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("http_proxy", c.url.c_str(), 1);
    setenv("no_proxy", c.noProxy.c_str(), 1);
    EXPECT_EQ(SendError(L"update.kestrine.example"), c.error);
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    EXPECT_FALSE(listener.Connected());
  }
}

// ---- through tinyproxy -------------------------------------------------------------------

Reply Answer(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

std::string Header(const testservice::Request& request, const std::string& name) {
  for (const auto& [field, value] : request.headers) {
    if (field == name) return value;
  }
  return "<none>";
}

// What the service received: method, target, Host, User-Agent, and whether a proxy
// (tinyproxy's Via header) forwarded it.
std::vector<std::string> Received(const TestService& service) {
  std::vector<std::string> received;
  for (const auto& request : service.Requests()) {
    received.push_back(request.method + " " + request.target + " | " + Header(request, "Host") + " | " +
                       Header(request, "User-Agent") + (Header(request, "Via") == "<none>" ? " | direct" : " | proxied"));
  }
  return received;
}

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    try {
      service.Start();
    } catch (const std::exception& error) {
      FAIL() << "cannot listen on 127.0.0.1:80 (" << error.what() << "); run the tests inside scripts/sandbox";
    }
  }

  // One call of the transport in a process of its own, whose environment names the
  // proxy; true when the call returned true. Its printed body goes to body.
  bool Run(const std::vector<std::string>& arguments, const Environment& environment, std::string* body = nullptr,
           const std::string& speed = "") {
    RunOptions options;
    options.environment = environment;
    options.environment["ZELVO_SYSROOT"] = root.path();
    options.fakeTimeSpeed = speed;
    std::vector<std::string> command{ZELVO_HTTP_PROBE_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ChildResult child = RunProgram(command, options);
    EXPECT_TRUE(child.exitCode == 0 || child.exitCode == 1) << "child ended with " << child.exitCode;
    if (body != nullptr) {
      const std::size_t lineEnd = child.output.find('\n');
      *body = lineEnd == std::string::npos ? std::string() : child.output.substr(lineEnd + 1);
    }
    return child.exitCode == 0;
  }

  std::string Log() { return Exists(LogPathUnder(root.path())) ? LogMessages(root.path()) : ""; }

  TempDir root;
  TempDir files;
  TestService service;
};

// The check, the download and the report, each through the proxy: the proxy took
// each in absolute form, and the service got it from the proxy with the updater's
// own Host and User-Agent.
TEST_F(ThroughProxy, CheckDownloadAndReportGoThroughTheProxy) {
  Tinyproxy proxy;
  service.Route("/api/v1/upgrade", Answer(R"({"can_update":"false"})"));
  service.Route("/releases/ZelvoSetup.exe", Answer("the setup's bytes"));
  const Environment environment{{"http_proxy", proxy.Url()}};
  std::string body;
  EXPECT_TRUE(Run({"get", kServiceHost, kCheck}, environment, &body));
  EXPECT_EQ(body, R"({"can_update":"false"})");
  const std::string file = files / "ZelvoSetup.exe";
  EXPECT_TRUE(Run({"download", kDownloadHost, "/releases/ZelvoSetup.exe", file}, environment));
  EXPECT_EQ(ReadFile(file), "the setup's bytes");
  EXPECT_TRUE(Run({"post", kServiceHost, "/api/v1/check_for_upgrade", "?dbid=77"}, environment));
  // Each call is a process of its own, with a log of its own: the report's names the
  // proxy it went through, and who set it.
  EXPECT_EQ(Log(), "[2]Proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                       " for update.kestrine.example, from the environment (http_proxy).\n");

  EXPECT_EQ(proxy.Requests(), (std::vector<std::string>{
                                  "GET http://update.kestrine.example" + kCheck + " HTTP/1.1",
                                  "GET http://download.kestrine.example/releases/ZelvoSetup.exe HTTP/1.1",
                                  "POST http://update.kestrine.example/api/v1/check_for_upgrade?dbid=77 HTTP/1.1",
                              }));
  EXPECT_EQ(Received(service),
            (std::vector<std::string>{
                "GET " + kCheck + " | update.kestrine.example | " + kAgent + " | proxied",
                "GET /releases/ZelvoSetup.exe | download.kestrine.example | " + kAgent + " | proxied",
                "POST /api/v1/check_for_upgrade?dbid=77 | update.kestrine.example | " + kAgent + " | proxied",
            }));
}

// The exact bytes a proxy gets, seen by a second test service standing as the proxy:
// the request line in absolute form, escaped as ever, and the same two headers. Its
// 404 page is the answer, as any page is.
TEST_F(ThroughProxy, ProxyGetsTheAbsoluteTargetAndTheSameHeadersOnly) {
  const unsigned short port = FreeLoopbackPort();
  TestService standIn("127.0.0.1", port);
  standIn.Start();
  const Environment environment{{"http_proxy", "127.0.0.1:" + std::to_string(port)}};
  std::string body;
  EXPECT_TRUE(Run({"get", kServiceHost, "/api/v1/upgrade?version=2.0 beta&tag=2"}, environment, &body));
  EXPECT_EQ(body, testservice::kNotFoundPage);
  EXPECT_TRUE(Run({"post", "mirror.kestrine.example", "/api/v1/check_for_upgrade", "?dbid=1"}, environment));
  const auto requests = standIn.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw,
            "GET http://update.kestrine.example/api/v1/upgrade?version=2.0%20beta&tag=2 HTTP/1.1\r\n"
            "Host: update.kestrine.example\r\nUser-Agent: " + kAgent + "\r\n\r\n");
  EXPECT_EQ(requests[1].raw,
            "POST http://mirror.kestrine.example/api/v1/check_for_upgrade?dbid=1 HTTP/1.1\r\n"
            "Host: mirror.kestrine.example\r\nUser-Agent: " + kAgent + "\r\n\r\n");
  EXPECT_EQ(service.Requests().size(), 0u);
}

// no_proxy sends the download host direct, the service host still through the proxy,
// and a redirect from one to the other switches on the way.
TEST_F(ThroughProxy, NoProxySendsOneHostDirect) {
  Tinyproxy proxy;
  service.Route("/api/v1/upgrade", Answer("{}"));
  service.Route("/releases/ZelvoSetup.exe", Answer("the setup's bytes"));
  Reply moved;
  moved.redirectTo = "http://download.kestrine.example/releases/ZelvoSetup.exe";
  service.Route("/moved/ZelvoSetup.exe", moved);
  const Environment environment{{"http_proxy", proxy.Url()}, {"no_proxy", "localhost,download.kestrine.example"}};
  EXPECT_TRUE(Run({"get", kServiceHost, kCheck}, environment));
  EXPECT_TRUE(Run({"download", kDownloadHost, "/releases/ZelvoSetup.exe", files / "direct.exe"}, environment));
  EXPECT_TRUE(Run({"download", kServiceHost, "/moved/ZelvoSetup.exe", files / "moved.exe"}, environment));
  EXPECT_EQ(ReadFile(files / "moved.exe"), "the setup's bytes");

  EXPECT_EQ(proxy.Requests(), (std::vector<std::string>{
                                  "GET http://update.kestrine.example" + kCheck + " HTTP/1.1",
                                  "GET http://update.kestrine.example/moved/ZelvoSetup.exe HTTP/1.1",
                              }));
  EXPECT_EQ(Received(service),
            (std::vector<std::string>{
                "GET " + kCheck + " | update.kestrine.example | " + kAgent + " | proxied",
                "GET /releases/ZelvoSetup.exe | download.kestrine.example | " + kAgent + " | direct",
                "GET /moved/ZelvoSetup.exe | update.kestrine.example | " + kAgent + " | proxied",
                "GET /releases/ZelvoSetup.exe | download.kestrine.example | " + kAgent + " | direct",
            }));
}

// The proxy's own page (here: it cannot reach the host) is an answer like any other;
// a proxy that is down, or cannot be used, fails the request as a service that is down
// does, with nothing sent anywhere; a body that stalls behind the proxy times out
// after the same 30 s (faked) as a direct one.
TEST_F(ThroughProxy, FailuresAreTheDirectOnes) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  Tinyproxy proxy;
  const std::string stalledBody(5000, 's');
  Reply stalled = Answer(stalledBody);
  stalled.stallAfter = 1000;
  service.Route("/stalled.exe", stalled);

  std::string page;
  EXPECT_TRUE(Run({"get", "nowhere.kestrine.example", "/api/v1/upgrade"}, {{"http_proxy", proxy.Url()}}, &page));
  EXPECT_NE(page.find("tinyproxy"), std::string::npos) << page;
  const std::string viaProxy = "[2]Proxy 127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(Log(), viaProxy + " for nowhere.kestrine.example, from the environment (http_proxy).\n");

  std::string body;
  const std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  EXPECT_FALSE(Run({"get", kServiceHost, kCheck, "before"}, {{"http_proxy", "http://" + down}}, &body));
  EXPECT_EQ(body, "before");
  EXPECT_EQ(Log(), "[2]Proxy " + down + " for update.kestrine.example, from the environment (http_proxy).\n"
                   "[4]Proxy " + down + " for update.kestrine.example could not be reached, error=12029.\n");
  // A proxy that cannot be used was never tried: it is named, and nothing more.
  EXPECT_FALSE(Run({"get", kServiceHost, kCheck, "before"}, {{"http_proxy", "socks5://" + down}}, &body));
  EXPECT_EQ(body, "before");
  EXPECT_EQ(Log(), "[2]Proxy socks5://" + down + " for update.kestrine.example, from the environment (http_proxy).\n");
  EXPECT_EQ(service.Requests().size(), 0u);

  const std::string file = files / "stalled.exe";
  EXPECT_FALSE(Run({"download", kDownloadHost, "/stalled.exe", file}, {{"http_proxy", proxy.Url()}}, nullptr, "x100"));
  EXPECT_EQ(Log(), viaProxy + " for download.kestrine.example, from the environment (http_proxy).\n"
                   "[4]Error 12002 in WinHttpQueryDataAvailable.\n");
  EXPECT_EQ(ReadFile(file), stalledBody.substr(0, 1000));
  EXPECT_EQ(proxy.Requests(), (std::vector<std::string>{"GET http://nowhere.kestrine.example/api/v1/upgrade HTTP/1.1",
                                                        "GET http://download.kestrine.example/stalled.exe HTTP/1.1"}));
}

}  // namespace
