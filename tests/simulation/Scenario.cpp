#include "simulation/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace simulation {

std::uint64_t Random::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

const char* Name(Content value) {
  switch (value) {
    case Content::NoUpgrade: return "no-upgrade";
    case Content::Offer: return "offer";
    case Content::Garbage: return "garbage";
    case Content::ErrorPage: return "error-page";
  }
  return "?";
}
const char* Name(Delivery value) {
  switch (value) {
    case Delivery::Normal: return "normal";
    case Delivery::Delayed: return "delayed";
    case Delivery::Pieces: return "slow-pieces";
    case Delivery::Redirect: return "redirect";
    case Delivery::Reset: return "reset";
    case Delivery::Silence: return "silence";
  }
  return "?";
}
const char* Name(Download value) {
  switch (value) {
    case Download::Good: return "good";
    case Download::Corrupted: return "corrupted";
    case Download::CutShort: return "cut-short";
    case Download::Reset: return "reset";
    case Download::NotFound: return "404";
    case Download::Slow: return "slow";
  }
  return "?";
}
const char* Name(Report value) {
  switch (value) {
    case Report::Ok: return "ok";
    case Report::Failed: return "failed";
    case Report::Silent: return "silent";
  }
  return "?";
}
const char* Name(Setup value) {
  switch (value) {
    case Setup::Installs: return "installs";
    case Setup::WrongVersion: return "wrong-version";
    case Setup::NoFolder: return "no-folder";
    case Setup::ExitsNonZero: return "exits-non-zero";
    case Setup::Killed: return "killed";
    case Setup::Outlasts: return "outlasts-300s";
    case Setup::LeavesFolder: return "leaves-folder-as-its-file";
  }
  return "?";
}
const char* Name(Planted value) {
  switch (value) {
    case Planted::None: return "none";
    case Planted::File: return "file";
    case Planted::EmptyFolder: return "empty-folder";
    case Planted::FullFolder: return "folder-with-a-file";
    case Planted::LinkToFile: return "link-to-outside-file";
    case Planted::LinkToFolder: return "link-to-outside-folder";
  }
  return "?";
}

const char* Name(Beside value) {
  switch (value) {
    case Beside::Nothing: return "nothing";
    case Beside::SecondPass: return "a-second-pass-at-once";
    case Beside::Racer: return "a-racer-swapping-folders-for-links";
    case Beside::LinkAtLog: return "a-link-at-the-log";
    case Beside::LinkInLogChain: return "Vantor-a-link";
  }
  return "?";
}

namespace {

std::string CaseFlipped(const std::string& text) {
  std::string flipped = text;
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A version of digits only has no case: make the name differ by a letter instead.
  return flipped == text ? text + "b" : flipped;
}

// Names drawn for the installation tree: the ones the cleaner keeps, near misses of
// them, and ordinary leftovers.
void Grow(Random& random, const std::string& version, const std::string& folder, int depth,
          std::vector<TreeEntry>& tree) {
  const std::vector<std::string> names{"2.0",     version, CaseFlipped(version), ".cache", ".settings", "2.0.5.3",
                                       "1.9",     "bin",   "old.log",            "readme.txt", "data dir", "2.0.7",
                                       "lib",     "2.0 ",  "x.dll"};
  std::set<std::string> used;
  const unsigned count = depth == 0 ? 2 + random.Below(5) : random.Below(4);
  for (unsigned i = 0; i < count; ++i) {
    const std::string name = random.Pick(names);
    if (!used.insert(name).second) continue;
    const std::string path = folder.empty() ? name : folder + "/" + name;
    const bool isFolder = depth < 3 && random.Chance(45);
    tree.push_back({path, isFolder});
    if (isFolder) Grow(random, version, path, depth + 1, tree);
  }
}

std::string OfferBody(Random& random, const std::string& url, const std::string& version) {
  std::ostringstream body;
  const int dbid = static_cast<int>(random.Below(2000)) - 50;
  body << R"({"can_update":"true","description":")" << (random.Chance(50) ? "fixes" : "") << R"(","dbid":)" << dbid
       << R"(,"url":")" << url << R"(","version":")" << version << R"(","md5":"{md5}"})";
  return body.str();
}

std::string GarbageBody(Random& random, const std::string& url) {
  switch (random.Below(8)) {
    case 7: return "{endless}";  // an answer that never ends
    case 0: return R"({"can_update":"true",)";
    case 1: return "null";
    case 2: return "garbage\r\n[2]Mon 14:03:07 2014-07-21\r\nUpdate ZelvoSetup successfully.\r\n";
    case 3: return std::string(300, '[');
    case 4: return R"({"can_update":"true","description":"","dbid":"many","url":")" + url + R"(","version":"2.1.0.0","md5":"{md5}"})";
    case 5: return R"({"can_update":"true","description":"","dbid":4,"url":")" + url + R"(","version":"2.1.0.0"})";
    default: {
      std::string bytes;
      const unsigned length = 1 + random.Below(200);
      for (unsigned i = 0; i < length; ++i) bytes += static_cast<char>(1 + random.Below(255));
      return bytes;
    }
  }
}

Check DrawCheck(Random& random, const std::string& url, const std::string& version) {
  Check check;
  const unsigned content = random.Below(100);
  check.content = content < 40   ? Content::Offer
                  : content < 72 ? Content::NoUpgrade
                  : content < 88 ? Content::Garbage
                                 : Content::ErrorPage;
  const unsigned delivery = random.Below(100);
  check.delivery = delivery < 50   ? Delivery::Normal
                   : delivery < 60 ? Delivery::Delayed
                   : delivery < 68 ? Delivery::Pieces
                   : delivery < 78 ? Delivery::Redirect
                   : delivery < 90 ? Delivery::Reset
                                   : Delivery::Silence;
  switch (check.content) {
    case Content::Offer: check.body = OfferBody(random, url, version); break;
    case Content::NoUpgrade: {
      const std::vector<std::string> marks{"false", "True", "1", "", "true "};
      check.body = R"({"can_update":")" + random.Pick(marks) + R"("})";
      break;
    }
    case Content::Garbage: check.body = GarbageBody(random, url); break;
    case Content::ErrorPage:
      check.body = "<html><head><title>Internal Server Error</title></head><body>down</body></html>";
      break;
  }
  return check;
}

}  // namespace

