#include "service/UpdateService.h"

#include "updater/Updater.h"

const char UpdateServiceHost[] = ZELVO_UPDATE_SERVICE_HOST;

bool GetLatestVersion(Updater&) { return false; }
bool ParseUpgradeInfo(const std::string&, UpgradeInfo&) { return false; }
bool IsUpgradeOffered(Updater&) { return false; }
bool ReportDownload(const Updater&) { return false; }
