// PAC files through the stand-in's WinHttpGetProxyForUrl: scripts served by a real
// HTTP server on pac.corp.example, run by the real zelvo-pac child; what each gives,
// what each costs (one fetch per session and URL, a looping script ended in
// seconds, no child left behind), and that the child really holds no rights while
// it runs. And the machine's DNS domain, which WPAD starts from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/posix/proxy.h"
#include "platform/win32.h"
#include "support/Kerberos.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;
using testservice::Reply;
using testservice::TestService;

namespace {

const std::string kPacAddress = "127.0.0.5";  // pac.corp.example
const std::wstring kPacServer = L"http://pac.corp.example";
const std::string kCheckUrl = "http://update.kestrine.example/api/v1/upgrade?version=2.0.7.12&tag=2&product=20";
const std::string kDownloadUrl = "http://download.kestrine.example/releases/ZelvoSetup.exe";
const std::string kReportUrl = "http://update.kestrine.example/api/v1/report";

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

Reply Script(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

Reply Raw(const std::string& bytes) {
  Reply reply;
  reply.raw = bytes;
  return reply;
}

std::string Pac(const std::string& body) { return "function FindProxyForURL(url, host) { " + body + " }\n"; }

// What one WinHttpGetProxyForUrl gave: "proxy:<list>", "direct" (NO_PROXY), or
// "error <code>".
std::string Answer(BOOL ok, const WINHTTP_PROXY_INFO& info) {
  if (!ok) return "error " + std::to_string(GetLastError());
  std::string said;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY && info.lpszProxy == nullptr) {
    said = "direct";
  } else if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    said = "proxy:" + Narrow(info.lpszProxy);
  } else {
    said = "access type " + std::to_string(info.dwAccessType) + " with " + Narrow(info.lpszProxy);
  }
  if (info.lpszProxyBypass != nullptr) said += " bypass " + Narrow(info.lpszProxyBypass);
  GlobalFree(info.lpszProxy);
  GlobalFree(info.lpszProxyBypass);
  return said;
}

std::string Ask(HINTERNET session, const std::string& path, const std::string& url, bool autoLogon = false) {
  const std::wstring config = kPacServer + Wide(path);
  const std::wstring target = Wide(url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = config.c_str();
  options.fAutoLogonIfChallenged = autoLogon ? TRUE : FALSE;
  WINHTTP_PROXY_INFO info{};
  const BOOL ok = WinHttpGetProxyForUrl(session, target.c_str(), &options, &info);
  return Answer(ok, info);
}

// The children of this process, live or not yet reaped.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* listing = opendir("/proc");
  if (listing == nullptr) return children;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // "pid (comm) state ppid ...": comm may hold anything, so from its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(listing);
  return children;
}

// The rest of the line of /proc/<pid>/status ("Name:\t...") or /proc/<pid>/limits
// ("Max cpu time   2   3   seconds") that starts with name, blanks made single.
std::string StatusLine(const std::string& text, const std::string& name) {
  const std::string lines = "\n" + text;
  const std::size_t at = lines.find("\n" + name);
  if (at == std::string::npos) return "(none)";
  const std::size_t start = at + 1 + name.size();
  std::istringstream line(lines.substr(start, lines.find('\n', start) - start));
  std::string word, joined;
  while (line >> word) {
    if (joined.empty() && word == ":") continue;
    if (joined.empty() && word[0] == ':') word = word.substr(1);
    if (!word.empty()) joined += (joined.empty() ? "" : " ") + word;
  }
  return joined;
}

class AutoProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without a keytab: the machine's Negotiate has nothing to sign in with.
    setenv("ZELVO_SYSROOT", machine_.path().c_str(), 1);
    service_.Start();
    session_ = WinHttpOpen(L"Zelvo test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    if (session_ != nullptr) WinHttpCloseHandle(session_);
    service_.Stop();
    unsetenv("ZELVO_SYSROOT");
  }
  std::size_t RequestsFor(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : service_.Requests()) count += request.target == path ? 1 : 0;
    return count;
  }

  TempDir machine_;
  TestService service_{kPacAddress, 80};
  HINTERNET session_ = nullptr;
};