Scenario Draw(std::uint64_t seed, unsigned index) {
  Scenario s;
  s.seed = seed;
  s.index = index;
  Random random(seed ^ (0xD1B54A32D192ED03ull * (index + 1)));

  s.parent = random.Pick(std::vector<std::string>{"opt/Zelvo", "opt/Zelvo", "opt/Zelvo Files", "srv/Kestrine/Zelvo[2]"});
  const unsigned version = random.Below(100);
  s.version = version < 60 ? "2.0.7.12" : version < 75 ? "2.0.7.12-beta" : version < 88 ? "2.0" : "3";
  const unsigned tail = random.Below(100);
  s.pathTail = tail < 75 ? s.version : tail < 87 ? "current" : s.version + "/";
  if (random.Chance(4)) {
    s.recordReadable = false;
    s.recordFault = random.Pick(std::vector<std::string>{"no key", "no Version", "Version too long", "empty Version"});
    // Drawn apart, so that the draws of earlier seeds stay what they were.
    if (random.Chance(20)) s.recordFault = "key's parent writable by all";
  }

  Grow(random, s.version, "", 0, s.tree);
  if (random.Chance(35)) {
    s.lockedFolder = "locked";
    s.tree.push_back({"locked", true});
    s.tree.push_back({"locked/inside.dat", false});
    s.tree.push_back({"locked/sub", true});
    s.tree.push_back({"locked/sub/deeper.dat", false});
  }
  s.asNobody = random.Chance(6);
  const unsigned planted = random.Below(100);
  s.planted = planted < 50   ? Planted::None
              : planted < 65 ? Planted::File
              : planted < 75 ? Planted::EmptyFolder
              : planted < 80 ? Planted::FullFolder
              : planted < 90 ? Planted::LinkToFile
                             : Planted::LinkToFolder;

  const unsigned offered = random.Below(100);
  s.offeredVersion = offered < 80 ? "2.1.0.0" : offered < 90 ? s.version : "2.1.0.0-rc";
  s.offeredMd5Right = random.Chance(85);
  const unsigned url = random.Below(100);
  s.url = url < 85   ? "http://download.kestrine.example/releases/ZelvoSetup.exe"
          : url < 93 ? "ZelvoSetup.exe"
                     : "http://download.kestrine.example/releases/Missing.exe";
  for (int i = 0; i < 8; ++i) s.checks.push_back(DrawCheck(random, s.url, s.offeredVersion));

  const unsigned download = random.Below(100);
  s.download = download < 60   ? Download::Good
               : download < 70 ? Download::Corrupted
               : download < 78 ? Download::CutShort
               : download < 86 ? Download::Reset
               : download < 92 ? Download::NotFound
                               : Download::Slow;
  const unsigned report = random.Below(100);
  s.report = report < 70 ? Report::Ok : report < 88 ? Report::Failed : Report::Silent;
  const unsigned setup = random.Below(100);
  s.setup = setup < 45   ? Setup::Installs
            : setup < 55 ? Setup::WrongVersion
            : setup < 65 ? Setup::NoFolder
            : setup < 75 ? Setup::ExitsNonZero
            : setup < 83 ? Setup::Killed
            : setup < 94 ? Setup::Outlasts
                         : Setup::LeavesFolder;
  s.releasePadding = random.Below(20000);
  const unsigned beside = random.Below(100);
  s.beside = beside < 64   ? Beside::Nothing
             : beside < 76 ? Beside::SecondPass
             : beside < 88 ? Beside::Racer
             : beside < 94 ? Beside::LinkAtLog
                           : Beside::LinkInLogChain;
  // Nobody's pass owns the log folder, so a link in its chain would be one of its own.
  if (s.asNobody && s.beside == Beside::LinkInLogChain) s.beside = Beside::Nothing;
  const unsigned above = random.Below(100);
  if (!s.asNobody) s.above = above < 88 ? "" : above < 92 ? "open" : above < 96 ? "sticky" : "swapped";
  // A racer in a folder that is nobody's link would move what lies outside.
  if (s.above == "swapped" && s.beside == Beside::Racer) s.beside = Beside::Nothing;
  const unsigned lock = random.Below(100);
  // Nobody's pass could not replace a lock of root's: that is no attack of nobody's.
  s.lockOpen = !s.asNobody && lock < 8;
  s.lockHeld = s.lockOpen && lock < 4;
  // Drawn last, so that the draws of earlier seeds stay what they were.
  const unsigned form = random.Below(100);
  s.recordForm = form < 70   ? ""
                 : form < 75 ? "product folder"
                 : form < 78 ? "dot at the end"
                 : form < 80 ? "dot-dot at the end"
                 : form < 82 ? "dot in the middle"
                 : form < 85 ? "trailing blank"
                 : form < 88 ? "CR only"
                 : form < 91 ? "two LFs"
                 : form < 96 ? "no version folder"
                             : "version is a file";
  // Names that Windows reaches as something else than they read, anywhere in the tree.
  if (random.Chance(30)) {
    const std::vector<std::string> names{" ..", " ", "a.", "a ", "CON", "nul.txt", "Lpt1", "old ."};
    std::vector<std::string> folders{""};
    for (const auto& entry : s.tree) {
      if (entry.folder && entry.path != s.lockedFolder && entry.path.rfind(s.lockedFolder + "/", 0) != 0) {
        folders.push_back(entry.path);
      }
    }
    const unsigned count = 1 + random.Below(3);
    for (unsigned i = 0; i < count; ++i) {
      const std::string& folder = random.Pick(folders);
      const std::string path = (folder.empty() ? "" : folder + "/") + random.Pick(names);
      bool taken = false;
      for (const auto& entry : s.tree) taken = taken || entry.path == path;
      if (taken) continue;
      const bool isFolder = random.Chance(50);
      s.tree.push_back({path, isFolder});
      if (isFolder) s.tree.push_back({path + "/inside.dat", false});
    }
  }
  // Drawn after all the rest, for the same reason: a link that another account put
  // on the way of an administrator's link, or an ACL that lets it write.
  const unsigned hold = random.Below(100);
  if (!s.asNobody && s.above.empty()) s.above = hold < 4 ? "through" : hold < 8 ? "acl" : "";
  if (s.above == "through" && s.beside == Beside::Racer) s.beside = Beside::Nothing;
  // Drawn after all the rest, for the same reason: a key folder that others may add
  // to, and nobody's link at the record's key name to another product's key.
  if (random.Chance(3) && s.recordReadable && !s.asNobody) {
    s.recordReadable = false;
    s.recordFault = "user's link at the key name";
  }
  return s;
}

