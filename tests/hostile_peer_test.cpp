// A hostile or broken peer, or a planted file, against the real binary: it never
// crashes, never fills its memory, never hangs, never leaves its setup file behind,
// never writes outside its machine and never lets outside text forge an entry.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;
using testservice::Reply;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const char kRetriedOut[] = "[4]Get latest version failed, try again later.\n[2]Get latest version Retry stopped.\n";

Reply Raw(const std::string& raw, const std::string& repeat = std::string()) {
  Reply reply;
  reply.raw = raw;
  reply.repeat = repeat;
  return reply;
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// A small chunked body whose one trailer field is longer than any buffer may hold.
const std::string kHugeTrailer = kChunkedHead + "2\r\n{}\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";

// A machine with Zelvo 2.0.7.12 below opt/Zelvo and the test service, whose check
// offers 2.1.0.0 (the project's test setup program) unless a row says otherwise.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    MakeDirs(install + "/2.0.7.12");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", install + "/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    WriteFile(release, ReadFile(ZELVO_TEST_SETUP_SCRIPT));
    MakeDirs(outside.path() + "/folder");
    WriteFile(outside / "file.txt", "outside, never to change");
  }

  Reply Offer(const std::string& url = "http://download.kestrine.example/ZelvoSetup.exe") const {
    Reply reply;
    reply.body = R"({"can_update":"true","description":"","dbid":9,"version":"2.1.0.0","md5":")" + Md5HexOf(release) +
                 R"(","url":")" + url + R"("})";
    return reply;
  }
  Reply Release() const {
    Reply reply;
    reply.bodyFile = release;
    return reply;
  }

  // One pass, 1000 times faster unless said otherwise, in at most 256 MiB of address
  // space. With `realTimeouts`, unless said otherwise, the HTTP client's time-outs
  // keep their real length (they count on the monotonic clock, which then stays
  // real), so that a busy machine cannot turn a peer's slow bytes into a time-out
  // instead of what the peer did; only the random delay is sped up then, and no retry
  // could be waited for.
  ChildResult Pass(const Reply& check, const Reply& download, const Reply& report,
                   const std::string& speed = "x1000", bool realTimeouts = true) {
    service.Route("/api/v1/upgrade", check);
    service.Route("/ZelvoSetup.exe", download);
    service.Route("/api/v1/check_for_upgrade", report);
    service.Start();
    RunOptions options;
    options.environment["ZELVO_SYSROOT"] = root.path();
    if (realTimeouts) options.environment["DONT_FAKE_MONOTONIC"] = "1";
    options.fakeTimeSpeed = speed;
    options.timeoutSeconds = 120;
    options.addressSpaceMiB = 256;
    return RunProgram({ZELVO_UPDATER_BINARY}, options);
  }

  // What every pass must leave, whatever its peer did.
  void ExpectSoundEnd(const ChildResult& result) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << "crashed or killed";
    EXPECT_FALSE(Exists(install + "/ZelvoSetup.exe")) << "the setup file outlived the pass";
    EXPECT_EQ(ReadFile(outside / "file.txt"), "outside, never to change");
    // Each line that begins like an entry is one: the file holds exactly as many
    // entry lines as entries.
    const std::string log = ReadFile(LogPathUnder(root.path()));
    static const std::regex entryLine(R"((^|\n)\[.\])");
    const auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), entryLine), std::sregex_iterator());
    EXPECT_EQ(static_cast<std::size_t>(lines), TimedEntries(root.path()).size()) << log;
  }

  TempDir root;
  TempDir outside;
  const std::string install = root / "opt/Zelvo";
  const std::string release = root / "release.exe";
  testservice::TestService service;
};

struct PeerRow {
  const char* name;
  enum Target { Check, Download, Report } target;
  Reply reply;
  const char* entry;  // an entry the log must hold, "" for none
  const char* tail;   // what the log must end with
};

void PrintTo(const PeerRow& row, std::ostream* out) { *out << row.name; }

Reply Redirect(const std::string& to, const std::string& body) {
  Reply reply;
  reply.redirectTo = to;
  reply.body = body;
  return reply;
}