const std::string kHostsPac = Pac(
    "if (host == 'update.kestrine.example') return 'PROXY proxy.corp.example:3128';"
    "if (dnsDomainIs(host, 'download.kestrine.example')) return 'DIRECT';"
    "return 'PROXY proxy2.corp.example:8080';");

struct Row {
  const char* name;
  Reply reply;
  std::string url;
  bool autoLogon;
  std::string expected;
};

std::vector<Row> Rows() {
  const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n";
  Reply huge = Script(Pac("return 'DIRECT';") + "//" + std::string(2 * 1024 * 1024, 'x') + "\n");
  Reply chunked = Script(kHostsPac);
  chunked.framing = Reply::Framing::Chunked;
  Reply closed = Script(kHostsPac);
  closed.framing = Reply::Framing::Close;
  Reply moved;
  moved.redirectTo = "http://pac.corp.example/elsewhere.pac";
  Reply missing = Script("not here");
  missing.status = 404;
  return {
      // Answers, per host.
      {"CheckHostToItsProxy", Script(kHostsPac), kCheckUrl, false, "proxy:proxy.corp.example:3128"},
      {"DownloadHostDirect", Script(kHostsPac), kDownloadUrl, false, "direct"},
      {"HostWithUserAndPort", Script(kHostsPac), "http://me@download.kestrine.example:8080/x", false, "direct"},
      {"ChunkedScript", chunked, kCheckUrl, false, "proxy:proxy.corp.example:3128"},
      {"ScriptEndedByClose", closed, kCheckUrl, false, "proxy:proxy.corp.example:3128"},
      {"TwoProxiesAndDirect", Script(Pac("return 'PROXY proxy.corp.example:3128; PROXY proxy2.corp.example:8080; DIRECT';")),
       kCheckUrl, false, "proxy:proxy.corp.example:3128;proxy2.corp.example:8080;DIRECT"},
      {"ResolvedInTheChild", Script(Pac("return 'PROXY ' + dnsResolve('proxy2.corp.example') + ':8080';")), kCheckUrl,
       false, "proxy:127.0.0.7:8080"},
      {"HttpKeywordAndAddresses",
       Script(Pac("return 'HTTP [::1]:3128 ;  proxy 127.0.0.6:3128;;direct';")), kCheckUrl, false,
       "proxy:[::1]:3128;127.0.0.6:3128;DIRECT"},
      {"SocksAndHttpsLeftOut",
       Script(Pac("return 'SOCKS5 proxy.corp.example:1080; HTTPS proxy.corp.example:443; PROXY proxy2.corp.example:8080';")),
       kCheckUrl, false, "proxy:proxy2.corp.example:8080"},
      {"OnlyDirect", Script(Pac("return 'DIRECT';")), kCheckUrl, false, "direct"},
      {"DirectTwice", Script(Pac("return 'DIRECT; DIRECT';")), kCheckUrl, false, "direct"},
      // No answer from the script.
      {"SocksOnly", Script(Pac("return 'SOCKS proxy.corp.example:1080';")), kCheckUrl, false, "error 12166"},
      {"Garbage", Script(Pac("return 'the proxy is down the hall';")), kCheckUrl, false, "error 12166"},
      {"EmptyAnswer", Script(Pac("return '';")), kCheckUrl, false, "error 12166"},
      {"ProxyWithoutPort", Script(Pac("return 'PROXY proxy.corp.example';")), kCheckUrl, false, "error 12166"},
      {"PortZero", Script(Pac("return 'PROXY proxy.corp.example:0';")), kCheckUrl, false, "error 12166"},
      {"PortTooLarge", Script(Pac("return 'PROXY proxy.corp.example:65536';")), kCheckUrl, false, "error 12166"},
      {"HostWithALineBreak", Script(Pac("return 'PROXY evil\\r\\nHost: x:80';")), kCheckUrl, false, "error 12166"},
      {"NotJavaScript", Script("<html>Login to the captive portal</html>"), kCheckUrl, false, "error 12166"},
      {"NoFunction", Script("var x = 1;"), kCheckUrl, false, "error 12166"},
      {"Throws", Script(Pac("throw new Error('no proxy for you');")), kCheckUrl, false, "error 12166"},
      {"AllocatesWithoutEnd", Script(Pac("var a = []; for (;;) a.push('xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' + a.length);")),
       kCheckUrl, false, "error 12166"},
      {"DoublesAStringWithoutEnd", Script(Pac("var s = 'x'; for (;;) s = s + s;")), kCheckUrl, false, "error 12166"},
      // No script.
      {"TwoMiB", huge, kCheckUrl, false, "error 12167"},
      {"NotFound", missing, kCheckUrl, false, "error 12167"},
      {"Redirected", moved, kCheckUrl, false, "error 12167"},
      {"LoginWithoutAutoLogon", Raw(unauthorized), kCheckUrl, false, "error 12015"},
      // Allowed to sign in, but the machine has no ticket to sign in with.
      {"LoginWithAutoLogon", Raw(unauthorized), kCheckUrl, true, "error 12015"},
      {"BasicIsNeverAnswered",
       Raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n"),
       kCheckUrl, true, "error 12015"},
  };
}

