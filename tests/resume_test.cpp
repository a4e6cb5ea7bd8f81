// A download that breaks partway is kept, and the next pass offered the same release
// asks only for the rest: through the real binary, in the sandbox, against nginx (a
// real download host, which answers ranges by itself) and the project's test service
// (which breaks the download, or answers a range as no honest host would). What
// each pass leaves is checked: the log's entries, the kept file, the bytes each host
// sent, the record and whether the setup ran.
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Nginx.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;
using testservice::Reply;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const char kHost[] = "127.0.0.9";  // files.kestrine.example
const char kUrl[] = "http://files.kestrine.example/releases/ZelvoSetup.exe";
const char kRan[] = "argument [/verysilent]\ndone\n";
const char kInstalled[] = "[2]Update ZelvoSetup successfully.\n";
const unsigned long kReleaseSize = 4ul * 1024 * 1024;

std::string HttpDate(std::time_t when) {
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&when));
  return text;
}

std::string Offer(const std::string& md5, const std::string& url = kUrl) {
  return R"({"can_update":"true","description":"fixes","dbid":77,"url":")" + url +
         R"(","version":"2.1.0.0","md5":")" + md5 + R"("})";
}

// What a host's answer to a range looks like when it is not the rest of the file.
Reply Raw(const std::string& status, const std::string& headers) {
  Reply reply;
  reply.raw = "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
  return reply;
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    if (getuid() != 0) GTEST_SKIP() << "needs root: the kept file is root's";
    MakeDirs(root / "var/lib");
    MakeDirs(folder + "/2.0.7.12");
    MakeDirs(folder + "/2.0.5.3");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", folder + "/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    // The test setup program, then bytes it never runs, all different, so that a
    // piece in the wrong place shows in the digest.
    std::string release = ReadFile(ZELVO_TEST_SETUP_SCRIPT) + "\n# what follows is never run\n";
    for (unsigned long i = 0; release.size() < kReleaseSize; ++i) release += std::to_string(i * 7919u) + "\n";
    release.resize(kReleaseSize);
    MakeDirs(hostRoot / "releases");
    WriteFile(Release(), release);
    md5 = Md5HexOf(Release());
  }

  std::string Release() const { return hostRoot / "releases/ZelvoSetup.exe"; }

  // The download as the host first sends it: its validators as nginx gives them, the
  // connection reset after `bytes` of the body.
  Reply Breaking(long bytes) const {
    struct stat info {};
    stat(Release().c_str(), &info);
    Reply reply;
    reply.bodyFile = Release();
    reply.dropAfter = bytes;
    reply.ranges = true;
    reply.headers = {{"ETag", NginxETag(Release())}, {"Last-Modified", HttpDate(info.st_mtime)}};
    return reply;
  }

  // One pass with the check answered by `answer`; the download host is whatever the
  // caller started on kHost.
  void RunPass(const std::string& answer) {
    testservice::TestService service;
    Reply check;
    check.body = answer;
    service.Route("/api/v1/upgrade", check);
    Reply report;
    report.body = "ok";
    service.Route("/api/v1/check_for_upgrade", report);
    service.Start();
    RunOptions options;
    options.environment["ZELVO_SYSROOT"] = root.path();
    options.environment["ZELVO_TEST_SETUP_RECORD"] = root / "setup.txt";
    // Only the random delay is sped up: the HTTP time-outs keep their real length.
    options.environment["DONT_FAKE_MONOTONIC"] = "1";
    options.fakeTimeSpeed = "x1000";
    options.timeoutSeconds = 90;
    const ChildResult result = RunProgram({ZELVO_UPDATER_BINARY}, options);
    service.Stop();
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0);
    log = LogMessages(root.path());
  }

  // The first pass: the download breaks at `bytes`, and what arrived is kept.
  void FirstPassBreaksAt(long bytes) {
    testservice::TestService host(kHost);
    host.Route("/releases/ZelvoSetup.exe", Breaking(bytes));
    host.Start();
    RunPass(Offer(md5));
    host.Stop();
    kept = Received();
    ASSERT_GT(kept, 0ul) << log;
    ASSERT_LE(kept, static_cast<unsigned long>(bytes));
    EXPECT_EQ(log, "[4]Error 12030 in WinHttpQueryDataAvailable.\n[2]Download as " + Setup() +
                       " stopped at byte " + std::to_string(kept) + " of " + std::to_string(kReleaseSize) +
                       ", kept to resume.\n[2]Remove [" + Setup() + "] failed.\n");
    struct stat info {};
    ASSERT_EQ(lstat(Partial().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(Partial()).substr(0, kept), ReadFile(Release()).substr(0, kept));
    EXPECT_FALSE(Exists(Setup()));
    EXPECT_EQ(ReadFile(root / kKey + "/Version"), "2.0.7.12\n");
    EXPECT_FALSE(Exists(root / "setup.txt")) << "the setup ran";
  }

  // The data bytes the kept file holds, as its record says.
  unsigned long Received() const {
    const std::string bytes = Exists(Partial()) ? ReadFile(Partial()) : "";
    const std::size_t at = bytes.rfind("\nreceived ");
    return at == std::string::npos ? 0 : std::stoul(bytes.substr(at + 10));
  }

  void ExpectInstalled() {
    EXPECT_EQ(ReadFile(root / kKey + "/Version"), "2.1.0.0\n");
    EXPECT_EQ(ReadFile(root / "setup.txt"), kRan);
    EXPECT_FALSE(Exists(Partial()));
    EXPECT_FALSE(Exists(Setup()));
  }

  std::string Setup() const { return folder + "/ZelvoSetup.exe"; }
  std::string Partial() const { return Setup() + ".part"; }
  std::string Resumed(unsigned long from) const {
    return "[2]Download as " + Setup() + " resumed from byte " + std::to_string(from) + " of " +
           std::to_string(kReleaseSize) + ".\n";
  }

  TempDir root;
  TempDir hostRoot;
  const std::string folder = root / "opt/Zelvo";
  std::string md5;
  std::string log;
  unsigned long kept = 0;
};

