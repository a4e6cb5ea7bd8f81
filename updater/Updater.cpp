#include "updater/Updater.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/DigestCheck.h"
#include "install/InstalledProduct.h"
#include "install/SignatureCheck.h"
#include "install/SetupLauncher.h"
#include "log/LogWriter.h"
#include "log/OutcomeEvent.h"
#include "platform/AdminSecurity.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "service/HttpTransport.h"
#include "service/PartialDownload.h"
#include "service/ProxyChoice.h"
#include "service/UpdateService.h"
#include "updater/RetrySchedule.h"

Updater* g_updater = nullptr;

namespace {

// One pass at a time on the machine, whoever started it: two would download over
// each other's setup file, run two setups at once, and one would clean while the
// other installs. The mutex lives in a private namespace that only a member of
// Administrators can make and only SYSTEM and Administrators may open, whatever the
// session: in the global namespace any user could make the name first.
const char kPassNamespace[] = "Kestrine.Zelvo";
const char kPassMutexName[] = "Kestrine.Zelvo.2.0.Updater";

// The pass's hold on the machine-wide mutex, given back when the pass ends.
class PassLock {
 public:
  PassLock() : space_(NULL), mutex_(NULL), held_(false) {}
  ~PassLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != NULL) CloseHandle(mutex_);
    if (space_ != NULL) ClosePrivateNamespace(space_, 0);
  }
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;

  // False only when another pass holds the mutex. A mutex that another account
  // made first, or one that cannot be made at all, stops no pass: nobody but an
  // administrator may keep the machine from being updated.
  bool Take() {
    // Without its security the mutex is still made; the check below judges it.
    SECURITY_ATTRIBUTES attributes;
    AdminSecurityAttributes(ZELVO_ADMIN_MUTEX_SDDL, attributes);
    // Where no private namespace can be had, the global one: its mutex must then
    // prove to be the administrators' own.
    space_ = OpenAdminNamespace(kPassNamespace);
    const std::string name = std::string(space_ != NULL ? kPassNamespace : "Global") + "\\" + kPassMutexName;
    mutex_ = CreateMutexA(&attributes, FALSE, name.c_str());
    if (attributes.lpSecurityDescriptor != NULL) LocalFree(attributes.lpSecurityDescriptor);
    if (mutex_ == NULL) return true;
    if (!IsAdminOnlyMutex(mutex_)) {
      CloseHandle(mutex_);
      mutex_ = NULL;
      return true;
    }
    const DWORD wait = WaitForSingleObject(mutex_, 0);
    // An abandoned mutex is one whose pass ended without giving it back: it is ours.
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    return held_;
  }

 private:
  HANDLE space_;
  HANDLE mutex_;
  bool held_;
};

}  // namespace

Updater::Updater()
    : setupFileName("ZelvoSetup.exe"),
      retryCount(0),
      askAgainAt(0),
      cleanUpRefusal(NULL),
      setupRevocation(false),
      updatesOff(false),
      suppressedFrom(0),
      suppressedMinutes(0),
      suppressed(false),
      outcomeEvent(0),
      removedVersions(0) {
  g_updater = this;
}

void Updater::SetOutcome(int event, const std::string& message) {
  outcomeEvent = event;
  outcomeMessage = message;
}

// Nothing may reach the Updater through the pointer once it is gone.
Updater::~Updater() {
  if (g_updater == this) g_updater = nullptr;
}

void Updater::Run() {
  // Before anything else: a second pass must not even reset the first one's log.
  PassLock lock;
  if (!lock.Take()) {
    std::printf("%s\n", "Another update pass is running, this one ends");
    std::fflush(stdout);
    return;
  }

  ResetLog();
  Pass();
  // Beside the log, which the next pass resets: the system's own record keeps it.
  if (outcomeEvent != 0) ReportOutcome(outcomeEvent, outcomeMessage);
}

