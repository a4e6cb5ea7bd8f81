// The check and the report as the update service receives them.
#include <gtest/gtest.h>

#include "service/UpdateService.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"
#include "updater/Updater.h"

using namespace testsupport;

namespace {

class ServiceExchange : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(root / "var/lib"); }

  // Runs the check or the report in a process of its own with this machine's log;
  // returns its output: "true" or "false", a line end, and for the check the fields.
  std::string Probe(const std::string& operation, const std::string& argument) {
    RunOptions options;
    options.environment["ZELVO_SYSROOT"] = root.path();
    const ChildResult result = RunProgram({ZELVO_HTTP_PROBE_BINARY, operation, argument}, options);
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << "probe ended with " << result.exitCode;
    return result.output;
  }

  TempDir root;
  testservice::TestService service;
};

TEST_F(ServiceExchange, CheckSendsTheVersionAsTheRecordHoldsIt) {
  testservice::Reply answer;
  answer.body = R"({"can_update":"false"})";
  service.Route("/api/v1/upgrade", answer);
  service.Start();
  struct {
    const char* version;
    const char* target;
  } cases[] = {
      {"2.0.7.12", "/api/v1/upgrade?version=2.0.7.12&tag=2&product=20"},
      // The updater adds no escaping; only what would break the request line is escaped.
      {"2.0 beta&x=1", "/api/v1/upgrade?version=2.0%20beta&x=1&tag=2&product=20"},
  };
  for (const auto& c : cases) {
    service.ClearRequests();
    EXPECT_EQ(Probe("check", c.version).substr(0, 11), "true\nfalse|");
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].raw, std::string("GET ") + c.target +
                                   " HTTP/1.1\r\nHost: update.kestrine.example\r\nUser-Agent: WinHTTP  Zelvo/1.0\r\n\r\n");
  }
}

TEST_F(ServiceExchange, ReportPostsTheDbidInPlainDecimal) {
  service.Start();
  for (const int dbid : {0, 42, -15, INT32_MIN}) {
    service.ClearRequests();
    EXPECT_EQ(Probe("report", std::to_string(dbid)), "true\n");
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/check_for_upgrade?dbid=" + std::to_string(dbid));
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST_F(ServiceExchange, AnswerIsReadIntoTheRecord) {
  testservice::Reply answer;
  answer.body = R"({"can_update":"true","description":"d","dbid":9,"url":"http://h/ZelvoSetup.exe",)"
                R"("version":"2.1","md5":"00112233445566778899aabbccddeeff"})";
  answer.pieceSize = 7;  // an answer in several pieces must arrive whole
  service.Route("/api/v1/upgrade", answer);
  service.Start();
  EXPECT_EQ(Probe("check", "2.0"), "true\ntrue|d|9|http://h/ZelvoSetup.exe|2.1|00112233445566778899aabbccddeeff");
  EXPECT_EQ(LogMessages(root.path()), "");
}

// Nothing listens: the check fails without an entry of its own, and the report
// fails too.
TEST_F(ServiceExchange, UnreachableServiceFailsQuietly) {
  EXPECT_EQ(Probe("check", "2.0").substr(0, 6), "false\n");
  EXPECT_EQ(Probe("report", "1"), "false\n");
  EXPECT_FALSE(Exists(LogPathUnder(root.path())));
}

}  // namespace