TEST_F(Resume, EachPassAsksOnlyForWhatIsMissingAndTheWholeIsInstalled) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize * 2 / 5));
  // The second breaks too, after another fifth: it asked for the rest and kept more.
  {
    testservice::TestService host(kHost);
    host.Route("/releases/ZelvoSetup.exe", Breaking(static_cast<long>(kReleaseSize / 5)));
    host.Start();
    RunPass(Offer(md5));
    host.Stop();
    ASSERT_EQ(host.Requests().size(), 1u);
    EXPECT_EQ(host.BodyBytesSent(), Received() - kept);
    EXPECT_GT(Received(), kept);
    EXPECT_EQ(log.find(Resumed(kept)), 0u) << log;
  }
  const unsigned long second = Received();
  // nginx has the rest: one request, a range from where the kept bytes end.
  Nginx nginx(kHost, hostRoot.path());
  RunPass(Offer(md5));
  nginx.Stop();
  EXPECT_EQ(nginx.Requests(),
            (std::vector<std::string>{"206 " + std::to_string(kReleaseSize - second) + " bytes=" +
                                      std::to_string(second) + "- " + NginxETag(Release())}));
  EXPECT_EQ(log, Resumed(second) + kInstalled);
  ExpectInstalled();
}

// What the host says to the range that is not the rest of the same file: the pass
// takes the whole from the first byte, as if nothing had been kept.
struct OtherAnswer {
  const char* name;
  // Sets up the host for the second pass; the second download request, if any, gets
  // the whole release.
  std::function<Reply(const std::string& etag, unsigned long kept, const std::string& release)> first;
  bool askedAgain;  // the pass asks again without a range
};

void PrintTo(const OtherAnswer& row, std::ostream* out) { *out << row.name; }

class ResumeRefused : public Resume, public ::testing::WithParamInterface<OtherAnswer> {};

TEST_P(ResumeRefused, TheWholeIsFetchedFromTheFirstByte) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize / 2));
  const OtherAnswer& row = GetParam();
  testservice::TestService host(kHost);
  host.Route("/releases/ZelvoSetup.exe", row.first(NginxETag(Release()), kept, Release()));
  Reply whole;
  whole.bodyFile = Release();
  host.OnRequest([&](const testservice::Request&) { host.Route("/releases/ZelvoSetup.exe", whole); });
  host.Start();
  RunPass(Offer(md5));
  host.Stop();
  const std::vector<testservice::Request> requests = host.Requests();
  ASSERT_EQ(requests.size(), row.askedAgain ? 2u : 1u);
  EXPECT_NE(requests.front().raw.find("Range: bytes=" + std::to_string(kept) + "-\r\n"), std::string::npos);
  if (row.askedAgain) {
    EXPECT_EQ(requests.back().raw.find("Range:"), std::string::npos) << requests.back().raw;
  }
  EXPECT_EQ(log, kInstalled);
  ExpectInstalled();
}

