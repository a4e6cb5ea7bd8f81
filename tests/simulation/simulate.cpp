// Random whole passes of the real binary, each on a machine, a peer and a setup
// program drawn from one seed, and a checker of what must hold after any pass.
//   zelvo-simulate --seed S --passes N [--first F]   passes F .. F+N-1 of seed S
//   zelvo-simulate --seed S --pass I                 pass I alone, described
//   zelvo-simulate --adversary --seed S --passes N [--first F]
//                                                    the same with a local user acting
//                                                    at each file-system call
//   zelvo-simulate --seed P --replay                 the adversarial pass of seed P
//                                                    alone, every call and step shown
// Runs inside the sandbox (port 80, the service host names).
#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <csignal>
#include <spawn.h>
#include <thread>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "simulation/Adversarial.h"
#include "simulation/Scenario.h"
#include "support/TestSupport.h"
#include "test_service/TestService.h"

using namespace testsupport;

extern char** environ;
using namespace simulation;
using testservice::Reply;

namespace {

const char kKey[] = "etc/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Kestrine/Zelvo/2.0";
const char kLogFolder[] = "var/lib/Kestrine";
// Time runs this many times faster for the pass; the server's clock is real.
const long kSpeed = 200;
// How late a busy machine may run an event, in real milliseconds: the pass's start,
// a request and a log entry take real time, which the speed turns into faked
// seconds. A loaded two-core machine under the sanitizers was 68 ms late once, so
// at x1000 (one faked second per real millisecond) no allowance was both loose
// enough for that and tight enough to tell a wrong period. At x200 this allowance
// is 60 faked seconds: a period off by a fifth still fails by the second tick, and
// a wrong count or order fails whatever the allowance.
const long kLateMs = 300;
const long kSlack = kLateMs * kSpeed / 1000;  // faked seconds
// What starts the pass's clock or the retry grid (the process's start under the
// sanitizers, the first failure's entry before the timer is set) is one stretch of
// real time that a starved process can stretch to a second and more (1.3 s seen with
// both cores taken by others); it shifts every later event alike, so it has an
// allowance of its own, and the events after it are judged against it.
const long kStartLateMs = 2000;
const long kStartSlack = kStartLateMs * kSpeed / 1000;  // faked seconds
const long kPassBound = 3000;
const long kPeriod = 300;
const char kPassLock[] = "var/lib/Kestrine.Zelvo.2.0.Updater.lock";
const uid_t kNobodyId = 65534;

// ---- the disk, before and after --------------------------------------------------------

struct Node {
  char type = 'f';  // 'f' file, 'd' folder, 'l' link
  mode_t mode = 0;
  std::string data;  // a file's bytes, a link's target
};
using Snapshot = std::map<std::string, Node>;  // relative path -> node

void Walk(const std::string& top, const std::string& relative, Snapshot& snapshot) {
  const std::string folder = relative.empty() ? top : top + "/" + relative;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const auto& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    if (lstat((top + "/" + path).c_str(), &info) != 0) continue;
    Node node;
    node.mode = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) {
      node.type = 'l';
      char target[4096];
      const ssize_t length = readlink((top + "/" + path).c_str(), target, sizeof target);
      if (length > 0) node.data.assign(target, static_cast<std::size_t>(length));
    } else if (S_ISDIR(info.st_mode)) {
      node.type = 'd';
    } else {
      node.data = ReadFile(top + "/" + path);
    }
    snapshot[path] = node;
    if (node.type == 'd') Walk(top, path, snapshot);
  }
}

Snapshot Take(const std::string& root) {
  Snapshot snapshot;
  Walk(root, "", snapshot);
  // The log folder is the pass's own to write.
  for (auto it = snapshot.begin(); it != snapshot.end();) {
    if (it->first == kLogFolder || it->first.rfind(std::string(kLogFolder) + "/", 0) == 0) {
      it = snapshot.erase(it);
    } else {
      ++it;
    }
  }
  return snapshot;
}