namespace {

// Answer bytes as C escapes, so that a garbage answer cannot break the description.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      text += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      text += escape;
    }
  }
  return text;
}

}  // namespace

std::string Scenario::Describe() const {
  std::ostringstream out;
  out << "  machine: install folder \"" << parent << "\", record Path \"" << parent << "/" << pathTail
      << "\" Version \"" << version << "\"";
  if (!recordForm.empty()) out << ", " << recordForm;
  if (!recordReadable) out << ", unreadable (" << recordFault << ")";
  out << "\n  tree:";
  for (const auto& entry : tree) out << " \"" << entry.path << (entry.folder ? "/" : "") << "\"";
  out << "\n  locked folder: " << (lockedFolder.empty() ? "none" : lockedFolder)
      << "; install folder unwritable, pass as nobody: " << (asNobody ? "yes" : "no")
      << "; planted ZelvoSetup.exe: " << Name(planted) << "; beside the pass: " << Name(beside)
      << "; path above: " << (above.empty() ? "the administrators'" : above)
      << "; lock: " << (lockHeld ? "open to all, held by nobody" : lockOpen ? "open to all" : "the pass's own") << "\n";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    out << "  check " << i << ": " << Name(checks[i].content) << ", " << Name(checks[i].delivery) << ": "
        << Printable(checks[i].body.substr(0, 160)) << "\n";
  }
  out << "  offer: version \"" << offeredVersion << "\", md5 " << (offeredMd5Right ? "right" : "wrong") << ", url "
      << url << "\n  download: " << Name(download) << " (" << releasePadding << " bytes of padding); report: "
      << Name(report) << "; setup: " << Name(setup) << "\n";
  return out.str();
}

}  // namespace simulation