std::string RangeHead(unsigned long from, unsigned long to, unsigned long total) {
  return "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(total) +
         "\r\nContent-Length: " + std::to_string(to + 1 - from) + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResumeRefused,
    ::testing::Values(
        // A host that knows no ranges sends the whole file: that answer is taken.
        OtherAnswer{"WholeFileWith200",
                    [](const std::string&, unsigned long, const std::string& release) {
                      Reply reply;
                      reply.bodyFile = release;
                      return reply;
                    },
                    false},
        OtherAnswer{"AnotherLength",
                    [](const std::string& etag, unsigned long kept, const std::string&) {
                      return Raw("206 Partial Content",
                                 RangeHead(kept, kReleaseSize, kReleaseSize + 1) + "ETag: " + etag + "\r\n");
                    },
                    true},
        OtherAnswer{"AnotherStart",
                    [](const std::string& etag, unsigned long kept, const std::string&) {
                      return Raw("206 Partial Content",
                                 RangeHead(kept - 1, kReleaseSize - 1, kReleaseSize) + "ETag: " + etag + "\r\n");
                    },
                    true},
        OtherAnswer{"AnotherETag",
                    [](const std::string&, unsigned long kept, const std::string&) {
                      return Raw("206 Partial Content",
                                 RangeHead(kept, kReleaseSize - 1, kReleaseSize) + "ETag: \"changed\"\r\n");
                    },
                    true},
        OtherAnswer{"RangeNotSatisfiable",
                    [](const std::string&, unsigned long, const std::string&) {
                      return Raw("416 Range Not Satisfiable",
                                 "Content-Range: bytes */" + std::to_string(kReleaseSize) + "\r\nContent-Length: 0\r\n");
                    },
                    true}),
    [](const ::testing::TestParamInfo<OtherAnswer>& info) { return std::string(info.param.name); });

// nginx itself, when the file changed since the kept bytes came.
class ResumeRefusedByNginx : public Resume {};

TEST_F(ResumeRefusedByNginx, AChangedFileIsSentWhole) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize / 2));
  // Touched: a new ETag and Last-Modified, so If-Range no longer holds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Release().c_str(), times, 0), 0);
  const std::string oldETag = [&] {
    const std::string bytes = ReadFile(Partial());
    const std::size_t at = bytes.rfind("\nvalidator ");
    return bytes.substr(at + 11, bytes.find('\n', at + 11) - at - 11);
  }();
  ASSERT_NE(oldETag, NginxETag(Release()));
  Nginx nginx(kHost, hostRoot.path());
  RunPass(Offer(md5));
  nginx.Stop();
  EXPECT_EQ(nginx.Requests(), (std::vector<std::string>{"200 " + std::to_string(kReleaseSize) + " bytes=" +
                                                        std::to_string(kept) + "- " + oldETag}));
  EXPECT_EQ(log, kInstalled);
  ExpectInstalled();
}

TEST_F(Resume, KeptBytesThatAreWrongFailTheDigestAndBothFilesGo) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize / 2));
  // One kept byte changed, as a disk or a host might have.
  std::string bytes = ReadFile(Partial());
  bytes[kept / 2] ^= 0x20;
  WriteFile(Partial(), bytes);
  chmod(Partial().c_str(), 0600);
  Nginx nginx(kHost, hostRoot.path());
  RunPass(Offer(md5));
  nginx.Stop();
  ASSERT_EQ(nginx.Requests().size(), 1u);
  EXPECT_EQ(nginx.Requests()[0].substr(0, 4), "206 ");
  EXPECT_EQ(log, Resumed(kept) + "[4]Check download file digest failed.\n");
  EXPECT_FALSE(Exists(Partial()));
  EXPECT_FALSE(Exists(Setup()));
  EXPECT_EQ(ReadFile(root / kKey + "/Version"), "2.0.7.12\n");
  EXPECT_FALSE(Exists(root / "setup.txt"));
}

// A kept file that is not what a pass keeps is never resumed: it goes, with one
// entry, and the whole is fetched anew.
struct KeptFileRow {
  const char* name;
  std::function<void(const std::string& partial, const std::string& root)> change;
  const char* reason;
};

