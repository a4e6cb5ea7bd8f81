// The whole pass through the real binary, in the sandbox, against the test service
// and the test setup program: every way a pass can end, and the faults it must
// survive. Each row checks the whole log, the files left in the installation
// folder, the record, the requests in the order the service saw them (with the
// setup program's arguments where it ran), and the exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <map>
#include <memory>
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"
#include "support/Tinyproxy.h"
#include "test_service/TestService.h"
#include "updater/Updater.h"

using namespace testsupport;
using testservice::Reply;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const uid_t kNobodyId = 65534;
const char kCheck[] = "request GET /api/v1/upgrade?version=2.0.7.12&tag=2&product=20\n";
const char kFetch[] = "request GET /releases/ZelvoSetup.exe\n";
const char kReport[] = "request POST /api/v1/check_for_upgrade?dbid=77\n";
const char kRan[] = "argument [/verysilent]\ndone\n";
const char kFailed[] = "[4]Get latest version failed, try again later.\n";
const char kStopped[] = "[2]Get latest version Retry stopped.\n";
const char kInstalled[] = "[2]Update ZelvoSetup successfully.\n";
const char kNotInstalled[] = "[4]Install ZelvoSetup failed, version not changed.\n";
const char kServiceFromEnvironment[] =
    "[2]Proxy {proxy} for update.kestrine.example, from the environment (http_proxy).\n";
const char kDownloadFromEnvironment[] =
    "[2]Proxy {proxy} for download.kestrine.example, from the environment (http_proxy).\n";

std::string Times(int count, const std::string& text) {
  std::string all;
  for (int i = 0; i < count; ++i) all += text;
  return all;
}

// Text as a regular expression that matches only itself.
std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

