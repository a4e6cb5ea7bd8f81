/*
 * Gives tests their files and folders, child processes with captured output, signed fixtures, and
 * readers for the program's log and for journal datagrams. InChild() forks and runs a function in
 * the copy, while RunProgram() executes a program; both hand the child and the reading end of a
 * pipe to Collect(), which gathers the output, enforces the time limit and reaps the child.
 * InChild() must be called while the process has a single thread; RunProgram() prepares everything
 * before the fork and has no such limit.
 */
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <thread>
#include <map>
#include <unistd.h>

#include "log/LogWriter.h"

namespace testsupport {

// Compared by content with the values of an environment: it removes the variable, whereas an empty
// string leaves it set but empty.
const char* const kUnset = "\x01unset";

TempDir::TempDir() {
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/zelvo-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp makes the folder with mode 0700; programs that a test runs under another account must
  // be able to enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveTree(path_); }

// A file that is missing or cannot be opened reads as an empty string, not as an error; use
// Exists() where the difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // One check covers the open and the write, as a stream that failed to open stays failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link whose target is gone still exists here.
  return lstat(path.c_str(), &info) == 0;
}

void MakeDirs(const std::string& path) {
  std::string partial;
  std::stringstream pieces(path);
  std::string piece;
  // For "/a/b" the pieces are "", "a" and "b", so mkdir is called for "/a" and then "/a/b".
  // Results are not looked at: a folder that is already there is the usual case, and a real
  // failure shows when the caller uses the path.
  while (std::getline(pieces, piece, '/')) {
    partial += piece;
    if (!partial.empty()) mkdir(partial.c_str(), 0755);
    partial += '/';
  }
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0755);
  // A value other than 0 ends the nftw walk, so the first entry that cannot be removed stops the
  // rest.
  return std::remove(path);
}

// Reads everything a child writes to fd until it closes or the deadline passes.
bool Drain(int fd, std::string& output, std::chrono::steady_clock::time_point deadline) {
  // True means end of file, which comes only when every copy of the writing end is closed, those
  // of the child's own children included. False means that time ran out or poll failed.
  char buffer[4096];
  for (;;) {
    // Worked out again in each round, so neither a steady stream of output nor interrupting
    // signals can stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    output.append(buffer, static_cast<std::size_t>(got));
  }
}

// Takes over both the child and fd: on return the child is reaped and fd closed, so the caller
// must touch neither.
ChildResult Collect(pid_t pid, int fd, int timeoutSeconds) {
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  if (!Drain(fd, result.output, deadline)) {
    result.timedOut = true;
    // A child of RunProgram() leads its own group, and this reaches its helpers too. A child of
    // InChild() stays in the test's group, so only the next call finds it.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  close(fd);
  int status = 0;
  // Tries again after a signal; giving up would leave the child unreaped and status at 0, which
  // reads as exit code 0.
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code, so the field keeps its initial value.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}
}  // namespace

// Writes the binary form in which Linux keeps an ACL in an extended attribute: 4 bytes of version
// and 8 bytes for each entry, 4 + 5 * 8 = 44 here. The kind completes the attribute's name,
// "access" for the folder itself or "default" for what is created in it. False means setxattr
// refused, for instance on a file system without ACLs.
bool GiveUserWriteByAcl(const std::string& folder, const char* kind, std::uint32_t id) {
  std::string list;
  // Copies the lowest bytes of value first, which matches the little-endian format only on a
  // little-endian machine.
  auto add = [&list](std::uint32_t value, std::size_t bytes) {
    list.append(reinterpret_cast<const char*>(&value), bytes);
  };
  add(2, 4);  // the version
  // The kernel wants the entries in this order of tags, and wants a mask as soon as a single user
  // is named. The mask also caps what that user gets, so it must keep the write bit.
  const struct {
    std::uint16_t tag, permissions;
    std::uint32_t who;
  } entries[] = {{0x01, 7, 0xFFFFFFFFu},  // the owner
                 {0x02, 7, id},           // the user
                 {0x04, 5, 0xFFFFFFFFu},  // the owning group
                 {0x10, 7, 0xFFFFFFFFu},  // the mask
                 {0x20, 5, 0xFFFFFFFFu}}; // others
  for (const auto& entry : entries) {
    add(entry.tag, 2);
    add(entry.permissions, 2);
    add(entry.who, 4);
  }
  const std::string name = std::string("system.posix_acl_") + kind;
  return setxattr(folder.c_str(), name.c_str(), list.data(), list.size(), 0) == 0;
}

