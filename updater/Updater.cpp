#include "updater/Updater.h"

#include <cstdlib>

#include "install/DigestCheck.h"
#include "install/SetupLauncher.h"
#include "log/LogWriter.h"
#include "platform/win32.h"
#include "service/HttpTransport.h"
#include "service/UpdateService.h"
#include "updater/RetrySchedule.h"

Updater* g_updater = nullptr;

Updater::Updater() : setupFileName("ZelvoSetup.exe"), retryCount(0) { g_updater = this; }

// Nothing may reach the Updater through the pointer once it is gone.
Updater::~Updater() {
  if (g_updater == this) g_updater = nullptr;
}

void Updater::Run() {
  ResetLog();

  if (!ReadInstalledProduct()) {
    WriteLog(4, "%s", "Get installed version failed.");
    return;
  }

  // Spread the machines' requests over ten minutes.
  std::srand(GetTickCount());
  const int delaySeconds = std::rand() % 600;
  Sleep(static_cast<DWORD>(delaySeconds) * 1000u);

  if (!GetLatestVersion(*this)) {
    WriteLog(4, "%s", "Get latest version failed, try again later.");
    RetryGetLatestVersion();
    return;
  }
  UpdateOrClean();
}

void Updater::UpdateOrClean() {
  if (!IsUpgradeOffered(*this)) {
    WriteLog(2, "%s", "Start to clean old installation...");
    CleanOldInstallation();
    WriteLog(2, "%s", "Clean old installation done.");
    return;
  }

  std::string host;
  std::string objectPath;
  SplitDownloadUrl(upgradeInfo.url, host, objectPath);

  // Built once: the deletion below uses this text even though the installation
  // check re-reads the record in between.
  const std::string setupFile = installFolder + kPathSeparator + setupFileName;

  if (HttpDownloadToFile(host, objectPath, setupFile) && CheckDownloadDigest(setupFile, *this)) {
    ReportDownload(*this);
    RunSetup("\"" + setupFile + "\"" + "  /verysilent");
    if (CheckInstallation()) WriteLog(2, "%s", "Update ZelvoSetup successfully.");
  }

  // A file deletion, never a folder's: a folder planted under the setup file's name stays.
  if (_unlink(setupFile.c_str()) != 0) WriteLog(2, "Remove [%s] failed.", setupFile.c_str());
}
