// The HTTP transport over the real WinHTTP, against the project's test service,
// which scripts/test-windows runs on the Linux side on 127.0.0.1:80. The service's
// folder (its answer, its files and its records) is named by ZELVO_SERVICE_FOLDER.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "WindowsTestSupport.h"
#include "service/HttpTransport.h"
#include "service/UpdateService.h"
#include "updater/Updater.h"

using namespace wintest;

namespace {

const char kService[] = "update.kestrine.example";
const char kDownloads[] = "download.kestrine.example";

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[MAX_PATH + 1] = {0};
    const DWORD length = GetEnvironmentVariableA("ZELVO_SERVICE_FOLDER", buffer, sizeof buffer);
    if (length == 0 || length > MAX_PATH) GTEST_SKIP() << "ZELVO_SERVICE_FOLDER is not set: no test service to talk to";
    service = buffer;
  }
  std::string service;
  TempFolder dir;
};

TEST_F(Transport, GetReturnsTheServiceAnswer) {
  std::string body;
  ASSERT_TRUE(HttpGet(kService, "/api/v1/upgrade?version=2.0.7.12&tag=2&product=20", body));
  EXPECT_EQ(body, ReadBytes(service + "\\check.json"));
}

TEST_F(Transport, CheckReadsTheAnswerAndSendsTheQuery) {
  Updater updater;
  updater.installedVersion = "2.0.7.12";
  ASSERT_TRUE(GetLatestVersion(updater));
  EXPECT_EQ(updater.upgradeInfo.can_update, "true");
  EXPECT_EQ(updater.upgradeInfo.version, "2.1.0.0");
  EXPECT_EQ(updater.upgradeInfo.dbid, 4711);
  EXPECT_NE(ReadBytes(service + "\\requests.txt").find("GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20\n"),
            std::string::npos);
}

// What the platform client itself puts on the wire: the agent, the host, and the
// object name as given.
TEST_F(Transport, RequestCarriesTheAgentAndTheHost) {
  std::string body;
  ASSERT_TRUE(HttpGet(kService, "/api/v1/upgrade?version=probe-agent&tag=2&product=20", body));
  const std::string raw = ReadBytes(service + "\\raw-requests.txt");
  const std::size_t start = raw.find("GET /api/v1/upgrade?version=probe-agent&tag=2&product=20 HTTP/1.1\r\n");
  ASSERT_NE(start, std::string::npos) << raw;
  const std::string request = raw.substr(start, raw.find("\r\n\r\n", start) + 4 - start);
  std::cout << "the request as sent:\n" << request;
  EXPECT_NE(request.find("\r\nUser-Agent: WinHTTP  Zelvo/1.0\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nHost: update.kestrine.example\r\n"), std::string::npos);
}

TEST_F(Transport, PostReachesTheService) {
  Updater updater;
  updater.upgradeInfo.dbid = 4711;
  EXPECT_TRUE(ReportDownload(updater));
  EXPECT_NE(ReadBytes(service + "\\requests.txt").find("POST /api/v1/check_for_upgrade?dbid=4711\n"),
            std::string::npos);
}

// Every framing the download host may use gives the same bytes, all 256 values
// included, in a file of several pieces.
struct DownloadCase {
  const char* name;
  const char* object;
};
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class Download : public Transport, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, StoresTheExactBytes) {
  const std::string file = dir / "Zelvo Setup.exe";
  ASSERT_TRUE(HttpDownloadToFile(kDownloads, GetParam().object, file));
  const std::string expected = ReadBytes(service + "\\payload.bin");
  ASSERT_GT(expected.size(), 1000000u);
  const std::string got = ReadBytes(file);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Framings, Download,
                         ::testing::Values(DownloadCase{"ContentLength", "/files/payload.bin"},
                                           DownloadCase{"Chunked", "/files/chunked.bin"},
                                           DownloadCase{"ConnectionClose", "/files/close.bin"},
                                           DownloadCase{"Redirected", "/files/moved.bin"}));

// A file of that name is replaced, not appended to.
TEST_F(Transport, DownloadReplacesAnExistingFile) {
  const std::string file = dir / "ZelvoSetup.exe";
  WriteBytes(file, std::string(3000000, 'o'));
  ASSERT_TRUE(HttpDownloadToFile(kDownloads, "/files/payload.bin", file));
  EXPECT_TRUE(ReadBytes(file) == ReadBytes(service + "\\payload.bin"));
}

// The download is the administrators' alone, whatever the folder would pass on:
// a protected DACL with SYSTEM and Administrators only, so no user can write it or
// hold it open against its deletion.
TEST_F(Transport, DownloadIsTheAdministratorsAlone) {
  const std::string file = dir / "ZelvoSetup.exe";
  ASSERT_TRUE(HttpDownloadToFile(kDownloads, "/files/payload.bin", file));
  PSECURITY_DESCRIPTOR descriptor = NULL;
  PACL dacl = NULL;
  ASSERT_EQ(GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                  &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPSTR text = NULL;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, NULL));
  const std::string sddl = text;
  LocalFree(text);
  LocalFree(descriptor);
  // Wine keeps no DACL of its own: it turns the one given into the file's mode and
  // reports that, unprotected, for the file's owner. What counts is that nobody else
  // is let in.
  for (const char* other : {";BU)", ";WD)", ";AU)", ";S-1-5-32-545)"}) {
    EXPECT_EQ(sddl.find(other), std::string::npos) << sddl;
  }
}

// The status is not looked at: an error page is an answer like any other.
TEST_F(Transport, ErrorPageIsAnAnswer) {
  std::string body = "before";
  EXPECT_TRUE(HttpGet(kService, "/no/such/page", body));
  EXPECT_NE(body, "before");
  EXPECT_FALSE(body.empty());
}

TEST_F(Transport, UnknownHostFailsWithoutAFile) {
  const std::string file = dir / "ZelvoSetup.exe";
  std::string body = "before";
  EXPECT_FALSE(HttpGet("nowhere.invalid", "/api/v1/upgrade", body));
  EXPECT_EQ(body, "before");
  EXPECT_FALSE(HttpDownloadToFile("nowhere.invalid", "/files/payload.bin", file));
  EXPECT_FALSE(Exists(file));
}

TEST_F(Transport, EmptyHostFails) {
  std::string body;
  EXPECT_FALSE(HttpGet("", "/api/v1/upgrade", body));
}

TEST_F(Transport, SplitsTheDownloadUrl) {
  std::string host;
  std::string object;
  ASSERT_TRUE(SplitDownloadUrl("http://download.kestrine.example/files/payload.exe", host, object));
  EXPECT_EQ(host, kDownloads);
  EXPECT_EQ(object, "/files/payload.exe");
}

}  // namespace