TEST_F(AutoProxy, AnswersOfScriptsOfEveryKind) {
  int index = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::string path = "/row" + std::to_string(index++) + ".pac";
    service_.Route(path, row.reply);
    EXPECT_EQ(Ask(session_, path, row.url, row.autoLogon), row.expected);
    // Never a password: whatever was asked, no request carried a sign-in.
    for (const auto& request : service_.Requests()) {
      for (const auto& header : request.headers) EXPECT_NE(header.first, "Authorization") << request.raw;
    }
    EXPECT_EQ(RequestsFor(path), 1u);
  }
  EXPECT_TRUE(Children().empty());
}

TEST_F(AutoProxy, ScriptIsFetchedOncePerSessionAndItsFailureToo) {
  service_.Route("/wpad.dat", Script(kHostsPac));
  EXPECT_EQ(Ask(session_, "/wpad.dat", kCheckUrl), "proxy:proxy.corp.example:3128");
  EXPECT_EQ(Ask(session_, "/wpad.dat", kDownloadUrl), "direct");
  EXPECT_EQ(Ask(session_, "/wpad.dat", kReportUrl), "proxy:proxy.corp.example:3128");
  EXPECT_EQ(RequestsFor("/wpad.dat"), 1u);

  // A failure counts as the answer of that script URL for the session too.
  EXPECT_EQ(Ask(session_, "/missing.pac", kCheckUrl), "error 12167");
  EXPECT_EQ(Ask(session_, "/missing.pac", kDownloadUrl), "error 12167");
  EXPECT_EQ(RequestsFor("/missing.pac"), 1u);

  // Another session fetches it afresh, and a closed one is no session at all.
  const HINTERNET other = WinHttpOpen(L"Zelvo test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Ask(other, "/wpad.dat", kCheckUrl), "proxy:proxy.corp.example:3128");
  EXPECT_EQ(RequestsFor("/wpad.dat"), 2u);
  EXPECT_TRUE(WinHttpCloseHandle(other));
  EXPECT_EQ(Ask(other, "/wpad.dat", kCheckUrl), "error 6");
  EXPECT_EQ(RequestsFor("/wpad.dat"), 2u);
}

TEST_F(AutoProxy, RefusedSignInIsAskedAgainWhenAutoLogonIsAllowed) {
  service_.Route("/signed.pac", Raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
                                    "Content-Length: 0\r\n\r\n"));
  EXPECT_EQ(Ask(session_, "/signed.pac", kCheckUrl, false), "error 12015");
  EXPECT_EQ(Ask(session_, "/signed.pac", kCheckUrl, false), "error 12015");
  EXPECT_EQ(RequestsFor("/signed.pac"), 1u);
  EXPECT_EQ(Ask(session_, "/signed.pac", kCheckUrl, true), "error 12015");
  EXPECT_EQ(RequestsFor("/signed.pac"), 2u);
  // The machine had no ticket: asked again with auto-logon, nothing more is sent.
  EXPECT_EQ(Ask(session_, "/signed.pac", kCheckUrl, true), "error 12015");
  EXPECT_EQ(RequestsFor("/signed.pac"), 2u);
}

