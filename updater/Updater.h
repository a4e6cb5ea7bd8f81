#ifndef ZELVO_UPDATER_UPDATER_H
#define ZELVO_UPDATER_UPDATER_H

#include <cstdint>
#include <string>

#include "platform/win32.h"
#include "service/UpgradeInfo.h"

// The one controller of an update pass and the record its steps share.
class Updater {
 public:
  Updater();
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One whole pass: fresh log, record, random delay, check, then update or clean.
  void Run();
  // The pass itself, once it holds the machine: Run writes its outcome after it.
  void Pass();
  // The decision after a successful check and the branch it leads to.
  void UpdateOrClean();

  bool ReadInstalledProduct();
  // The machine's policy, where only administrators could have set it; false, with
  // no policy, when its key is there but others may change it.
  bool ReadPolicy();
  bool CheckInstallation();
  void CleanOldInstallation();
  // Deletes the part of a download that an earlier pass kept, if any.
  void RemovePartialDownload();
  // The walk below the current folder, which `self` holds and `folder` names.
  bool RemoveFolderContents(const std::string& folder, HANDLE self);

  std::string installFolder;
  std::string installedPath;
  std::string installedVersion;
  std::string latestVersion;
  std::string setupFileName;
  std::int32_t retryCount;
  // The service's Retry-After: the GetTickCount64 time before which it is not asked
  // again, 0 when it asked for no wait, and that time as the log wrote it.
  ULONGLONG askAgainAt;
  std::string askAgainText;
  UpgradeInfo upgradeInfo;
  // The installed version's own folder, as "Path" names it, which the clean-up keeps
  // like the version itself; empty when "Path" names none.
  std::string installedFolderName;
  // Why "Path", read as it stands in `recordedPath`, proves no product folder that the
  // clean-up may empty, or NULL when it does: the update still goes on.
  const char* cleanUpRefusal;
  std::string recordedPath;
  // The vendor's signer of the setup, as the build names it: the subject's
  // organization, and the certificates' SHA-256 thumbprints when it names any. No
  // publisher means the setup's signature is not checked.
  std::string setupPublisher;
  std::string setupThumbprints;
  // Whether the setup's whole chain must be proven not revoked (a build setting).
  bool setupRevocation;
  // Policy: no update at all, or only releases whose version starts so.
  bool updatesOff;
  std::string targetVersionPrefix;
  // Policy: no request from the window's start, in minutes after local midnight, for
  // its length in minutes; a length of 0 is no window.
  int suppressedFrom;
  int suppressedMinutes;
  // Why the policy cannot be read as its administrators meant it, which holds the
  // pass; empty when it can.
  std::string policyHold;
  // A check fell inside the window: the pass ends with the window's outcome.
  bool suppressed;
  // True, with its entry and the outcome, when now lies inside the window.
  bool HoldForSuppressionWindow();
  // The pass's outcome as one event, written when the pass ends; the branch that
  // ends the pass sets it last. 0: none.
  int outcomeEvent;
  std::string outcomeMessage;
  void SetOutcome(int event, const std::string& message);
  // Old versions' folders that the clean-up removed.
  int removedVersions;
  // The entry of a clean-up that could not list the product's folder at all; empty
  // when it did.
  std::string cleanUpFailure;
};

// Where Group Policy keeps the product's policy below HKEY_LOCAL_MACHINE.
extern const char kPolicyKey[];

// The one Updater of the process; the retry timer's routine reaches it only here.
extern Updater* g_updater;

#endif
