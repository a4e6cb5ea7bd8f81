// Runs CheckDownloadDigest once on one file, as the pass does, so that the check can
// be timed as a whole process beside openssl:
//   zelvo-digest-bench FILE EXPECTED_MD5
// Exits 0 when the digest matches, 1 when it does not. The log goes to $ZELVO_SYSROOT.
#include "install/DigestCheck.h"
#include "updater/Updater.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Updater updater;
  updater.upgradeInfo.md5 = argv[2];
  return CheckDownloadDigest(argv[1], updater) ? 0 : 1;
}