void PrintTo(const KeptFileRow& row, std::ostream* out) { *out << row.name; }

class KeptFileRefused : public Resume, public ::testing::WithParamInterface<KeptFileRow> {};

TEST_P(KeptFileRefused, IsRemovedAndTheWholeIsFetched) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize / 2));
  const KeptFileRow& row = GetParam();
  row.change(Partial(), root.path());
  Nginx nginx(kHost, hostRoot.path());
  RunPass(Offer(md5));
  nginx.Stop();
  EXPECT_EQ(nginx.Requests(), (std::vector<std::string>{"200 " + std::to_string(kReleaseSize) + " - -"}));
  EXPECT_EQ(log, "[3]Partial download " + Partial() + " removed: " + row.reason + ".\n" + kInstalled);
  ExpectInstalled();
  // What a link there named is left as it was.
  EXPECT_EQ(ReadFile(root / "victim"), Exists(root / "victim") ? "root's own\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeptFileRefused,
    ::testing::Values(
        KeptFileRow{"AnotherAccountsFile",
                    [](const std::string& partial, const std::string&) { ASSERT_EQ(chown(partial.c_str(), 65534, 65534), 0); },
                    "others than the administrators could have written it"},
        KeptFileRow{"WritableByAll",
                    [](const std::string& partial, const std::string&) { ASSERT_EQ(chmod(partial.c_str(), 0666), 0); },
                    "others than the administrators could have written it"},
        KeptFileRow{"ALinkAtItsName",
                    [](const std::string& partial, const std::string& root) {
                      const std::string bytes = ReadFile(partial);
                      WriteFile(root + "/victim", "root's own\n");
                      ASSERT_EQ(unlink(partial.c_str()), 0);
                      ASSERT_EQ(symlink((root + "/victim").c_str(), partial.c_str()), 0);
                    },
                    "it is not a plain file"},
        KeptFileRow{"AFifoAtItsName",
                    [](const std::string& partial, const std::string&) {
                      ASSERT_EQ(unlink(partial.c_str()), 0);
                      ASSERT_EQ(mkfifo(partial.c_str(), 0600), 0);
                    },
                    "it cannot be opened as a file"},
        KeptFileRow{"ItsRecordCutShort",
                    [](const std::string& partial, const std::string&) {
                      struct stat info {};
                      stat(partial.c_str(), &info);
                      ASSERT_EQ(truncate(partial.c_str(), info.st_size - 30), 0);
                    },
                    "its record of the download cannot be read"}),
    [](const ::testing::TestParamInfo<KeptFileRow>& info) { return std::string(info.param.name); });

TEST_F(Resume, AnotherOfferRemovesTheKeptFile) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize / 2));
  // A newer build of the release at the same address, offered with its own digest.
  std::string release = ReadFile(Release());
  release.back() ^= 0x01;
  WriteFile(Release(), release);
  Nginx nginx(kHost, hostRoot.path());
  RunPass(Offer(Md5HexOf(Release())));
  nginx.Stop();
  EXPECT_EQ(nginx.Requests(), (std::vector<std::string>{"200 " + std::to_string(kReleaseSize) + " - -"}));
  EXPECT_EQ(log, kInstalled);
  ExpectInstalled();
}

TEST_F(Resume, ACleanUpPassRemovesTheKeptFile) {
  FirstPassBreaksAt(static_cast<long>(kReleaseSize / 2));
  RunPass(R"({"can_update":"false"})");
  EXPECT_EQ(log, "[2]Start to clean old installation...\n[2]Clean old installation done.\n");
  EXPECT_FALSE(Exists(Partial()));
  EXPECT_FALSE(Exists(folder + "/2.0.5.3"));
  EXPECT_TRUE(Exists(folder + "/2.0.7.12"));
}

// Without a validator the host could send the rest of another file: nothing is kept.
TEST_F(Resume, ADownloadWithoutAValidatorIsNotKept) {
  testservice::TestService host(kHost);
  Reply reply = Breaking(static_cast<long>(kReleaseSize / 2));
  reply.headers.clear();
  host.Route("/releases/ZelvoSetup.exe", reply);
  host.Start();
  RunPass(Offer(md5));
  host.Stop();
  EXPECT_EQ(log, "[4]Error 12030 in WinHttpQueryDataAvailable.\n");
  EXPECT_FALSE(Exists(Partial()));
  EXPECT_FALSE(Exists(Setup()));
}

}  // namespace
