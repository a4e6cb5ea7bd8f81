#include "install/SetupLauncher.h"

#include "updater/Updater.h"

// Not built yet: nothing is started and no installation is confirmed.
void RunSetup(const std::string&) {}

bool Updater::CheckInstallation() { return false; }
