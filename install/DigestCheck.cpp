#include "install/DigestCheck.h"

#include "updater/Updater.h"

bool CheckDownloadDigest(const std::string&, const Updater&) { return false; }