// Afterwards folder leads to root/users/z, and that link to moved, where the real content now is.
// The rename comes before the last symlink because it frees the name folder, and it needs moved to
// be on the same file system.
void LinkThroughAUsersLink(const std::string& root, const std::string& folder, const std::string& moved) {
  MakeDirs(root + "/users");
  chmod((root + "/users").c_str(), 01777);
  rename(folder.c_str(), moved.c_str());
  symlink(moved.c_str(), (root + "/users/z").c_str());
  // lchown changes the owner of the link; chown would follow it and change the moved folder.
  lchown((root + "/users/z").c_str(), 65534, 65534);
  symlink((root + "/users/z").c_str(), folder.c_str());
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder after its contents, so it is empty when its turn comes. FTW_PHYS
  // keeps the walk from following links out of the tree.
  if (!path.empty() && Exists(path)) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {

// Linux lists one entry for each thread there. The result is 0 when the folder cannot be opened.
std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

}  // namespace

// Runs fn in a forked copy, so that what it changes in memory, environment or working folder never
// reaches the test. Its standard output and return value come back in the result; standard error
// stays the test's own.
ChildResult InChild(const std::function<int()>& fn, int timeoutSeconds) {
  // A child forked from a process with threads may find a lock held for ever.
  if (ThreadsOfThisProcess() > 1) throw std::logic_error("InChild while threads run: use RunProgram");
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  // Text still in the buffer would be copied by the fork and then turn up in the child's captured
  // output as well.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[1]);
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      // An exception must not leave the child's branch, or a second copy of the test run would
      // carry on from here. 98 marks that case, so fn should not return it itself.
      code = 98;
    }
    // _exit does not flush stdio, so this has to. It also skips the destructors of static objects,
    // and that matters: the folder of SignedSetups() would otherwise be deleted by the child while
    // the test still uses it.
    std::fflush(stdout);
    _exit(code);
  }
  // The parent's own copy of the writing end would keep Drain() from ever seeing the end of file.
  close(pipeEnds[1]);
  return Collect(pid, pipeEnds[0], timeoutSeconds);
}

ChildResult OnMachine(const std::string& root, const std::function<int()>& fn, int timeoutSeconds) {
  return InChild(
      [&] {
        // Set in the child only, so calls with different roots do not affect each other.
        setenv("ZELVO_SYSROOT", root.c_str(), 1);
        ResetLog();
        return fn();
      },
      timeoutSeconds);
}

// Empty when none of the paths is readable. RunProgram() does not check for that, so a test that
// depends on shifted time should ask here first.
std::string FakeTimeLibrary() {
  for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                "/usr/lib/faketime/libfaketime.so.1"}) {
    if (access(candidate, R_OK) == 0) return candidate;
  }
  return std::string();
}

namespace {

// The program's path as execvp would find it, found before the fork.
std::string FindProgram(const std::string& name) {
  // As with execvp, a name with a slash is taken as it stands and PATH is not searched.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty element of PATH means the current folder: ":/bin" tries "./name" and then
    // "/bin/name".
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // execve gets the bare name then, and its failure shows as exit code 127.
  return name;
}

}  // namespace