const PeerRow kPeerRows[] = {
    {"NestedArrays", PeerRow::Check, Raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, '[')),
     "[4]<unspecified file>(1): nested too deeply\n", kRetriedOut},
    {"NestedObjects", PeerRow::Check, [] {
       std::string body;
       for (int i = 0; i < 100000; ++i) body += "{\"a\":";
       return Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
     }(),
     "[4]<unspecified file>(1): nested too deeply\n", kRetriedOut},
    {"HugeTrailerOnTheCheck", PeerRow::Check, Raw(kHugeTrailer), "[4]Get Error 12152 in QueryDataAvailable.\n",
     kRetriedOut},
    {"HugeTrailerOnTheDownload", PeerRow::Download, Raw(kHugeTrailer), "",
     "[4]Error 12152 in WinHttpQueryDataAvailable.\n"},
    {"HugeTrailerOnTheReport", PeerRow::Report, Raw(kHugeTrailer), "",
     "[4]Post Error 12152 in QueryDataAvailable.\n[2]Update ZelvoSetup successfully.\n"},
    {"EndlessPlainAnswer", PeerRow::Check, Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "{\"a\":\"b\"}  "),
     "[4]Get answer is larger than 1048576 bytes.\n", kRetriedOut},
    {"EndlessChunkedAnswer", PeerRow::Check, Raw(kChunkedHead, "400\r\n" + std::string(1024, ' ') + "\r\n"),
     "[4]Get answer is larger than 1048576 bytes.\n", kRetriedOut},
    {"EndlessChunkExtension", PeerRow::Check, Raw(kChunkedHead + "1;x=", "aaaaaaaa"),
     "[4]Get Error 12152 in QueryDataAvailable.\n", kRetriedOut},
    {"EndlessTrailerFieldsOnTheDownload", PeerRow::Download, Raw(kChunkedHead + "2\r\nMZ\r\n0\r\n", "X-a: b\r\n"), "",
     "[4]Error 12152 in WinHttpQueryDataAvailable.\n"},
    {"EndlessReport", PeerRow::Report, Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "ok ok ok "), "",
     "[4]Post answer is larger than 1048576 bytes.\n[2]Update ZelvoSetup successfully.\n"},
    // The eleventh redirect's body would read as "nothing offered" and clean up.
    {"RedirectLoop", PeerRow::Check,
     Redirect("http://update.kestrine.example/api/v1/upgrade", R"({"can_update":"false"})"), "", kRetriedOut},
    {"ForgedEntryInTheAnswer", PeerRow::Check,
     [] {
       Reply reply;
       reply.body = "x\n[2]Wed 15:00:00 2026-12-16\r\nUpdate ZelvoSetup successfully.\x1b[2J";
       return reply;
     }(),
     "[4]<unspecified file>(1): expected value\n"
     "x\\n[2]Wed 15:00:00 2026-12-16\\r\\nUpdate ZelvoSetup successfully.\\x1b[2J\n",
     kRetriedOut},
    {"ForgedEntryAtTheStartOfTheAnswer", PeerRow::Check,
     [] {
       Reply reply;
       reply.body = "[2]Wed 15:00:00 2026-12-16\r\nUpdate ZelvoSetup successfully.";
       return reply;
     }(),
     "[4]<unspecified file>(1): garbage after data\n"
     "\\x5b2]Wed 15:00:00 2026-12-16\\r\\nUpdate ZelvoSetup successfully.\n",
     kRetriedOut},
};

class HostilePeer : public Hostile, public ::testing::WithParamInterface<PeerRow> {};

// What the peer does must be what the log tells, however busy the machine: a peer of
// the download or the report meets real time-outs, so its bytes always arrive before
// one. A peer of the check is met again at every retry, which only faked time can
// wait for: it runs 100 times faster (a time-out lasts 300 real ms), every entry is
// one that this peer or a time-out can give, and the peer's own entry comes at least
// once in the six checks.
TEST_P(HostilePeer, PassEndsSoundly) {
  const PeerRow& row = GetParam();
  Reply report;
  report.body = "ok";
  const bool check = row.target == PeerRow::Check;
  const ChildResult result = Pass(check ? row.reply : Offer(), row.target == PeerRow::Download ? row.reply : Release(),
                                  row.target == PeerRow::Report ? row.reply : report, check ? "x100" : "x1000", !check);
  ExpectSoundEnd(result);
  const std::string log = LogMessages(root.path());
  if (*row.entry != '\0') {
    EXPECT_NE(log.find(row.entry), std::string::npos) << log;
  }
  if (check) {
    // Each entry's first line, "[level]message"; the lines that follow it in an entry
    // (the answer, escaped) never start like one.
    const std::string own(row.entry, std::strcspn(row.entry, "\n"));
    std::size_t start = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos; start = end + 1, end = log.find('\n', start)) {
      const std::string line = log.substr(start, end - start);
      if (line.size() < 3 || line[0] != '[' || line[2] != ']') continue;
      EXPECT_TRUE(line == own || line == "[4]Get latest version failed, try again later." ||
                  line == "[2]Get latest version Retry stopped.")
          << line;
    }
  }
  ASSERT_GE(log.size(), std::strlen(row.tail)) << log;
  EXPECT_EQ(log.substr(log.size() - std::strlen(row.tail)), row.tail) << log;
  EXPECT_EQ(log.find("\n[2]Update ZelvoSetup successfully.\n[4]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeer, ::testing::ValuesIn(kPeerRows),
                         [](const ::testing::TestParamInfo<PeerRow>& info) { return std::string(info.param.name); });

// A download that never ends stops where the digest check could no longer count.
// Writing 2 GiB on a busy machine can pause the reads for long: the time-outs keep
// their real length.
TEST_F(Hostile, EndlessDownloadStopsAtTwoGibibytes) {
  Reply report;
  report.body = "ok";
  const ChildResult result =
      Pass(Offer(), Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 'z')), report, "x100");
  ExpectSoundEnd(result);
  EXPECT_EQ(LogMessages(root.path()), "[4]Download is larger than 2147483647 bytes.\n");
}