TEST_F(AutoProxy, OnlyAConfigUrlOfPlainHttpIsTaken) {
  service_.Route("/wpad.dat", Script(kHostsPac));
  const std::wstring config = kPacServer + L"/wpad.dat";
  const std::wstring target = Wide(kCheckUrl);
  struct Case {
    const char* name;
    DWORD flags;
    std::wstring config;
    std::wstring url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"AutoDetect", WINHTTP_AUTOPROXY_AUTO_DETECT, config, target, "error 87"},
      {"BothFlags", WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL, config, target, "error 87"},
      {"HttpsScript", WINHTTP_AUTOPROXY_CONFIG_URL, L"https://pac.corp.example/wpad.dat", target, "error 87"},
      {"FileScript", WINHTTP_AUTOPROXY_CONFIG_URL, L"file:///etc/wpad.dat", target, "error 87"},
      {"NoPath", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://pac.corp.example", target, "error 87"},
      {"UserInScriptUrl", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://me@pac.corp.example/wpad.dat", target, "error 87"},
      {"BlankInPath", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://pac.corp.example/wp ad.dat", target, "error 87"},
      {"PortZero", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://pac.corp.example:0/wpad.dat", target, "error 87"},
      {"NobodyListens", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://pac.corp.example:81/wpad.dat", target, "error 12167"},
      {"UnknownHost", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://wpad.unknown.example/wpad.dat", target, "error 12167"},
      {"ExplicitPort", WINHTTP_AUTOPROXY_CONFIG_URL, L"http://pac.corp.example:80/wpad.dat", target,
       "proxy:proxy.corp.example:3128"},
      {"UrlWithoutHost", WINHTTP_AUTOPROXY_CONFIG_URL, config, L"update.kestrine.example", "error 12005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = c.flags;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = c.config.c_str();
    WINHTTP_PROXY_INFO info{};
    EXPECT_EQ(Answer(WinHttpGetProxyForUrl(session_, c.url.c_str(), &options, &info), info), c.expected);
  }
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = config.c_str();
  WINHTTP_PROXY_INFO info{};
  int notASession = 0;
  EXPECT_EQ(Answer(WinHttpGetProxyForUrl(&notASession, target.c_str(), &options, &info), info), "error 6");
  EXPECT_EQ(Answer(WinHttpGetProxyForUrl(session_, target.c_str(), &options, nullptr), info), "error 87");
}

// A script that never returns costs a few seconds whatever the machine's load (the
// CPU limit, and the wall-clock limit behind it), and leaves no process behind.
TEST_F(AutoProxy, ScriptThatNeverReturnsIsEndedAndReaped) {
  service_.Route("/loop.pac", Script(Pac("for (;;) {}")));
  service_.Route("/sleepless.pac", Script(Pac("while (true) { dnsDomainIs(host, '.example'); }")));
  for (const char* path : {"/loop.pac", "/sleepless.pac"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(session_, path, kCheckUrl), "error 12166");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(Children().empty());
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left to reap";
  }
}

// While a script runs, its process is nobody, with no way to gain rights, under the
// seccomp filter and the limits, holding only its pipes, in "/".
TEST_F(AutoProxy, ChildRunsWithoutRights) {
  service_.Route("/loop.pac", Script(Pac("for (;;) {}")));
  std::string answer;
  std::thread asking([&] { answer = Ask(session_, "/loop.pac", kCheckUrl); });
  std::string status;
  pid_t child = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Until the child has confined itself: the filter is the last step before it reads.
  while (std::chrono::steady_clock::now() < giveUp) {
    const std::vector<pid_t> children = Children();
    if (children.size() == 1) {
      child = children[0];
      status = ReadFile("/proc/" + std::to_string(child) + "/status");
      if (StatusLine(status, "Seccomp") == "2") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(child, 0);
  const std::string proc = "/proc/" + std::to_string(child);
  const std::string limits = ReadFile(proc + "/limits");
  std::vector<std::string> descriptors;
  if (DIR* listing = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') descriptors.push_back(entry->d_name);
    }
    closedir(listing);
  }
  char cwd[4096] = {};
  const ssize_t cwdLength = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
  asking.join();

  EXPECT_EQ(StatusLine(status, "Name"), "zelvo-pac");
  EXPECT_EQ(StatusLine(status, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(StatusLine(status, "Gid"), "65534 65534 65534 65534");
  EXPECT_EQ(StatusLine(status, "Groups"), "");
  EXPECT_EQ(StatusLine(status, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusLine(status, "Seccomp"), "2");
  EXPECT_EQ(StatusLine(status, "CapEff"), "0000000000000000");
  EXPECT_EQ(StatusLine(status, "CapPrm"), "0000000000000000");
  EXPECT_EQ(StatusLine(limits, "Max file size"), "0 0 bytes");
  EXPECT_EQ(StatusLine(limits, "Max cpu time"), "2 3 seconds");
  EXPECT_EQ(StatusLine(limits, "Max address space"), "67108864 67108864 bytes");
  EXPECT_EQ(StatusLine(limits, "Max processes"), "0 0 processes");
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::string(cwd, cwdLength > 0 ? static_cast<std::size_t>(cwdLength) : 0), "/");
  EXPECT_EQ(answer, "error 12166");
  EXPECT_TRUE(Children().empty());
}

// pacparser's JavaScript has the PAC helpers and the language, nothing that reaches
// a file, a program or the network beyond a name lookup: a script that looks for
// any such way finds none.
TEST_F(AutoProxy, ScriptFindsNoWayOut) {
  service_.Route("/curious.pac", Script(Pac(
      "var found = [];"
      "var names = ['load', 'read', 'readFile', 'snarf', 'run', 'system', 'os', 'File', 'Packages', 'java',"
      "  'require', 'process', 'XMLHttpRequest', 'importScripts', 'Components', 'print', 'quit'];"
      "for (var i = 0; i < names.length; i++) { try { if (typeof eval(names[i]) != 'undefined') found.push(names[i]); }"
      "  catch (e) {} }"
      "return found.length == 0 ? 'DIRECT' : 'PROXY found-' + found.join('-') + '.corp.example:1';")));
  EXPECT_EQ(Ask(session_, "/curious.pac", kCheckUrl), "direct");
}

// With auto-logon, a server that offers Negotiate is asked once more with the
// machine's own ticket for HTTP/<the PAC's host>, taken from its keytab; a server
// that still refuses then ends it with 12015, and nothing is asked a third time.
TEST(AutoProxySignIn, AsksAgainOnceWithTheMachinesTicket) {
  KerberosRealm realm;
  realm.AddPrincipal("HTTP/pac.corp.example");
  TempDir machine;
  TempDir home;
  MakeDirs(machine / "etc");
  ASSERT_EQ(chmod((machine / "etc").c_str(), 0755), 0);
  WriteFile(machine / "etc/krb5.keytab", ReadFile(realm.MachineKeytab()));
  ASSERT_EQ(chmod((machine / "etc/krb5.keytab").c_str(), 0600), 0);
  // Before the service's threads start.
  setenv("ZELVO_SYSROOT", machine.path().c_str(), 1);
  setenv("KRB5_CONFIG", realm.Config().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("TMPDIR", home.path().c_str(), 1);
  unsetenv("KRB5CCNAME");
  {
    TestService service(kPacAddress, 80);
    service.Start();
    service.Route("/signed.pac", Raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
                                     "Content-Length: 0\r\n\r\n"));
    const HINTERNET session = WinHttpOpen(L"Zelvo test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Ask(session, "/signed.pac", kCheckUrl, false), "error 12015");
    EXPECT_EQ(Ask(session, "/signed.pac", kCheckUrl, true), "error 12015");
    WinHttpCloseHandle(session);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> authorizations;
    for (const auto& request : requests) {
      std::string said;
      for (const auto& header : request.headers) {
        if (strcasecmp(header.first.c_str(), "Authorization") == 0) said = header.second;
      }
      authorizations.push_back(said.substr(0, said.find(' ')));
    }
    EXPECT_EQ(authorizations, (std::vector<std::string>{"", "", "Negotiate"}));
  }
  EXPECT_NE(realm.KdcLog().find("HTTP/pac.corp.example@"), std::string::npos) << realm.KdcLog();
  for (const char* name : {"ZELVO_SYSROOT", "KRB5_CONFIG", "HOME", "TMPDIR"}) unsetenv(name);
}

// Run by ChildProgramIsJudgedWhereItIsFound in a copy of this program: what the
// stand-in answers from there.
TEST(DISABLED_FromACopy, Answer) {
  TestService service(kPacAddress, 8081);
  service.Start();
  service.Route("/wpad.dat", Script(kHostsPac));
  const HINTERNET session = WinHttpOpen(L"Zelvo test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  const std::wstring config = L"http://pac.corp.example:8081/wpad.dat";
  const std::wstring target = Wide(kCheckUrl);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = config.c_str();
  WINHTTP_PROXY_INFO info{};
  std::printf("answer=%s\n", Answer(WinHttpGetProxyForUrl(session, target.c_str(), &options, &info), info).c_str());
  WinHttpCloseHandle(session);
}

// The child program is taken only from beside the program or from its libexec
// folder, only as a file of the administrator's that no one else may change, in a
// folder no one else may change, and never through a link.
TEST(AutoProxyChild, ProgramIsJudgedWhereItIsFound) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string here = std::string(self).substr(0, std::string(self).rfind('/'));
  const std::string child = ReadFile(here + "/zelvo-pac");
  ASSERT_FALSE(child.empty());
  const std::string program = ReadFile(self);
  struct Layout {
    const char* name;
    std::string childAt;    // below the folder, "" for none
    mode_t childMode;
    mode_t folderMode;      // of the child's folder
    bool asLink;            // the child a link to the build's
    std::string answer;
  };
  const std::string served = "proxy:proxy.corp.example:3128";
  const std::vector<Layout> layouts = {
      {"Beside", "bin/zelvo-pac", 0755, 0755, false, served},
      {"InLibexec", "libexec/zelvo-updater/zelvo-pac", 0755, 0755, false, served},
      {"None", "", 0755, 0755, false, "error 12178"},
      {"WritableByTheGroup", "bin/zelvo-pac", 0775, 0755, false, "error 12178"},
      {"WritableByAll", "libexec/zelvo-updater/zelvo-pac", 0757, 0755, false, "error 12178"},
      {"NotExecutable", "bin/zelvo-pac", 0644, 0755, false, "error 12178"},
      {"FolderWritableByAll", "libexec/zelvo-updater/zelvo-pac", 0755, 0777, false, "error 12178"},
      {"StickyFolderWritableByAll", "bin/zelvo-pac", 0755, 01777, false, "error 12178"},
      {"Link", "bin/zelvo-pac", 0755, 0755, true, "error 12178"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir machine;
    MakeDirs(machine / "bin");
    WriteFile(machine / "bin/autoproxy_test", program);
    ASSERT_EQ(chmod((machine / "bin/autoproxy_test").c_str(), 0755), 0);
    if (!layout.childAt.empty()) {
      const std::string path = machine / layout.childAt;
      const std::string folder = path.substr(0, path.rfind('/'));
      MakeDirs(folder);
      if (layout.asLink) {
        ASSERT_EQ(symlink((here + "/zelvo-pac").c_str(), path.c_str()), 0);
      } else {
        WriteFile(path, child);
        ASSERT_EQ(chmod(path.c_str(), layout.childMode), 0);
      }
      ASSERT_EQ(chmod(folder.c_str(), layout.folderMode), 0);
    }
    RunOptions options;
    options.timeoutSeconds = 60;
    const ChildResult run = RunProgram(
        {machine / "bin/autoproxy_test", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_FromACopy.*"},
        options);
    const std::size_t at = run.output.find("answer=");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(at + 7, run.output.find('\n', at) - at - 7), layout.answer);
  }
}

TEST(ComputerName, DnsDomainAsWindowsGivesIt) {
  // The sandbox's host is zelvo-test, whose canonical name is zelvo-test.sub.corp.example.
  const std::string domain = "sub.corp.example";
  struct Case {
    const char* name;
    DWORD size;
    bool ok;
    DWORD sizeAfter;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"NoRoom", 0, false, 17, ERROR_MORE_DATA},
      {"RoomWithoutTheNul", 16, false, 17, ERROR_MORE_DATA},
      {"JustRoom", 17, true, 16, 0},
      {"MoreRoom", 64, true, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    DWORD size = c.size;
    SetLastError(0);
    EXPECT_EQ(GetComputerNameExA(ComputerNameDnsDomain, c.size == 0 ? nullptr : buffer, &size), c.ok ? TRUE : FALSE);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.ok) {
      EXPECT_EQ(std::string(buffer), domain);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(buffer[0], '#');
    }
  }
  DWORD size = 64;
  char buffer[64];
  EXPECT_FALSE(GetComputerNameExA(static_cast<COMPUTER_NAME_FORMAT>(1), buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