void Updater::Pass() {
  if (!ReadInstalledProduct()) {
    WriteLog(4, "%s", "Get installed version failed.");
    if (outcomeEvent != kEventRecordOrPath) {
      SetOutcome(kEventRecordOrPath, "The record of Zelvo names no installed version.");
    }
    return;
  }

  // Read once a pass, before anything is asked: a policy set later counts from the
  // next pass on.
  ReadPolicy();
  if (updatesOff) {
    WriteLog(2, "%s", "Updates are turned off by policy.");
    SetOutcome(kEventPolicy, "Updates are turned off by policy: Zelvo stays at " + LogText(installedVersion) + ".");
    return;
  }
  // A window that cannot be read may be one the pass is inside: held, as the
  // administrators would rather wait than be updated in their working hours. So is
  // a policy key, an UpdatesEnabled or a release line that cannot be read: it may
  // be their word to stop.
  if (!policyHold.empty()) {
    SetOutcome(kEventPolicy, policyHold + "; Zelvo stays at " + LogText(installedVersion) + ".");
    return;
  }

  // Spread the machines' requests over ten minutes.
  std::srand(GetTickCount());
  const int delaySeconds = std::rand() % 600;
  Sleep(static_cast<DWORD>(delaySeconds) * 1000u);

  // Judged when the request would go out, after the delay, not when the pass began.
  if (HoldForSuppressionWindow()) return;
  if (!GetLatestVersion(*this)) {
    WriteLog(4, "%s", "Get latest version failed, try again later.");
    RetryGetLatestVersion();
    // Only a tick that got an answer counts one: none did. Retries that ran into the
    // window ended there, which is the outcome the window has set.
    if (retryCount == 0 && !suppressed) {
      // Behind a proxy, which one and who set it: the admin's first question. A wait
      // the service asked for that outlasts the retries is the answer to it.
      const std::string asked =
          askAgainAt > GetTickCount64() ? " (it asked to wait until " + askAgainText + ")" : std::string();
      SetOutcome(kEventUnreachable, std::string("The update service ") + UpdateServiceHost + " gave no usable answer" +
                                        asked + ProxyNoteFor(UpdateServiceHost) +
                                        ", the last retry included: Zelvo stays at " + LogText(installedVersion) +
                                        ".");
    }
    return;
  }
  UpdateOrClean();
}

// What an earlier pass kept of a download belongs to a release that is no longer
// offered: it goes, but only from a folder that passes as the download's would,
// and without a word where none does (the clean-up says why it does nothing there).
void Updater::RemovePartialDownload() {
  if (installFolder.empty() || !IsLocalInstallFolder(installFolder)) return;
  std::string piece;
  const char* reason = NULL;
  std::string folder;
  FolderChain chain;
  if (!JudgeFolderPath(installFolder, true, piece, reason, &folder, &chain)) return;
  _unlink((folder + kPathSeparator + setupFileName + kPartialSuffix).c_str());
}

