// Times CheckDownloadDigest on one file: prints the seconds it took, the result
// and the process's peak resident memory in KiB.
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

#include "install/DigestCheck.h"
#include "updater/Updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelvo-digest-bench FILE EXPECTED_MD5\n");
    return 2;
  }
  Updater updater;
  updater.upgradeInfo.md5 = argv[2];
  const auto start = std::chrono::steady_clock::now();
  const bool ok = CheckDownloadDigest(argv[1], updater);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %s %ld\n", took.count(), ok ? "match" : "mismatch", usage.ru_maxrss);
  return ok ? 0 : 1;
}
