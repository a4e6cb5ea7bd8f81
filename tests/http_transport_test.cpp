// The HTTP transport against a real HTTP service on 127.0.0.1:80, with the sandbox's
// host names (run inside scripts/sandbox).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include "service/HttpTransport.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;
using testservice::Reply;
using testservice::TestService;

namespace {

const std::string kServiceHost = "update.kestrine.example";
const std::string kDownloadHost = "download.kestrine.example";
const std::string kAgentLine = "User-Agent: WinHTTP  Zelvo/1.0\r\n";
// What HttpGet's caller had in the body before the call.
const std::string kCallersBody = "caller's text";

// The log's entries as level and message, "[4]Some message.", without the time lines.
std::vector<std::string> LogEntries(const std::string& root) {
  std::istringstream text(LogMessages(root));
  std::vector<std::string> entries;
  for (std::string entry; std::getline(text, entry);) entries.push_back(entry);
  return entries;
}

// Printable bytes, no zero among them, differing from place to place so that a
// piece lost or doubled shows.
std::string Text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('!' + (i * 7 + i / 93) % 94);
  return text;
}

Reply Answer(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

// What one call of the transport left: its result, the body (HttpGet) and the log.
struct Outcome {
  bool result = false;
  std::string body;
  std::vector<std::string> log;
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    try {
      service.Start();
    } catch (const std::exception& error) {
      FAIL() << "cannot listen on 127.0.0.1:80 (" << error.what() << "); run the tests inside scripts/sandbox";
    }
  }

  // Runs one call in a process of its own (the probe) whose log lies below root.
  Outcome Run(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.environment["ZELVO_SYSROOT"] = root.path();
    std::vector<std::string> command{ZELVO_HTTP_PROBE_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ChildResult child = RunProgram(command, options);
    EXPECT_TRUE(child.exitCode == 0 || child.exitCode == 1) << "child ended with " << child.exitCode;
    Outcome outcome;
    outcome.result = child.exitCode == 0;
    const std::size_t lineEnd = child.output.find('\n');
    outcome.body = lineEnd == std::string::npos ? std::string() : child.output.substr(lineEnd + 1);
    outcome.log = LogEntries(root.path());
    return outcome;
  }
  Outcome Get(const std::string& host, const std::string& object) {
    return Run({"get", host, object, kCallersBody});
  }
  Outcome Post(const std::string& host, const std::string& path, const std::string& query) {
    return Run({"post", host, path, query});
  }
  Outcome Download(const std::string& host, const std::string& object, const std::string& file) {
    return Run({"download", host, object, file});
  }

  TempDir root;
  TempDir files;
  TestService service;
};

using Entries = std::vector<std::string>;

// ---- splitting the download URL ---------------------------------------------------

struct UrlCase {
  const char* name;
  std::string url;
  bool valid;
  const char* host;
  const char* path;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

class SplitDownloadUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SplitDownloadUrlTable, SplitsOrRejects) {
  const UrlCase& c = GetParam();
  TempDir root;
  MakeDirs(root / "var/lib");
  const ChildResult child = OnMachine(root.path(), [&] {
    std::string host = "host before";
    std::string path = "path before";
    const bool valid = SplitDownloadUrl(c.url, host, path);
    std::printf("%s\n%s\n", host.c_str(), path.c_str());
    return valid ? 0 : 1;
  });
  ASSERT_EQ(child.exitCode, c.valid ? 0 : 1);
  if (c.valid) {
    EXPECT_EQ(child.output, std::string(c.host) + "\n" + c.path + "\n");
    EXPECT_EQ(LogEntries(root.path()), Entries{});
  } else {
    EXPECT_EQ(child.output, "host before\npath before\n");
    EXPECT_EQ(LogEntries(root.path()), Entries{"[4]Download url is invalid.:" + c.url});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SplitDownloadUrlTable,
    ::testing::Values(
        UrlCase{"Plain", "http://download.kestrine.example/releases/2.1/ZelvoSetup.exe", true,
                "download.kestrine.example", "/releases/2.1/ZelvoSetup.exe"},
        UrlCase{"SecureScheme", "https://download.kestrine.example/ZelvoSetup.exe", true,
                "download.kestrine.example", "/ZelvoSetup.exe"},
        UrlCase{"NoScheme", "//download.kestrine.example/x.exe", true, "download.kestrine.example", "/x.exe"},
        UrlCase{"PortStaysInHost", "http://download.kestrine.example:8080/x.exe", true,
                "download.kestrine.example:8080", "/x.exe"},
        UrlCase{"DoubledSlashAfterHost", "http://download.kestrine.example//x.exe", true,
                "download.kestrine.example", "//x.exe"},
        UrlCase{"EmptyHost", "http:///x.exe", true, "", "/x.exe"},
        UrlCase{"UpperCaseExe", "http://download.kestrine.example/ZelvoSetup.EXE", false, "", ""},
        UrlCase{"QueryAfterExe", "http://download.kestrine.example/ZelvoSetup.exe?v=2", false, "", ""},
        UrlCase{"FragmentAfterExe", "http://download.kestrine.example/ZelvoSetup.exe#top", false, "", ""},
        UrlCase{"NoSlashAfterHost", "http://download.kestrine.example.exe", false, "", ""},
        UrlCase{"NoDoubleSlash", "http:/download.kestrine.example/ZelvoSetup.exe", false, "", ""},
        UrlCase{"TwoCharacters", "xe", false, "", ""},
        UrlCase{"Empty", "", false, "", ""}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

// ---- what goes over the wire ---------------------------------------------------------

TEST_F(Transport, RequestIsVerbTargetHostAndAgentOnly) {
  service.Route("/api/v1/upgrade", Answer("{}"));
  const std::string file = files / "ZelvoSetup.exe";
  const struct {
    const char* name;
    std::function<Outcome()> call;
    std::string method;
    std::string raw;
  } cases[] = {
      {"Get", [&] { return Get(kServiceHost, "/api/v1/upgrade?version=2.0.1&tag=2&product=20"); }, "GET",
       "GET /api/v1/upgrade?version=2.0.1&tag=2&product=20 HTTP/1.1\r\nHost: update.kestrine.example\r\n" +
           kAgentLine + "\r\n"},
      {"Post", [&] { return Post(kServiceHost, "/api/v1/check_for_upgrade", "?dbid=42"); }, "POST",
       "POST /api/v1/check_for_upgrade?dbid=42 HTTP/1.1\r\nHost: update.kestrine.example\r\n" + kAgentLine +
           "\r\n"},
      {"Download", [&] { return Download(kDownloadHost, "/releases/ZelvoSetup.exe", file); }, "GET",
       "GET /releases/ZelvoSetup.exe HTTP/1.1\r\nHost: download.kestrine.example\r\n" + kAgentLine + "\r\n"},
      // Nothing in an object name can end the request line or start a header.
      {"EscapedTarget",
       [&] { return Get(kServiceHost, "/a b\r\nX-Injected: 1\r\n\r\n\t\"<>\\^`{|}\x7f" "caf\xc3\xa9\xff?q=1&r=%41/"); },
       "GET",
       "GET /a%20b%0D%0AX-Injected:%201%0D%0A%0D%0A%09%22%3C%3E%5C%5E%60%7B%7C%7D%7Fcaf%C3%A9%EF%BF%BD?q=1&r=%41/ "
       "HTTP/1.1\r\nHost: update.kestrine.example\r\n" + kAgentLine + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.ClearRequests();
    const Outcome outcome = c.call();
    EXPECT_TRUE(outcome.result);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, c.raw);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].headers.size(), 2u);
    EXPECT_EQ(requests[0].body, "");
  }
}

// ---- answers read to their end ---------------------------------------------------------

TEST_F(Transport, WholeBodyIsTheAnswer) {
  Reply pieces = Answer("{\"can_update\":\"true\",\"description\":\"" + Text(3000) + "\"}");
  pieces.pieceSize = 400;
  Reply notFound = Answer("<html><body>no such release</body></html>");
  notFound.status = 404;
  Reply chunked = Answer(Text(150 * 1024));
  chunked.framing = Reply::Framing::Chunked;
  chunked.pieceSize = 20000;
  Reply closeDelimited = Answer(Text(150 * 1024));
  closeDelimited.framing = Reply::Framing::Close;
  const char zeroInside[] = "{\"version\":\"2.1\"}\0trailing";
  std::string binary = "MZ";
  for (int i = 0; i < 300 * 1024; ++i) binary += static_cast<char>(i * 31 % 256);
  const std::map<std::string, Reply> cases = {
      {"InPieces", pieces},
      {"Empty", Answer("")},
      {"NotFoundPage", notFound},
      {"ZeroByteInside", Answer(std::string(zeroInside, sizeof zeroInside - 1))},
      {"Chunked", chunked},
      {"CloseDelimited", closeDelimited},
      {"LargeBinary", Answer(binary)},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    service.Route("/" + name, reply);
    // HttpGet's answer is text: it ends at the first zero byte.
    const std::string text = reply.body.c_str();

    const Outcome get = Get(kServiceHost, "/" + name);
    EXPECT_TRUE(get.result);
    const std::string expected = reply.body.empty() ? kCallersBody : text;
    EXPECT_TRUE(get.body == expected) << "body of " << get.body.size() << " bytes, not " << expected.size();
    EXPECT_EQ(get.log, Entries{});

    const Outcome post = Post(kServiceHost, "/" + name, "?dbid=1");
    EXPECT_TRUE(post.result);
    EXPECT_EQ(post.log, Entries{});

    const std::string file = files / name;
    const Outcome download = Download(kDownloadHost, "/" + name, file);
    EXPECT_TRUE(download.result);
    EXPECT_EQ(download.log, Entries{});
    EXPECT_TRUE(Exists(file));
    EXPECT_TRUE(ReadFile(file) == reply.body) << "file of " << ReadFile(file).size() << " bytes, not "
                                              << reply.body.size();
  }
}

TEST_F(Transport, UnroutedPathGivesTheServersPageAsAnswer) {
  const std::string file = files / "x.exe";
  const Outcome download = Download(kDownloadHost, "/no/such/ZelvoSetup.exe", file);
  EXPECT_TRUE(download.result);
  EXPECT_EQ(ReadFile(file), testservice::kNotFoundPage);
  EXPECT_EQ(Get(kServiceHost, "/no/such/answer").body, testservice::kNotFoundPage);
}

TEST_F(Transport, RedirectsToHttpAreFollowed) {
  Reply loop;
  loop.redirectTo = "http://download.kestrine.example/loop";
  loop.body = "still moving";
  Reply secure;
  secure.redirectTo = "https://download.kestrine.example/files/new.exe";
  secure.body = "moved to https";
  auto redirect = [](const std::string& location) {
    Reply reply;
    reply.redirectTo = location;
    reply.body = "moved";
    return reply;
  };
  service.Route("/files/new.exe", Answer("the new setup"));
  service.Route("/http", redirect("http://download.kestrine.example/files/new.exe"));
  service.Route("/path", redirect("/files/new.exe"));
  service.Route("/https", secure);
  service.Route("/loop", loop);

  const struct {
    std::string host;
    const char* object;
    std::string file;
    std::vector<std::string> requests;  // method, Host and target of each
    bool result = true;
  } cases[] = {
      {kServiceHost, "/http", "the new setup",
       {"GET update.kestrine.example /http", "GET download.kestrine.example /files/new.exe"}},
      {kServiceHost, "/path", "the new setup",
       {"GET update.kestrine.example /path", "GET update.kestrine.example /files/new.exe"}},
      {kServiceHost, "/https", "moved to https", {"GET update.kestrine.example /https"}},
      // Ten redirects are followed; an eleventh fails the request, and no file is made.
      {kDownloadHost, "/loop", "", std::vector<std::string>(11, "GET download.kestrine.example /loop"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    service.ClearRequests();
    const std::string file = files / "download.exe";
    std::remove(file.c_str());
    const Outcome download = Download(c.host, c.object, file);
    EXPECT_EQ(download.result, c.result);
    EXPECT_EQ(ReadFile(file), c.file);
    EXPECT_EQ(Exists(file), c.result);
    std::vector<std::string> received;
    for (const auto& request : service.Requests()) {
      std::string hostHeader;
      for (const auto& [name, value] : request.headers) {
        if (name == "Host") hostHeader = value;
      }
      received.push_back(request.method + " " + hostHeader + " " + request.target);
    }
    EXPECT_EQ(received, c.requests);
  }
}

// ---- failures ----------------------------------------------------------------------------

TEST_F(Transport, ConnectionResetLosesTheAnswer) {
  const std::string body = Text(5000);
  const struct {
    const char* name;
    Reply reply;
    std::string written;  // what the download keeps
  } cases[] = {
      {"AfterHeaders", [&] { Reply r = Answer(body); r.dropAfter = 0; return r; }(), ""},
      {"InsideBody", [&] { Reply r = Answer(body); r.dropAfter = 1000; return r; }(), body.substr(0, 1000)},
      {"BeforeLastChunk",
       [&] {
         Reply r = Answer(body);
         r.framing = Reply::Framing::Chunked;
         r.dropAfter = 5000;
         return r;
       }(),
       body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Route("/reset", c.reply);

    const Outcome get = Get(kServiceHost, "/reset");
    EXPECT_FALSE(get.result);
    EXPECT_EQ(get.body, kCallersBody);
    EXPECT_EQ(get.log, Entries{"[4]Get Error 12030 in QueryDataAvailable."});

    const Outcome post = Post(kServiceHost, "/reset", "");
    EXPECT_FALSE(post.result);
    EXPECT_EQ(post.log, Entries{"[4]Post Error 12030 in QueryDataAvailable."});

    const std::string file = files / "reset.exe";
    const Outcome download = Download(kDownloadHost, "/reset", file);
    EXPECT_FALSE(download.result);
    EXPECT_EQ(download.log, Entries{"[4]Error 12030 in WinHttpQueryDataAvailable."});
    EXPECT_TRUE(ReadFile(file) == c.written) << "file of " << ReadFile(file).size() << " bytes";
  }
}

// Whatever keeps the request from being answered is no log entry of the transport's,
// leaves no file and sends nothing anywhere else.
TEST_F(Transport, RequestThatCannotBeMadeFailsSilently) {
  service.Route("/x.exe", Answer("setup"));
  const struct {
    const char* name;
    std::string host;
    bool listening;
  } cases[] = {
      {"NothingListening", kDownloadHost, false},
      {"UnknownHost", "nowhere.kestrine.example", true},
      // The port stays part of the name, which no resolver knows.
      {"PortInHost", kDownloadHost + ":80", true},
      {"EmptyHost", "", true},
      {"HostWithLineEnd", kDownloadHost + "\r\nX-Injected: 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listening) service.Start(); else service.Stop();
    service.ClearRequests();
    const std::string file = files / "x.exe";
    const Outcome download = Download(c.host, "/x.exe", file);
    const Outcome get = Get(c.host, "/x.exe");
    const Outcome post = Post(c.host, "/x.exe", "");
    for (const Outcome& outcome : {download, get, post}) {
      EXPECT_FALSE(outcome.result);
      EXPECT_EQ(outcome.log, Entries{});
    }
    EXPECT_EQ(get.body, kCallersBody);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(service.Requests().size(), 0u);
  }
}

TEST_F(Transport, DownloadIntoMissingFolderFailsAfterTheRequest) {
  service.Route("/x.exe", Answer("setup"));
  const std::string file = files / "missing/ZelvoSetup.exe";
  const Outcome download = Download(kDownloadHost, "/x.exe", file);
  EXPECT_FALSE(download.result);
  EXPECT_EQ(download.log, Entries{"[4]Open download as " + file + " failed."});
  EXPECT_EQ(service.Requests().size(), 1u);
}

// The platform's receive time-out, 30 seconds, run by the real program under
// libfaketime at a hundred times the speed: well under ten real seconds.
TEST_F(Transport, SilentServerTimesOut) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  const std::string body = Text(5000);
  Reply stalled = Answer(body);
  stalled.stallAfter = 1000;
  Reply silent;
  silent.neverAnswer = true;
  service.Route("/stalled", stalled);
  service.Route("/silent", silent);
  const std::string file = files / "stalled.exe";
  const struct {
    std::vector<std::string> arguments;
    Entries log;
  } cases[] = {
      {{"download", kDownloadHost, "/stalled", file}, {"[4]Error 12002 in WinHttpQueryDataAvailable."}},
      {{"get", kServiceHost, "/stalled"}, {"[4]Get Error 12002 in QueryDataAvailable."}},
      {{"post", kServiceHost, "/stalled"}, {"[4]Post Error 12002 in QueryDataAvailable."}},
      {{"get", kServiceHost, "/silent"}, {}},
      {{"download", kDownloadHost, "/silent", files / "silent.exe"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[2]);
    RunOptions options;
    options.environment["ZELVO_SYSROOT"] = root.path();
    options.fakeTimeSpeed = "x100";
    options.timeoutSeconds = 20;
    std::vector<std::string> command{ZELVO_HTTP_PROBE_BINARY};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = RunProgram(command, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "false\n");
    EXPECT_EQ(LogEntries(root.path()), c.log);
    // 30 s at a hundred times the speed is 0.3 s; much less would be no real wait.
    EXPECT_GT(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_EQ(ReadFile(file), body.substr(0, 1000));
  EXPECT_FALSE(Exists(files / "silent.exe"));
}

// ---- widening ----------------------------------------------------------------------------

TEST(Utf8ToWide, WidensAndReplacesInvalidSequences) {
  const struct {
    const char* name;
    const char* text;
    std::wstring wide;
  } cases[] = {
      {"Empty", "", L""},
      {"Ascii", "update.kestrine.example", L"update.kestrine.example"},
      {"TwoAndThreeBytes", "caf\xc3\xa9 \xe2\x82\xac", L"caf\u00e9 \u20ac"},
      {"FourBytes", "\xf0\x9f\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"StrayByte", "a\xff" "b", L"a\ufffd" "b"},
      {"CutSequence", "a\xe2\x82", L"a\ufffd"},
      {"Overlong", "\xc0\xaf", L"\ufffd\ufffd"},
      {"Surrogate", "\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},
      {"AboveUnicode", "\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.text, -1, nullptr, 0), static_cast<int>(c.wide.size() + 1));
    wchar_t* wide = Utf8ToWide(c.text);
    EXPECT_EQ(std::wstring(wide), c.wide);
    delete[] wide;
  }
}

// The stand-in does only what the updater asks of the platform; anything else is
// refused, never guessed at.
TEST(PlatformStandIn, RefusesWhatTheUpdaterNeverAsks) {
  wchar_t target[4];
  const struct {
    const char* name;
    std::function<bool()> call;  // true when the call failed
    DWORD code;
  } cases[] = {
      {"OtherCodePage", [] { return MultiByteToWideChar(1252, 0, "a", -1, nullptr, 0) == 0; }, 87},
      {"Flags", [] { return MultiByteToWideChar(CP_UTF8, 8, "a", -1, nullptr, 0) == 0; }, 87},
      {"CountedSource", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 0) == 0; }, 87},
      {"ShortTarget", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, target, 4) == 0; }, 122},
      {"ProxyAccess", [] { return WinHttpOpen(AgentName, 3, nullptr, nullptr, 0) == nullptr; }, 87},
      {"AsyncSession", [] { return WinHttpOpen(AgentName, 0, nullptr, nullptr, 0x10000000) == nullptr; }, 87},
      {"AgentWithLineEnd", [] { return WinHttpOpen(L"a\r\nX: 1", 0, nullptr, nullptr, 0) == nullptr; }, 87},
      {"NotAHandle", [&] { return WinHttpConnect(target, L"host", 80, 0) == nullptr; }, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(GetLastError(), c.code);
  }

  const HINTERNET session = WinHttpOpen(AgentName, 0, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  const HINTERNET connection = WinHttpConnect(session, L"download.kestrine.example", 80, 0);
  ASSERT_NE(connection, nullptr);
  SetLastError(0);
  EXPECT_EQ(WinHttpOpenRequest(connection, L"PUT", L"/x", nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  SetLastError(0);
  // WINHTTP_FLAG_SECURE: the updater only speaks plain HTTP.
  EXPECT_EQ(WinHttpOpenRequest(connection, L"GET", L"/x", nullptr, nullptr, nullptr, 0x00800000), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  const HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/x", nullptr, nullptr, nullptr, 0);
  ASSERT_NE(request, nullptr);
  DWORD available = 0;
  SetLastError(0);
  EXPECT_FALSE(WinHttpQueryDataAvailable(request, &available));  // nothing sent yet
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_TRUE(WinHttpCloseHandle(request));
  EXPECT_TRUE(WinHttpCloseHandle(connection));
  EXPECT_TRUE(WinHttpCloseHandle(session));
  EXPECT_FALSE(WinHttpCloseHandle(session));
}

// A handle the stand-in never made, or one already closed, is refused as Windows
// refuses it: FALSE (or the call's own failure value) and ERROR_INVALID_HANDLE,
// never read as an object. A pointer into the stack is a real address that holds
// no object; a closed timer was an object once.
TEST(PlatformStandIn, HandleItNeverMadeFailsWithInvalidHandle) {
  int local = 0;
  HANDLE closed = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  const struct {
    const char* name;
    HANDLE handle;
  } handles[] = {
      {"MadeUp", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5a5a5a50))},
      {"AddressOfNoObject", &local},
      {"Closed", closed},
  };
  const struct {
    const char* name;
    std::function<DWORD(HANDLE)> call;  // the last-error code after a failed call, 0 when it did not fail
  } calls[] = {
      {"CloseHandle", [](HANDLE h) { return CloseHandle(h) ? 0 : GetLastError(); }},
      {"DuplicateHandle",
       [](HANDLE h) {
         HANDLE copy = nullptr;
         return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)
                    ? 0
                    : GetLastError();
       }},
      {"GetFileInformationByHandle",
       [](HANDLE h) {
         BY_HANDLE_FILE_INFORMATION information;
         return GetFileInformationByHandle(h, &information) ? 0 : GetLastError();
       }},
      {"GetFileType", [](HANDLE h) { return GetFileType(h) == FILE_TYPE_UNKNOWN ? GetLastError() : 0; }},
      {"WaitForSingleObject",
       [](HANDLE h) { return WaitForSingleObject(h, INFINITE) == WAIT_FAILED ? GetLastError() : 0; }},
      {"SetWaitableTimer",
       [](HANDLE h) {
         LARGE_INTEGER due;
         due.QuadPart = -1;
         return SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE) ? 0 : GetLastError();
       }},
      {"CancelWaitableTimer", [](HANDLE h) { return CancelWaitableTimer(h) ? 0 : GetLastError(); }},
      {"ReleaseMutex", [](HANDLE h) { return ReleaseMutex(h) ? 0 : GetLastError(); }},
      {"GetTokenInformation",
       [](HANDLE h) {
         DWORD returned = 0;
         return GetTokenInformation(h, TokenUser, nullptr, 0, &returned) ? 0 : GetLastError();
       }},
      {"GetSecurityInfo",
       [](HANDLE h) {
         PSID owner = nullptr;
         PSECURITY_DESCRIPTOR descriptor = nullptr;
         return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                &descriptor);
       }},
      {"SetSecurityInfo",
       [](HANDLE h) {
         return SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr);
       }},
      {"ClosePrivateNamespace", [](HANDLE h) { return ClosePrivateNamespace(h, 0) ? DWORD{0} : GetLastError(); }},
  };
  for (const auto& handle : handles) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(handle.name) + " " + call.name);
      SetLastError(0);
      EXPECT_EQ(call.call(handle.handle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
  }
}

}  // namespace