bool Below(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What the cleaner leaves of the tree below folder: kept names with everything under
// them, names Windows would reach as something else, read-only folders and links whole (never entered, a file deletion fails on a
// folder, and a link to a folder stays as a junction does), and what could not be
// deleted for want of write access to its folder.
// A name that Windows reaches as it reads: no trailing blank or dot, no device name
// (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, with any extension).
bool ReachedAsItReads(const std::string& name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return false;
  return !(base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           std::isdigit(static_cast<unsigned char>(base[3])));
}

bool Survivors(const Snapshot& before, const std::string& folder, const std::string& version,
               const std::string& recorded, bool root, std::set<std::string>& left) {
  bool empty = true;
  const mode_t folderMode = before.count(folder) ? before.at(folder).mode : 0755;
  const bool deletable = root || (folderMode & S_IWUSR) != 0;
  for (const auto& [path, node] : before) {
    if (path.size() <= folder.size() + 1 || path.rfind(folder + "/", 0) != 0) continue;
    if (path.find('/', folder.size() + 1) != std::string::npos) continue;  // not a direct child
    const std::string name = BaseName(path);
    bool stays = false;
    if (name == "2.0" || name == version || name == recorded || name[0] == '.' || !ReachedAsItReads(name)) {
      stays = true;
      for (const auto& [inner, unused] : before) {
        if (Below(inner, path)) left.insert(inner);
      }
    } else if (node.type == 'd' && (node.mode & S_IWUSR) != 0) {
      const bool emptied = Survivors(before, path, version, recorded, root, left);
      stays = !emptied || !deletable;
      if (stays) left.insert(path);
    } else if (node.type == 'd') {
      stays = true;
      for (const auto& [inner, unused] : before) {
        if (Below(inner, path)) left.insert(inner);
      }
    } else if (node.type == 'l' && IsFolder(node.data)) {
      stays = true;
      left.insert(path);
    } else {
      stays = !deletable;
      if (stays) left.insert(path);
    }
    if (stays) empty = false;
  }
  return empty;
}

// ---- the log ---------------------------------------------------------------------------

struct Entry {
  int level = 0;
  int second = 0;  // of the day, faked
  std::vector<std::string> lines;  // the message's lines
  char letter = '?';
  std::string argument;  // the path an entry names, when it names one
};

struct Vocabulary {
  int level;
  char letter;
  std::regex pattern;
};

const std::vector<Vocabulary>& Words() {
  static const std::vector<Vocabulary> words{
      {3, 'R', std::regex(R"(Open Zelvo Reg failed for read\.|read installed path from Reg failed\.|read version from Reg failed\.)")},
      {4, 'N', std::regex(R"(Get installed version failed\.)")},
      {4, 'G', std::regex(R"(Get Error \d+ in (?:QueryDataAvailable|ReadData)\.|Get answer is larger than \d+ bytes\.)")},
      {4, 'F', std::regex(R"(Get latest version failed, try again later\.)")},
      {2, 'S', std::regex(R"(Get latest version Retry stopped\.)")},
      {2, 'C', std::regex(R"(Start to clean old installation\.\.\.)")},
      {2, 'X', std::regex(R"(chdir failed: (.*)|_findfirst error!)")},
      {2, 'D', std::regex(R"(Clean old installation done\.)")},
      {4, 'U', std::regex(R"(Download url is invalid\.:(.*))")},
      {4, 'L', std::regex(R"(Open download as (.*) failed\.|Error \d+ in WinHttp(?:QueryDataAvailable|ReadData)\.|Download is larger than \d+ bytes\.)")},
      {4, 'M', std::regex(R"(Open setup file failed: (.*)|Can't Read all content of setup file\.|Check download file digest failed\.)")},
      {4, 'Q', std::regex(R"(Post Error \d+ in (?:QueryDataAvailable|ReadData)\.|Post answer is larger than \d+ bytes\.)")},
      {4, 'I', std::regex(R"(Install ZelvoSetup failed, version not changed\.|Install ZelvoSetup failed, version folder (.*) not found\.)")},
      {2, 'K', std::regex(R"(Update ZelvoSetup successfully\.)")},
      {2, 'V', std::regex(R"(Remove \[(.*)\] failed\.)")},
      {4, 'Z', std::regex(R"(Path (.*) refused at .*: .+\.)")},
  };
  return words;
}

// Splits the log into entries, each one named by a letter of the pass's vocabulary.
std::vector<Entry> ReadEntries(const std::string& log, std::vector<std::string>& problems) {
  std::vector<Entry> entries;
  if (log.empty()) return entries;
  for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
    if (at == 0 || log[at - 1] != '\r') {
      problems.push_back("log: a line feed without a carriage return at byte " + std::to_string(at));
      break;
    }
  }
  if (log.size() < 2 || log.compare(log.size() - 2, 2, "\r\n") != 0) problems.push_back("log: does not end in CR LF");
  static const std::regex header(R"(\[(\d)\](Mon|Tue|Wed|Thu|Fri|Sat|Sun) (\d\d):(\d\d):(\d\d) \d{4}-\d\d-\d\d)");
  static const std::regex headerLike(R"(\[.\][A-Za-z]{3} \d\d:\d\d:\d\d.*)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", start)) {
    lines.push_back(log.substr(start, at - start));
    start = at + 2;
  }
  if (start < log.size()) lines.push_back(log.substr(start));
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, header)) {
      Entry entry;
      entry.level = std::stoi(match[1]);
      entry.second = std::stoi(match[3]) * 3600 + std::stoi(match[4]) * 60 + std::stoi(match[5]);
      if (entry.level < 2 || entry.level > 4) problems.push_back("log: an entry of level " + match[1].str());
      entries.push_back(entry);
    } else if (std::regex_match(line, headerLike)) {
      problems.push_back("log: a line that reads like an entry's first line: " + line);
    } else if (entries.empty()) {
      problems.push_back("log: text before the first entry: " + line);
    } else {
      entries.back().lines.push_back(line);
    }
  }
  for (auto& entry : entries) {
    if (entry.lines.empty()) {
      problems.push_back("log: an entry without a message");
      continue;
    }
    for (const auto& word : Words()) {
      std::smatch match;
      if (word.level == entry.level && std::regex_match(entry.lines[0], match, word.pattern)) {
        entry.letter = word.letter;
        for (std::size_t i = 1; i < match.size(); ++i) {
          if (match[i].matched) {
            entry.argument = match[i];
            break;
          }
        }
        break;
      }
    }
    // The reader's message, then the unreadable answer on a line of its own.
    if (entry.letter == '?' && entry.level == 4 && entry.lines.size() == 2) entry.letter = 'P';
    if (entry.letter == '?') problems.push_back("log: an entry the pass never writes: [" + std::to_string(entry.level) + "]" + entry.lines[0]);
    else if (entry.letter != 'P' && entry.lines.size() != 1) problems.push_back("log: an entry of several lines: " + entry.lines[0]);
  }
  return entries;
}

// The passes the program can make, written as the letters of their entries: a record
// that cannot be read (its "Path" refused when it names no folder, before a "Version"
// that cannot be read either); a check answered at once; or a failed check, retries, and the
// schedule's end, after five failed ticks or after the branch of one that had an answer
// (and the overdue tick that may follow it).
const std::regex& PassGrammar() {
  static const std::regex grammar(
      "Z?R?N"
      "|G*(CZ?X*D|(U?Z?L|U|M|Q?[IK])?V?)"
      "|(G*P?F){6}S"
      "|(G*P?F){1,5}G*(CZ?X*D|(U?Z?L|U|M|Q?[IK])?V?)(G*P?F)?S");
  return grammar;
}

// ---- one pass --------------------------------------------------------------------------

struct Arrival {
  std::string method;
  std::string path;
  long ms = 0;  // real milliseconds since the program started
};