void Updater::UpdateOrClean() {
  bool offered = IsUpgradeOffered(*this);
  // The policy's release line: an offer outside it is no offer for this machine.
  std::string held;
  if (offered && !targetVersionPrefix.empty() &&
      latestVersion.compare(0, targetVersionPrefix.size(), targetVersionPrefix) != 0) {
    WriteLog(2, "Offered version %s is outside the policy's %s, not installed.", LogText(latestVersion).c_str(),
             LogText(targetVersionPrefix).c_str());
    held = "Offered version " + LogText(latestVersion) + " is outside the policy's " + LogText(targetVersionPrefix) +
           ", not installed; ";
    offered = false;
  }
  if (!offered) {
    WriteLog(2, "%s", "Start to clean old installation...");
    // The product may have changed since the record was read (during the retries,
    // by another installer): what the record names now is what stays.
    const unsigned refusalsBefore = RefusalCount();
    removedVersions = 0;
    if (ReadInstalledProduct()) {
      RemovePartialDownload();
      CleanOldInstallation();
      if (RefusalCount() != refusalsBefore) {
        SetOutcome(kEventRecordOrPath, "The clean-up removed nothing: " + LastRefusal());
      } else if (!cleanUpFailure.empty()) {
        // The product's folder was never listed: nothing of it was looked at, let
        // alone found to be the latest release alone.
        SetOutcome(kEventRecordOrPath, "The clean-up removed nothing: " + cleanUpFailure + ".");
      } else {
        const std::string removed = std::to_string(removedVersions) +
                                    (removedVersions == 1 ? " old version" : " old versions");
        if (held.empty()) {
          SetOutcome(kEventCleaned, "Zelvo " + LogText(installedVersion) +
                                        " is the latest release offered; the clean-up removed " + removed + ".");
        } else {
          SetOutcome(kEventPolicy, held + "the clean-up removed " + removed + ".");
        }
      }
    } else {
      WriteLog(4, "%s", "Get installed version failed.");
      if (outcomeEvent != kEventRecordOrPath) {
        SetOutcome(kEventRecordOrPath, "The record of Zelvo names no installed version.");
      }
    }
    WriteLog(2, "%s", "Clean old installation done.");
    return;
  }
  const std::string before = installedVersion;
  const std::string release = "Zelvo " + LogText(latestVersion);

  std::string host;
  std::string objectPath;
  const bool located = SplitDownloadUrl(upgradeInfo.url, host, objectPath);

  // Built once: the deletion below uses this text even though the installation
  // check re-reads the record in between. A "Path" without a separator names no
  // folder: the entries then name its own text, never the root of the machine.
  std::string setupFile = (installFolder.empty() ? recordedPath : installFolder) + kPathSeparator + setupFileName;

  // The setup runs with full rights from the folder it is downloaded to: in a folder
  // that others may write, they could swap the file after its check or plant
  // libraries beside it. A network folder, the root of a volume or a relative path
  // is no installation of this machine's. Nothing is written, run or deleted there.
  // Whoever could steer a folder on the way, from the root of the volume down, could
  // swap the checked file or the folder that holds it for their own.
  // Every folder of the way, from the root of the volume down, is held without delete
  // sharing until the branch ends: none can be renamed or replaced meanwhile, on
  // Windows even by an administrator's program.
  std::string folder;
  FolderChain chain;
  // A refused folder ends the branch as a download that could not be made ends it:
  // nothing is touched there, and the deletion's entry still closes the branch, so
  // that a reader who waits for it sees the update end (nothing was removed).
  // A "Path" without a separator names no folder to download into: the refusal
  // names the record's own text, never an empty one.
  if (installFolder.empty()) WriteRefusal(recordedPath, recordedPath, "not a local folder below the root of a volume");
  if (installFolder.empty() || !IsUsableInstallFolder(installFolder, folder, &chain)) {
    SetOutcome(kEventRecordOrPath, release + " was not downloaded: " + LastRefusal());
    WriteLog(4, "Open download as %s failed.", setupFile.c_str());
    WriteLog(2, "Remove [%s] failed.", setupFile.c_str());
    return;
  }
  // From here on the folder as it was walked, every administrator's link on the way
  // resolved, so that no link is followed again between the judgement and the use.
  if (folder != installFolder) setupFile = folder + kPathSeparator + setupFileName;

  // Held from before the digest is read until the setup has ended: the file that
  // runs is the file that was checked. The digest came over the same plain HTTP as
  // the file; where the build names the vendor, the vendor's signature proves it.
  HANDLE setup = INVALID_HANDLE_VALUE;
  const char* refused = NULL;
  DownloadOffer offer;
  offer.url = upgradeInfo.url;
  offer.md5 = upgradeInfo.md5;
  if (!HttpDownloadToFile(host, objectPath, setupFile, &offer)) {
    refused = located ? "it could not be downloaded whole" : "its url is invalid";
  } else if ((setup = OpenSetupFile(setupFile)) == INVALID_HANDLE_VALUE) {
    refused = "the downloaded file cannot be opened";
  } else if (!CheckHeldDownloadDigest(setup, *this)) {
    refused = "its MD5 digest is not the offer's";
  } else if (!CheckHeldSetupSignature(setup, setupFile, *this)) {
    refused = "its signature is not the publisher's";
  } else {
    ReportDownload(*this);
    // A quote inside the path would end the quoted program name early and start
    // another program than the one that was checked.
    std::string notStarted;
    if (setupFile.find('"') != std::string::npos) {
      notStarted = "its path holds a quote";
    } else if (!NamesHeldFile(setupFile, setup)) {
      notStarted = "the file is no longer the one checked";
    } else if (!RunSetup("\"" + setupFile + "\"" + "  /verysilent")) {
      const DWORD error = GetLastError();
      notStarted = "it could not be started, error=" + std::to_string(error);
    }
    if (!notStarted.empty()) {
      // Nothing ran that could have changed the record, so the event must not say a
      // setup ran. Still 1004, not 1003: the download passed its checks and was
      // reported; what failed is the installation, where admins who see 1004 look.
      WriteLog(4, "%s", "Install ZelvoSetup failed, version not changed.");
      SetOutcome(kEventNotInstalled,
                 "The setup of Zelvo " + LogText(latestVersion) + " did not start: " + notStarted + ".");
    } else if (CheckInstallation()) {
      WriteLog(2, "%s", "Update ZelvoSetup successfully.");
      SetOutcome(kEventUpdated, "Zelvo updated from " + LogText(before) + " to " + LogText(latestVersion) + ".");
    }
  }
  if (refused != NULL) SetOutcome(kEventDownloadRefused, "The download of " + release + " was refused: " + refused + ".");
  if (setup != INVALID_HANDLE_VALUE) CloseHandle(setup);

  // A file deletion, never a folder's: a folder planted under the setup file's name stays.
  if (_unlink(setupFile.c_str()) != 0) WriteLog(2, "Remove [%s] failed.", setupFile.c_str());
}
