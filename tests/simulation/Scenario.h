// One random pass: the machine, the peers and the setup program, all drawn from one
// number, so that a pass that broke an invariant can be replayed alone.
#ifndef ZELVO_TESTS_SIMULATION_SCENARIO_H
#define ZELVO_TESTS_SIMULATION_SCENARIO_H

#include <cstdint>
#include <string>
#include <vector>

namespace simulation {

// splitmix64: small, and the same numbers on every machine and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(static_cast<unsigned>(items.size()))];
  }

 private:
  std::uint64_t state_;
};

enum class Content { NoUpgrade, Offer, Garbage, ErrorPage };
enum class Delivery { Normal, Delayed, Pieces, Redirect, Reset, Silence };
enum class Download { Good, Corrupted, CutShort, Reset, NotFound, Slow };
enum class Report { Ok, Failed, Silent };
enum class Setup { Installs, WrongVersion, NoFolder, ExitsNonZero, Killed, Outlasts, LeavesFolder };
enum class Planted { None, File, EmptyFolder, FullFolder, LinkToFile, LinkToFolder };
// What else runs or stands on the machine during the pass: a second pass started at
// the same moment, another account swapping folders of the tree for links to outside,
// a link planted at the log's name, or the log folder's Vantor made a link.
enum class Beside { Nothing, SecondPass, Racer, LinkAtLog, LinkInLogChain };

struct Check {
  Content content = Content::NoUpgrade;
  Delivery delivery = Delivery::Normal;
  std::string body;  // what the service answers; "{md5}" stands for the offered digest
};

// An entry of the installation tree made before the pass, relative to installedPath.
struct TreeEntry {
  std::string path;
  bool folder = false;
};

struct Scenario {
  std::uint64_t seed = 0;
  unsigned index = 0;

  // The machine.
  std::string parent;         // the install folder, relative to the machine's root
  std::string version;        // the record's Version
  std::string pathTail;       // the record's Path below parent ("2.0.7.12", "current", "2.0.7.12/")
  // How "Path" may be off: "" as above; "product folder" (the product's folder with
  // a trailing separator); "dot at the end", "dot-dot at the end", "dot in the
  // middle", "trailing blank" (pieces that name another folder than they read);
  // "CR only", "two LFs" (the value keeps a stray line end); "no version folder",
  // "version is a file" (what Path names is not there as a folder).
  std::string recordForm;
  bool recordReadable = true;
  std::string recordFault;    // how the record cannot be read, when it cannot
  std::vector<TreeEntry> tree;
  std::string lockedFolder;   // relative to installedPath: a folder nobody may write; empty for none
  bool asNobody = false;      // installedPath itself is not writable, for an ordinary user
  Planted planted = Planted::None;
  Beside beside = Beside::Nothing;
  // What another account can do to the path of the installation: "" nothing; "open"
  // the folder above it is writable by all; "sticky" that folder is sticky and
  // writable by all, and the installation folder is nobody's; "swapped" as "sticky",
  // with the installation folder swapped for nobody's link to a folder outside;
  // "through" the installation folder an administrator's link that leads through
  // nobody's link to a folder of root's outside; "acl" a default ACL on the
  // installation folder that gives nobody write on what is made inside.
  std::string above;
  // The pass's lock file stands already, readable by all; when "held", nobody holds
  // its flock through the whole pass.
  bool lockOpen = false;
  bool lockHeld = false;

  // The peers.
  std::vector<Check> checks;  // one per check request, in order
  std::string offeredVersion;
  bool offeredMd5Right = true;
  std::string url;
  Download download = Download::Good;
  Report report = Report::Ok;
  Setup setup = Setup::Installs;
  unsigned releasePadding = 0;

  std::string Describe() const;
};

Scenario Draw(std::uint64_t seed, unsigned index);

const char* Name(Content value);
const char* Name(Delivery value);
const char* Name(Download value);
const char* Name(Report value);
const char* Name(Setup value);
const char* Name(Planted value);
const char* Name(Beside value);

}  // namespace simulation

#endif
