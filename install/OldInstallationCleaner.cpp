#include "updater/Updater.h"

// Not built yet: nothing is removed.
void Updater::CleanOldInstallation() {}

void Updater::RemoveFolderContents(const std::string&) {}
