// Runs the old installation cleaner as the passes do, on a given folder, until it is
// clean:
//   zelvo-clean-bench INSTALLED_PATH INSTALLED_VERSION
// as for a record whose "Path" is INSTALLED_PATH/INSTALLED_VERSION: the cleaner
// removes nothing unless the recorded version's folder is there. One clean-up lists a
// bounded number of entries, so a tree larger than that takes more than one; each is
// run as the next pass would run it, until only the kept version is left (at most 100).
// The log goes to $ZELVO_SYSROOT, as for the updater.
#include <dirent.h>

#include <cstring>
#include <string>

#include "updater/Updater.h"

namespace {

// Whether the folder holds anything but the kept version's folder.
bool AnythingLeft(const char* folder, const char* kept) {
  DIR* listing = opendir(folder);
  if (listing == nullptr) return false;
  bool left = false;
  while (const dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
        std::strcmp(entry->d_name, kept) != 0) {
      left = true;
      break;
    }
  }
  closedir(listing);
  return left;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  for (int pass = 0; pass < 100 && AnythingLeft(argv[1], argv[2]); ++pass) {
    Updater updater;
    updater.installedPath = argv[1];
    updater.installedVersion = argv[2];
    updater.installedFolderName = argv[2];
    updater.CleanOldInstallation();
  }
  return 0;
}