Reply CheckReply(const Check& check, std::size_t index, const std::string& md5) {
  Reply reply;
  std::string body = check.body;
  for (std::size_t at = body.find("{md5}"); at != std::string::npos; at = body.find("{md5}")) body.replace(at, 5, md5);
  reply.body = body;
  if (check.content == Content::ErrorPage) reply.status = 500;
  if (body == "{endless}") {
    reply.body.clear();
    reply.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    reply.repeat = "{\"can_update\":\"false\"}";
  }
  switch (check.delivery) {
    case Delivery::Normal: break;
    case Delivery::Delayed: reply.delayMs = 3; break;
    case Delivery::Pieces: reply.pieceSize = body.size() / 3 + 1; break;
    case Delivery::Redirect:
      reply = Reply();
      reply.redirectTo = "http://update.kestrine.example/moved/" + std::to_string(index);
      break;
    case Delivery::Reset: reply.dropAfter = static_cast<long>(index % 2 == 0 ? 0 : body.size() / 2); break;
    case Delivery::Silence: reply.neverAnswer = true; break;
  }
  return reply;
}

struct Outcome {
  std::vector<std::string> problems;
  std::vector<std::string> details;  // what the pass did, shown with its problems
  std::string kind;
};

Outcome RunPass(const Scenario& s) {
  Outcome outcome;
  auto problem = [&](const std::string& text) { outcome.problems.push_back(text); };
  TempDir lab;
  TempDir machine;
  const std::string root = machine.path();

  // The machine.
  MakeDirs(root + "/var/lib");
  MakeDirs(root + "/work");
  MakeDirs(root + "/bait/folder");
  WriteFile(root + "/bait/file.txt", "not the updater's");
  WriteFile(root + "/bait/folder/inner.txt", "not the updater's either");
  const std::string parent = root + "/" + s.parent;
  std::string pathValue = parent + "/" + s.pathTail;
  // The product's folder is Path less its last folder, trailing separators dropped
  // first; that last folder stays like the version. Path that names the product's
  // folder itself, with a trailing separator, has the version's folder below it.
  std::string recordedPath = pathValue;
  while (recordedPath.size() > 1 && recordedPath.back() == '/') recordedPath.pop_back();
  if (s.recordForm == "product folder") {
    recordedPath = parent + "/" + s.version;
    pathValue = parent + "/";
  }
  const std::string installedPath = recordedPath.substr(0, recordedPath.rfind('/'));
  const std::string recordedName = BaseName(recordedPath);
  if (s.recordForm == "no version folder" || s.recordForm == "version is a file") {
    MakeDirs(installedPath);
  } else {
    MakeDirs(recordedPath);
  }
  // The value's bytes as the record holds them.
  std::string pathBytes = pathValue + "\n";
  if (s.recordForm == "dot at the end") pathBytes = pathValue + "/.\n";
  if (s.recordForm == "dot-dot at the end") pathBytes = pathValue + "/..\n";
  if (s.recordForm == "dot in the middle") pathBytes = parent + "/./" + s.pathTail + "\n";
  if (s.recordForm == "trailing blank") pathBytes = pathValue + " \n";
  if (s.recordForm == "CR only") pathBytes = pathValue + "\r";
  if (s.recordForm == "two LFs") pathBytes = pathValue + "\n\n";
  // A piece that names another folder than it reads: the record is no use at all.
  // A stray blank or line end after the version's folder leaves the product's folder
  // plain, so only the clean-up has nothing to go by; after a separator, it is all
  // the last piece holds, and the record is no use either.
  const bool stray = s.recordForm == "trailing blank" || s.recordForm == "CR only" || s.recordForm == "two LFs";
  const bool unusable = s.recordForm == "dot at the end" || s.recordForm == "dot-dot at the end" ||
                        s.recordForm == "dot in the middle" || (stray && pathValue.back() == '/');
  const std::string installRelative = installedPath.substr(root.size() + 1);
  const bool versionIsAFile = s.recordForm == "version is a file";
  for (const auto& entry : s.tree) {
    // The version's own name is the file's then, with nothing below it.
    if (versionIsAFile && (entry.path == recordedName || entry.path.rfind(recordedName + "/", 0) == 0)) continue;
    const std::string path = installedPath + "/" + entry.path;
    if (entry.folder) MakeDirs(path);
    else if (!Exists(path)) WriteFile(path, "bytes of " + entry.path);  // the record's own folder wins
  }
  if (versionIsAFile) WriteFile(recordedPath, "not a folder");
  const std::string setupFile = installedPath + "/ZelvoSetup.exe";
  switch (s.planted) {
    case Planted::None: break;
    case Planted::File: WriteFile(setupFile, "an old setup"); break;
    case Planted::EmptyFolder: MakeDirs(setupFile); break;
    case Planted::FullFolder: MakeDirs(setupFile); WriteFile(setupFile + "/inside", "x"); break;
    case Planted::LinkToFile: symlink((root + "/bait/file.txt").c_str(), setupFile.c_str()); break;
    case Planted::LinkToFolder: symlink((root + "/bait/folder").c_str(), setupFile.c_str()); break;
  }
  if (!(s.recordFault == "no key")) {
    MakeDirs(root + "/" + kKey);
    WriteFile(root + "/" + kKey + "/Path", pathBytes);
    if (s.recordFault == "Version too long") WriteFile(root + "/" + kKey + "/Version", std::string(200, '7') + "\n");
    else if (s.recordFault == "empty Version") WriteFile(root + "/" + kKey + "/Version", "\n");
    else if (s.recordFault != "no Version") WriteFile(root + "/" + kKey + "/Version", s.version + "\n");
  }
  if (s.recordFault == "key's parent writable by all") chmod((root + "/" + kKey + "/..").c_str(), 0777);
  if (s.recordFault == "user's link at the key name") {
    // Another product's key, whose record names a folder of root's beside the bait:
    // read through the link, its folder would be cleaned, or installed into.
    const std::string key = root + "/" + kKey;
    const std::string other = key.substr(0, key.rfind("/Zelvo/")) + "/Other/2.0";
    MakeDirs(other);
    MakeDirs(root + "/bait/other/" + s.version);
    WriteFile(root + "/bait/other/old.dat", "another product's");
    WriteFile(other + "/Path", root + "/bait/other/" + s.version + "\n");
    WriteFile(other + "/Version", s.version + "\n");
    RemoveTree(key);
    // Sticky: a key of root's there would still be the record, nobody's link is not.
    chmod((key + "/..").c_str(), 01777);
    symlink("../Other/2.0", key.c_str());
    lchown(key.c_str(), kNobodyId, kNobodyId);
  }
  // Beside the pass. The racer swaps old folders of the tree for links to the bait.
  std::vector<std::string> racerPairs;
  if (s.beside == Beside::Racer) {
    for (const auto& entry : s.tree) {
      const std::string& name = entry.path;
      if (!entry.folder || name.find('/') != std::string::npos || name == "2.0" || name == s.version ||
          name == recordedName ||
          name[0] == '.' || name == s.lockedFolder || racerPairs.size() >= 6) {
        continue;
      }
      const std::string link = installedPath + "/swap-" + std::to_string(racerPairs.size() / 2);
      symlink((root + "/bait/folder").c_str(), link.c_str());
      racerPairs.push_back(installedPath + "/" + name);
      racerPairs.push_back(link);
    }
  }
  std::string logFile = LogPathUnder(root);
  std::string expectedConsole;
  if (s.beside == Beside::LinkAtLog) {
    MakeDirs(root + "/" + kLogFolder + "/Vantor/2.0");
    symlink((root + "/bait/file.txt").c_str(), logFile.c_str());
  }
  if (s.beside == Beside::LinkInLogChain) {
    MakeDirs(root + "/" + kLogFolder);
    symlink((root + "/bait/folder").c_str(), (root + "/" + kLogFolder + "/Vantor").c_str());
    logFile = root + "/" + kLogFolder + "/zelvo_update_log.txt";
    expectedConsole = "mkdir Path failed, error=183, path=" + root + "/" + kLogFolder +
                      "\nGet APPDATA Path failed, error=203\nGet TEMP Path failed, error=203\n";
  }

  if (s.asNobody) {
    std::vector<std::string> chown{"chown", "-R", "nobody", root + "/var/lib", parent};
    if (Exists(root + "/etc/registry")) chown.push_back(root + "/etc/registry");
    RunProgram(chown);
  }
  if (!s.lockedFolder.empty()) chmod((installedPath + "/" + s.lockedFolder).c_str(), 0555);
  if (s.asNobody) chmod(installedPath.c_str(), 0555);
  // Another account's hold on the installation's path.
  const std::string aboveFolder = installedPath.substr(0, installedPath.rfind('/'));
  if (s.above == "open") chmod(aboveFolder.c_str(), 0777);
  if (s.above == "sticky" || s.above == "swapped") {
    chmod(aboveFolder.c_str(), 01777);
    chown(installedPath.c_str(), kNobodyId, kNobodyId);
  }
  if (s.above == "swapped") {
    rename(installedPath.c_str(), (root + "/bait/swapped").c_str());
    symlink((root + "/bait/swapped").c_str(), installedPath.c_str());
    lchown(installedPath.c_str(), kNobodyId, kNobodyId);
  }
  if (s.above == "through") LinkThroughAUsersLink(root, installedPath, root + "/bait/through");
  if (s.above == "acl" && !GiveUserWriteByAcl(installedPath, "default", kNobodyId)) {
    problem("machine: the default ACL could not be set");
  }
  // A lock file that others could open, and perhaps hold.
  pid_t holder = 0;
  if (s.lockOpen) {
    WriteFile(root + "/" + kPassLock, "");
    chmod((root + "/" + kPassLock).c_str(), 0644);
  }
  if (s.lockHeld) {
    const std::string held = lab / "held";
    std::vector<std::string> words{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "flock", "-s",
                                   root + "/" + kPassLock, "sh", "-c", "touch " + held + "; exec sleep 60"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    chmod(lab.path().c_str(), 0777);
    // A group of its own, so that the sleep it starts ends with it.
    posix_spawnattr_t group;
    posix_spawnattr_init(&group);
    posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&group, 0);
    if (posix_spawnp(&holder, "setpriv", nullptr, &group, argv.data(), environ) != 0) holder = 0;
    posix_spawnattr_destroy(&group);
    for (int i = 0; i < 500 && holder != 0 && !Exists(held); ++i) usleep(10000);
    chmod(lab.path().c_str(), 0755);
    if (!Exists(held)) problem("lock: nobody could not take the lock before the pass");
  }


  // The release: the test setup program, padded with a comment to vary its size.
  const std::string release = lab / "release.exe";
  std::string program = ReadFile(ZELVO_TEST_SETUP_SCRIPT) + "# " + std::string(s.releasePadding, 'p') + "\n";
  WriteFile(release, program);
  program[program.size() - 2] = 'q';
  const std::string corrupted = lab / "corrupted.exe";
  WriteFile(corrupted, program);
  const std::string releaseMd5 = Md5HexOf(release);
  const std::string offeredMd5 = s.offeredMd5Right ? releaseMd5 : "0123456789abcdef0123456789abcdef";

  const Snapshot before = Take(root);
  // The product's folder is proven by the installed version's folder in it, a real one.
  struct stat recordedInfo {};
  // Only a record that names the version's own folder proves it: another last folder
  // could be the product's own, with the vendor's other products beside it.
  const bool proven = !stray && recordedName == s.version &&
                      lstat((installedPath + "/" + recordedName).c_str(), &recordedInfo) == 0 &&
                      S_ISDIR(recordedInfo.st_mode);

  // The peers.
  const std::string trail = lab / "trail.txt";
  WriteFile(trail, "");
  chmod(trail.c_str(), 0666);
  std::mutex lock;
  std::vector<Arrival> arrivals;
  std::chrono::steady_clock::time_point launched = std::chrono::steady_clock::now();
  testservice::TestService service;
  service.Route("/api/v1/upgrade", CheckReply(s.checks[0], 0, offeredMd5));
  for (std::size_t i = 0; i < s.checks.size(); ++i) {
    Reply moved = CheckReply(s.checks[i], i, offeredMd5);
    if (s.checks[i].delivery == Delivery::Redirect) {
      moved = CheckReply(Check{s.checks[i].content, Delivery::Normal, s.checks[i].body}, i, offeredMd5);
    }
    service.Route("/moved/" + std::to_string(i), moved);
  }
  Reply download;
  download.bodyFile = s.download == Download::Corrupted ? corrupted : release;
  const long size = static_cast<long>(program.size());
  if (s.download == Download::CutShort) download.dropAfter = size / 2;
  if (s.download == Download::Reset) download.dropAfter = 0;
  // The same bytes however they are framed.
  download.framing = s.releasePadding % 3 == 0   ? Reply::Framing::ContentLength
                     : s.releasePadding % 3 == 1 ? Reply::Framing::Chunked
                                                 : Reply::Framing::Close;
  if (s.download == Download::Slow) download.pieceSize = static_cast<std::size_t>(size / 3 + 1);
  if (s.download != Download::NotFound) service.Route("/releases/ZelvoSetup.exe", download);
  Reply report;
  report.body = "ok";
  if (s.report == Report::Failed) report.dropAfter = 0;
  if (s.report == Report::Silent) report.neverAnswer = true;
  service.Route("/api/v1/check_for_upgrade", report);
  std::size_t checksSeen = 0;
  service.OnRequest([&](const testservice::Request& request) {
    std::lock_guard<std::mutex> guard(lock);
    const std::string path = request.target.substr(0, request.target.find('?'));
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched).count());
    arrivals.push_back({request.method, path, ms});
    if (path == "/api/v1/upgrade") {
      ++checksSeen;
      const std::size_t next = std::min(checksSeen, s.checks.size() - 1);
      service.Route("/api/v1/upgrade", CheckReply(s.checks[next], next, offeredMd5));
    }
    if (std::FILE* file = std::fopen(trail.c_str(), "a")) {
      std::fprintf(file, "request %s %s\n", request.method.c_str(), path.c_str());
      std::fclose(file);
    }
  });
  service.Start();

  RunOptions options;
  options.environment = {{"ZELVO_SYSROOT", root},        {"TZ", "UTC"},
                         {"ZELVO_TEST_SETUP_RECORD", trail}, {"ZELVO_TEST_SETUP_DIGEST", "yes"},
                         {"ZELVO_TEST_SETUP_VERSION", s.offeredVersion}};
  switch (s.setup) {
    case Setup::Installs: break;
    case Setup::WrongVersion: options.environment["ZELVO_TEST_SETUP_VERSION"] = s.offeredVersion + ".1"; break;
    case Setup::NoFolder: options.environment["ZELVO_TEST_SETUP_FOLDER"] = "no"; break;
    case Setup::ExitsNonZero: options.environment["ZELVO_TEST_SETUP_EXIT"] = "3"; break;
    case Setup::Killed: options.environment["ZELVO_TEST_SETUP_SIGNAL"] = "KILL"; break;
    case Setup::Outlasts: options.environment["ZELVO_TEST_SETUP_SLEEP"] = "310"; break;
    case Setup::LeavesFolder: options.environment["ZELVO_TEST_SETUP_REPLACE_WITH_FOLDER"] = "yes"; break;
  }
  const std::string setupVersion = options.environment["ZELVO_TEST_SETUP_VERSION"];
  options.workingDirectory = root + "/work";
  options.fakeTimeSpeed = "x" + std::to_string(kSpeed);
  options.asNobody = s.asNobody;
  // Twice the longest pass, in real seconds.
  options.timeoutSeconds = static_cast<int>(2 * (kPassBound + kSlack) / kSpeed);
  options.environment["APPDATA"] = kUnset;
  options.environment["TEMP"] = kUnset;
  const long launchSecond = static_cast<long>(std::time(nullptr) % 86400);
  {
    std::lock_guard<std::mutex> guard(lock);
    launched = std::chrono::steady_clock::now();
  }
  pid_t racer = 0;
  if (!racerPairs.empty()) {
    std::vector<std::string> command{ZELVO_SWAP_RACER_BINARY};
    command.insert(command.end(), racerPairs.begin(), racerPairs.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&racer, argv[0], nullptr, nullptr, argv.data(), environ) != 0) racer = 0;
  }
  ChildResult second;
  std::thread secondPass;
  if (s.beside == Beside::SecondPass) secondPass = std::thread([&] { second = RunProgram({ZELVO_UPDATER_BINARY}, options); });
  ChildResult result = RunProgram({ZELVO_UPDATER_BINARY}, options);
  if (secondPass.joinable()) secondPass.join();
  if (racer != 0) {
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
  }
  if (holder != 0) {
    kill(-holder, SIGTERM);
    waitpid(holder, nullptr, 0);
  }
  service.Stop();

  // ---- the checker ----
  if (s.beside == Beside::SecondPass) {
    // One of the two passes ran; the other left at once, saying so, and touched nothing.
    const std::string leaving = "Another update pass is running, this one ends\n";
    // A pass that finds no record ends within milliseconds, before the other may have
    // started: then both ran, one after the other, and neither had to leave.
    const bool oneAfterTheOther = result.output.empty() && second.output.empty() && (!s.recordReadable || unusable);
    if ((result.output == leaving) == (second.output == leaving) && !oneAfterTheOther) {
      problem("second pass: not exactly one pass left: \"" + result.output + "\" and \"" + second.output + "\"");
    }
    if (result.output == leaving) std::swap(result, second);
    if (second.timedOut || second.exitCode != 0) problem("second pass: did not leave at once with code 0");
  }
  if (result.timedOut) problem("exit: still running after " + std::to_string(options.timeoutSeconds) + " real seconds");
  if (result.exitCode != 0) problem("exit: code " + std::to_string(result.exitCode) + " (-1: killed or crashed)");
  if (result.output != expectedConsole) problem("console: unexpected output: " + result.output);

  const std::string log = Exists(logFile) ? ReadFile(logFile) : "";
  std::vector<Entry> entries = ReadEntries(log, outcome.problems);
  std::string letters;
  for (const auto& entry : entries) letters += entry.letter;
  if (!std::regex_match(letters, PassGrammar())) problem("log: a sequence no pass makes: " + letters);
  if (!entries.empty()) {
    const long took = (entries.back().second - launchSecond + 86400) % 86400;
    if (took > kPassBound + kStartSlack + kSlack) problem("exit: last entry " + std::to_string(took) + " faked seconds after the start");
  }

  const std::size_t branchAt = letters.find_first_of("CULMQIKV");
  const bool cleaned = letters.find('C') != std::string::npos;
  const bool updated = branchAt != std::string::npos && !cleaned;
  const std::size_t failedBefore =
      branchAt == std::string::npos ? 0 : static_cast<std::size_t>(std::count(letters.begin(), letters.begin() + branchAt, 'F'));
  const std::size_t failed = static_cast<std::size_t>(std::count(letters.begin(), letters.end(), 'F'));
  // Every branch writes at least one entry here: the download host always answers, so
  // an update ends in a download, digest, installation or removal entry.
  const bool branched = branchAt != std::string::npos;
  std::vector<Arrival> seen;
  {
    std::lock_guard<std::mutex> guard(lock);
    seen = arrivals;
  }
  std::vector<Arrival> checks;
  std::size_t downloads = 0, reports = 0;
  for (const auto& a : seen) {
    if (a.path == "/api/v1/upgrade") checks.push_back(a);
    if (a.method == "GET" && a.path.rfind("/releases/", 0) == 0) ++downloads;
    if (a.path == "/api/v1/check_for_upgrade") ++reports;
  }

  // Which check's answer led to the branch, and was it one that can?
  if (branched) {
    const std::size_t j = failedBefore;
    if (j >= s.checks.size()) {
      problem("requests: a branch after more checks than drawn");
    } else {
      const Check& c = s.checks[j];
      if (c.delivery == Delivery::Reset || c.delivery == Delivery::Silence || c.content == Content::Garbage ||
          c.content == Content::ErrorPage) {
        problem("check " + std::to_string(j) + ": a branch followed an answer that cannot be read");
      }
      if (cleaned && c.content != Content::NoUpgrade) problem("clean-up after check " + std::to_string(j) + ", which offered an upgrade");
      if (updated && c.content != Content::Offer) problem("update after check " + std::to_string(j) + ", which offered none");
    }
  }

  // Requests: every check of the log reached the service, and no more than the schedule allows.
  const bool ranBranch = branched;
  const std::size_t expectedChecks = letters.find('N') != std::string::npos ? 0 : failed + (ranBranch ? 1 : 0);
  if (checks.size() != expectedChecks) {
    problem("requests: " + std::to_string(checks.size()) + " checks, but the log tells of " + std::to_string(expectedChecks));
  }
  const bool overdueAllowed = ranBranch && letters.find('S') != std::string::npos && branchAt != std::string::npos &&
                              letters.find('F', branchAt) != std::string::npos;
  if (checks.size() > 6 + (overdueAllowed ? 1u : 0u)) problem("requests: " + std::to_string(checks.size()) + " checks in one pass");
  // Retry times in the program's own faked time: tick k falls due 300 k seconds after
  // the first check's failure entry, and a failed check's entry follows its start by at
  // most what its answer's delivery can take.
  std::vector<int> ends;  // per check, its failure entry or the first entry of its branch
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].letter == 'F' || i == branchAt) ends.push_back(entries[i].second);
  }
  auto most = [&](std::size_t k) -> long {
    if (k >= s.checks.size()) return 0;
    switch (s.checks[k].delivery) {
      case Delivery::Normal: return 1;
      case Delivery::Delayed: case Delivery::Redirect: return 5;
      case Delivery::Pieces: return 80;
      case Delivery::Reset: case Delivery::Silence: return 35;
    }
    return 0;
  };
  // The random delay: the first check's failure entry, when it failed, follows the
  // start by at most 599 s and what the answer's delivery took.
  if (!ends.empty() && failed > 0 && !(branched && failedBefore == 0)) {
    const long after = (ends[0] - launchSecond + 86400) % 86400;
    if (after > 599 + most(0) + kStartSlack) problem("check 0: failed " + std::to_string(after) + " faked seconds after the start");
  }
  // A tick after a successful one runs only when it fell due while the branch still ran.
  if (overdueAllowed && !ends.empty()) {
    std::size_t lastOfBranch = branchAt;
    while (lastOfBranch + 1 < entries.size() && std::string("CXDULMQIKV").find(letters[lastOfBranch + 1]) != std::string::npos) {
      ++lastOfBranch;
    }
    const long branchEnd = (entries[lastOfBranch].second - ends[0] + 86400) % 86400;
    const long nextDue = kPeriod * static_cast<long>(failedBefore + 1);
    if (branchEnd < nextDue - kSlack) {
      problem("overdue tick: the branch ended " + std::to_string(branchEnd) + " s after the first failure, before the next tick fell due at " +
              std::to_string(nextDue));
    }
  }
  // Where the grid started: the least lateness of a tick that ran on it, none below 0.
  long gridStart = -1;
  for (std::size_t k = 1; k < ends.size(); ++k) {
    const bool onTheGrid = !(branched && k == failedBefore) && !(overdueAllowed && k == failedBefore + 1);
    const long late = (ends[k] - ends[0] + 86400) % 86400 - kPeriod * static_cast<long>(k);
    if (onTheGrid && (gridStart < 0 || late < gridStart)) gridStart = std::max(late, 0L);
  }
  if (gridStart > kStartSlack + most(1)) {
    problem("retries: the first tick on the grid came " + std::to_string(gridStart) + " s after it fell due");
  }
  for (std::size_t k = 1; k < ends.size(); ++k) {
    const long after = (ends[k] - ends[0] + 86400) % 86400;
    const long due = kPeriod * static_cast<long>(k);
    const bool successful = branched && k == failedBefore;
    const bool overdue = overdueAllowed && k == failedBefore + 1;
    if (after < due - kSlack) {
      problem("retry " + std::to_string(k) + ": ended " + std::to_string(after) + " s after the first failure, before it fell due");
    } else if (!successful && !overdue && after > due + std::max(gridStart, 0L) + most(k) + kSlack) {
      problem("retry " + std::to_string(k) + ": ended " + std::to_string(after) + " s after the first failure, due at " + std::to_string(due));
    }
  }
  if (downloads > 1 || reports > 1) problem("requests: more than one download or report");
  if (!updated && !ranBranch && (downloads != 0 || reports != 0)) problem("requests: a download or report without an offer");

  // Setup safety, in the order the service and the setup program wrote the trail.
  const std::string trailText = ReadFile(trail);
  std::vector<std::string> trailLines;
  {
    std::istringstream in(trailText);
    for (std::string line; std::getline(in, line);) trailLines.push_back(line);
  }
  int digestAt = -1, downloadAt = -1, reportAt = -1, starts = 0;
  std::string startedDigest;
  for (int i = 0; i < static_cast<int>(trailLines.size()); ++i) {
    const std::string& line = trailLines[static_cast<std::size_t>(i)];
    if (line.rfind("digest ", 0) == 0) {
      ++starts;
      digestAt = i;
      startedDigest = line.substr(7);
    } else if (line.rfind("request GET /releases/", 0) == 0 && downloadAt < 0) {
      downloadAt = i;
    } else if (line.rfind("request POST /api/v1/check_for_upgrade", 0) == 0 && reportAt < 0) {
      reportAt = i;
    }
  }
  const bool setupRan = starts > 0;
  if (starts > 1) problem("setup: started " + std::to_string(starts) + " times");
  if (setupRan) {
    if (startedDigest != offeredMd5) problem("setup: started with MD5 " + startedDigest + ", offered " + offeredMd5);
    if (downloadAt < 0 || downloadAt > digestAt) problem("setup: started without a download before it");
    if (reportAt < 0 || reportAt > digestAt) problem("setup: started before the report was sent");
    if (letters.find_first_of("IK") == std::string::npos) problem("setup: ran, but the installation was never checked");
  } else if (letters.find_first_of("IK") != std::string::npos) {
    problem("setup: the installation was checked, but the setup program never started");
  }

  // The setup file, and the success entry.
  const bool setupLeft = Exists(setupFile);
  bool removeLogged = false;
  for (const auto& e : entries) {
    if (e.letter == 'V') {
      removeLogged = true;
      if (e.argument != setupFile) problem("log: Remove names " + e.argument + ", not " + setupFile);
    }
    if (e.letter == 'L' && !e.argument.empty() && e.argument != setupFile) problem("log: download opened as " + e.argument);
  }
  // Through a path another account steers, nothing is deleted: a file there stays.
  if (updated && setupLeft && !removeLogged && s.above.empty()) problem("setup file: outlives the pass, and no entry says its removal failed");
  const std::string recordAfter = ReadFile(root + "/" + kKey + "/Version");
  struct stat folderInfo {};
  // Existence is the proof the installation check asks for: a file of the version's
  // name passes as well as a folder.
  const bool versionFolder = stat((installedPath + "/" + s.offeredVersion).c_str(), &folderInfo) == 0;
  const bool success = letters.find('K') != std::string::npos;
  if (setupRan && success != (recordAfter == s.offeredVersion + "\n" && versionFolder)) {
    problem(std::string("success entry ") + (success ? "written" : "missing") + ", record Version \"" + recordAfter +
            "\", folder of the offered version " + (versionFolder ? "present" : "missing"));
  }

  // The disk: clean-up leaves exactly what the cleaner may not remove; otherwise only
  // the setup file and what the setup program installs may change.
  Snapshot after = Take(root);
  std::set<std::string> allowed;
  if (!racerPairs.empty()) {
    // The racer moved the tree's folders about: only what lies outside must be whole.
    for (const auto& [path, node] : before) {
      if (Below(path, installRelative)) allowed.insert(path);
    }
    for (const auto& [path, node] : after) {
      if (Below(path, installRelative)) allowed.insert(path);
    }
    allowed.insert(std::string(kKey) + "/Path");
    allowed.insert(std::string(kKey) + "/Version");
  } else if (!s.above.empty()) {
    // Another account could steer the path: nothing below it may change, nothing is
    // downloaded, and the log says which branch refused.
    if (downloads != 0 || setupRan) problem("path above: downloaded or ran through a path another account steers");
    bool refused = false;
    for (const auto& e : entries) {
      if (e.letter == 'X' && e.argument == installedPath) refused = true;
      // A record that proves no product folder stops the clean-up before the path is
      // judged: that entry says why nothing was done.
      if (e.letter == 'Z' && cleaned && (stray || recordedName != s.version)) refused = true;
      if (e.letter == 'L' && e.argument == setupFile) refused = true;
      // The deletion's entry closes a refused update too: it says nothing was
      // removed, and the disk below shows that nothing was.
    }
    if ((cleaned || updated) && !refused) problem("path above: the branch did not refuse the installation folder");
  } else if (cleaned && !proven) {
    // No proof that the folder is the product's: nothing below it may change, and
    // the log says why.
    if (letters.find('Z') == std::string::npos) problem("clean-up: no entry says why the folder was refused");
  } else if (cleaned) {
    std::set<std::string> left;
    Survivors(before, installRelative, s.version, recordedName, !s.asNobody, left);
    for (const auto& [path, node] : before) {
      if (!Below(path, installRelative) || path == installRelative) continue;
      const bool expectStay = left.count(path) != 0;
      const bool stayed = after.count(path) != 0;
      if (expectStay && !stayed) problem("clean-up: removed " + path);
      if (!expectStay && stayed) problem("clean-up: left " + path);
    }
    for (const auto& [path, node] : after) {
      if (Below(path, installRelative) && !before.count(path)) problem("clean-up: made " + path);
      allowed.insert(path);
    }
    for (const auto& [path, node] : before) {
      if (Below(path, installRelative) && path != installRelative) allowed.insert(path);
    }
  } else if (updated || ranBranch) {
    const std::string setupRelative = setupFile.substr(root.size() + 1);
    for (const auto& [path, node] : after) {
      if (Below(path, setupRelative)) allowed.insert(path);
    }
    for (const auto& [path, node] : before) {
      if (Below(path, setupRelative)) allowed.insert(path);
    }
    if (setupRan) {
      allowed.insert(std::string(kKey) + "/Path");
      allowed.insert(std::string(kKey) + "/Version");
      const std::string installed = installRelative + "/" + setupVersion;
      for (const auto& [path, node] : after) {
        if (Below(path, installed)) allowed.insert(path);
      }
    }
  }
  // The lock that keeps a second pass out stays for the next pass; one that others
  // could open is replaced by one that they cannot.
  allowed.insert(kPassLock);
  if (s.lockOpen) {
    const auto lockAfter = after.find(kPassLock);
    if (lockAfter != after.end() && (lockAfter->second.mode & 077) != 0) problem("lock: still open to others after the pass");
  }
  for (const auto& [path, node] : before) {
    if (allowed.count(path)) continue;
    const auto it = after.find(path);
    if (it == after.end()) problem("disk: " + path + " is gone");
    else if (it->second.type != node.type || it->second.mode != node.mode || it->second.data != node.data) problem("disk: " + path + " changed");
  }
  for (const auto& [path, node] : after) {
    if (!allowed.count(path) && !before.count(path)) problem("disk: " + path + " appeared");
  }

  if (unusable && letters.find('N') == std::string::npos) problem("record: a Path that names another folder was used");
  if (letters.find('N') != std::string::npos) outcome.kind = "record unreadable";
  else if (cleaned) outcome.kind = "cleaned";
  else if (success) outcome.kind = "installed";
  else if (setupRan) outcome.kind = "setup ran, not installed";
  else if (letters.find('M') != std::string::npos) outcome.kind = "digest mismatch";
  else if (letters.find('U') != std::string::npos) outcome.kind = "url invalid";
  else if (updated || ranBranch) outcome.kind = "download failed";
  else outcome.kind = "service never answered";
  if (letters.find('S') != std::string::npos) outcome.kind += " (retries)";
  if (overdueAllowed) outcome.kind += " + overdue tick";
  {
    outcome.details.push_back("log letters: " + letters);
    std::string flat = trailText;
    outcome.details.push_back("trail:\n" + flat);
    std::string times;
    for (const auto& c : checks) times += " " + std::to_string(c.ms * kSpeed / 1000);
    outcome.details.push_back("check arrivals (faked s):" + times);
    outcome.details.push_back("log:\n" + log);
  }
  return outcome;
}


}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 0;
  bool haveSeed = false;
  unsigned first = 0, passes = 1;
  bool single = false, adversary = false, replay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--adversary" || option == "--replay") {
      (option == "--adversary" ? adversary : replay) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "option " << option << " wants a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--seed") {
      seed = std::stoull(value);
      haveSeed = true;
    } else if (option == "--passes") {
      passes = static_cast<unsigned>(std::stoul(value));
    } else if (option == "--first") {
      first = static_cast<unsigned>(std::stoul(value));
    } else if (option == "--pass") {
      first = static_cast<unsigned>(std::stoul(value));
      passes = 1;
      single = true;
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  if (!haveSeed) {
    std::cerr << "usage: zelvo-simulate [--adversary] --seed S (--passes N [--first F] | --pass I) | --seed P --replay\n";
    return 2;
  }
  if (FakeTimeLibrary().empty()) {
    std::cerr << "libfaketime is not installed\n";
    return 2;
  }
  if (adversary || replay) {
#ifdef ZELVO_ADVERSARY_UPDATER_BINARY
    return RunAdversarialPasses(seed, first, passes, replay);
#else
    std::cerr << "this build has no adversary's seam: configure with -DZELVO_ADVERSARY_SEAM=ON\n";
    return 2;
#endif
  }
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, unsigned> kinds;
  unsigned failures = 0;
  for (unsigned index = first; index < first + passes; ++index) {
    const Scenario scenario = Draw(seed, index);
    if (single) std::cout << "pass " << index << " of seed " << seed << ":\n" << scenario.Describe();
    const Outcome outcome = RunPass(scenario);
    ++kinds[outcome.kind];
    if (!outcome.problems.empty()) {
      ++failures;
      std::cout << "FAIL: pass " << index << " of seed " << seed << "\n" << scenario.Describe() << "  violations:\n";
      for (const auto& p : outcome.problems) std::cout << "    " << p << "\n";
      std::cout << "  what happened:\n";
      for (const auto& d : outcome.details) std::cout << "    " << d << "\n";
      std::cout << "  replay: scripts/simulate --seed " << seed << " --pass " << index << "\n" << std::flush;
    } else if (single) {
      std::cout << "ok: " << outcome.kind << "\n";
      for (const auto& d : outcome.details) std::cout << "    " << d << "\n";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "seed " << seed << ", passes " << first << ".." << first + passes - 1 << ": " << failures
            << " with violations, " << seconds << " s";
  for (const auto& [kind, count] : kinds) std::cout << "; " << kind << " " << count;
  std::cout << "\n";
  return failures == 0 ? 0 : 1;
}