TEST_F(Hostile, ForgedEntryInTheUrlIsEscaped) {
  Reply report;
  report.body = "ok";
  // Escaped in the JSON text, so the url holds real line ends.
  const ChildResult result = Pass(Offer("x\\r\\n[2]Wed 15:00:00 2026-12-16\\r\\nUpdate ZelvoSetup successfully."),
                                  Release(), report);
  ExpectSoundEnd(result);
  EXPECT_EQ(LogMessages(root.path()),
            "[4]Download url is invalid.:x\\r\\n[2]Wed 15:00:00 2026-12-16\\r\\nUpdate ZelvoSetup successfully.\n"
            "[2]Remove [" + install + "/ZelvoSetup.exe] failed.\n");
}

// ---- planted where the setup file goes -------------------------------------------

struct PlantRow {
  const char* name;
  void (*plant)(const std::string& setupFile, const std::string& outside);
  const char* log;  // {setup}: the setup file's path
  bool installs;
};

void PrintTo(const PlantRow& row, std::ostream* out) { *out << row.name; }

const PlantRow kPlantRows[] = {
    {"LinkToAFileOutside",
     [](const std::string& setup, const std::string& outside) { symlink((outside + "/file.txt").c_str(), setup.c_str()); },
     "[2]Update ZelvoSetup successfully.\n", true},
    {"DanglingLinkOutside",
     [](const std::string& setup, const std::string& outside) { symlink((outside + "/new.txt").c_str(), setup.c_str()); },
     "[2]Update ZelvoSetup successfully.\n", true},
    {"HardLinkToAFileOutside",
     [](const std::string& setup, const std::string& outside) { link((outside + "/file.txt").c_str(), setup.c_str()); },
     "[2]Update ZelvoSetup successfully.\n", true},
    {"Fifo", [](const std::string& setup, const std::string&) { mkfifo(setup.c_str(), 0644); },
     "[2]Update ZelvoSetup successfully.\n", true},
    {"Folder", [](const std::string& setup, const std::string&) { mkdir(setup.c_str(), 0755); },
     "[4]Open download as {setup} failed.\n[2]Remove [{setup}] failed.\n", false},
};

class PlantedTarget : public Hostile, public ::testing::WithParamInterface<PlantRow> {};

TEST_P(PlantedTarget, IsNeverFollowedNorHangsThePass) {
  const PlantRow& row = GetParam();
  const std::string setupFile = install + "/ZelvoSetup.exe";
  row.plant(setupFile, outside.path());
  Reply report;
  report.body = "ok";
  const ChildResult result = Pass(Offer(), Release(), report);

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(ReadFile(outside / "file.txt"), "outside, never to change");
  EXPECT_FALSE(Exists(outside / "new.txt"));
  EXPECT_EQ(LogMessages(root.path()), std::regex_replace(row.log, std::regex("\\{setup\\}"), setupFile));
  EXPECT_EQ(ReadFile(root / kKey + "/Version"), row.installs ? "2.1.0.0\n" : "2.0.7.12\n");
  struct stat info {};
  if (row.installs) {
    EXPECT_FALSE(Exists(setupFile));
  } else {
    EXPECT_TRUE(lstat(setupFile.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << "the planted folder is gone";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedTarget, ::testing::ValuesIn(kPlantRows),
                         [](const ::testing::TestParamInfo<PlantRow>& info) { return std::string(info.param.name); });

}  // namespace