Reply Body(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

// One pass: the machine, the peers, and what the pass must leave. The release the
// service offers is the project's test setup program (2.1.0.0), unless a row says
// otherwise; {md5} in the answer stands for the release's digest.
struct PassRow {
  std::string name;
  // The machine: Zelvo 2.0.7.12 below parent, unless the record is missing.
  bool record = true;
  std::string version = "2.0.7.12";
  std::string parent = "opt/Zelvo";
  std::vector<std::string> extraFiles;  // below parent, made before the pass
  void (*prepare)(const std::string& root, const std::string& folder) = nullptr;
  std::vector<std::string> arguments;
  bool asNobody = false;
  // The peers.
  bool listening = true;
  std::string answer = R"({"can_update":"true","description":"fixes","dbid":77,)"
                       R"("url":"http://download.kestrine.example/releases/ZelvoSetup.exe",)"
                       R"("version":"2.1.0.0","md5":"{md5}"})";
  bool routeAnswer = true;
  Reply download;                  // the release itself unless changed
  bool serveRelease = true;
  Reply report = Body("ok");
  // A tinyproxy for the pass, which http_proxy names unless setup sets it or the
  // row keeps it out of the environment; {proxy} stands for its "127.0.0.1:PORT" in
  // the policy's values, the log and the event.
  bool viaProxy = false;
  bool proxyInEnvironment = true;
  // A PAC file served at http://HOST/PATH (HOST one of the sandbox's names), whose
  // text has {proxy} expanded; how many times it was fetched must be `pacFetches`.
  std::string pacAddress;
  std::string pacPath;
  std::string pacBody;
  int pacFetches = 1;
  std::string release;             // empty: the test setup program
  unsigned long releasePadding = 0;  // bytes after the program, never run
  Environment setup;               // how the test setup program behaves
  // How the pass runs.
  std::string speed = "x100";      // empty: real time
  // Where the faked clock starts, in UTC, which is then the pass's local time too
  // ("2027-01-05 10:00:00"); empty: now. Only with a speed.
  std::string fakedStart;
  // The HTTP client's time-outs keep their real length (the monotonic clock stays
  // real): a busy machine cannot then turn a slow peer, or a pass that waits for the
  // CPU, into a time-out that the row does not expect. Only rows that wait for a
  // time-out or a retry (which the monotonic clock times) run with it sped up too.
  bool realTimeouts = true;
  int maxRealSeconds = 60;
  unsigned long addressSpaceMiB = 0;
  // What it must leave. {folder}: the installation folder; {setup}: the setup file.
  std::string log;
  // Where the log can differ from pass to pass (how many retries fell before a time):
  // a regular expression the whole log must match instead; see Literal.
  std::string logPattern;
  std::string folder = "2.0.7.12";  // names in the installation folder, sorted
  std::string recordVersion = "2.0.7.12";
  std::string trail;                // requests, setup arguments, in order
  std::string console;
  std::string logFile;              // relative to the root; empty: the usual place
  // Undoes what prepare did that a removal of the root cannot (a mount); runs last.
  void (*after)(const std::string& root, const std::string& folder) = nullptr;
  std::string proxied;              // request lines the proxy took, in order
  // The "Path" value's bytes, {folder} expanded; empty: {folder}/2.0.7.12 and a line feed.
  std::string recordPath;
  // Files below the installation folder that must still be there.
  std::vector<std::string> kept;
  // The pass runs chrooted with the row's root as the root of the file system, for
  // records that name the root: whatever it did there stays in the row's folder.
  bool jailed = false;
  // Chrooted without a /proc, as some units and chroots are.
  bool withoutProc = false;
  // Run when the service gets a request whose target begins with `atRequest`, before
  // it answers: what an administrator's program does meanwhile.
  std::string atRequest;
  void (*meanwhile)(const std::string& root, const std::string& folder) = nullptr;
  // The pass of an updater built with the test publisher's name, on a machine that
  // trusts the test root, offered this file of SignedSetups() as the release.
  std::string signedRelease;
  // The machine's policy: values of its key, each a file as the stand-in keeps them.
  std::map<std::string, std::string> policy;
  // The journal's socket is there unless a row takes it away; what the pass must send
  // to it: "ID PRIORITY MESSAGE" ({folder} expanded), or nothing at all.
  bool journal = true;
  std::string event;
};

void PrintTo(const PassRow& row, std::ostream* out) { *out << row.name; }

PassRow Row(const std::string& name) {
  PassRow row;
  row.name = name;
  return row;
}

// A row whose pass installs the offered release, leaving `folder` (the names in the
// installation folder) behind.
void Installs(PassRow& r, const std::string& folder) {
  r.log = kInstalled;
  r.folder = folder;
  r.recordVersion = "2.1.0.0";
  r.trail = std::string(kCheck) + kFetch + kReport + kRan;
}

// ---- an updater built to run only the vendor's signed setups ---------------------

std::vector<PassRow> PublisherSignatures() {
  std::vector<PassRow> rows;
  {
    // Linux cannot start the PE image; that it was reported and not refused is
    // what shows the signature passed.
    PassRow r = Row("SignedByThePublisherIsReportedAndStarted");
    r.signedRelease = "signed.exe";
    r.log = kNotInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport;
    rows.push_back(r);
  }
  const struct {
    const char* name;
    const char* file;
    const char* reason;
  } refused[] = {
      {"UnsignedWithTheRightDigestIsRefused", "unsigned.exe", "unsigned, error=0x800B0100."},
      {"AnotherPublisherIsRefused", "other-publisher.exe", "another publisher, \"Other Test Publisher\"."},
      {"ChangedAfterSigningIsRefused", "changed-after-signing.exe", "bad signature, error=0x80096010."},
      {"UntrustedRootIsRefused", "untrusted-root.exe", "untrusted root, error=0x800B0109."},
      // Bytes a network attacker adds inside the certificate table, which the
      // signature's hash leaves out, with the record's and the table's lengths grown.
      {"BytesInsideTheCertificateTableAreRefused", "padded.exe",
       "bad signature, bytes beside the signature in its certificate table."},
      // The publisher's name as one organization of two: either could be compared.
      {"ASecondOrganizationIsRefused", "two-organizations.exe",
       "another publisher, \"Kestrine Test Publisher, Other Test Publisher\"."},
      // A genuine but older release, replayed by a network attacker with an offer for it.
      {"AnOlderSignedReleaseIsRefused", "older.exe", "an older release, 1.0.0.0, than the installed 2.0.7.12."},
      {"TwoCertificateRecordsAreRefused", "two-records.exe",
       "bad signature, bytes beside the signature in its certificate table."},
      {"BytesAfterTheCertificateTableAreRefused", "trailing.exe", "bad signature, bytes after its certificate table."},
      {"ASetupWithoutAVersionIsRefused", "no-version.exe", "it carries no file version."},
      {"AnIntermediateOnlyForTlsIsRefused", "tls-intermediate.exe",
       "certificate not for code signing, error=0x800B0110."},
      {"ASignerThatMayNotSignIsRefused", "no-digital-signature.exe",
       "certificate not for code signing, error=0x800B0110."},
  };
  for (const auto& c : refused) {
    // Like a digest that does not match: not reported, not run, deleted.
    PassRow r = Row(c.name);
    r.signedRelease = c.file;
    r.log = std::string("[4]Check setup signature failed: ") + c.reason + "\n";
    r.trail = std::string(kCheck) + kFetch;
    rows.push_back(r);
  }
  {
    // The test setup program, unsigned, is what every other row installs.
    PassRow r = Row("TheTestSetupUnsignedIsRefused");
    r.signedRelease = "-";
    r.log = "[4]Check setup signature failed: unsigned, error=0x800B0003.\n";
    r.trail = std::string(kCheck) + kFetch;
    rows.push_back(r);
  }
  return rows;
}

// ---- the machine's policy -----------------------------------------------------------

std::vector<PassRow> Policies() {
  std::vector<PassRow> rows;
  {
    // Ends right after the record: no delay, no request, nothing removed.
    PassRow r = Row("UpdatesOff");
    r.policy = {{"UpdatesEnabled", "0\n"}};
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.speed = "";
    r.maxRealSeconds = 10;
    r.log = "[2]Updates are turned off by policy.\n";
    r.folder = "2.0.5.3 2.0.7.12";
    r.event = "1006 6 Updates are turned off by policy: Zelvo stays at 2.0.7.12.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("UpdatesEnabledOne");
    r.policy = {{"UpdatesEnabled", "1\n"}};
    Installs(r, "2.0.7.12 2.1.0.0");
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  {
    // Outside the release line: not downloaded, and the pass goes on as when nothing
    // is offered.
    PassRow r = Row("OfferOutsideTheReleaseLine");
    r.policy = {{"TargetVersionPrefix", "2.0.\n"}};
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "2.0.6.1/bin/zelvo.exe"};
    r.log = "[2]Offered version 2.1.0.0 is outside the policy's 2.0., not installed.\n"
            "[2]Start to clean old installation...\n[2]Clean old installation done.\n";
    r.trail = kCheck;
    r.event = "1006 6 Offered version 2.1.0.0 is outside the policy's 2.0., not installed; "
              "the clean-up removed 2 old versions.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("OfferInsideTheReleaseLine");
    r.policy = {{"TargetVersionPrefix", "2.1."}};
    Installs(r, "2.0.7.12 2.1.0.0");
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  // A policy that another account may change is no administrator's word: the pass
  // says so once and goes on as without it.
  const struct {
    const char* name;
    void (*prepare)(const std::string& root, const std::string& folder);
  } unowned[] = {
      {"PolicyKeyWritableByOthers",
       [](const std::string& root, const std::string&) {
         chmod((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo").c_str(), 0777);
       }},
      {"PolicyKeyAboveWritableByOthers",
       [](const std::string& root, const std::string&) {
         chmod((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies").c_str(), 0777);
       }},
      {"PolicyValueWritableByOthers",
       [](const std::string& root, const std::string&) {
         chmod((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo/UpdatesEnabled").c_str(),
               0666);
       }},
  };
  for (const auto& c : unowned) {
    PassRow r = Row(c.name);
    r.policy = {{"UpdatesEnabled", "0\n"}, {"TargetVersionPrefix", "1."}};
    r.prepare = c.prepare;
    Installs(r, "2.0.7.12 2.1.0.0");
    r.log = std::string("[3]Policy SOFTWARE\\Policies\\Kestrine\\Zelvo ignored: others than the administrators may "
                        "change it.\n") +
            kInstalled;
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  // Windows holds one key or value for a name whatever its case; a key folder here
  // can hold several spellings. Another account's beside the administrators' is
  // passed over, said as a key of theirs would be, and the administrators' policy is
  // obeyed; two of the administrators' are refused, naming both, and the policy is
  // then ignored. So is anything but a key at the key's name.
  const char kIgnored[] =
      "[3]Policy SOFTWARE\\Policies\\Kestrine\\Zelvo ignored: others than the administrators may change it.\n";
  // The administrators' key spelled kestrine\zelvo, and a user's empty Kestrine beside
  // it, in a Policies key where all may add keys.
  void (*const usersEmptyKeyBeside)(const std::string&, const std::string&) =
      [](const std::string& root, const std::string&) {
        const std::string policies = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies";
        rename((policies + "/Kestrine").c_str(), (policies + "/kestrine").c_str());
        rename((policies + "/kestrine/Zelvo").c_str(), (policies + "/kestrine/zelvo").c_str());
        MakeDirs(policies + "/Kestrine");
        chown((policies + "/Kestrine").c_str(), kNobodyId, kNobodyId);
        chmod(policies.c_str(), 01777);
      };
  enum Outcome { kTurnedOff, kOutsideTheLine, kIgnoredAndInstalled };
  const struct {
    const char* name;
    std::map<std::string, std::string> values;
    void (*prepare)(const std::string& root, const std::string& folder);
    Outcome outcome;
    const char* entry;  // before the warning
  } spellings[] = {
      {"UsersEmptyKeyBesideTheAdministratorsSpelling", {{"UpdatesEnabled", "0\n"}},
       usersEmptyKeyBeside,
       kTurnedOff, ""},
      {"UsersEmptyKeyBesideTheAdministratorsSpellingOfTheReleaseLine", {{"TargetVersionPrefix", "2.0.\n"}},
       usersEmptyKeyBeside,
       kOutsideTheLine, ""},
      {"UsersKeyBesideThePolicysKey", {{"UpdatesEnabled", "0\n"}},
       [](const std::string& root, const std::string&) {
         const std::string policies = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies";
         MakeDirs(policies + "/kestrine/zelvo");
         WriteFile(policies + "/kestrine/zelvo/UpdatesEnabled", "1\n");
         chown((policies + "/kestrine/zelvo/UpdatesEnabled").c_str(), kNobodyId, kNobodyId);
         chown((policies + "/kestrine/zelvo").c_str(), kNobodyId, kNobodyId);
         chown((policies + "/kestrine").c_str(), kNobodyId, kNobodyId);
         chmod(policies.c_str(), 01777);
       },
       kTurnedOff, ""},
      {"PolicyKeySpelledTwiceByTheAdministrators", {{"UpdatesEnabled", "0\n"}},
       [](const std::string& root, const std::string&) {
         MakeDirs(root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/kestrine");
       },
       kIgnoredAndInstalled, "[3]Key SOFTWARE\\Policies\\Kestrine is spelled twice: Kestrine and kestrine.\n"},
      {"PolicyValueSpelledTwiceByTheAdministrators", {{"UpdatesEnabled", "0\n"}, {"updatesenabled", "1\n"}},
       nullptr, kIgnoredAndInstalled,
       "[3]Key SOFTWARE\\Policies\\Kestrine\\Zelvo holds a value spelled twice: UpdatesEnabled and "
       "updatesenabled.\n"},
      // Another account that may add keys beside the policy's puts its link there, to
      // a key that turns updates off.
      {"UsersLinkAtThePolicyKeysName", {{"UpdatesEnabled", "0\n"}},
       [](const std::string& root, const std::string&) {
         const std::string vendor = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine";
         rename((vendor + "/Zelvo").c_str(), (vendor + "/Other").c_str());
         symlink("Other", (vendor + "/Zelvo").c_str());
         lchown((vendor + "/Zelvo").c_str(), kNobodyId, kNobodyId);
         chmod(vendor.c_str(), 01777);
       },
       kIgnoredAndInstalled, ""},
      {"AdministratorsLinkAtThePolicyKeysName", {{"UpdatesEnabled", "0\n"}},
       [](const std::string& root, const std::string&) {
         const std::string vendor = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine";
         rename((vendor + "/Zelvo").c_str(), (vendor + "/Other").c_str());
         symlink("Other", (vendor + "/Zelvo").c_str());
       },
       kIgnoredAndInstalled, ""},
      {"FileAtThePolicyKeysName", {{"UpdatesEnabled", "0\n"}},
       [](const std::string& root, const std::string&) {
         const std::string key = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo";
         RemoveTree(key);
         WriteFile(key, "0\n");
       },
       kIgnoredAndInstalled, ""},
  };
  for (const auto& c : spellings) {
    PassRow r = Row(c.name);
    r.policy = c.values;
    r.prepare = c.prepare;
    if (c.outcome == kTurnedOff) {
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
      r.speed = "";
      r.maxRealSeconds = 10;
      r.log = std::string(kIgnored) + "[2]Updates are turned off by policy.\n";
      r.folder = "2.0.5.3 2.0.7.12";
      r.event = "1006 6 Updates are turned off by policy: Zelvo stays at 2.0.7.12.";
    } else if (c.outcome == kOutsideTheLine) {
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "2.0.6.1/bin/zelvo.exe"};
      r.log = std::string(kIgnored) + "[2]Offered version 2.1.0.0 is outside the policy's 2.0., not installed.\n"
              "[2]Start to clean old installation...\n[2]Clean old installation done.\n";
      r.trail = kCheck;
      r.event = "1006 6 Offered version 2.1.0.0 is outside the policy's 2.0., not installed; "
                "the clean-up removed 2 old versions.";
    } else {
      Installs(r, "2.0.7.12 2.1.0.0");
      r.log = std::string(c.entry) + kIgnored + kInstalled;
      r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    }
    rows.push_back(r);
  }
  // The maintenance window, in local time (UTC here). The check comes 0 to 599 s
  // after the faked start, and the row's window lies far enough from both ends of that
  // span, and from the time a busy machine adds before it, that only one outcome is
  // possible.
  const struct {
    const char* name;
    const char* start;
    std::map<std::string, std::string> window;
    bool inside;
    const char* entry;  // the window as the entry and the event name it
  } windows[] = {
      {"SuppressionWindowEndedBeforeThePass", "2027-01-05 10:00:00",
       {{"UpdatesSuppressedStartHour", "8\n"}, {"UpdatesSuppressedDurationMin", "60\n"}}, false, ""},
      {"SuppressionWindowStartsAfterThePass", "2027-01-05 10:00:00",
       {{"UpdatesSuppressedStartHour", "11"},
        {"UpdatesSuppressedStartMin", "30"},
        {"UpdatesSuppressedDurationMin", "60"}},
       false, ""},
      {"InsideTheSuppressionWindow", "2027-01-05 10:00:00",
       {{"UpdatesSuppressedStartHour", "09\n"}, {"UpdatesSuppressedStartMin", "30\n"},
        {"UpdatesSuppressedDurationMin", "120\n"}},
       true, "from 09:30 for 120 minutes"},
      {"InsideTheSuppressionWindowAcrossMidnight", "2027-01-06 01:00:00",
       {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedDurationMin", "240"}}, true,
       "from 22:00 for 240 minutes"},
      {"AfterTheSuppressionWindowAcrossMidnight", "2027-01-06 03:00:00",
       {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedDurationMin", "240"}}, false, ""},
      // The longest window, from midnight: the pass is inside it at 10:00.
      {"InsideTheLongestSuppressionWindow", "2027-01-05 10:00:00",
       {{"UpdatesSuppressedStartHour", "0"}, {"UpdatesSuppressedStartMin", "0"},
        {"UpdatesSuppressedDurationMin", "960"}},
       true, "from 00:00 for 960 minutes"},
      // A length of 0 is no window, whatever its start.
      {"SuppressionWindowOfNoLength", "2027-01-05 10:00:00",
       {{"UpdatesSuppressedStartHour", "9"}, {"UpdatesSuppressedDurationMin", "0"}}, false, ""},
      {"SuppressionWindowOfNoLengthWithoutAStart", "2027-01-05 10:00:00", {{"UpdatesSuppressedDurationMin", "0"}},
       false, ""},
  };
  for (const auto& c : windows) {
    PassRow r = Row(c.name);
    r.fakedStart = c.start;
    r.policy = c.window;
    if (c.inside) {
      // No request, nothing installed, nothing removed.
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
      r.folder = "2.0.5.3 2.0.7.12";
      r.log = std::string("[2]Updates are suppressed by policy ") + c.entry + ", no request now.\n";
      r.event = std::string("1006 6 Updates are suppressed by policy ") + c.entry + ": Zelvo stays at 2.0.7.12.";
    } else {
      Installs(r, "2.0.7.12 2.1.0.0");
      r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    }
    rows.push_back(r);
  }
  {
    // The service cannot be reached; the first check falls before the window, which
    // begins 20 minutes after the faked start, and the ticks go on until one falls
    // inside it. How many fail before that depends on the random delay: one to three.
    PassRow r = Row("RetriesRunIntoTheSuppressionWindow");
    r.fakedStart = "2027-01-05 10:00:00";
    r.policy = {{"UpdatesSuppressedStartHour", "10"},
                {"UpdatesSuppressedStartMin", "20"},
                {"UpdatesSuppressedDurationMin", "60"}};
    r.listening = false;
    r.realTimeouts = false;
    r.logPattern = "(" + Literal(kFailed) + "){2,4}" +
                   Literal("[2]Updates are suppressed by policy from 10:20 for 60 minutes, no request now.\n") +
                   Literal(kStopped);
    r.event = "1006 6 Updates are suppressed by policy from 10:20 for 60 minutes: Zelvo stays at 2.0.7.12.";
    rows.push_back(r);
  }
  // A window that cannot be read holds the pass as soon as the policy is read: no
  // delay, no request, nothing removed, and the value and the reason named.
  const char kFifo[] = "fifo";
  const struct {
    const char* name;
    std::map<std::string, std::string> window;  // kFifo: a FIFO stands there
    const char* value;
    const char* reason;
  } unreadable[] = {
      {"SuppressionStartHourNotANumber",
       {{"UpdatesSuppressedStartHour", "22h"}, {"UpdatesSuppressedDurationMin", "60"}}, "UpdatesSuppressedStartHour",
       "not a decimal number"},
      {"SuppressionStartHourSigned",
       {{"UpdatesSuppressedStartHour", "+5"}, {"UpdatesSuppressedDurationMin", "60"}}, "UpdatesSuppressedStartHour",
       "not a decimal number"},
      {"SuppressionStartHourEmpty",
       {{"UpdatesSuppressedStartHour", "\n"}, {"UpdatesSuppressedDurationMin", "60"}}, "UpdatesSuppressedStartHour",
       "not a decimal number"},
      {"SuppressionDurationWithABlank",
       {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedDurationMin", "60 "}},
       "UpdatesSuppressedDurationMin", "not a decimal number"},
      {"SuppressionStartHour24", {{"UpdatesSuppressedStartHour", "24"}, {"UpdatesSuppressedDurationMin", "60"}},
       "UpdatesSuppressedStartHour", "not from 0 to 23"},
      {"SuppressionStartMinute60",
       {{"UpdatesSuppressedStartHour", "22"},
        {"UpdatesSuppressedStartMin", "60"},
        {"UpdatesSuppressedDurationMin", "60"}},
       "UpdatesSuppressedStartMin", "not from 0 to 59"},
      {"SuppressionDuration961", {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedDurationMin", "961"}},
       "UpdatesSuppressedDurationMin", "not from 0 to 960"},
      {"SuppressionDurationHuge",
       {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedDurationMin", "4294967356"}},
       "UpdatesSuppressedDurationMin", "not from 0 to 960"},
      {"SuppressionDurationWithoutAStartHour", {{"UpdatesSuppressedDurationMin", "60"}}, "UpdatesSuppressedStartHour",
       "missing, while UpdatesSuppressedDurationMin is set"},
      {"SuppressionStartMinuteAlone", {{"UpdatesSuppressedStartMin", "30"}}, "UpdatesSuppressedStartHour",
       "missing, while UpdatesSuppressedStartMin is set"},
      {"SuppressionStartWithoutADuration",
       {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedStartMin", "30"}}, "UpdatesSuppressedDurationMin",
       "missing, while UpdatesSuppressedStartHour is set"},
      {"SuppressionStartHourIsAFifo", {{"UpdatesSuppressedStartHour", kFifo}, {"UpdatesSuppressedDurationMin", "60"}},
       "UpdatesSuppressedStartHour", "it cannot be read"},
      {"SuppressionDurationIsAFifo", {{"UpdatesSuppressedStartHour", "22"}, {"UpdatesSuppressedDurationMin", kFifo}},
       "UpdatesSuppressedDurationMin", "it cannot be read"},
  };
  for (const auto& c : unreadable) {
    PassRow r = Row(c.name);
    r.policy = c.window;
    // The FIFO only the administrators may write, as a value of theirs would be.
    for (const auto& [name, value] : c.window) {
      if (value != kFifo) continue;
      r.policy.erase(name);
      r.prepare = name == "UpdatesSuppressedStartHour"
                      ? [](const std::string& root, const std::string&) {
                          mkfifo((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo/"
                                         "UpdatesSuppressedStartHour")
                                     .c_str(),
                                 0600);
                        }
                      : [](const std::string& root, const std::string&) {
                          mkfifo((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo/"
                                         "UpdatesSuppressedDurationMin")
                                     .c_str(),
                                 0600);
                        };
    }
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.speed = "";
    r.maxRealSeconds = 10;
    r.folder = "2.0.5.3 2.0.7.12";
    r.log = std::string("[3]Policy ") + c.value + " cannot be used: " + c.reason + "; no request now.\n";
    r.event = std::string("1006 6 Policy ") + c.value + " cannot be used: " + c.reason + "; Zelvo stays at 2.0.7.12.";
    rows.push_back(r);
  }
  // A policy that is there but cannot be read may be the administrators' "off": the
  // pass is held as for a window that cannot be read, the key or value named.
  const struct {
    const char* name;
    std::map<std::string, std::string> policy;
    void (*prepare)(const std::string& root, const std::string& folder);
    const char* value;
    const char* reason;
  } unreadablePolicy[] = {
      {"UpdatesEnabledIsAFifo", {},
       [](const std::string& root, const std::string&) {
         const std::string key = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo";
         MakeDirs(key);
         EXPECT_EQ(mkfifo((key + "/UpdatesEnabled").c_str(), 0600), 0);
       },
       "UpdatesEnabled", "it cannot be read"},
      {"UpdatesEnabledOf128Bytes", {{"UpdatesEnabled", std::string(128, '0') + "\n"}}, nullptr, "UpdatesEnabled",
       "it is longer than 127 bytes"},
      {"TargetVersionPrefixIsAFifo", {{"UpdatesEnabled", "1\n"}},
       [](const std::string& root, const std::string&) {
         EXPECT_EQ(mkfifo((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo/"
                                  "TargetVersionPrefix")
                              .c_str(),
                          0600),
                   0);
       },
       "TargetVersionPrefix", "it cannot be read"},
      {"TargetVersionPrefixOf128Bytes", {{"TargetVersionPrefix", "2.0." + std::string(124, '9') + "\n"}}, nullptr,
       "TargetVersionPrefix", "it is longer than 127 bytes"},
      // The first that cannot be read is the one named: one entry.
      {"UpdatesEnabledIsAFifoBeforeABadWindow", {{"UpdatesSuppressedStartHour", "24"}, {"UpdatesSuppressedDurationMin", "60"}},
       [](const std::string& root, const std::string&) {
         EXPECT_EQ(mkfifo((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo/UpdatesEnabled")
                              .c_str(),
                          0600),
                   0);
       },
       "UpdatesEnabled", "it cannot be read"},
  };
  for (const auto& c : unreadablePolicy) {
    PassRow r = Row(c.name);
    r.policy = c.policy;
    r.prepare = c.prepare;
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.speed = "";
    r.maxRealSeconds = 10;
    r.folder = "2.0.5.3 2.0.7.12";
    r.kept = {"2.0.5.3/bin/zelvo.exe"};
    r.log = std::string("[3]Policy ") + c.value + " cannot be used: " + c.reason + "; no request now.\n";
    r.event = std::string("1006 6 Policy ") + c.value + " cannot be used: " + c.reason + "; Zelvo stays at 2.0.7.12.";
    rows.push_back(r);
  }
  {
    // The longest release line that can be read is read whole: the offer is outside it.
    PassRow r = Row("TargetVersionPrefixOf127Bytes");
    r.policy = {{"TargetVersionPrefix", "2.0." + std::string(123, '9') + "\n"}};
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.log = "[2]Offered version 2.1.0.0 is outside the policy's 2.0." + std::string(123, '9') +
            ", not installed.\n[2]Start to clean old installation...\n[2]Clean old installation done.\n";
    r.trail = kCheck;
    r.event = "1006 6 Offered version 2.1.0.0 is outside the policy's 2.0." + std::string(123, '9') +
              ", not installed; the clean-up removed 1 old version.";
    rows.push_back(r);
  }
  {
    // Another account's file where the key is counts as a key that others may change:
    // nobody else can hold the machine's updates.
    PassRow r = Row("PolicyKeyIsAnotherAccountsFile");
    r.prepare = [](const std::string& root, const std::string&) {
      const std::string above = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine";
      MakeDirs(above);
      WriteFile(above + "/Zelvo", "0\n");
      EXPECT_EQ(chown((above + "/Zelvo").c_str(), kNobodyId, kNobodyId), 0);
    };
    Installs(r, "2.0.7.12 2.1.0.0");
    r.log = std::string("[3]Policy SOFTWARE\\Policies\\Kestrine\\Zelvo ignored: others than the administrators may "
                        "change it.\n") +
            kInstalled;
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  {
    // In a key that another account may change, a window is no administrator's word,
    // even one the pass is inside.
    PassRow r = Row("SuppressionWindowInAKeyOthersMayChange");
    r.fakedStart = "2027-01-05 10:00:00";
    r.policy = {{"UpdatesSuppressedStartHour", "9"}, {"UpdatesSuppressedDurationMin", "120"}};
    r.prepare = [](const std::string& root, const std::string&) {
      chmod((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo").c_str(), 0777);
    };
    Installs(r, "2.0.7.12 2.1.0.0");
    r.log = std::string("[3]Policy SOFTWARE\\Policies\\Kestrine\\Zelvo ignored: others than the administrators may "
                        "change it.\n") +
            kInstalled;
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  {
    // Where no journal listens the pass is the same, and nothing waits for one.
    PassRow r = Row("NoJournal");
    r.journal = false;
    Installs(r, "2.0.7.12 2.1.0.0");
    rows.push_back(r);
  }
  return rows;
}

// ---- the ways a pass ends ---------------------------------------------------------

std::vector<PassRow> Outcomes() {
  std::vector<PassRow> rows;
  {
    // No delay and no request: the pass ends at once, in real time.
    PassRow r = Row("RecordUnreadable");
    r.record = false;
    r.speed = "";
    r.maxRealSeconds = 10;
    r.log = "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n";
    r.recordVersion = "";
    r.event = "1005 3 The record of Zelvo, HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrine\\Zelvo\\2.0, is not there or others "
              "than the administrators may change it.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("ArgumentsIgnoredAndAnEmptyVersion");
    r.version = "";
    r.arguments = {"--help", "extra"};
    r.speed = "";
    r.maxRealSeconds = 10;
    r.log = "[4]Get installed version failed.\n";
    r.recordVersion = "";
    r.event = "1005 3 The record of Zelvo names no installed version.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("ServiceUnreachableThroughTheRetries");
    r.realTimeouts = false;
    r.listening = false;
    r.speed = "x1000";
    r.log = Times(6, kFailed) + kStopped;
    r.event = "1002 4 The update service update.kestrine.example gave no usable answer, the last retry included: "
              "Zelvo stays at 2.0.7.12.";
    rows.push_back(r);
  }
  {
    // An error page is an unreadable answer: the check and its five retries fail alike.
    PassRow r = Row("ErrorPageThroughTheRetries");
    r.realTimeouts = false;
    r.routeAnswer = false;
    r.speed = "x1000";
    r.log = Times(6, std::string("[4]<unspecified file>(1): expected value\n") +
                         "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\\n\n" +
                         kFailed) +
            kStopped;
    r.trail = Times(6, kCheck);
    rows.push_back(r);
  }
  {
    // Anything but exactly "true" offers nothing: the old versions go.
    PassRow r = Row("NoUpgradeOffered");
    r.answer = R"({"can_update":"True"})";
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "stray.log", ".settings/user.ini", "2.0/shared.dat"};
    r.log = "[2]Start to clean old installation...\n[2]Clean old installation done.\n";
    r.folder = ".settings 2.0 2.0.7.12";
    r.trail = kCheck;
    r.event = "1001 6 Zelvo 2.0.7.12 is the latest release offered; the clean-up removed 1 old version.";
    rows.push_back(r);
  }
  {
    // No download, no report; the deletion of the file never written is reported.
    PassRow r = Row("InvalidUrl");
    r.answer = R"({"can_update":"true","description":"","dbid":77,"url":"ZelvoSetup.exe","version":"2.1.0.0",)"
               R"("md5":"{md5}"})";
    r.log = "[4]Download url is invalid.:ZelvoSetup.exe\n[2]Remove [{setup}] failed.\n";
    r.trail = kCheck;
    r.event = "1003 3 The download of Zelvo 2.1.0.0 was refused: its url is invalid.";
    rows.push_back(r);
  }
  {
    // Reset before any byte of the body: no digest check, no report, no setup, and
    // the empty file is deleted.
    PassRow r = Row("FailedDownload");
    r.serveRelease = false;
    r.download.dropAfter = 0;
    r.download.body = "never sent";
    r.log = "[4]Error 12030 in WinHttpQueryDataAvailable.\n";
    r.trail = std::string(kCheck) + kFetch;
    r.event = "1003 3 The download of Zelvo 2.1.0.0 was refused: it could not be downloaded whole.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("DigestMismatch");
    r.serveRelease = false;
    r.download = Body("tampered");
    r.log = "[4]Check download file digest failed.\n";
    r.trail = std::string(kCheck) + kFetch;
    r.event = "1003 3 The download of Zelvo 2.1.0.0 was refused: its MD5 digest is not the offer's.";
    rows.push_back(r);
  }
  {
    // The report is sent before the setup starts, and a failed one stops nothing.
    PassRow r = Row("FailedReportSetupStillRuns");
    r.report.dropAfter = 0;
    r.report.body = "never sent";
    r.log = std::string("[4]Post Error 12030 in QueryDataAvailable.\n") + kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("Installs");
    r.answer = R"({"can_update":"true","description":"fixes","dbid":-3,)"
               R"("url":"http://download.kestrine.example/releases/ZelvoSetup.exe",)"
               R"("version":"2.1.0.0","md5":"{md5}"})";
    r.log = kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + "request POST /api/v1/check_for_upgrade?dbid=-3\n" + kRan;
    rows.push_back(r);
  }
  {
    // The quoted path makes the setup file the program, with one argument.
    PassRow r = Row("InstallsIntoAFolderWithASpace");
    r.parent = "opt/Zelvo Files";
    r.log = kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  {
    // The exit code proves nothing; the record and the folder do.
    PassRow r = Row("SetupExitsNonZeroButInstalls");
    r.setup = {{"ZELVO_TEST_SETUP_EXIT", "3"}};
    r.log = kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  {
    PassRow r = Row("SetupWritesTheVersionInOtherCase");
    r.answer = R"({"can_update":"true","description":"","dbid":77,)"
               R"("url":"http://download.kestrine.example/releases/ZelvoSetup.exe",)"
               R"("version":"2.1.0.0-rc","md5":"{md5}"})";
    r.setup = {{"ZELVO_TEST_SETUP_VERSION", "2.1.0.0-RC"}};
    r.log = kNotInstalled;
    r.folder = "2.0.7.12 2.1.0.0-RC";
    r.recordVersion = "2.1.0.0-RC";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  {
    PassRow r = Row("SetupWritesTheVersionWithATrailingBlank");
    r.setup = {{"ZELVO_TEST_SETUP_VERSION", "2.1.0.0 "}};
    // The Path it writes names a version folder that Windows does not have, which
    // would stop only a clean-up; the version it writes is not the one offered.
    r.log = kNotInstalled;
    r.folder = "2.0.7.12 2.1.0.0 ";
    r.recordVersion = "2.1.0.0 ";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  {
    PassRow r = Row("SetupMakesNoVersionFolder");
    r.setup = {{"ZELVO_TEST_SETUP_FOLDER", "no"}};
    r.log = "[4]Install ZelvoSetup failed, version folder {folder}/2.1.0.0 not found.\n";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.event = "1004 3 The setup of Zelvo 2.1.0.0 ran, but its folder {folder}/2.1.0.0 is not there.";
    rows.push_back(r);
  }
  {
    // It cannot start: the check fails, and the file is still deleted.
    PassRow r = Row("SetupIsNotAProgram");
    r.release = "just text, no program\n";
    r.log = kNotInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport;
    r.event = "1004 3 The setup of Zelvo 2.1.0.0 did not start: it could not be started, error=193.";
    rows.push_back(r);
  }
  {
    // The product's folder on a mount that runs no program: the setup never starts.
    PassRow r = Row("SetupOnANoexecMount");
    r.prepare = [](const std::string&, const std::string& folder) {
      mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr);
      mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOEXEC, nullptr);
    };
    r.after = [](const std::string&, const std::string& folder) { umount2(folder.c_str(), MNT_DETACH); };
    r.log = kNotInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport;
    r.event = "1004 3 The setup of Zelvo 2.1.0.0 did not start: it could not be started, error=5.";
    rows.push_back(r);
  }
  {
    // Another setup put under the checked one's name after its check: neither runs.
    PassRow r = Row("SetupFileReplacedAfterItsCheck");
    r.atRequest = "/api/v1/check_for_upgrade";
    r.meanwhile = [](const std::string&, const std::string& folder) {
      WriteFile(folder + "/other.exe", ReadFile(ZELVO_TEST_SETUP_SCRIPT));
      rename((folder + "/other.exe").c_str(), (folder + "/ZelvoSetup.exe").c_str());
    };
    r.log = kNotInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport;
    r.event = "1004 3 The setup of Zelvo 2.1.0.0 did not start: the file is no longer the one checked.";
    rows.push_back(r);
  }
  {
    // The record loses its version while the service is asked: the clean-up removes
    // nothing and says why.
    PassRow r = Row("VersionEmptiedBeforeTheCleanUp");
    r.answer = R"({"can_update":"false"})";
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.atRequest = "/api/v1/upgrade";
    r.meanwhile = [](const std::string& root, const std::string&) {
      WriteFile(root + "/" + kKey + "/.Version.new", "\n");
      rename((root + "/" + kKey + "/.Version.new").c_str(), (root + "/" + kKey + "/Version").c_str());
    };
    r.log = "[2]Start to clean old installation...\n[4]Get installed version failed.\n"
            "[2]Clean old installation done.\n";
    r.folder = "2.0.5.3 2.0.7.12";
    r.recordVersion = "";
    r.trail = kCheck;
    r.event = "1005 3 The record of Zelvo names no installed version.";
    rows.push_back(r);
  }
  {
    // Where no /proc is mounted, the event still reaches the journal's socket.
    PassRow r = Row("EventWithoutProc");
    r.jailed = true;
    r.withoutProc = true;
    r.recordPath = "/opt/Zelvo/2.0.7.12\n";
    r.answer = R"({"can_update":"false"})";
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.log = "[2]Start to clean old installation...\n[2]Clean old installation done.\n";
    r.trail = kCheck;
    r.event = "1001 6 Zelvo 2.0.7.12 is the latest release offered; the clean-up removed 1 old version.";
    rows.push_back(r);
  }
  {
    // The setup leaves a folder where its file was: a file deletion never removes a
    // folder, and the success entry is not taken back.
    PassRow r = Row("SetupFileCannotBeDeleted");
    r.setup = {{"ZELVO_TEST_SETUP_REPLACE_WITH_FOLDER", "yes"}};
    r.log = std::string(kInstalled) + "[2]Remove [{setup}] failed.\n";
    r.folder = "2.0.7.12 2.1.0.0 ZelvoSetup.exe";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  return rows;
}

// ---- faults the pass must survive ---------------------------------------------------

std::vector<PassRow> Faults() {
  std::vector<PassRow> rows;
  {
    PassRow r = Row("ConnectionDroppedMidDownload");
    r.download.dropAfter = 100;
    r.releasePadding = 4096;
    r.log = "[4]Error 12030 in WinHttpQueryDataAvailable.\n";
    r.trail = std::string(kCheck) + kFetch;
    rows.push_back(r);
  }
  {
    // 30 faked seconds without a byte end the download.
    PassRow r = Row("HeadersThenNothing");
    r.realTimeouts = false;
    r.download.stallAfter = 0;
    r.log = "[4]Error 12002 in WinHttpQueryDataAvailable.\n";
    r.trail = std::string(kCheck) + kFetch;
    rows.push_back(r);
  }
  {
    // The download and the digest hold one piece at a time, whatever the size.
    PassRow r = Row("OneGibibyteSetupInFlatMemory");
    r.releasePadding = 1ul << 30;
    r.addressSpaceMiB = 256;
    r.maxRealSeconds = 120;
    r.log = kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  {
    // Root may write anywhere, so the pass runs as nobody, the folder nobody's but
    // not writable.
    PassRow r = Row("DownloadFolderNotWritable");
    r.asNobody = true;
    r.prepare = [](const std::string& root, const std::string& folder) {
      RunProgram({"chown", "-R", "nobody", root + "/var/lib", folder});
      chmod(folder.c_str(), 0555);
    };
    r.log = "[4]Open download as {setup} failed.\n[2]Remove [{setup}] failed.\n";
    r.trail = std::string(kCheck) + kFetch;
    rows.push_back(r);
  }
  {
    // Every log folder candidate fails: the console says so, the entries are lost,
    // and the pass still installs.
    PassRow r = Row("LogFolderCannotBeCreated");
    r.asNobody = true;
    r.prepare = [](const std::string& root, const std::string& folder) {
      RunProgram({"chown", "-R", "nobody", folder, root + "/" + kKey});
    };
    r.setup = {{"APPDATA", kUnset}, {"TEMP", kUnset}};
    // Nor can it make the pass's lock in a folder of root's: the pass goes on
    // without it and says nothing of it.
    r.console = "mkdir Path failed, error=5, path={root}/var/lib/Kestrine\n"
                "Get APPDATA Path failed, error=203\nGet TEMP Path failed, error=203\n";
    r.log = "";
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    rows.push_back(r);
  }
  {
    // A default ACL on the folder above hands another account write rights in every
    // folder made there, unless the pass gives the folders it makes their own.
    PassRow r = Row("LogFolderBelowADefaultAcl");
    r.prepare = [](const std::string& root, const std::string&) {
      ASSERT_TRUE(GiveUserWriteByAcl(root + "/var/lib", "default", kNobodyId));
    };
    Installs(r, "2.0.7.12 2.1.0.0");
    r.event = "1000 6 Zelvo updated from 2.0.7.12 to 2.1.0.0.";
    rows.push_back(r);
  }
  {
    PassRow r = Row("SetupKilledBySignal");
    r.setup = {{"ZELVO_TEST_SETUP_SIGNAL", "KILL"}};
    r.log = kNotInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport + "argument [/verysilent]\n";
    rows.push_back(r);
  }
  {
    // A setup that moves the product: the file removed is the one downloaded, in
    // the folder the record named before the setup ran.
    PassRow r = Row("SetupMovesTheProduct");
    r.setup = {{"ZELVO_TEST_SETUP_MOVE_TO", "{root}/srv/Zelvo"}};
    r.log = kInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.recordVersion = "2.1.0.0";
    rows.push_back(r);
  }
  return rows;
}

// What another local account, or a second pass, can put in the pass's way. Each row
// plants below the root and keeps something of its own in {root}/outside, which
// must be left exactly as it was.
const char kCleaned[] = "[2]Start to clean old installation...\n[2]Clean old installation done.\n";
const char kNothingNew[] = R"({"can_update":"false"})";
const char kNotTheVersion[] = "not the installed version's own folder, so nothing is cleaned";
const char kLogFolder[] = "/var/lib/Kestrine/Vantor/2.0";

void Plant(const std::string& root, const std::string& what, const std::string& at) {
  MakeDirs(root + "/outside/folder");
  WriteFile(root + "/outside/file", "outside");
  WriteFile(root + "/outside/folder/precious", "outside");
  MakeDirs(at.substr(0, at.rfind('/')));
  if (what == "dangling") {
    symlink((root + "/outside/created-by-the-pass").c_str(), at.c_str());
  } else if (what == "link") {
    symlink((root + "/outside/file").c_str(), at.c_str());
  } else if (what == "hardlink") {
    link((root + "/outside/file").c_str(), at.c_str());
  } else if (what == "fifo") {
    mkfifo(at.c_str(), 0666);
  } else if (what == "folderlink") {
    symlink((root + "/outside/folder").c_str(), at.c_str());
  }
}

std::vector<PassRow> LocalAttacks() {
  std::vector<PassRow> rows;
  // Whatever stands at the log's name is removed as itself; the pass's log is new.
  for (const char* what : {"dangling", "link", "hardlink", "fifo"}) {
    PassRow r = Row(std::string("LogPathIs_") + what);
    r.prepare = [](const std::string&, const std::string&) {};
    r.log = kInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.recordVersion = "2.1.0.0";
    r.folder = "2.0.7.12 2.1.0.0";
    rows.push_back(r);
  }
  rows[0].prepare = [](const std::string& root, const std::string&) {
    Plant(root, "dangling", root + kLogFolder + "/zelvo_update_log.txt");
  };
  rows[1].prepare = [](const std::string& root, const std::string&) {
    Plant(root, "link", root + kLogFolder + "/zelvo_update_log.txt");
  };
  rows[2].prepare = [](const std::string& root, const std::string&) {
    Plant(root, "hardlink", root + kLogFolder + "/zelvo_update_log.txt");
  };
  rows[3].prepare = [](const std::string& root, const std::string&) {
    Plant(root, "fifo", root + kLogFolder + "/zelvo_update_log.txt");
  };
  {
    // Another account made Kestrine first and Vantor a link: no folder of the chain
    // is the administrators', so there is no log at all.
    PassRow r = Row("LogFolderChainOwnedByAnotherUser");
    r.prepare = [](const std::string& root, const std::string&) {
      Plant(root, "folderlink", root + "/var/lib/Kestrine/Vantor");
      RunProgram({"chown", "-h", "nobody", root + "/var/lib/Kestrine", root + "/var/lib/Kestrine/Vantor"});
    };
    r.setup = {{"APPDATA", kUnset}, {"TEMP", kUnset}};
    r.console = "mkdir Path failed, error=183, path={root}/var/lib/Kestrine\n"
                "Get APPDATA Path failed, error=203\nGet TEMP Path failed, error=203\n"
                "Log folder not trusted, path={root}/var/lib/Kestrine, the pass runs without a log file\n";
    r.logFile = "var/lib/Kestrine/zelvo_update_log.txt";
    r.log = "";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.recordVersion = "2.1.0.0";
    r.folder = "2.0.7.12 2.1.0.0";
    rows.push_back(r);
  }
  {
    // Vantor another account's link in the administrators' Kestrine: the log falls
    // back to Kestrine.
    PassRow r = Row("VantorIsALink");
    r.prepare = [](const std::string& root, const std::string&) {
      Plant(root, "folderlink", root + "/var/lib/Kestrine/Vantor");
      lchown((root + "/var/lib/Kestrine/Vantor").c_str(), kNobodyId, kNobodyId);
      MakeDirs(root + "/outside/folder/2.0");
      WriteFile(root + "/outside/folder/2.0/zelvo_update_log.txt", "outside");
    };
    r.setup = {{"APPDATA", kUnset}, {"TEMP", kUnset}};
    r.console = "mkdir Path failed, error=183, path={root}/var/lib/Kestrine\n"
                "Get APPDATA Path failed, error=203\nGet TEMP Path failed, error=203\n";
    r.logFile = "var/lib/Kestrine/zelvo_update_log.txt";
    r.answer = kNothingNew;
    r.log = kCleaned;
    r.trail = kCheck;
    rows.push_back(r);
  }
  {
    // A mounted folder is a reparse point: never entered, its files all stay.
    PassRow r = Row("MountPointInTheTree");
    r.prepare = [](const std::string& root, const std::string& folder) {
      Plant(root, "", root + "/outside/x");
      MakeDirs(folder + "/old-mount");
      mount((root + "/outside/folder").c_str(), (folder + "/old-mount").c_str(), nullptr, MS_BIND, nullptr);
    };
    r.after = [](const std::string&, const std::string& folder) { umount2((folder + "/old-mount").c_str(), MNT_DETACH); };
    r.answer = kNothingNew;
    r.log = kCleaned;
    r.trail = kCheck;
    r.folder = "2.0.7.12 old-mount";
    rows.push_back(r);
  }
  {
    PassRow r = Row("LinkToAFolderStays");
    r.prepare = [](const std::string& root, const std::string& folder) {
      Plant(root, "folderlink", folder + "/old-link");
      Plant(root, "link", folder + "/old-file-link");
    };
    r.answer = kNothingNew;
    r.log = kCleaned;
    r.trail = kCheck;
    r.folder = "2.0.7.12 old-link";
    rows.push_back(r);
  }
  // A record that others may change is no record: nothing is asked, run or removed.
  const std::string unreadable = "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n";
  for (const char* name : {"KeyFolderWritableByOthers", "ValueOwnedByAnotherUser", "ValueWritableByTheGroup"}) {
    PassRow r = Row(name);
    r.speed = "";
    r.maxRealSeconds = 10;
    r.log = unreadable;
    rows.push_back(r);
  }
  rows[rows.size() - 3].prepare = [](const std::string& root, const std::string&) {
    chmod((root + "/" + kKey).c_str(), 0777);
  };
  rows[rows.size() - 2].prepare = [](const std::string& root, const std::string&) {
    RunProgram({"chown", "nobody", root + "/" + kKey + "/Path"});
  };
  rows[rows.size() - 1].prepare = [](const std::string& root, const std::string&) {
    chmod((root + "/" + kKey + "/Version").c_str(), 0664);
  };
  {
    // A relative path names a folder below wherever the pass started: nothing goes.
    PassRow r = Row("RelativePathRemovesNothing");
    r.prepare = [](const std::string& root, const std::string&) {
      WriteFile(root + "/" + kKey + "/Path", "opt/Zelvo/2.0.7.12\n");
    };
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.answer = kNothingNew;
    r.log = "[2]Start to clean old installation...\n"
            "[4]Path opt/Zelvo refused at opt/Zelvo: not a local folder below the root of a volume.\n"
            "[2]chdir failed: opt/Zelvo\n[2]Clean old installation done.\n";
    r.folder = "2.0.5.3 2.0.7.12";
    r.trail = kCheck;
    rows.push_back(r);
  }
  {
    // The quoted program name would end at the quote: the file at the cut path is a
    // setup program too, and must not run.
    PassRow r = Row("QuoteInTheInstallPath");
    r.parent = "opt/Ze\"lvo";
    r.prepare = [](const std::string& root, const std::string&) {
      WriteFile(root + "/opt/Ze", ReadFile(ZELVO_TEST_SETUP_SCRIPT));
      chmod((root + "/opt/Ze").c_str(), 0755);
    };
    r.log = kNotInstalled;
    r.trail = std::string(kCheck) + kFetch + kReport;
    r.event = "1004 3 The setup of Zelvo 2.1.0.0 did not start: its path holds a quote.";
    rows.push_back(r);
  }
  return rows;
}

// ---- paths that another account can steer ----------------------------------------------
// The pass runs as root; nobody is the other account. Each row is run for both
// branches: nothing outside may change, nothing of nobody's may run, and nothing is
// removed, downloaded or deleted through a path that another account could steer.

// The registry's folder moved beside etc, with a relative link of root's in its place.
void MoveHiveBehindALink(const std::string& root) {
  rename((root + "/etc/registry").c_str(), (root + "/srv-registry").c_str());
  symlink("../srv-registry", (root + "/etc/registry").c_str());
}

// A row whose installation folder the pass refuses, with the one old version left: in
// either branch the refusal entry, then the branch's own lines (for the update, the
// deletion's entry too, as after any download that could not be made), and nothing
// removed, downloaded or run.
void Refused(PassRow& r, bool update, const std::string& refusal) {
  r.folder = "2.0.5.3 2.0.7.12";
  r.trail = kCheck;
  // The event repeats the refusal's entry.
  const std::string entry = refusal.substr(3, refusal.size() - 4);
  if (update) {
    r.log = refusal + "[4]Open download as {setup} failed.\n[2]Remove [{setup}] failed.\n";
    r.event = "1005 3 Zelvo 2.1.0.0 was not downloaded: " + entry;
  } else {
    r.answer = kNothingNew;
    r.log = "[2]Start to clean old installation...\n" + refusal +
            "[2]chdir failed: {folder}\n[2]Clean old installation done.\n";
    r.event = "1005 3 The clean-up removed nothing: " + entry;
  }
}

// The names in a folder, sorted, as a row expects them.
std::string Listing(const std::string& folder);

// `count` links in a row in root/links, from l0 on, the last to srv/opt, with opt the
// administrator's link to the first.
void LinkChain(const std::string& root, int count) {
  MakeDirs(root + "/srv");
  rename((root + "/opt").c_str(), (root + "/srv/opt").c_str());
  symlink("links/l0", (root + "/opt").c_str());
  MakeDirs(root + "/links");
  for (int i = 0; i < count; ++i) {
    symlink(i == count - 1 ? "../srv/opt" : ("l" + std::to_string(i + 1)).c_str(),
            (root + "/links/l" + std::to_string(i)).c_str());
  }
}

std::vector<PassRow> PathAttacks() {
  struct Attack {
    const char* name;
    void (*prepare)(const std::string& root, const std::string& folder);
    const char* reason;  // as the refusal entry gives it
  };
  const Attack attacks[] = {
      {"FolderAboveWritableByOthers",
       [](const std::string& root, const std::string&) { chmod((root + "/opt").c_str(), 0777); },
       "another account may remove, rename or re-permission it"},
      {"StickyFolderAboveWithAUsersInstallFolder",
       [](const std::string& root, const std::string& folder) {
         chmod((root + "/opt").c_str(), 01777);
         chown(folder.c_str(), kNobodyId, kNobodyId);
       },
       "owned by another account"},
      // The user's link in a sticky folder names a folder of root's outside: as the
      // pass would find it after the user swapped the real folder away.
      {"UsersLinkAtTheTop",
       [](const std::string& root, const std::string& folder) {
         Plant(root, "", root + "/outside/x");
         chmod((root + "/opt").c_str(), 01777);
         rename(folder.c_str(), (root + "/outside/Zelvo").c_str());
         symlink((root + "/outside/Zelvo").c_str(), folder.c_str());
         lchown(folder.c_str(), kNobodyId, kNobodyId);
       },
       "a link, junction or mount point that another account made"},
      {"InstallFolderWritableByOthers",
       [](const std::string&, const std::string& folder) { chmod(folder.c_str(), 0777); },
       "another account may write in it"}};
  std::vector<PassRow> rows;
  for (const Attack& attack : attacks) {
    for (const bool update : {false, true}) {
      PassRow r = Row(std::string(attack.name) + (update ? "_Update" : "_CleanUp"));
      r.prepare = attack.prepare;
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
      Refused(r, update, std::string("[4]Path {folder} refused at {folder}: ") + attack.reason + ".\n");
      rows.push_back(r);
    }
  }
  {
    // Another account may write the key's parent: it could put another product's key
    // in the record's place. The record is no record then.
    PassRow r = Row("KeyParentWritableByOthers");
    r.prepare = [](const std::string& root, const std::string&) {
      chmod((root + "/" + kKey + "/..").c_str(), 0777);
    };
    r.speed = "";
    r.maxRealSeconds = 10;
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.folder = "2.0.5.3 2.0.7.12";
    r.log = "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n";
    rows.push_back(r);
  }
  {
    // Another account that may write the key above puts its link at the record's key
    // name, to another product's key: the link is never opened as the record, so the
    // other product is neither cleaned nor installed into.
    PassRow r = Row("UsersLinkAtTheRecordsKeyName");
    r.prepare = [](const std::string& root, const std::string&) {
      const std::string keys = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine";
      MakeDirs(keys + "/Other/1.0");
      WriteFile(keys + "/Other/1.0/Path", root + "/opt/Other/1.0\n");
      WriteFile(keys + "/Other/1.0/Version", "1.0\n");
      MakeDirs(root + "/opt/Other/1.0");
      MakeDirs(root + "/opt/Other/0.9");
      WriteFile(root + "/opt/Other/1.0/other.exe", "the other product");
      WriteFile(root + "/opt/Other/0.9/old.exe", "the other product's old version");
      chmod((keys + "/Zelvo").c_str(), 0777);
      RemoveTree(keys + "/Zelvo/2.0");
      symlink("../Other/1.0", (keys + "/Zelvo/2.0").c_str());
      lchown((keys + "/Zelvo/2.0").c_str(), kNobodyId, kNobodyId);
    };
    r.after = [](const std::string& root, const std::string&) {
      EXPECT_EQ(ReadFile(root + "/opt/Other/0.9/old.exe"), "the other product's old version");
      EXPECT_FALSE(Exists(root + "/opt/Other/ZelvoSetup.exe"));
    };
    r.speed = "";
    r.maxRealSeconds = 10;
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.folder = "2.0.5.3 2.0.7.12";
    r.log = "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n";
    r.recordVersion = "1.0";  // read through the link: the other product's record is whole
    rows.push_back(r);
  }
  {
    // Keys above the record are judged as folders above: others may add keys and set
    // values there, as vendors' keys often let them, but not take the record's key
    // away. The pass goes on.
    PassRow r = Row("KeysAboveThatOthersMayAddTo");
    r.prepare = [](const std::string& root, const std::string&) {
      const std::string vendor = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine";
      chmod(vendor.c_str(), 01777);
      WriteFile(vendor + "/Setting", "users may set it");
      chmod((vendor + "/Setting").c_str(), 0666);
    };
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.answer = kNothingNew;
    r.log = kCleaned;
    r.trail = kCheck;
    rows.push_back(r);
  }
  // The registry's own folders above the record, from the root of the file system:
  // one that another account may steer could put another record in the machine's.
  // An administrator's link on the way is followed; another account's is not.
  struct Hive {
    const char* name;
    void (*prepare)(const std::string& root, const std::string& folder);
    bool refused;
  };
  for (const Hive& h :
       {Hive{"RegistryFolderWritableByOthers",
             [](const std::string& root, const std::string&) { chmod((root + "/etc/registry").c_str(), 0777); }, true},
        Hive{"EtcWritableByOthers", [](const std::string& root, const std::string&) { chmod((root + "/etc").c_str(), 0777); },
             true},
        Hive{"HiveOwnedByAUser",
             [](const std::string& root, const std::string&) {
               chown((root + "/etc/registry/HKEY_LOCAL_MACHINE").c_str(), kNobodyId, kNobodyId);
             },
             true},
        Hive{"UsersLinkToTheHive",
             [](const std::string& root, const std::string&) {
               MoveHiveBehindALink(root);
               lchown((root + "/etc/registry").c_str(), kNobodyId, kNobodyId);
             },
             true},
        Hive{"AdministratorsLinkToTheHive",
             [](const std::string& root, const std::string&) { MoveHiveBehindALink(root); }, false}}) {
    PassRow r = Row(h.name);
    r.prepare = h.prepare;
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.answer = kNothingNew;
    if (h.refused) {
      r.speed = "";
      r.maxRealSeconds = 10;
      r.folder = "2.0.5.3 2.0.7.12";
      r.log = "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n";
      r.recordVersion = "2.0.7.12";
    } else {
      r.log = kCleaned;
      r.trail = kCheck;
    }
    rows.push_back(r);
  }
  {
    // The folders above the all-users folder: with one that others may steer, the
    // log folder is neither made nor used there, and the pass goes on without a log.
    PassRow r = Row("AllUsersFolderAboveWritableByOthers");
    r.prepare = [](const std::string& root, const std::string&) { chmod((root + "/var").c_str(), 0777); };
    r.after = [](const std::string& root, const std::string&) {
      EXPECT_FALSE(Exists(root + "/var/lib/Kestrine"));
      chmod((root + "/var").c_str(), 0755);
    };
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.answer = kNothingNew;
    r.console = "mkdir Path failed, error=5, path={root}/var/lib/Kestrine\n"
                "Get APPDATA Path failed, error=203\nGet TEMP Path failed, error=203\n";
    r.trail = kCheck;
    rows.push_back(r);
  }
  {
    // The name of a folder that cannot be entered is written escaped: it cannot start
    // a line that reads like an entry.
    PassRow r = Row("ForgedEntryThroughAFolderName");
    r.asNobody = true;
    r.prepare = [](const std::string& root, const std::string& folder) {
      RunProgram({"chown", "-R", "nobody", root + "/var/lib"});
      const std::string forged = folder + "/old\r\n[2]Mon 14:03:07 2014-07-21\r\nUpdate ZelvoSetup successfully.\r\n";
      MakeDirs(forged);
      chmod(forged.c_str(), 0700);
    };
    r.answer = kNothingNew;
    r.log = "[2]Start to clean old installation...\n"
            "[2]chdir failed: {folder}/old\\r\\n[2]Mon 14:03:07 2014-07-21\\r\\nUpdate ZelvoSetup successfully.\\r\\n\n"
            "[2]Clean old installation done.\n";
    r.folder = "2.0.7.12 old\r [2]Mon 14:03:07 2014-07-21\r Update ZelvoSetup successfully.\r ";
    r.trail = kCheck;
    rows.push_back(r);
  }
  return rows;
}

// ---- layouts that administrators make ------------------------------------------------
// Links and mounts an administrator made on the way to the product are followed, and
// where they lead is judged like any path: the product updates and cleans. The same
// places made by another account stay refused, and the log says why.
std::vector<PassRow> Layouts() {
  struct Layout {
    const char* name;
    const char* parent;  // the product's folder as the record names it
    void (*prepare)(const std::string& root, const std::string& folder);
    void (*after)(const std::string& root, const std::string& folder);
    // "piece: reason" of the refusal entry, the piece of the record's path relative to
    // the root (behind a link the reason says where it led); null: it works.
    const char* refused;
  };
  auto relink = [](const std::string& from, const std::string& to, const std::string& target) {
    MakeDirs(to.substr(0, to.rfind('/')));
    rename(from.c_str(), to.c_str());
    symlink(target.c_str(), from.c_str());
  };
  static auto relinkRoot = relink;
  const Layout layouts[] = {
      {"OptAnAdministratorsLinkElsewhere", "opt/Zelvo",
       [](const std::string& root, const std::string&) { relinkRoot(root + "/opt", root + "/srv/opt", root + "/srv/opt"); },
       nullptr, nullptr},
      {"OptAnAdministratorsRelativeLink", "opt/Zelvo",
       [](const std::string& root, const std::string&) { relinkRoot(root + "/opt", root + "/var/opt", "var/opt"); },
       nullptr, nullptr},
      {"MergedUsrLinkOnTheWay", "lib/Zelvo",
       [](const std::string& root, const std::string&) { relinkRoot(root + "/lib", root + "/usr/lib", "usr/lib"); },
       nullptr, nullptr},
      {"OptItsOwnFileSystem", "opt/Zelvo",
       [](const std::string& root, const std::string&) {
         MakeDirs(root + "/volume");
         rename((root + "/opt").c_str(), (root + "/volume/opt").c_str());
         MakeDirs(root + "/opt");
         mount((root + "/volume/opt").c_str(), (root + "/opt").c_str(), nullptr, MS_BIND, nullptr);
       },
       [](const std::string& root, const std::string&) { umount2((root + "/opt").c_str(), MNT_DETACH); }, nullptr},
      {"ProductFolderMountedOntoItself", "opt/Zelvo",
       [](const std::string&, const std::string& folder) {
         mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr);
       },
       [](const std::string&, const std::string& folder) { umount2(folder.c_str(), MNT_DETACH); }, nullptr},
      {"OptAUsersLink", "opt/Zelvo",
       [](const std::string& root, const std::string&) {
         relinkRoot(root + "/opt", root + "/srv/opt", root + "/srv/opt");
         lchown((root + "/opt").c_str(), kNobodyId, kNobodyId);
       },
       nullptr, "opt: a link, junction or mount point that another account made"},
      {"OptAUsersFolder", "opt/Zelvo",
       [](const std::string& root, const std::string&) { chown((root + "/opt").c_str(), kNobodyId, kNobodyId); },
       nullptr, "opt: owned by another account"},
      {"AnAdministratorsLinkToAUsersFolder", "opt/Zelvo",
       [](const std::string& root, const std::string&) {
         relinkRoot(root + "/opt", root + "/srv/opt", root + "/srv/opt");
         chown((root + "/srv").c_str(), kNobodyId, kNobodyId);
       },
       nullptr, "opt: owned by another account, at {root}/srv behind its link"},
      // An administrator's link whose target passes through a user's link: each link
      // is judged where it stands, so the user's is never followed to the root
      // folder it names.
      {"AnAdministratorsLinkThroughAUsersLink", "opt/Zelvo",
       [](const std::string& root, const std::string& folder) {
         LinkThroughAUsersLink(root, folder, root + "/victim");
       },
       nullptr,
       "opt/Zelvo: a link, junction or mount point that another account made, at {root}/users/z behind its link"},
      // The same inside a folder that an administrator's link leads to.
      {"AUsersLinkInsideAnAdministratorsLinkTarget", "opt/Zelvo",
       [](const std::string& root, const std::string& folder) {
         relinkRoot(root + "/opt", root + "/srv/opt", "srv/opt");
         chmod((root + "/srv/opt").c_str(), 01777);
         rename((root + "/srv/opt/Zelvo").c_str(), (root + "/backup").c_str());
         symlink((root + "/backup").c_str(), folder.c_str());
         lchown(folder.c_str(), kNobodyId, kNobodyId);
       },
       nullptr, "opt/Zelvo: a link, junction or mount point that another account made, at {root}/srv/opt/Zelvo behind "
                "its link"},
      // Forty links on the way are followed, as Linux follows them; the forty-first is
      // refused and the entry says so.
      {"FortyLinksOnTheWay", "opt/Zelvo", [](const std::string& root, const std::string&) { LinkChain(root, 39); },
       nullptr, nullptr},
      {"FortyOneLinksOnTheWay", "opt/Zelvo", [](const std::string& root, const std::string&) { LinkChain(root, 40); },
       nullptr, "opt: more than 40 links, at {root}/links/l39 behind its link"},
      // POSIX ACLs count like the mode: what the product's folder passes on to the new
      // version's folder, and a folder above that lets a user remove what is in it.
      {"DefaultAclGivesAUserWrite", "opt/Zelvo",
       [](const std::string&, const std::string& folder) {
         ASSERT_TRUE(GiveUserWriteByAcl(folder, "default", kNobodyId));
       },
       nullptr, "opt/Zelvo: another account may write in it"},
      {"AccessAclAboveGivesAUserWrite", "opt/Zelvo",
       [](const std::string& root, const std::string&) {
         ASSERT_TRUE(GiveUserWriteByAcl(root + "/opt", "access", kNobodyId));
       },
       nullptr, "opt/Zelvo: another account may remove, rename or re-permission it"},
  };
  std::vector<PassRow> rows;
  for (const Layout& layout : layouts) {
    for (const bool update : {false, true}) {
      PassRow r = Row(std::string(layout.name) + (update ? "_Update" : "_CleanUp"));
      r.parent = layout.parent;
      r.prepare = layout.prepare;
      r.after = layout.after;
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
      if (layout.refused != nullptr) {
        Refused(r, update, "[4]Path {folder} refused at {root}/" + std::string(layout.refused) + ".\n");
        if (std::string(layout.name) == "FortyOneLinksOnTheWay") {
          // The kernel follows no more links than the walk does: the folder is seen
          // where the links lead.
          r.folder.clear();
          r.after = [](const std::string& root, const std::string&) {
            EXPECT_EQ(Listing(root + "/srv/opt/Zelvo"), "2.0.5.3 2.0.7.12");
          };
        }
      } else if (update) {
        Installs(r, "2.0.5.3 2.0.7.12 2.1.0.0");
      } else {
        r.answer = kNothingNew;
        r.log = kCleaned;
        r.trail = kCheck;
      }
      rows.push_back(r);
    }
  }
  return rows;
}

// ---- records that are slightly off ------------------------------------------------------
// What installers and admins really write. None of them may cost the installed
// version, the folder the record names, or anything above the product's folder.

// The row's root made the root of a file system for chroot: the system's programs
// and libraries bound read-only, and /proc (both, being mounts, never entered by the
// clean-up), the name service files, the binary under test.
void MakeJail(const std::string& root, bool withProc = true) {
  MakeDirs(root + "/usr");
  MakeDirs(root + "/dev/shm");
  MakeDirs(root + "/etc");
  MakeDirs(root + "/zelvo");
  MakeDirs(root + "/proc");
  ASSERT_EQ(mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  // The sanitizers' runtime reads its options from /proc before the C library runs.
  if (withProc) {
    ASSERT_EQ(mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  }
  ASSERT_EQ(mount(nullptr, (root + "/usr").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", (root + "/dev/shm").c_str(), "tmpfs", 0, nullptr), 0);
  for (const std::string link : {"bin", "lib", "lib64", "sbin"}) symlink(("usr/" + link).c_str(), (root + "/" + link).c_str());
  for (const std::string file : {"hosts", "nsswitch.conf", "ld.so.cache"}) {
    WriteFile(root + "/etc/" + file, ReadFile("/etc/" + file));
  }
  WriteFile(root + "/zelvo/zelvo-updater", ReadFile(ZELVO_UPDATER_BINARY));
  chmod((root + "/zelvo/zelvo-updater").c_str(), 0755);
}

void LeaveJail(const std::string& root) {
  umount2((root + "/usr").c_str(), MNT_DETACH);
  umount2((root + "/dev/shm").c_str(), MNT_DETACH);
  umount2((root + "/proc").c_str(), MNT_DETACH);
}

std::vector<PassRow> Records() {
  std::vector<PassRow> rows;
  const std::vector<std::string> versions{"2.0.5.3/bin/zelvo.exe", "2.0.7.12/bin/zelvo.exe"};
  {
    PassRow r = Row("TrailingSeparator");
    r.recordPath = "{folder}/2.0.7.12//\n";
    r.extraFiles = versions;
    r.answer = kNothingNew;
    r.log = kCleaned;
    r.trail = kCheck;
    r.kept = {"2.0.7.12/bin/zelvo.exe"};
    rows.push_back(r);
  }
  {
    // A last folder that is not the version's proves no product folder: it could be
    // the product's own, and the folder above the vendor's. Nothing is removed.
    PassRow r = Row("LastFolderIsNotTheVersion");
    r.recordPath = "{folder}/current\n";
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "current/bin/zelvo.exe", "old/current/x"};
    r.answer = kNothingNew;
    r.log = "[2]Start to clean old installation...\n[4]Path {folder}/current refused at {folder}/current: " +
            std::string(kNotTheVersion) + ".\n[2]Clean old installation done.\n";
    r.trail = kCheck;
    r.folder = "2.0.5.3 2.0.7.12 current old";
    r.kept = {"2.0.5.3/bin/zelvo.exe", "current/bin/zelvo.exe", "old/current/x"};
    rows.push_back(r);
  }
  {
    // An administrator's record that names the product's folder itself, without a
    // separator after it: the vendor's folder above holds another product, which stays.
    PassRow r = Row("ProductFolderItselfBesideAnotherProduct");
    r.parent = "opt/Kestrine/Zelvo";
    r.recordPath = "{folder}\n";
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
    r.prepare = [](const std::string& root, const std::string&) {
      MakeDirs(root + "/opt/Kestrine/Other/1.0");
      WriteFile(root + "/opt/Kestrine/Other/1.0/other.exe", "another product");
      WriteFile(root + "/opt/Kestrine/readme.txt", "the vendor's");
    };
    r.after = [](const std::string& root, const std::string&) {
      EXPECT_EQ(ReadFile(root + "/opt/Kestrine/Other/1.0/other.exe"), "another product");
      EXPECT_EQ(ReadFile(root + "/opt/Kestrine/readme.txt"), "the vendor's");
    };
    r.answer = kNothingNew;
    r.log = "[2]Start to clean old installation...\n[4]Path {folder} refused at {folder}: " +
            std::string(kNotTheVersion) + ".\n[2]Clean old installation done.\n";
    r.trail = kCheck;
    r.folder = "2.0.5.3 2.0.7.12";
    r.kept = {"2.0.5.3/bin/zelvo.exe"};
    rows.push_back(r);
  }
  {
    PassRow r = Row("ValuesEndInCrLf");
    r.recordPath = "{folder}/2.0.7.12\r\n";
    r.prepare = [](const std::string& root, const std::string&) {
      WriteFile(root + "/" + kKey + "/Version", "2.0.7.12\r\n");
    };
    r.extraFiles = versions;
    r.answer = kNothingNew;
    r.log = kCleaned;
    r.trail = kCheck;
    r.recordVersion = "2.0.7.12\r";
    r.kept = {"2.0.7.12/bin/zelvo.exe"};
    rows.push_back(r);
  }
  // Windows holds one key or value for a name whatever its case; a key folder here
  // can hold several spellings. Another account's beside the administrators' is
  // passed over with one entry at each read of the record, and the administrators'
  // record is the one read; two of the administrators' are refused, naming both.
  const struct {
    const char* name;
    bool record;  // the record as usual; else the row's prepare writes it
    void (*prepare)(const std::string& root, const std::string& folder);
    const char* entry;      // at each read; "" where the record is refused
    const char* refusal;    // "" where the record is read
  } spellings[] = {
      {"UsersKeyBesideTheRecordsOtherSpelling", false,
       [](const std::string& root, const std::string& folder) {
         const std::string software = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE";
         MakeDirs(software + "/kestrine/zelvo/2.0");
         WriteFile(software + "/kestrine/zelvo/2.0/Path", folder + "/2.0.7.12\n");
         WriteFile(software + "/kestrine/zelvo/2.0/Version", "2.0.7.12\n");
         MakeDirs(software + "/Kestrine");
         chown((software + "/Kestrine").c_str(), kNobodyId, kNobodyId);
         chmod(software.c_str(), 01777);
       },
       "[3]Key SOFTWARE\\Kestrine ignored beside SOFTWARE\\kestrine: others than the administrators may change it.\n",
       ""},
      {"UsersKeyBesideTheRecordsKey", true,
       [](const std::string& root, const std::string&) {
         const std::string software = root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE";
         MakeDirs(software + "/kestrine/zelvo/2.0");
         WriteFile(software + "/kestrine/zelvo/2.0/Path", root + "/opt/Other/1.0\n");
         WriteFile(software + "/kestrine/zelvo/2.0/Version", "1.0\n");
         RunProgram({"chown", "-R", "nobody", software + "/kestrine"});
         chmod(software.c_str(), 01777);
       },
       "[3]Key SOFTWARE\\kestrine ignored beside SOFTWARE\\Kestrine: others than the administrators may change it.\n",
       ""},
      {"RecordsKeySpelledTwiceByTheAdministrators", true,
       [](const std::string& root, const std::string&) {
         MakeDirs(root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/kestrine");
       },
       "", "[3]Key SOFTWARE\\Kestrine is spelled twice: Kestrine and kestrine.\n"},
      {"RecordsValueSpelledTwiceByTheAdministrators", true,
       [](const std::string& root, const std::string&) { WriteFile(root + "/" + kKey + "/VERSION", "2.1.0.0\n"); },
       "", "[3]Key SOFTWARE\\Kestrine\\Zelvo\\2.0 holds a value spelled twice: VERSION and Version.\n"},
  };
  for (const auto& c : spellings) {
    PassRow r = Row(c.name);
    r.record = c.record;
    r.prepare = c.prepare;
    if (*c.refusal != '\0') {
      r.speed = "";
      r.maxRealSeconds = 10;
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe"};
      r.folder = "2.0.5.3 2.0.7.12";
      r.log = std::string(c.refusal) + "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n";
    } else {
      r.extraFiles = versions;
      r.answer = kNothingNew;
      r.log = std::string(c.entry) + "[2]Start to clean old installation...\n" + c.entry +
              "[2]Clean old installation done.\n";
      r.trail = kCheck;
      r.kept = {"2.0.7.12/bin/zelvo.exe"};
    }
    rows.push_back(r);
  }
  // How "Path" names the product's folder and the installed version's folder in it,
  // through both branches. The update branch downloads into the product's folder; the
  // clean-up removes the old version there, only when the version's folder is there.
  struct Named {
    const char* name;
    std::string path;  // {folder} is the product's folder
    std::string kept;  // the version's folder that the clean-up keeps
  };
  for (const Named& n : {Named{"VersionFolder", "{folder}/2.0.7.12", "2.0.7.12"},
                         Named{"VersionFolderAndTrailingSeparators", "{folder}/2.0.7.12//", "2.0.7.12"},
                         Named{"ProductFolderWithATrailingSeparator", "{folder}/", "2.0.7.12"},
                         Named{"AnotherLastFolder", "{folder}/current", "current"}}) {
    for (const bool update : {false, true}) {
      PassRow r = Row(std::string("Names") + n.name + (update ? "_Update" : "_CleanUp"));
      r.recordPath = n.path + "\n";
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe", n.kept + "/bin/zelvo.exe"};
      if (update) {
        r.log = kInstalled;
        r.folder = n.kept == "2.0.7.12" ? "2.0.5.3 2.0.7.12 2.1.0.0" : "2.0.5.3 2.0.7.12 2.1.0.0 current";
        r.recordVersion = "2.1.0.0";
        r.trail = std::string(kCheck) + kFetch + kReport + kRan;
      } else if (n.kept == "2.0.7.12") {
        r.answer = kNothingNew;
        r.log = kCleaned;
        r.folder = "2.0.7.12";
        r.trail = kCheck;
      } else {
        r.answer = kNothingNew;
        r.log = "[2]Start to clean old installation...\n[4]Path {folder}/current refused at {folder}/current: " +
                std::string(kNotTheVersion) + ".\n[2]Clean old installation done.\n";
        r.folder = "2.0.5.3 2.0.7.12 current";
        r.trail = kCheck;
      }
      r.kept = {n.kept + "/bin/zelvo.exe"};
      rows.push_back(r);
    }
  }
  // Records that name a version folder that is not there as a folder: a setup that
  // wrote the record and failed, a value with a stray line end, a file. The update
  // branch still installs; the clean-up removes nothing and says why.
  struct Unproven {
    const char* name;
    std::string path;    // "Path"'s bytes, {folder} expanded
    std::string shown;   // the version's folder as the log shows it
    bool file;           // a file stands at the version's name
  };
  for (const Unproven& u : {Unproven{"NoVersionFolder", "{folder}/2.0.7.12\n", "2.0.7.12", false},
                            Unproven{"NoVersionFolderTrailingSeparator", "{folder}/\n", "2.0.7.12", false},
                            Unproven{"VersionIsAFile", "{folder}/2.0.7.12/\n", "2.0.7.12", true}}) {
    for (const bool update : {false, true}) {
      PassRow r = Row(std::string(u.name) + (update ? "_Update" : "_CleanUp"));
      r.recordPath = u.path;
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "stray.log"};
      if (u.file) {
        r.prepare = [](const std::string&, const std::string& folder) {
          rmdir((folder + "/2.0.7.12").c_str());
          WriteFile(folder + "/2.0.7.12", "a file");
        };
      } else {
        r.prepare = [](const std::string&, const std::string& folder) { rmdir((folder + "/2.0.7.12").c_str()); };
      }
      const std::string before = u.file ? "2.0.5.3 2.0.7.12 stray.log" : "2.0.5.3 stray.log";
      if (update) {
        r.log = kInstalled;
        r.folder = u.file ? "2.0.5.3 2.0.7.12 2.1.0.0 stray.log" : "2.0.5.3 2.1.0.0 stray.log";
        r.recordVersion = "2.1.0.0";
        r.trail = std::string(kCheck) + kFetch + kReport + kRan;
      } else {
        r.answer = kNothingNew;
        r.log = "[2]Start to clean old installation...\n[4]Path {folder}/" + u.shown + " refused at {folder}/" +
                u.shown + ": not there as a plain folder.\n[2]Clean old installation done.\n";
        r.folder = before;
        r.trail = kCheck;
      }
      r.kept = {"2.0.5.3/bin/zelvo.exe"};
      rows.push_back(r);
    }
  }
  // Pieces that name another folder than they read: the record is no use, the log
  // says which piece, and the pass ends before it asks the service anything.
  struct Off {
    const char* name;
    std::string bytes;  // "Path"'s bytes
    std::string shown;  // the path as the entry shows it
    std::string piece;  // the piece refused, as the entry shows it
    const char* reason;
  };
  const char* const kDots = "a . or .. piece";
  const char* const kEnds = "a piece that ends in a blank or a dot";
  const char* const kControl = "a control character in a piece";
  for (const Off& o : {Off{"DotAtTheEnd", "{folder}/2.0.7.12/.\n", "{folder}/2.0.7.12/.", "{folder}/2.0.7.12/.", kDots},
                       Off{"DotDotAtTheEnd", "{folder}/2.0.7.12/..\n", "{folder}/2.0.7.12/..", "{folder}/2.0.7.12/..",
                           kDots},
                       Off{"DotAndSeparatorAtTheEnd", "{folder}/2.0.7.12/./\n", "{folder}/2.0.7.12/./",
                           "{folder}/2.0.7.12/.", kDots},
                       Off{"DotInTheMiddle", "{folder}/./2.0.7.12\n", "{folder}/./2.0.7.12", "{folder}/.", kDots},
                       Off{"ParentIsTheRootThroughADot", "/./2.0.7.12\n", "/./2.0.7.12", "/.", kDots},
                       Off{"LineFeedBeforeTheSeparator", "{folder}/2.0.7.12\n/\n", "{folder}/2.0.7.12\\n/",
                           "{folder}/2.0.7.12\\n", kControl}}) {
    PassRow r = Row(std::string("Refuses") + o.name);
    r.recordPath = o.bytes;
    r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "stray.log"};
    r.log = "[4]Path " + o.shown + " refused at " + o.piece + ": " + o.reason + ".\n[4]Get installed version failed.\n";
    r.folder = "2.0.5.3 2.0.7.12 stray.log";
    rows.push_back(r);
  }
  // A stray character at the end of the version's own folder: the product's folder
  // is plain, so the update goes there, but the clean-up proves nothing and says so.
  for (const Off& o : {Off{"TrailingBlank", "{folder}/2.0.7.12 \n", "{folder}/2.0.7.12 ", "{folder}/2.0.7.12 ", kEnds},
                       Off{"TrailingDot", "{folder}/2.0.7.12.\n", "{folder}/2.0.7.12.", "{folder}/2.0.7.12.", kEnds},
                       Off{"CarriageReturnOnly", "{folder}/2.0.7.12\r", "{folder}/2.0.7.12\\r", "{folder}/2.0.7.12\\r",
                           kControl},
                       Off{"TwoLineFeeds", "{folder}/2.0.7.12\n\n", "{folder}/2.0.7.12\\n", "{folder}/2.0.7.12\\n",
                           kControl}}) {
    for (const bool update : {false, true}) {
      PassRow r = Row(std::string("LastPiece") + o.name + (update ? "_Update" : "_CleanUp"));
      r.recordPath = o.bytes;
      r.extraFiles = {"2.0.5.3/bin/zelvo.exe", "stray.log"};
      if (update) {
        Installs(r, "2.0.5.3 2.0.7.12 2.1.0.0 stray.log");
      } else {
        r.answer = kNothingNew;
        r.log = "[2]Start to clean old installation...\n[4]Path " + o.shown + " refused at " + o.piece + ": " +
                o.reason + ".\n[2]Clean old installation done.\n";
        r.folder = "2.0.5.3 2.0.7.12 stray.log";
        r.trail = kCheck;
      }
      r.kept = {"2.0.5.3/bin/zelvo.exe", "stray.log"};
      rows.push_back(r);
    }
  }
  // Records whose folder is not a local one below the root: nothing is removed,
  // downloaded, run or deleted, in either branch. Those that would act on the root
  // run chrooted.
  struct Unusable {
    const char* name;
    std::string path;
    std::string shown;  // the folder as the pass names it, "" for none
    bool jailed;
    bool network;
  };
  for (const Unusable& u : {Unusable{"ParentIsTheRoot", "//2.0.7.12", "/", true, false},
                            Unusable{"NetworkPath", "//host/share/2.0.7.12", "//host/share", false, true},
                            Unusable{"WindowsNetworkPath", "\\\\?\\UNC\\host\\share\\2.0.7.12", "", true, false},
                            Unusable{"NoSeparator", "Zelvo", "", true, false}}) {
    for (const bool update : {false, true}) {
      PassRow r = Row(std::string(u.name) + (update ? "_Update" : "_CleanUp"));
      r.jailed = u.jailed;
      r.recordPath = u.path + "\n";
      r.extraFiles = versions;
      r.folder = "2.0.5.3 2.0.7.12";
      r.trail = kCheck;
      // Never an empty path or piece: a record that names no folder is named itself.
      const std::string named = u.shown.empty() ? u.path : u.shown;
      const std::string refused = "[4]Path " + named + " refused at " + named + ": " +
                                  (u.network ? "a network path" : "not a local folder below the root of a volume") +
                                  ".\n";
      if (update) {
        r.log = refused + "[4]Open download as " + named + "/ZelvoSetup.exe failed.\n[2]Remove [" + named +
                "/ZelvoSetup.exe] failed.\n";
      } else {
        r.answer = kNothingNew;
        r.log = "[2]Start to clean old installation...\n" + refused + "[2]chdir failed: " + named +
                "\n[2]Clean old installation done.\n";
      }
      rows.push_back(r);
    }
  }
  {
    // An empty "Path" is named as the value that failed, before the pass's own entry.
    PassRow r = Row("EmptyPath");
    r.recordPath = "\n";
    r.extraFiles = versions;
    r.folder = "2.0.5.3 2.0.7.12";
    r.kept = versions;
    r.log = "[3]read installed path from Reg failed: it is empty.\n[4]Get installed version failed.\n";
    r.event = "1005 3 The record of Zelvo holds an empty \"Path\".";
    rows.push_back(r);
  }
  return rows;
}

// ---- behind a proxy --------------------------------------------------------------------

std::vector<PassRow> Proxies() {
  const std::string check = "GET http://update.kestrine.example/api/v1/upgrade?version=2.0.7.12&tag=2&product=20 HTTP/1.1\n";
  const std::string fetch = "GET http://download.kestrine.example/releases/ZelvoSetup.exe HTTP/1.1\n";
  const std::string report = "POST http://update.kestrine.example/api/v1/check_for_upgrade?dbid=77 HTTP/1.1\n";
  std::vector<PassRow> rows;
  {
    PassRow r = Row("InstallsThroughAProxy");
    r.viaProxy = true;
    r.log = std::string(kServiceFromEnvironment) + kDownloadFromEnvironment + kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  {
    PassRow r = Row("DownloadHostBypassesTheProxy");
    r.viaProxy = true;
    r.setup = {{"no_proxy", "download.kestrine.example"}};
    r.log = std::string(kServiceFromEnvironment) + kInstalled;
    r.folder = "2.0.7.12 2.1.0.0";
    r.recordVersion = "2.1.0.0";
    r.trail = std::string(kCheck) + kFetch + kReport + kRan;
    r.proxied = check + report;
    rows.push_back(r);
  }
  // A download host that would pick the proxy's port or user: the download fails as
  // the direct one would, and the proxy is never asked for it.
  for (const auto& [name, host] : std::vector<std::pair<std::string, std::string>>{
           {"DownloadHostWithAPort", "download.kestrine.example:25"},
           {"DownloadHostWithAUser", "zelvo@download.kestrine.example"},
           {"DownloadHostWithAnEscape", "download.kestrine.example%3A25"}}) {
    PassRow r = Row(name);
    r.viaProxy = true;
    r.answer = R"({"can_update":"true","description":"fixes","dbid":77,"url":"http://)" + host +
               R"(/releases/ZelvoSetup.exe","version":"2.1.0.0","md5":"{md5}"})";
    r.log = std::string(kServiceFromEnvironment) + "[2]Remove [{setup}] failed.\n";
    r.trail = kCheck;
    r.proxied = check;
    rows.push_back(r);
  }
  {
    // Not guessed at: no request goes anywhere, and the schedule runs its course.
    PassRow r = Row("UnusableProxyThroughTheRetries");
    r.realTimeouts = false;
    r.setup = {{"http_proxy", "http://zelvo:secret@127.0.0.1:3128"}};
    r.speed = "x1000";
    // The password is never written; the event names the proxy that was in the way.
    r.log = "[2]Proxy http://127.0.0.1:3128 for update.kestrine.example, from the environment (http_proxy).\n" +
            Times(6, kFailed) + kStopped;
    r.event = "1002 4 The update service update.kestrine.example gave no usable answer through proxy "
              "http://127.0.0.1:3128 (from the environment (http_proxy)), the last retry included: Zelvo stays at "
              "2.0.7.12.";
    rows.push_back(r);
  }
  // The policy's proxy, ahead of the environment's; one that cannot be used is named
  // and the environment's is taken, as if the policy said nothing of the proxy.
  const std::string fromPolicy = "[2]Proxy {proxy} for update.kestrine.example, from policy ProxyServer.\n"
                                 "[2]Proxy {proxy} for download.kestrine.example, from policy ProxyServer.\n";
  {
    PassRow r = Row("PolicyProxyServer");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.proxyInEnvironment = false;
    r.policy = {{"ProxyMode", "fixed_servers\n"}, {"ProxyServer", "{proxy}\n"}};
    r.log = fromPolicy + kInstalled;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  {
    // The environment's proxy would take every request.
    PassRow r = Row("PolicyDirectOverTheEnvironment");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.policy = {{"ProxyMode", "direct"}};
    rows.push_back(r);
  }
  {
    // The policy's server is taken, not the environment's.
    PassRow r = Row("PolicyProxyServerOverTheEnvironment");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.setup = {{"http_proxy", "http://127.0.0.1:1"}};
    r.policy = {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "{proxy}"}};
    r.log = fromPolicy + kInstalled;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  {
    PassRow r = Row("PolicySystemIsTheEnvironment");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.policy = {{"ProxyMode", "system"}};
    r.log = std::string(kServiceFromEnvironment) + kDownloadFromEnvironment + kInstalled;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  const struct {
    const char* name;
    std::map<std::string, std::string> policy;
    const char* entry;
  } unusable[] = {
      {"PolicyUnknownMode", {{"ProxyMode", "socks"}},
       "[3]Policy ProxyMode \"socks\" ignored: not direct, auto_detect, pac_script, fixed_servers or system.\n"},
      {"PolicyModeInAnotherCase", {{"ProxyMode", "Direct"}},
       "[3]Policy ProxyMode \"Direct\" ignored: not direct, auto_detect, pac_script, fixed_servers or system.\n"},
      {"PolicyPacScriptWithoutUrl", {{"ProxyMode", "pac_script"}}, "[3]Policy ProxyMode pac_script ignored: no ProxyPacUrl.\n"},
      {"PolicyPacUrlOfAnotherScheme", {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "https://pac.corp.example/p.pac"}},
       "[3]Policy ProxyPacUrl \"https://pac.corp.example/p.pac\" ignored: not http://host[:port]/path.\n"},
      {"PolicyPacUrlWithoutPath", {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "http://pac.corp.example"}},
       "[3]Policy ProxyPacUrl \"http://pac.corp.example\" ignored: not http://host[:port]/path.\n"},
      {"PolicyPacUrlWithAUser", {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "http://u@pac.corp.example/p.pac"}},
       "[3]Policy ProxyPacUrl \"http://u@pac.corp.example/p.pac\" ignored: not http://host[:port]/path.\n"},
      {"PolicyFixedServersWithoutServer", {{"ProxyMode", "fixed_servers"}},
       "[3]Policy ProxyMode fixed_servers ignored: no ProxyServer.\n"},
      {"PolicyServerWithoutPort", {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "proxy.corp.example"}},
       "[3]Policy ProxyServer \"proxy.corp.example\" ignored: not host:port.\n"},
      {"PolicyServerAsUrl", {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "http://proxy.corp.example:3128"}},
       "[3]Policy ProxyServer \"http://proxy.corp.example:3128\" ignored: not host:port.\n"},
      {"PolicyServerPortTooLarge", {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "proxy.corp.example:65536"}},
       "[3]Policy ProxyServer \"proxy.corp.example:65536\" ignored: not host:port.\n"},
  };
  for (const auto& c : unusable) {
    PassRow r = Row(c.name);
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.policy = c.policy;
    r.log = std::string(c.entry) + kServiceFromEnvironment + kDownloadFromEnvironment + kInstalled;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  {
    // A key that others may change says nothing of the proxy either.
    PassRow r = Row("PolicyKeyOthersMayChangeIsNoProxyPolicy");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.policy = {{"ProxyMode", "direct"}};
    r.prepare = [](const std::string& root, const std::string&) {
      chmod((root + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo").c_str(), 0777);
    };
    r.log = std::string("[3]Policy SOFTWARE\\Policies\\Kestrine\\Zelvo ignored: others than the administrators "
                        "may change it.\n") +
            kServiceFromEnvironment + kDownloadFromEnvironment + kInstalled;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  // PAC files, which the policy asks for: one on the network's WPAD host that sends
  // the check and the report through the proxy and the download direct; one whose
  // first proxy is down; and ones that never give an answer, after which the pass
  // goes on with the next source (here none: direct) well within its usual time.
  const std::string perHost = "function FindProxyForURL(url, host) {\n"
                              "  if (dnsDomainIs(host, \"update.kestrine.example\")) return \"PROXY {proxy}\";\n"
                              "  return \"DIRECT\";\n}\n";
  {
    PassRow r = Row("PolicyAutoDetectFindsThePacOnTheWpadHost");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.proxyInEnvironment = false;
    r.policy = {{"ProxyMode", "auto_detect"}};
    r.pacAddress = "127.0.0.2";
    r.pacPath = "/wpad.dat";
    r.pacBody = perHost;
    r.log = std::string("[2]Proxy {proxy} for update.kestrine.example, from WPAD http://wpad/wpad.dat.\n") + kInstalled;
    r.proxied = check + report;
    rows.push_back(r);
  }
  {
    // "wpad" names nothing of the network's: the machine's domain has it.
    PassRow r = Row("PolicyAutoDetectTriesTheDomainsSuffixes");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.proxyInEnvironment = false;
    r.policy = {{"ProxyMode", "auto_detect"}};
    r.pacAddress = "127.0.0.4";
    r.pacPath = "/wpad.dat";
    r.pacBody = perHost;
    r.log = std::string("[2]Proxy {proxy} for update.kestrine.example, from WPAD http://wpad.corp.example/wpad.dat.\n") +
            kInstalled;
    r.proxied = check + report;
    rows.push_back(r);
  }
  {
    PassRow r = Row("PolicyPacScriptFirstProxyDown");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.viaProxy = true;
    r.proxyInEnvironment = false;
    r.policy = {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "http://pac.corp.example/proxy.pac"}};
    r.pacAddress = "127.0.0.5";
    r.pacPath = "/proxy.pac";
    r.pacBody = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1; PROXY {proxy}; DIRECT\"; }\n";
    const std::string source = ", from PAC http://pac.corp.example/proxy.pac.\n";
    const std::string down = " could not be reached, error=12029.\n";
    r.log = "[2]Proxy 127.0.0.1:1 for update.kestrine.example" + source +
            "[4]Proxy 127.0.0.1:1 for update.kestrine.example" + down +
            "[2]Proxy {proxy} for update.kestrine.example" + source +
            "[2]Proxy 127.0.0.1:1 for download.kestrine.example" + source +
            "[4]Proxy 127.0.0.1:1 for download.kestrine.example" + down +
            "[2]Proxy {proxy} for download.kestrine.example" + source +
            "[4]Proxy 127.0.0.1:1 for update.kestrine.example" + down + kInstalled;
    r.proxied = check + fetch + report;
    rows.push_back(r);
  }
  const struct {
    const char* name;
    std::string body;
  } noAnswer[] = {
      {"PolicyPacThatNeverReturns", "function FindProxyForURL(url, host) { for (;;) {} }\n"},
      {"PolicyPacThatThrows", "function FindProxyForURL(url, host) { throw new Error(\"no\"); }\n"},
      {"PolicyPacOfGarbage", "function FindProxyForURL(url, host) { return \"send it to the moon\"; }\n"},
      {"PolicyPacThatIsNoScript", "<html>not a PAC</html>\n"},
  };
  for (const auto& c : noAnswer) {
    PassRow r = Row(c.name);
    Installs(r, "2.0.7.12 2.1.0.0");
    r.policy = {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "http://pac.corp.example/proxy.pac"}};
    r.pacAddress = "127.0.0.5";
    r.pacPath = "/proxy.pac";
    r.pacBody = c.body;
    r.maxRealSeconds = 40;
    r.log = std::string("[3]PAC http://pac.corp.example/proxy.pac gave no answer for update.kestrine.example, "
                        "error=12166.\n") +
            "[3]PAC http://pac.corp.example/proxy.pac gave no answer for download.kestrine.example, error=12166.\n" +
            kInstalled;
    rows.push_back(r);
  }
  {
    PassRow r = Row("PolicyPacLargerThanOneMiB");
    Installs(r, "2.0.7.12 2.1.0.0");
    r.policy = {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "http://pac.corp.example/proxy.pac"}};
    r.pacAddress = "127.0.0.5";
    r.pacPath = "/proxy.pac";
    r.pacBody = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n// " + std::string(2 << 20, 'x') + "\n";
    r.log = std::string("[3]PAC http://pac.corp.example/proxy.pac gave no answer for update.kestrine.example, "
                        "error=12167.\n") +
            "[3]PAC http://pac.corp.example/proxy.pac gave no answer for download.kestrine.example, error=12167.\n" +
            kInstalled;
    rows.push_back(r);
  }
  {
    // The policy's proxy is down: its entry comes before the pass's own, and the
    // event names it.
    PassRow r = Row("PolicyProxyServerUnreachable");
    r.realTimeouts = false;
    r.speed = "x1000";
    r.policy = {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "127.0.0.1:1"}};
    r.log = "[2]Proxy 127.0.0.1:1 for update.kestrine.example, from policy ProxyServer.\n" +
            Times(6, std::string("[4]Proxy 127.0.0.1:1 for update.kestrine.example could not be reached, "
                                 "error=12029.\n") + kFailed) +
            kStopped;
    r.event = "1002 4 The update service update.kestrine.example gave no usable answer through proxy 127.0.0.1:1 "
              "(from policy ProxyServer), the last retry included: Zelvo stays at 2.0.7.12.";
    rows.push_back(r);
  }
  return rows;
}

// The entries of {root}/outside with their types, modes and bytes.
std::string OutsideSnapshot(const std::string& root) {
  if (!Exists(root + "/outside")) return "";
  return RunProgram({"sh", "-c",
                     "cd \"$0\" && find . -printf '%p %y %m %U %l\\n' | sort && "
                     "find . -type f -exec md5sum {} + | sort",
                     root + "/outside"})
      .output;
}

std::string Listing(const std::string& folder) {
  std::string names = RunProgram({"ls", "-1A", folder}).output;
  for (char& c : names) {
    if (c == '\n') c = ' ';
  }
  if (!names.empty()) names.pop_back();
  return names;
}

std::string Expand(std::string text, const std::map<std::string, std::string>& marks) {
  for (const auto& [mark, value] : marks) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

class Pass : public ::testing::TestWithParam<PassRow> {};

TEST_P(Pass, EndsAsItMust) {
  const PassRow& row = GetParam();
  if (row.asNobody && getuid() != 0) GTEST_SKIP() << "needs root to run the pass as nobody";
  if (!row.speed.empty() && FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  TempDir root;
  const std::string folder = root / row.parent;
  const std::string setupFile = folder + "/ZelvoSetup.exe";
  MakeDirs(root / "var/lib");
  MakeDirs(folder + "/2.0.7.12");
  for (const auto& file : row.extraFiles) {
    MakeDirs((folder + "/" + file).substr(0, (folder + "/" + file).rfind('/')));
    WriteFile(folder + "/" + file, file);
  }
  if (row.record) {
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path",
              row.recordPath.empty() ? folder + "/2.0.7.12\n" : Expand(row.recordPath, {{"{folder}", folder}}));
    WriteFile(root / kKey + "/Version", row.version + "\n");
  }
  if (!row.policy.empty()) {
    const std::string policy = root / "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo";
    MakeDirs(policy);
    for (const auto& [name, value] : row.policy) WriteFile(policy + "/" + name, value);
  }
  std::unique_ptr<JournalSocket> journal;
  if (row.journal) journal = std::make_unique<JournalSocket>(root.path());
  const std::string release = root / "release.exe";
  WriteFile(release, row.release.empty() ? ReadFile(ZELVO_TEST_SETUP_SCRIPT) : row.release);
  if (!row.signedRelease.empty()) {
    TrustTestRoot(root.path());
    if (row.signedRelease != "-") WriteFile(release, ReadFile(SignedSetups() + "/" + row.signedRelease));
  }
  if (row.releasePadding != 0) {
    std::FILE* file = std::fopen(release.c_str(), "ab");
    std::fputs("# what follows is never run\n", file);
    std::fclose(file);
    const struct stat info = [&] {
      struct stat s {};
      stat(release.c_str(), &s);
      return s;
    }();
    ASSERT_EQ(truncate(release.c_str(), info.st_size + static_cast<off_t>(row.releasePadding)), 0);
  }
  if (row.jailed) {
#if defined(__SANITIZE_ADDRESS__)
    if (row.withoutProc) GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
    MakeJail(root.path(), !row.withoutProc);
    Plant(root.path(), "", root / "outside/x");
  }
  if (row.prepare != nullptr) row.prepare(root.path(), folder);
  const std::string outsideBefore = OutsideSnapshot(root.path());

  const std::string trail = root / "trail.txt";
  testservice::TestService service;
  if (row.routeAnswer) service.Route("/api/v1/upgrade", Body(Expand(row.answer, {{"{md5}", Md5HexOf(release)}})));
  Reply download = row.download;
  if (row.serveRelease) download.bodyFile = release;
  service.Route("/releases/ZelvoSetup.exe", download);
  service.Route("/api/v1/check_for_upgrade", row.report);
  service.OnRequest([&](const testservice::Request& request) {
    if (row.meanwhile != nullptr && request.target.rfind(row.atRequest, 0) == 0) row.meanwhile(root.path(), folder);
    std::FILE* file = std::fopen(trail.c_str(), "a");
    std::fprintf(file, "request %s %s\n", request.method.c_str(), request.target.c_str());
    std::fclose(file);
  });
  if (row.listening) service.Start();
  std::unique_ptr<Tinyproxy> proxy;
  if (row.viaProxy) proxy = std::make_unique<Tinyproxy>();
  const std::string proxyAddress = proxy != nullptr ? "127.0.0.1:" + std::to_string(proxy->port()) : "";
  std::unique_ptr<testservice::TestService> pacServer;
  if (!row.pacAddress.empty()) {
    pacServer = std::make_unique<testservice::TestService>(row.pacAddress, 80);
    pacServer->Route(row.pacPath, Body(Expand(row.pacBody, {{"{proxy}", proxyAddress}})));
    pacServer->Start();
  }
  if (!row.policy.empty()) {
    const std::string policy = root / "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/Kestrine/Zelvo";
    for (const auto& [name, value] : row.policy) {
      if (Exists(policy + "/" + name)) WriteFile(policy + "/" + name, Expand(value, {{"{proxy}", proxyAddress}}));
    }
  }
  if (row.asNobody) {
    WriteFile(trail, "");
    chmod(trail.c_str(), 0666);
  }

  RunOptions options;
  for (const auto& [name, value] : row.setup) options.environment[name] = Expand(value, {{"{root}", root.path()}});
  options.environment["ZELVO_SYSROOT"] = root.path();
  options.environment["ZELVO_TEST_SETUP_RECORD"] = trail;
  if (proxy != nullptr && row.proxyInEnvironment && row.setup.count("http_proxy") == 0) {
    options.environment["http_proxy"] = proxy->Url();
  }
  options.fakeTimeSpeed = row.speed;
  options.fakeTimeStart = row.fakedStart;
  if (!row.fakedStart.empty()) options.environment["TZ"] = "UTC";
  if (row.realTimeouts) options.environment["DONT_FAKE_MONOTONIC"] = "1";
  options.timeoutSeconds = row.maxRealSeconds + 30;
  options.asNobody = row.asNobody;
  options.addressSpaceMiB = row.addressSpaceMiB;
  if (row.jailed) options.environment["ZELVO_SYSROOT"] = kUnset;
  std::vector<std::string> command{row.signedRelease.empty() ? ZELVO_UPDATER_BINARY : ZELVO_PUBLISHER_UPDATER_BINARY};
  if (row.jailed) command = {"chroot", root.path(), "/zelvo/zelvo-updater"};
  command.insert(command.end(), row.arguments.begin(), row.arguments.end());
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result = RunProgram(command, options);
  const auto took = std::chrono::steady_clock::now() - start;
  service.Stop();
  if (pacServer != nullptr) {
    pacServer->Stop();
    EXPECT_EQ(pacServer->Requests().size(), static_cast<std::size_t>(row.pacFetches)) << "the PAC's fetches";
  }
  if (row.jailed) LeaveJail(root.path());
  std::string proxied;
  if (proxy != nullptr) {
    for (const std::string& line : proxy->Requests()) proxied += line + "\n";
    proxy->Stop();
  }

  const std::map<std::string, std::string> marks{
      {"{folder}", folder}, {"{setup}", setupFile}, {"{root}", root.path()}, {"{proxy}", proxyAddress}};
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_LT(took, std::chrono::seconds(row.maxRealSeconds));
  EXPECT_EQ(result.output, Expand(row.console, marks));
  if (!row.logPattern.empty()) {
    const std::string log = Exists(LogPathUnder(root.path())) ? LogMessages(root.path()) : "";
    EXPECT_TRUE(std::regex_match(log, std::regex(row.logPattern))) << log;
  } else if (row.logFile.empty()) {
    EXPECT_EQ(Exists(LogPathUnder(root.path())) ? LogMessages(root.path()) : "", Expand(row.log, marks));
  } else {
    const std::string log = root / row.logFile;
    EXPECT_EQ(Exists(log) ? LogMessages(root.path(), log) : "", Expand(row.log, marks));
  }
  EXPECT_EQ(OutsideSnapshot(root.path()), outsideBefore);
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(Listing(folder), row.folder);
  for (const std::string& file : row.kept) EXPECT_TRUE(Exists(folder + "/" + file)) << file;
  EXPECT_EQ(ReadFile(root / kKey + "/Version"), row.record ? row.recordVersion + "\n" : "");
  EXPECT_EQ(ReadFile(trail), row.trail);
  EXPECT_EQ(proxied, row.proxied);
  // Exactly one event, and the one the row names where it names one.
  if (journal != nullptr) {
    const std::vector<JournalEntry> events = journal->Entries();
    EXPECT_EQ(events.size(), 1u);
    for (const JournalEntry& event : events) {
      EXPECT_EQ(event.at("SYSLOG_IDENTIFIER"), "zelvo-updater");
      EXPECT_EQ(event.size(), 4u);
    }
    if (!row.event.empty()) {
      EXPECT_EQ(events.empty() ? "" : events[0].at("ZELVO_EVENT_ID") + " " + events[0].at("PRIORITY") + " " +
                                          events[0].at("MESSAGE"),
                Expand(row.event, marks));
    }
  }
  // Last: a mount stays until the tree has been looked at through it.
  if (row.after != nullptr) row.after(root.path(), folder);
}

INSTANTIATE_TEST_SUITE_P(Policies, Pass, ::testing::ValuesIn(Policies()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Outcomes, Pass, ::testing::ValuesIn(Outcomes()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Faults, Pass, ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(LocalAttacks, Pass, ::testing::ValuesIn(LocalAttacks()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(PathAttacks, Pass, ::testing::ValuesIn(PathAttacks()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Layouts, Pass, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Records, Pass, ::testing::ValuesIn(Records()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(PublisherSignatures, Pass, ::testing::ValuesIn(PublisherSignatures()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Proxies, Pass, ::testing::ValuesIn(Proxies()),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });

// ---- the pass's other promises --------------------------------------------------------

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(root / "var/lib");
    MakeDirs(root / "opt/Zelvo/2.0.7.12");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", root / "opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
  }
  TempDir root;
};

// The pass starts a fresh log: nothing of the previous run's file is left.
TEST_F(UpdateRun, PreviousRunsLogIsDeletedFirst) {
  RemoveTree(root / kKey);
  MakeDirs(root / "var/lib/Kestrine/Vantor/2.0");
  WriteFile(LogPathUnder(root.path()), "[2]Mon 14:03:07 2014-07-21\r\nUpdate ZelvoSetup successfully.\r\n");
  RunOptions options;
  options.environment["ZELVO_SYSROOT"] = root.path();
  ASSERT_EQ(RunProgram({ZELVO_UPDATER_BINARY}, options).exitCode, 0);
  EXPECT_EQ(LogMessages(root.path()), "[3]Open Zelvo Reg failed for read.\n[4]Get installed version failed.\n");
}

// Another account that may rename the log folder's name, or a folder above it, swaps
// it for its own link to a folder of root's, as fast as it can, while passes of both
// branches run one after another. Whatever the moment of each swap, no pass deletes,
// writes or makes anything there: the log goes only where nobody else can steer it.
TEST(LogFolderRace, ARacerOnTheLogFoldersNameReachesNothingOutside) {
  if (FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  if (getuid() != 0) GTEST_SKIP() << "needs root to race the pass as nobody";
  struct Layout {
    const char* name;
    const char* writable;  // the folder that others may write, below the root
    const char* raced;     // the name the racer swaps, in that folder
    const char* lure;      // where nobody's link leads, below the root
    const char* log;       // where the log is expected, below the root; "" none
  };
  for (const Layout& layout :
       {Layout{"the all-users folder writable by all", "var/lib", "Kestrine", "outside", ""},
        Layout{"Vantor writable by all", "var/lib/Kestrine/Vantor", "2.0", "outside/Vantor/2.0",
               "var/lib/Kestrine/zelvo_update_log.txt"}}) {
    SCOPED_TRACE(layout.name);
    TempDir root;
    // Nobody must reach the folder it races; nothing else changes for it.
    chmod(root.path().c_str(), 0711);
    MakeDirs(root / "var/lib/Kestrine/Vantor/2.0");
    MakeDirs(root / "opt/Zelvo/2.0.7.12");
    MakeDirs(root / kKey);
    WriteFile(root / kKey + "/Path", root / "opt/Zelvo/2.0.7.12\n");
    WriteFile(root / kKey + "/Version", "2.0.7.12\n");
    // Root's files where the log would be if the link were followed.
    MakeDirs(root / "outside/Vantor/2.0");
    WriteFile(root / "outside/Vantor/2.0/zelvo_update_log.txt", "root's own\n");
    WriteFile(root / "outside/Vantor/2.0/kept.txt", "root's own\n");
    WriteFile(root / "outside/zelvo_update_log.txt", "root's own\n");
    chmod((root / layout.writable).c_str(), 0777);
    const std::string raced = root / (std::string(layout.writable) + "/" + layout.raced);
    const std::string link = root / (std::string(layout.writable) + "/lure");
    ASSERT_EQ(symlink((root / layout.lure).c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobodyId, kNobodyId), 0);
    const std::string outsideBefore = OutsideSnapshot(root.path());

    const std::string release = root / "release.exe";
    WriteFile(release, ReadFile(ZELVO_TEST_SETUP_SCRIPT));
    testservice::TestService service;
    Reply download;
    download.bodyFile = release;
    service.Route("/releases/ZelvoSetup.exe", download);
    service.Route("/api/v1/check_for_upgrade", Body("ok"));
    const std::string offer = R"({"can_update":"true","description":"","dbid":77,"version":"2.1.0.0","md5":")" +
                              Md5HexOf(release) +
                              R"(","url":"http://download.kestrine.example/releases/ZelvoSetup.exe"})";
    service.Start();

    std::vector<std::string> words{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   ZELVO_SWAP_RACER_BINARY, raced, link};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t racer = -1;
    ASSERT_EQ(posix_spawnp(&racer, "setpriv", nullptr, nullptr, argv.data(), environ), 0);
    // The racer really swaps before the first pass starts: a racer that could not
    // would leave nothing to show.
    bool swapped = false;
    for (int i = 0; i < 1000 && !swapped; ++i) {
      struct stat info {};
      swapped = lstat(raced.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
      if (!swapped) usleep(1000);
    }
    if (!swapped) {
      kill(racer, SIGKILL);
      waitpid(racer, nullptr, 0);
      FAIL() << "the racer swapped nothing";
    }
    // Both branches, each more than once: the reset, the first entry, the clean-up's
    // entries and the update's all meet a name that may be the link at that moment.
    for (int pass = 0; pass < 6; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      service.Route("/api/v1/upgrade", Body(pass % 2 == 0 ? offer : R"({"can_update":"false"})"));
      RunOptions options;
      options.environment["ZELVO_SYSROOT"] = root.path();
      options.environment["ZELVO_TEST_SETUP_RECORD"] = root / "trail.txt";
      options.environment["APPDATA"] = kUnset;
      options.environment["TEMP"] = kUnset;
      options.fakeTimeSpeed = "x200";
      const ChildResult result = RunProgram({ZELVO_UPDATER_BINARY}, options);
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitCode, 0);
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    service.Stop();
    // Put back as it was made, so that what is looked at is the real folder.
    struct stat info {};
    if (lstat(raced.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      ASSERT_EQ(renameat2(AT_FDCWD, raced.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_EQ(OutsideSnapshot(root.path()), outsideBefore);
    EXPECT_EQ(ReadFile(root / kKey + "/Version"), "2.1.0.0\n");
    EXPECT_EQ(Listing(root / "opt/Zelvo"), "2.1.0.0");
    // The one log there is lies where the layout lets nobody else reach it.
    const std::string logs =
        RunProgram({"find", root.path(), "-name", "zelvo_update_log.txt", "-not", "-path", root / "outside/*"}).output;
    EXPECT_EQ(logs, *layout.log == '\0' ? "" : root / layout.log + "\n");
  }
}

// The retry timer's routine reaches the Updater only through g_updater, which must
// never name one that is gone.
TEST(UpdaterObject, PointerNamesTheLiveUpdaterOnly) {
  {
    Updater updater;
    EXPECT_EQ(g_updater, &updater);
  }
  EXPECT_EQ(g_updater, nullptr);
}

}  // namespace
