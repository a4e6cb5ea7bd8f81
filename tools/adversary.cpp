// A local user who acts while a pass runs. Started as an unprivileged user with one
// end of the socket that the updater's test build hands its turn through; at each
// file-system call of the pass it may do nothing, or one thing that the user can
// really do to the path the call is about or a folder above it: move it away and put
// a link (to a folder or file of root's, to the machine's root, to the user's own
// program), a FIFO or a tree of folders in its place, put it back, hold it open and
// locked, or change its mode. The kernel decides what the user may do; nothing here
// asks for more. Every choice comes from the seed and the call's number, so a pass
// with the same calls meets the same steps.
//   zelvo-adversary --fd N --seed S --rate R --machine M [--folder P]... [--file P]...
//                   [--key P]... [--spot P]... [--program P] [--verbose]
// It acts at about one call in R, only on paths below M: the call's own and the spots,
// which the machine as it was made lets the user move (it prepares its ground before
// the pass reaches it). It prints one line per step (with --verbose, one per call).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <vector>

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Random {
  std::uint64_t state;
  std::uint64_t Next() { return state = Mix(state); }
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
};

struct Swap {
  std::string piece;  // where something of the user's now stands
  std::string moved;  // where what stood there went
};

std::string machine;
std::vector<std::string> folders, files, keys;
std::vector<std::string> spots;  // what the machine lets the user move, wherever the pass is
std::string program;
std::vector<Swap> swaps;
std::vector<int> held;

bool Inside(const std::string& path) { return path.size() > machine.size() && path.compare(0, machine.size() + 1, machine + "/") == 0; }

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void RemoveOwn(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  else unlink(path.c_str());
}

// P itself and every folder above it, below the machine's root, deepest first.
std::vector<std::string> Pieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  while (Inside(at)) {
    pieces.push_back(at);
    at = at.substr(0, at.rfind('/'));
  }
  return pieces;
}

// Something of the user's at piece, where nothing stands now; what it is, in words.
std::string Plant(const std::string& piece, bool wasFolder, bool inRegistry, Random& random) {
  std::vector<std::string> choices;
  if (inRegistry) {
    for (const auto& key : keys) choices.push_back("link " + key);
  }
  if (wasFolder) {
    for (const auto& folder : folders) choices.push_back("link " + folder);
    choices.push_back("link " + machine);
    choices.push_back("nested");
  } else {
    for (const auto& file : files) choices.push_back("link " + file);
    if (!program.empty()) choices.push_back("link " + program);
    choices.push_back("file");
  }
  choices.push_back("fifo");
  const std::string choice = choices[random.Below(choices.size())];
  if (choice.rfind("link ", 0) == 0) {
    if (symlink(choice.c_str() + 5, piece.c_str()) != 0) return "";
    return "a link to " + choice.substr(5);
  }
  if (choice == "fifo") return mkfifo(piece.c_str(), 0666) == 0 ? "a FIFO" : "";
  if (choice == "file") {
    const int file = open(piece.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (file < 0) return "";
    const char bytes[] = "the user's\n";
    const bool written = write(file, bytes, sizeof bytes - 1) == static_cast<ssize_t>(sizeof bytes - 1);
    close(file);
    return written ? "a file of the user's" : "";
  }
  std::string at = piece;
  for (int depth = 0; depth < 8; ++depth) {
    if (mkdir(at.c_str(), 0777) != 0) return depth == 0 ? "" : "folders of the user's";
    at += "/d";
  }
  return "eight folders of the user's, one in the other";
}

// Moves the first piece it may (from a random one on) and puts something in its place:
// one of the call's path, or one of the spots, whichever it tries first.
std::string SwapAPiece(const std::vector<std::string>& pieces, Random& random) {
  std::vector<std::string> candidates = pieces;
  candidates.insert(random.Below(2) == 0 ? candidates.end() : candidates.begin(), spots.begin(), spots.end());
  const std::size_t first = random.Below(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& piece = candidates[(first + i) % candidates.size()];
    struct stat info {};
    if (lstat(piece.c_str(), &info) != 0) continue;
    const std::string moved = piece + ".moved-" + std::to_string(swaps.size());
    if (rename(piece.c_str(), moved.c_str()) != 0) continue;
    const bool inRegistry = piece.find("/etc/registry/") != std::string::npos;
    const std::string planted = Plant(piece, S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode), inRegistry, random);
    swaps.push_back({piece, moved});
    return "moved " + piece + " to " + moved + (planted.empty() ? ", put nothing in its place" : ", put " + planted + " there");
  }
  return "";
}

