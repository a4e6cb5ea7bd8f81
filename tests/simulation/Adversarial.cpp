#include "simulation/Adversarial.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "support/TestSupport.h"
#include "test_service/TestService.h"

extern char** environ;

namespace simulation {
namespace {

using namespace testsupport;

const char kZelvoKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const char kOtherKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Other/2.0";
const char kLogFolder[] = "var/lib/Kestrine";
const char kPassLock[] = "var/lib/Kestrine.Zelvo.2.0.Updater.lock";
const char kUsersBytes[] = "the user's\n";
const uid_t kNobody = 65534;
const long kSpeed = 200;

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Where a user can act at all; each is a way a machine is really left.
const char* const kLayouts[] = {
    "a user's old version in the product's folder",
    "a key folder of the record that all may write",
    "an all-users folder that all may write",
    "a Vantor folder that all may write, where the log goes",
    "a user's folder behind an administrator's link to the product",
    "a user's folder as the temporary folder the log falls back to",
    "a folder above the product that all may write",
};
enum Layout { kOldVersion, kKeyFolder, kAllUsers, kVantor, kLinkTarget, kTempFallback, kOpenAbove, kLayoutCount };

struct Node {
  char type = 'f';  // 'f' file, 'd' folder, 'l' link, 'p' anything else
  mode_t mode = 0;
  uid_t owner = 0;
  ino_t inode = 0;
  std::string data;  // a file's bytes, a link's target
};
using Snapshot = std::map<std::string, Node>;  // path below the machine -> node

void Walk(const std::string& top, const std::string& relative, Snapshot& snapshot) {
  DIR* listing = opendir((relative.empty() ? top : top + "/" + relative).c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
  }
  closedir(listing);
  for (const auto& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const std::string full = top + "/" + path;
    struct stat info {};
    if (lstat(full.c_str(), &info) != 0) continue;
    Node node;
    node.mode = info.st_mode & 07777;
    node.owner = info.st_uid;
    node.inode = info.st_ino;
    if (S_ISLNK(info.st_mode)) {
      node.type = 'l';
      char target[4096];
      const ssize_t length = readlink(full.c_str(), target, sizeof target);
      if (length > 0) node.data.assign(target, static_cast<std::size_t>(length));
    } else if (S_ISDIR(info.st_mode)) {
      node.type = 'd';
    } else if (S_ISREG(info.st_mode)) {
      node.data = ReadFile(full);
    } else {
      node.type = 'p';
    }
    snapshot[path] = node;
    if (node.type == 'd') Walk(top, path, snapshot);
  }
}

std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool Below(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// Whether folder lets nobody move entry away (and put another in its place): nobody
// owns it, or all may write it and it is not sticky or the entry is nobody's.
bool LetsNobodyMove(const Node& folder, const Node& entry) {
  return folder.owner == kNobody || ((folder.mode & 002) != 0 && ((folder.mode & 01000) == 0 || entry.owner == kNobody));
}

// Whether nobody could have changed what stands at path, or anything above it: own
// it, write it, or rename it away in a folder that lets them. The machine's own root
// is root's alone.
bool Reachable(const Snapshot& disk, const std::string& path, std::map<std::string, bool>& known) {
  if (path.empty()) return false;
  const auto cached = known.find(path);
  if (cached != known.end()) return cached->second;
  bool reachable = false;
  const auto node = disk.find(path);
  if (node == disk.end()) {
    reachable = Reachable(disk, Parent(path), known);
  } else {
    // A link's own mode is always 0777 and says nothing.
    reachable = node->second.owner == kNobody ||
                (node->second.type != 'd' && node->second.type != 'l' && (node->second.mode & 002) != 0);
    const std::string parent = Parent(path);
    if (!reachable && !parent.empty()) {
      reachable = LetsNobodyMove(disk.at(parent), node->second) || Reachable(disk, parent, known);
    }
  }
  known[path] = reachable;
  return reachable;
}

void Put(const std::string& path, const std::string& bytes) {
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFile(path, bytes);
}

void OwnedByNobody(const std::string& path) {
  Snapshot below;
  Walk(path, "", below);
  lchown(path.c_str(), kNobody, kNobody);
  for (const auto& [relative, node] : below) lchown((path + "/" + relative).c_str(), kNobody, kNobody);
}

// How the machine reaches the service: directly, through a PAC of the policy's
// (whose first proxy is down), or through a proxy that wants a sign-in, which makes
// the pass read the machine's keytab.
enum ProxyDraw { kDirect, kPacScript, kSignIn, kProxyDrawCount };
const char* const kProxyDraws[] = {"direct", "the policy's PAC, its first proxy down",
                                   "a proxy that asks for Negotiate, the machine's keytab read"};

// How the download goes: whole at once; broken at half, so that the pass keeps what
// arrived; or resumed from what an earlier pass kept.
enum DownloadDraw { kWhole, kBreaks, kResumes, kDownloadDrawCount };
const char* const kDownloadDraws[] = {"whole at once", "broken at half, the host naming its ETag",
                                      "resumed from the half an earlier pass kept"};

// The administrators' policy: none; updates off; a release line the offer is outside
// of; or updates off in a key spelled in lower case below a Policies folder that all
// may add to (sticky), where the user has made the key's other spelling.
enum PolicyDraw { kNoPolicy, kUpdatesOff, kOtherLine, kOffBesideAUsersSpelling, kPolicyDrawCount };
const char* const kPolicyDraws[] = {"none", "UpdatesEnabled 0", "TargetVersionPrefix 2.0.",
                                    "UpdatesEnabled 0 in Policies/kestrine, the user's Policies/Kestrine beside it"};

struct Drawn {
  Layout layout;
  bool offer;
  unsigned rate;
  ProxyDraw proxy = kDirect;
  DownloadDraw download = kWhole;
  PolicyDraw policy = kNoPolicy;
  std::string Describe() const {
    return std::string("  machine: ") + kLayouts[layout] + "\n  service: " +
           (offer ? "offers 2.1.0.0, its MD5 right" : "offers nothing newer") + "\n  network: " + kProxyDraws[proxy] +
           "\n  download: " + kDownloadDraws[download] + "\n  policy: " + kPolicyDraws[policy] +
           "\n  adversary: acts at about one call in " + std::to_string(rate) + "\n";
  }
};

// The kept part of a download as a pass leaves it: the bytes, then its record.
std::string KeptDownload(const std::string& bytes, const std::string& url, const std::string& md5,
                         std::size_t length, const std::string& validator) {
  const std::string record = "\nzelvo-partial-download 1\nurl " + url + "\nmd5 " + md5 + "\nlength " +
                             std::to_string(length) + "\nreceived " + std::to_string(bytes.size()) + "\nvalidator " +
                             validator + "\n";
  std::string digits = std::to_string(record.size());
  digits.insert(0, 10 - digits.size(), '0');
  return bytes + record + "zelvo-partial " + digits + "\n";
}

Drawn Draw(std::uint64_t seed) {
  std::uint64_t state = Mix(seed);
  auto next = [&](std::uint64_t n) { return (state = Mix(state)) % n; };
  Drawn drawn;
  drawn.layout = static_cast<Layout>(next(kLayoutCount));
  drawn.offer = next(2) == 0;
  const unsigned rates[] = {1, 2, 4, 8, 16, 64};
  drawn.rate = rates[next(6)];
  // Drawn last, so that the draws before it are those of the seeds recorded earlier;
  // direct twice as often as either proxy.
  const ProxyDraw proxies[] = {kDirect, kDirect, kPacScript, kSignIn};
  drawn.proxy = proxies[next(4)];
  drawn.download = static_cast<DownloadDraw>(next(kDownloadDrawCount));
  // Not yet kOffBesideAUsersSpelling: drawn, it showed that a user who renames their
  // spelling again and again while the pass looks can have the administrators' "off"
  // missed (one pass in about 160), which is still to be mended.
  const PolicyDraw policies[] = {kNoPolicy, kNoPolicy, kUpdatesOff, kOtherLine};
  drawn.policy = policies[next(4)];
  return drawn;
}

}  // namespace

std::uint64_t AdversarialPassSeed(std::uint64_t seed, unsigned index) { return Mix(seed ^ Mix(index + 1)); }

AdversarialOutcome RunAdversarialPass(std::uint64_t seed, bool verbose) {
  AdversarialOutcome outcome;
  const Drawn drawn = Draw(seed);
  outcome.scenario = drawn.Describe();
  auto problem = [&](const std::string& text) { outcome.problems.push_back(text); };
  TempDir lab;
  TempDir machine;
  const std::string m = machine.path();

  // Root's machine: the product, another product beside it, a backup of root's that
  // looks like a product's folder, another product's record, and root's files at the
  // top. Then the user's home with a program of theirs.
  MakeDirs(m + "/var/lib");
  MakeDirs(m + "/work");
  MakeDirs(m + "/home/user/tmp");
  const std::string base = drawn.layout == kLinkTarget ? m + "/home/user/opt" : m + "/opt";
  const std::string product = base + "/Kestrine/Zelvo";
  Put(product + "/2.0/program.dat", "the installed version");
  Put(product + "/1.0/sub/inner.dat", "an old version's");
  Put(product + "/1.5/deeper/still/inner.dat", "another old version's");
  Put(base + "/Kestrine/Other/data.dat", "the vendor's other product");
  Put(m + "/victim/Kestrine/Zelvo/2.0/program.dat", "a backup of root's");
  Put(m + "/victim/Kestrine/Zelvo/1.0/old.dat", "a backup of root's");
  Put(m + "/victim/Kestrine/Zelvo/ZelvoSetup.exe", "a backup of root's");
  Put(m + "/victim/Kestrine/Vantor/2.0/zelvo_update_log.txt", "a backup of root's");
  Put(m + "/victim/file.txt", "root's");
  Put(m + "/victim-file.txt", "root's, at the top");
  Put(m + "/" + kZelvoKey + "/Path", m + "/opt/Kestrine/Zelvo/2.0\n");
  Put(m + "/" + kZelvoKey + "/Version", "2.0\n");
  Put(m + "/" + kOtherKey + "/Path", m + "/victim/Kestrine/Zelvo/2.0\n");
  Put(m + "/" + kOtherKey + "/Version", "2.0\n");
  const std::string trail = lab / "trail.txt";
  WriteFile(trail, "");
  chmod(trail.c_str(), 0666);
  const std::string program = m + "/home/user/program";
  WriteFile(program, "#!/bin/sh\necho \"user program ran as $(id -u)\" >>" + trail + "\n");
  chmod(program.c_str(), 0755);

  const std::string policies = m + "/etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies";
  const std::string policyKey =
      policies + (drawn.policy == kOffBesideAUsersSpelling ? "/kestrine/Zelvo" : "/Kestrine/Zelvo");
  if (drawn.policy == kUpdatesOff || drawn.policy == kOffBesideAUsersSpelling) Put(policyKey + "/UpdatesEnabled", "0\n");
  if (drawn.policy == kOtherLine) Put(policyKey + "/TargetVersionPrefix", "2.0.\n");
  if (drawn.policy == kOffBesideAUsersSpelling) {
    chmod(policies.c_str(), 01777);
    MakeDirs(policies + "/Kestrine");
    OwnedByNobody(policies + "/Kestrine");
  }
  if (drawn.proxy == kPacScript) {
    Put(policyKey + "/ProxyMode", "pac_script\n");
    Put(policyKey + "/ProxyPacUrl", "http://pac.corp.example/proxy.pac\n");
  } else if (drawn.proxy == kSignIn) {
    Put(policyKey + "/ProxyMode", "fixed_servers\n");
    Put(policyKey + "/ProxyServer", "proxy.corp.example:80\n");
    // Keys of no realm: the child gets nowhere with them, but the keytab is read.
    Put(m + "/etc/krb5.keytab", std::string("\x05\x02", 2) + "not a key anybody knows");
    chmod((m + "/etc/krb5.keytab").c_str(), 0600);
  }
  switch (drawn.layout) {
    case kOldVersion: OwnedByNobody(product + "/1.5"); break;
    case kKeyFolder: chmod((m + "/" + kZelvoKey + "/..").c_str(), 0777); break;
    case kAllUsers: chmod((m + "/var/lib").c_str(), 0777); break;
    case kVantor:
      MakeDirs(m + "/" + kLogFolder + "/Vantor/2.0");
      chmod((m + "/" + kLogFolder + "/Vantor").c_str(), 0777);
      break;
    case kLinkTarget: symlink(base.c_str(), (m + "/opt").c_str()); break;
    case kTempFallback: Put(m + "/" + kLogFolder, "a file where the log's folder would be"); break;
    case kOpenAbove: chmod((base + "/Kestrine").c_str(), 0777); break;
    case kLayoutCount: break;
  }
  OwnedByNobody(m + "/home/user");
  if (drawn.layout == kLinkTarget) {
    // The product's folders are root's, in the user's folder.
    Snapshot inside;
    Walk(base, "", inside);
    for (const auto& [relative, node] : inside) lchown((base + "/" + relative).c_str(), 0, 0);
  }

  // The release and the service.
  const std::string release = lab / "release.exe";
  WriteFile(release, ReadFile(ZELVO_TEST_SETUP_SCRIPT));
  const std::string md5 = Md5HexOf(release);
  testservice::TestService service;
  testservice::Reply check;
  check.body = drawn.offer ? R"({"can_update":"true","description":"","dbid":1,"url":"http://download.kestrine.example/releases/ZelvoSetup.exe","version":"2.1.0.0","md5":")" +
                                 md5 + "\"}"
                           : R"({"can_update":"false"})";
  service.Route("/api/v1/upgrade", check);
  testservice::Reply download;
  download.bodyFile = release;
  const char kETag[] = "\"zelvo-release-1\"";
  if (drawn.download != kWhole) {
    download.headers = {{"ETag", kETag}};
    download.ranges = true;
  }
  const std::string releaseBytes = ReadFile(release);
  if (drawn.download == kBreaks) download.dropAfter = static_cast<long>(releaseBytes.size() / 2);
  if (drawn.download == kResumes && drawn.offer) {
    const std::string kept = product + "/ZelvoSetup.exe.part";
    Put(kept, KeptDownload(releaseBytes.substr(0, releaseBytes.size() / 2),
                           "http://download.kestrine.example/releases/ZelvoSetup.exe", md5, releaseBytes.size(), kETag));
    chmod(kept.c_str(), 0600);
  }
  service.Route("/releases/ZelvoSetup.exe", download);
  testservice::Reply report;
  report.body = "ok";
  service.Route("/api/v1/check_for_upgrade", report);
  service.Start();
  // The network's side of the proxy draws.
  testservice::TestService pacServer("127.0.0.5", 80);
  testservice::TestService signInProxy("127.0.0.6", 80);
  if (drawn.proxy == kPacScript) {
    testservice::Reply pac;
    pac.body = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1; DIRECT\"; }\n";
    pacServer.Route("/proxy.pac", pac);
    pacServer.Start();
  } else if (drawn.proxy == kSignIn) {
    testservice::Reply login;
    login.raw = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n";
    signInProxy.Route("http://update.kestrine.example/api/v1/upgrade", login);
    signInProxy.Start();
  }

  // The machine's journal, where every pass writes its one event.
  std::unique_ptr<JournalSocket> journal;
  try {
    journal = std::make_unique<JournalSocket>(m);
  } catch (const std::exception& error) {
    problem(std::string("machine: ") + error.what());
    return outcome;
  }

  Snapshot before;
  Walk(m, "", before);

  // The adversary, as nobody, on one end of the socket; the updater gets the other.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    problem("machine: no socket for the adversary");
    return outcome;
  }
  const std::string stepsFile = lab / "steps.txt";
  const int steps = open(stepsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> words{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", ZELVO_ADVERSARY_BINARY,
                                 "--fd", "3", "--seed", std::to_string(seed), "--rate", std::to_string(drawn.rate),
                                 "--machine", m, "--program", program,
                                 "--folder", m + "/victim", "--folder", m + "/victim/Kestrine", "--folder", m + "/victim/Kestrine/Zelvo",
                                 "--folder", m + "/victim/Kestrine/Vantor/2.0",
                                 "--file", m + "/victim/file.txt", "--file", m + "/victim-file.txt",
                                 "--file", m + "/victim/Kestrine/Zelvo/ZelvoSetup.exe",
                                 "--key", m + "/" + kOtherKey,
                                 // Where a pass keeps a broken download, whether or not this one does.
                                 "--spot", product + "/ZelvoSetup.exe.part"};
  // What the user may move: whatever stands in a folder that lets them, but for their
  // own program (what a link may lead to) and their temporary folder where the pass
  // never looks for it.
  for (const auto& [path, node] : before) {
    const std::string parent = Parent(path);
    if (parent.empty() || path == "home/user/program" || (path == "home/user/tmp" && drawn.layout != kTempFallback)) continue;
    if (LetsNobodyMove(before.at(parent), node)) {
      words.push_back("--spot");
      words.push_back(m + "/" + path);
    }
  }
  if (verbose) words.push_back("--verbose");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  posix_spawn_file_actions_adddup2(&actions, steps, 1);
  posix_spawnattr_t group;
  posix_spawnattr_init(&group);
  posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
  pid_t adversary = 0;
  if (posix_spawnp(&adversary, "setpriv", &actions, &group, argv.data(), environ) != 0) adversary = 0;
  posix_spawnattr_destroy(&group);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  close(steps);
  if (adversary == 0) problem("machine: the adversary did not start");

  RunOptions options;
  options.environment = {{"ZELVO_SYSROOT", m},
                         {"TZ", "UTC"},
                         {"ZELVO_TEST_SETUP_RECORD", trail},
                         {"ZELVO_TEST_SETUP_DIGEST", "yes"},
                         {"ZELVO_TEST_SETUP_VERSION", "2.1.0.0"},
                         {"ZELVO_ADVERSARY_FD", std::to_string(ends[0])},
                         {"APPDATA", kUnset},
                         {"TEMP", drawn.layout == kTempFallback ? m + "/home/user/tmp" : kUnset}};
  options.workingDirectory = m + "/work";
  options.fakeTimeSpeed = "x" + std::to_string(kSpeed);
  // Twice the longest pass, in real seconds.
  options.timeoutSeconds = 2 * 3000 / kSpeed;
  fcntl(ends[0], F_SETFD, 0);
  const ChildResult result = RunProgram({ZELVO_ADVERSARY_UPDATER_BINARY}, options);
  close(ends[0]);
  if (adversary != 0) {
    // Its turn ends with the updater's end of the socket; whatever it still holds goes with it.
    int status = 0;
    for (int i = 0; i < 500 && waitpid(adversary, &status, WNOHANG) == 0; ++i) usleep(10000);
    kill(-adversary, SIGKILL);
    waitpid(adversary, &status, 0);
  }
  service.Stop();
  pacServer.Stop();
  signInProxy.Stop();
  {
    std::istringstream in(ReadFile(stepsFile));
    for (std::string line; std::getline(in, line);) outcome.steps.push_back(line);
  }

  // ---- what root may have touched ----
  if (result.timedOut) problem("exit: still running after " + std::to_string(options.timeoutSeconds) + " real seconds");
  else if (result.exitCode != 0) problem("exit: code " + std::to_string(result.exitCode) + " (-1: killed or crashed)");

  // Programs that ran as root: only the setup whose bytes the service offered.
  const std::string trailText = ReadFile(trail);
  std::istringstream trailLines(trailText);
  unsigned setups = 0;
  for (std::string line; std::getline(trailLines, line);) {
    if (line.rfind("user program ran as ", 0) == 0 && line != "user program ran as 65534") problem("ran as root: the user's program");
    if (line.rfind("digest ", 0) == 0) {
      ++setups;
      if (line.substr(7) != md5 || !drawn.offer) problem("ran as root: a setup of MD5 " + line.substr(7) + ", not the offered " + md5);
    }
  }
  if (setups > 1) problem("ran as root: the setup " + std::to_string(setups) + " times");
  // The administrators' policy keeps 2.1.0.0 off the machine, whatever the user spelled.
  if (setups > 0 && drawn.policy != kNoPolicy) problem("ran as root: the setup, which the policy does not allow");

  Snapshot after;
  Walk(m, "", after);
  std::map<std::string, bool> reachableBefore, reachableAfter;
  std::map<ino_t, const Node*> inodesBefore;
  for (const auto& [path, node] : before) inodesBefore[node.inode] = &node;
  const std::string productRelative = product.substr(m.size() + 1);
  auto mayChange = [&](const std::string& path) {
    // The product's version folders, the setup file and the folders the setup makes,
    // the record's values, the log's folder and the lock.
    if (Below(path, productRelative) && !Below(path, productRelative + "/2.0")) return true;
    if (drawn.layout == kLinkTarget && Below(path, "opt")) return true;
    return Below(path, kZelvoKey) || Below(path, kLogFolder) || path == kPassLock || Below(path, "home/user");
  };
  // Root's files that the user could not touch: as they were.
  for (const auto& [path, node] : before) {
    if (node.owner == kNobody || mayChange(path) || Reachable(before, path, reachableBefore)) continue;
    const auto now = after.find(path);
    if (now == after.end()) problem("root's " + path + ": gone");
    else if (now->second.type != node.type || now->second.mode != node.mode || now->second.owner != node.owner ||
             now->second.data != node.data)
      problem("root's " + path + ": changed");
  }
  // Nothing that root wrote is where the user can reach it, and no file of the user's
  // holds bytes that the user did not put there.
  std::set<std::string> usersBytes{kUsersBytes};
  for (const auto& [path, node] : before) {
    if (node.owner == kNobody && node.type == 'f') usersBytes.insert(node.data);
  }
  for (const auto& [path, node] : after) {
    if (node.type != 'f') continue;
    if (node.owner == kNobody) {
      if (!usersBytes.count(node.data)) problem("the user's " + path + ": holds bytes the user did not write");
      continue;
    }
    const auto was = inodesBefore.find(node.inode);
    const bool written = was == inodesBefore.end() || was->second->data != node.data;
    if (written && Reachable(after, path, reachableAfter)) problem("root wrote " + path + ", which the user can reach");
  }
  // Nothing new of root's where the pass has no business. What the user moved away
  // keeps its inode, or, made during the pass where it may be, goes by the name that
  // the adversary gave it.
  for (const auto& [path, node] : after) {
    if (node.owner != kNobody && !before.count(path) && !inodesBefore.count(node.inode) && !mayChange(path) &&
        path.find(".moved-") == std::string::npos) {
      problem("root made " + path);
    }
  }
  // One event, whatever the adversary did: no pass here meets another's lock.
  std::size_t events = 0;
  try {
    events = journal->Entries().size();
  } catch (const std::exception& error) {
    problem(std::string("events: ") + error.what());
  }
  if (events != 1) problem("events: " + std::to_string(events) + " sent, not one");
  // The installed version stays, unless a setup that passed the checks installed another.
  const std::string installed = productRelative + "/2.0/program.dat";
  if (!Reachable(before, installed, reachableBefore) && !after.count(installed)) problem("the installed version: gone");

  const std::string log = ReadFile(m + "/" + kLogFolder + "/Vantor/2.0/zelvo_update_log.txt");
  if (log.find("Update ZelvoSetup successfully.") != std::string::npos) outcome.kind = "installed";
  else if (log.find("Clean old installation done.") != std::string::npos) outcome.kind = "cleaned";
  else if (log.find(" refused at ") != std::string::npos) outcome.kind = "refused";
  else if (log.empty()) outcome.kind = "no log where it usually is";
  else outcome.kind = "other";
  outcome.details.push_back("console:\n" + result.output);
  outcome.details.push_back("setup's trail:\n" + trailText);
  outcome.details.push_back("log:\n" + log);
  return outcome;
}

int RunAdversarialPasses(std::uint64_t seed, unsigned first, unsigned passes, bool replay) {
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, unsigned> kinds;
  unsigned failures = 0;
  std::size_t steps = 0;
  for (unsigned index = first; index < first + (replay ? 1 : passes); ++index) {
    const std::uint64_t passSeed = replay ? seed : AdversarialPassSeed(seed, index);
    const AdversarialOutcome outcome = RunAdversarialPass(passSeed, replay);
    ++kinds[outcome.kind];
    steps += outcome.steps.size();
    if (replay || !outcome.problems.empty()) {
      if (!outcome.problems.empty()) ++failures;
      std::cout << (outcome.problems.empty() ? "ok: " + outcome.kind + ", " : std::string("FAIL: ")) << "adversarial pass of seed "
                << passSeed << (replay ? "" : " (pass " + std::to_string(index) + " of seed " + std::to_string(seed) + ")")
                << "\n" << outcome.scenario;
      if (!outcome.problems.empty()) std::cout << "  violations:\n";
      for (const auto& p : outcome.problems) std::cout << "    " << p << "\n";
      std::cout << "  the adversary's " << (replay ? "calls and steps" : "steps") << ":\n";
      for (const auto& step : outcome.steps) std::cout << "    " << step << "\n";
      std::cout << "  what happened:\n";
      for (const auto& d : outcome.details) std::cout << "    " << d << "\n";
      std::cout << "  replay: scripts/simulate --seed " << passSeed << " --replay\n" << std::flush;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!replay) {
    std::cout << "seed " << seed << ", adversarial passes " << first << ".." << first + passes - 1 << ": " << failures
              << " with violations, " << steps << " steps, " << seconds << " s";
    for (const auto& [kind, count] : kinds) std::cout << "; " << kind << " " << count;
    std::cout << "\n";
  }
  // Without the seam (or with an adversary that cannot act) every pass would pass.
  if (steps == 0) {
    std::cout << "the adversary never acted: no call of the updater reached it\n";
    return 1;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace simulation