// Everything the child needs is made before the fork: the test process may run
// threads (a test service), so the child only makes async-signal-safe calls and execs.
ChildResult RunProgram(const std::vector<std::string>& command, const RunOptions& options) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value == kUnset) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  std::vector<std::string> fakeTime;
  if (!options.fakeTimeSpeed.empty()) {
    // A start of "2030-01-01 00:00:00" with speed "x10" gives "@2030-01-01 00:00:00 x10", a clock
    // that begins at that moment; without a start, "+0" begins at the present time.
    const std::string start = options.fakeTimeStart.empty() ? "+0" : "@" + options.fakeTimeStart;
    fakeTime = {"LD_PRELOAD=" + FakeTimeLibrary(), "FAKETIME=" + start + " " + options.fakeTimeSpeed,
                "FAKETIME_DONT_RESET=1",
                "FAKETIME_NO_CACHE=1"};
  }
  std::vector<std::string> arguments = command;
  if (options.asNobody) {
    // libfaketime keeps a semaphore per process: set up by setpriv as root, the
    // program as nobody could not open it. So only the program runs under it.
    if (!fakeTime.empty()) {
      // Both insertions go to the front, so the later one ends up outermost: setpriv, its options,
      // "--", env, the LD_PRELOAD and FAKETIME assignments, then the command.
      fakeTime.insert(fakeTime.begin(), "env");
      arguments.insert(arguments.begin(), fakeTime.begin(), fakeTime.end());
    }
    arguments.insert(arguments.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  } else {
    for (const auto& variable : fakeTime) {
      const std::size_t equals = variable.find('=');
      environment[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves far more address space than any cap a test would set.
  const unsigned long addressSpaceMiB = 0;
#else
  // 0 means no cap; the child then skips setrlimit.
  const unsigned long addressSpaceMiB = options.addressSpaceMiB;
#endif
  // Looks for the first word after the wrapping above, so for setpriv when running as nobody. The
  // search uses this process's PATH, not one set in options.environment.
  const std::string program = FindProgram(arguments.front());
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  // argv and envp point into arguments and variables, which must stay unchanged from here to the
  // fork.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  // MiB to bytes: 512 << 20 is 536870912. The soft and the hard limit are equal, so an
  // unprivileged program cannot raise its own cap.
  const rlimit limit{addressSpaceMiB << 20, addressSpaceMiB << 20};
  const char* folder = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // Makes the child a group leader, so that Collect() can kill it with everything it started
    // when time runs out.
    setpgid(0, 0);
    close(pipeEnds[0]);
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[1]);
    // The codes tell which step failed: 126 the change of folder, 125 the memory cap, 127 the
    // exec. A relative program path is resolved after this chdir.
    if (folder != nullptr && chdir(folder) != 0) _exit(126);
    if (addressSpaceMiB != 0 && setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  return Collect(pid, pipeEnds[0], options.timeoutSeconds);
}

std::string Md5HexOf(const std::string& path) {
  const ChildResult result = RunProgram({"openssl", "dgst", "-md5", "-r", path});
  if (result.exitCode != 0 || result.output.size() < 32) throw std::runtime_error("openssl dgst failed");
  // With -r openssl prints the digest first and the file name after it, so the first 32 characters
  // are the hex digits.
  return result.output.substr(0, 32);
}

std::string LogPathUnder(const std::string& root) {
  return root + "/var/lib/Kestrine/Vantor/2.0/zelvo_update_log.txt";
}

// Works in two passes: the first finds the headers and their times, the second cuts the text
// between them. The time is the second of the day without the date, so it drops back when a log
// runs past midnight. Anything before the first header is left out, and a missing log gives no
// entries.
std::vector<TimedEntry> TimedEntries(const std::string& root, const std::string& file) {
  const std::string log = ReadFile(file.empty() ? LogPathUnder(root) : file);
  std::vector<TimedEntry> entries;
  // An entry starts with "[" level "]" and a time line; the next entry starts
  // at the next such header.
  static const std::regex header(R"(\[.\]\w{3} (\d\d):(\d\d):(\d\d) \d{4}-\d\d-\d\d\r\n)");
  // Offset and length of each header, index for index with entries.
  std::vector<std::pair<std::size_t, std::size_t>> starts;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), header); it != std::sregex_iterator(); ++it) {
    starts.emplace_back(static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->length()));
    TimedEntry entry;
    // A header "[I]Tue 01:02:03 2024-01-02" gives 3600 + 120 + 3 = 3723.
    entry.second = std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]);
    entries.push_back(entry);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t bodyStart = starts[i].first + starts[i].second;
    const std::size_t next = i + 1 < starts.size() ? starts[i + 1].first : log.size();
    std::string body = log.substr(bodyStart, next - bodyStart);
    // Takes off one line end only, the one that closes the entry; blank lines before it belong to
    // the message.
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
    // The first three characters of the header are the level tag, so a message of two lines
    // becomes "[I]first\nsecond".
    entries[i].text = log.substr(starts[i].first, 3) + std::regex_replace(body, std::regex("\r\n"), "\n");
  }
  return entries;
}

