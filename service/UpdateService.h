#ifndef ZELVO_SERVICE_UPDATESERVICE_H
#define ZELVO_SERVICE_UPDATESERVICE_H

#include <string>

#include "service/UpgradeInfo.h"

class Updater;

// The update service's host, a build setting.
extern const char UpdateServiceHost[];

// Asks the service for the latest release of the installed version.
bool GetLatestVersion(Updater& updater);
// Reads the service's JSON answer into info.
bool ParseUpgradeInfo(const std::string& answer, UpgradeInfo& info);
// Copies the offered version into latestVersion; true when can_update is "true".
bool IsUpgradeOffered(Updater& updater);
// Tells the service that the offered release was downloaded and verified.
bool ReportDownload(const Updater& updater);

#endif