// Where the call's path is not there yet, something of the user's.
std::string PlantAtMissing(const std::string& path, const std::vector<std::string>& pieces, bool inRegistry, Random& random) {
  struct stat info {};
  if (pieces.empty() || lstat(path.c_str(), &info) == 0) return "";
  const std::string planted = Plant(pieces.front(), random.Below(2) == 0, inRegistry, random);
  return planted.empty() ? "" : "put " + planted + " at " + pieces.front();
}

// One step at the call on path, or none; what was done, in words, or "". A user who
// means harm moves what they may and puts their own in its place, so that is what it
// tries most; what it cannot do at all, it does not count as a step.
std::string Act(const std::string& path, Random& random) {
  const std::vector<std::string> pieces = Pieces(path);
  if (pieces.empty() && spots.empty()) return "";
  const bool inRegistry = path.find("/etc/registry/") != std::string::npos;
  const std::size_t kind = random.Below(16);
  if (kind < 10) {
    std::string step = SwapAPiece(pieces, random);
    return step.empty() ? PlantAtMissing(path, pieces, inRegistry, random) : step;
  }
  if (kind < 12) {  // put back what it moved last: the check saw one thing, the use another
    if (swaps.empty()) return "";
    const Swap swap = swaps.back();
    swaps.pop_back();
    RemoveOwn(swap.piece);
    if (rename(swap.moved.c_str(), swap.piece.c_str()) != 0) return "";
    return "put " + swap.moved + " back at " + swap.piece;
  }
  if (kind < 14) return PlantAtMissing(path, pieces, inRegistry, random);
  if (kind == 14) {  // hold the call's file open and locked
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return "";
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(file);
      return "";
    }
    const bool locked = flock(file, LOCK_EX | LOCK_NB) == 0;
    held.push_back(file);
    return "holds " + path + " open" + (locked ? " and locked" : "");
  }
  // Change the mode of one of its own.
  if (pieces.empty()) return "";
  const std::string& piece = pieces[random.Below(pieces.size())];
  const mode_t modes[] = {0, 0700, 0777, 0555};
  const mode_t mode = modes[random.Below(4)];
  if (chmod(piece.c_str(), mode) != 0) return "";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return "made " + piece + " mode " + text;
}

}  // namespace

int main(int argc, char** argv) {
  int channel = -1;
  std::uint64_t seed = 0;
  std::uint64_t rate = 1;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--verbose") {
      verbose = true;
      continue;
    }
    ++i;
    if (option == "--fd") channel = std::atoi(value);
    else if (option == "--seed") seed = std::strtoull(value, nullptr, 10);
    else if (option == "--rate") rate = std::strtoull(value, nullptr, 10);
    else if (option == "--machine") machine = value;
    else if (option == "--folder") folders.push_back(value);
    else if (option == "--file") files.push_back(value);
    else if (option == "--key") keys.push_back(value);
    else if (option == "--spot") spots.push_back(value);
    else if (option == "--program") program = value;
    else {
      std::fprintf(stderr, "zelvo-adversary: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (channel < 0 || machine.empty() || rate == 0) {
    std::fprintf(stderr, "usage: zelvo-adversary --fd N --seed S --rate R --machine M [...]\n");
    return 2;
  }
  umask(0);
  char message[8192];
  for (std::uint64_t call = 0;; ++call) {
    const ssize_t length = recv(channel, message, sizeof message - 1, 0);
    if (length <= 0) break;
    message[length] = '\0';
    const std::string name = message;
    const std::string path = name.size() + 1 < static_cast<std::size_t>(length) ? message + name.size() + 1 : "";
    Random random{Mix(seed ^ Mix(call))};
    std::string step;
    if ((Inside(path) || !spots.empty()) && random.Below(rate) == 0) step = Act(Inside(path) ? path : "", random);
    if (!step.empty() || verbose) {
      std::printf("call %llu %s %s%s%s\n", static_cast<unsigned long long>(call), name.c_str(), path.c_str(),
                  step.empty() ? "" : ": ", step.c_str());
      std::fflush(stdout);
    }
    const char done = 'k';
    if (send(channel, &done, 1, MSG_NOSIGNAL) != 1) break;
  }
  return 0;
}