std::string LogMessages(const std::string& root, const std::string& file) {
  std::string messages;
  for (const TimedEntry& entry : TimedEntries(root, file)) messages += entry.text + "\n";
  return messages;
}

// Builds the files on the first call and shares them for the rest of the process, as both statics
// are initialised once. folder must be declared before made, whose initialiser uses it. A failed
// build is remembered too: later calls throw without trying again.
const std::string& SignedSetups() {
  static TempDir folder;
  static const bool made = [] {
    const std::string pe = folder / "stub.exe";
    return RunProgram({ZELVO_STUB_PE_BINARY, pe}).exitCode == 0 &&
           RunProgram({ZELVO_SIGNED_SETUPS_SCRIPT, folder.path(), pe}, RunOptions()).exitCode == 0;
  }();
  if (!made) throw std::runtime_error("zelvo-signed-setups failed");
  return folder.path();
}

void TrustTestRoot(const std::string& root) {
  MakeDirs(root + "/etc/ssl/certs");
  const std::string bundle = root + "/etc/ssl/certs/ca-certificates.crt";
  WriteFile(bundle, ReadFile(SignedSetups() + "/trusted-root.pem"));
  // Sets the mode outright, so the bundle is readable by other accounts whatever the umask.
  chmod(bundle.c_str(), 0644);
}

JournalSocket::JournalSocket(const std::string& root) : socket_(-1) {
  const std::string folder = root + "/run/systemd/journal";
  MakeDirs(folder);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/socket";
  // sun_path is a fixed array that must also hold the closing zero byte, hence >= and not >. A
  // deeply nested root can reach this limit.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("journal socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Datagrams keep their borders, so one recv in Entries() yields one whole journal entry.
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ == -1 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("journal socket: " + std::string(std::strerror(errno)));
  }
  // As journald leaves it: anybody may send.
  chmod(path.c_str(), 0666);
}

JournalSocket::~JournalSocket() {
  if (socket_ != -1) close(socket_);
}

// Takes what has arrived so far without waiting, and adds it to entries_; each call therefore
// returns everything since the socket was made. A test must let the sender finish first.
std::vector<JournalEntry> JournalSocket::Entries() {
  // recv cuts off whatever part of a datagram does not fit, so this is the largest entry that can
  // be parsed, 1 MiB.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) break;
    const std::string datagram(buffer.data(), static_cast<std::size_t>(got));
    JournalEntry entry;
    std::size_t at = 0;
    while (at < datagram.size()) {
      const std::size_t end = datagram.find('\n', at);
      if (end == std::string::npos) throw std::runtime_error("journal entry without a line end: " + datagram);
      const std::string line = datagram.substr(at, end - at);
      const std::size_t equals = line.find('=');
      // An '=' in the line means the short form, NAME=value. A value that holds a line end cannot
      // be sent that way and comes in the long form handled below.
      if (equals != std::string::npos) {
        entry[line.substr(0, equals)] = line.substr(equals + 1);
        at = end + 1;
        continue;
      }
      // NAME, a 64-bit little-endian length, the value, a line end.
      std::uint64_t length = 0;
      // For MESSAGE with the value "a\nb", end is 7, the length 3 fills bytes 8 to 15, the value
      // starts at 16, its line end is at 19 and the next field at 20.
      if (end + 9 > datagram.size()) throw std::runtime_error("journal field without its length: " + line);
      // Starts at the last byte, the most significant one. The cast keeps bytes from 0x80 up from
      // turning negative and spoiling the sum.
      for (int byte = 7; byte >= 0; --byte) length = length << 8 | static_cast<unsigned char>(datagram[end + 1 + byte]);
      const std::size_t value = end + 9;
      if (value + length + 1 > datagram.size() || datagram[value + length] != '\n') {
        throw std::runtime_error("journal field of a wrong length: " + line);
      }
      entry[line] = datagram.substr(value, length);
      at = value + length + 1;
    }
    entries_.push_back(entry);
  }
  return entries_;
}

}  // namespace testsupport
