// Runs the old installation cleaner once, as the pass does, on a given folder:
//   zelvo-clean-bench INSTALLED_PATH INSTALLED_VERSION
// as for a record whose "Path" is INSTALLED_PATH/INSTALLED_VERSION: the cleaner
// removes nothing unless the recorded version's folder is there.
// The log goes to $ZELVO_SYSROOT, as for the updater.
#include "updater/Updater.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Updater updater;
  updater.installedPath = argv[1];
  updater.installedVersion = argv[2];
  updater.installedFolderName = argv[2];
  updater.CleanOldInstallation();
  return 0;
}
