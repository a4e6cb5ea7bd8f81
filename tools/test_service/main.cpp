// The test update service as a program, for the end-to-end tests, the demo and the
// benchmark:
//   zelvo-test-service [--address A] [--port P] [--check-answer FILE]
//                      [--serve PATH=FILE]... [--serve-chunked PATH=FILE]...
//                      [--serve-close PATH=FILE]... [--serve-ranges PATH=FILE]...
//                      [--redirect PATH=LOCATION]... [--drop-after BYTES]
//                      [--record FILE] [--record-raw FILE]
// --serve-ranges serves the file with an ETag and a Last-Modified made from its
// length and time, as nginx makes them, and answers "Range: bytes=N-" with the
// rest; --drop-after resets every file's download after that many body bytes.
// Prints "listening" once bound and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "test_service/TestService.h"

namespace {

int Usage() {
  std::cerr << "usage: zelvo-test-service [--address A] [--port P] [--check-answer FILE] "
               "[--serve PATH=FILE]... [--serve-chunked PATH=FILE]... [--serve-close PATH=FILE]... "
               "[--serve-ranges PATH=FILE]... [--redirect PATH=LOCATION]... [--drop-after BYTES] "
               "[--record FILE] [--record-raw FILE]\n";
  return 2;
}

bool ReadWhole(const std::string& path, std::string& contents) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  contents = out.str();
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  unsigned long port = 80;
  std::string recordPath;
  std::string rawRecordPath;
  long dropAfter = -1;
  testservice::Reply report;
  report.body = "ok";
  std::vector<std::pair<std::string, testservice::Reply>> routes{{"/api/v1/check_for_upgrade", report}};

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--address") {
      address = value;
    } else if (option == "--port") {
      port = std::strtoul(value.c_str(), nullptr, 10);
      if (port == 0 || port > 65535) return Usage();
    } else if (option == "--check-answer") {
      testservice::Reply answer;
      if (!ReadWhole(value, answer.body)) {
        std::cerr << "zelvo-test-service: cannot read " << value << "\n";
        return 2;
      }
      routes.emplace_back("/api/v1/upgrade", answer);
    } else if (option == "--drop-after") {
      dropAfter = std::strtol(value.c_str(), nullptr, 10);
      if (dropAfter < 0) return Usage();
    } else if (option == "--serve" || option == "--serve-chunked" || option == "--serve-close" ||
               option == "--serve-ranges" || option == "--redirect") {
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0) return Usage();
      testservice::Reply reply;
      if (option == "--redirect") {
        reply.redirectTo = value.substr(equals + 1);
      } else {
        reply.bodyFile = value.substr(equals + 1);
      }
      if (option == "--serve-chunked") reply.framing = testservice::Reply::Framing::Chunked;
      if (option == "--serve-close") reply.framing = testservice::Reply::Framing::Close;
      if (option == "--serve-ranges") {
        struct stat info {};
        if (stat(reply.bodyFile.c_str(), &info) != 0) {
          std::cerr << "zelvo-test-service: cannot read " << reply.bodyFile << "\n";
          return 2;
        }
        char etag[64];
        std::snprintf(etag, sizeof etag, "\"%lx-%lx\"", static_cast<unsigned long>(info.st_mtime),
                      static_cast<unsigned long>(info.st_size));
        char modified[64];
        std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&info.st_mtime));
        reply.headers = {{"ETag", etag}, {"Last-Modified", modified}};
        reply.ranges = true;
      }
      routes.emplace_back(value.substr(0, equals), reply);
    } else if (option == "--record") {
      recordPath = value;
    } else if (option == "--record-raw") {
      rawRecordPath = value;
    } else {
      return Usage();
    }
  }

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testservice::TestService service(address, static_cast<unsigned short>(port));
  for (auto& route : routes) {
    if (!route.second.bodyFile.empty()) route.second.dropAfter = dropAfter;
    service.Route(route.first, route.second);
  }

  std::FILE* record = nullptr;
  if (!recordPath.empty()) {
    record = std::fopen(recordPath.c_str(), "a");
    if (record == nullptr) {
      std::cerr << "zelvo-test-service: cannot open " << recordPath << "\n";
      return 2;
    }
  }

  std::FILE* rawRecord = nullptr;
  if (!rawRecordPath.empty()) {
    rawRecord = std::fopen(rawRecordPath.c_str(), "ab");
    if (rawRecord == nullptr) {
      std::cerr << "zelvo-test-service: cannot open " << rawRecordPath << "\n";
      return 2;
    }
  }
  if (record != nullptr || rawRecord != nullptr) {
    service.OnRequest([record, rawRecord](const testservice::Request& request) {
      if (record != nullptr) {
        std::fprintf(record, "%s %s\n", request.method.c_str(), request.target.c_str());
        std::fflush(record);
      }
      if (rawRecord != nullptr) {
        std::fwrite(request.raw.data(), 1, request.raw.size(), rawRecord);
        std::fflush(rawRecord);
      }
    });
  }

  try {
    service.Start();
  } catch (const std::exception& error) {
    std::cerr << "zelvo-test-service: " << error.what() << "\n";
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  service.Stop();
  if (record != nullptr) std::fclose(record);
  if (rawRecord != nullptr) std::fclose(rawRecord);
  return 0;
}
