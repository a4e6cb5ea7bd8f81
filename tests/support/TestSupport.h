// Helpers shared by the tests: temporary machines, files, child processes.
#ifndef ZELVO_TESTS_TESTSUPPORT_H
#define ZELVO_TESTS_TESTSUPPORT_H

#include <functional>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder below /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);
// Gives the user `id` read, write and search on `folder` through a POSIX ACL: the
// folder's own (`kind` "access") or what is created inside inherits ("default"),
// written as the kernel keeps it, so that no tool is needed. False when it cannot be set.
bool GiveUserWriteByAcl(const std::string& folder, const char* kind, std::uint32_t id);
// Moves `folder` to `moved` and puts there instead this process's (an administrator's)
// link to nobody's link root/users/z, which leads to `moved`: root/users is sticky
// and writable by all, as a folder of users' links would be.
void LinkThroughAUsersLink(const std::string& root, const std::string& folder, const std::string& moved);

// What a child process left behind.
struct ChildResult {
  int exitCode = -1;    // -1 when it did not exit normally
  std::string output;   // its standard output
  bool timedOut = false;
};

// Runs fn in a forked child, so that process-wide state (the cached log folder,
// the open log stream) starts fresh; its return value becomes the exit code. Only
// for a process without threads: with a test service running, use RunProgram.
ChildResult InChild(const std::function<int()>& fn, int timeoutSeconds = 60);

// InChild on the machine whose $ZELVO_SYSROOT is root, the previous log deleted
// first, so that the log afterwards holds only what fn wrote.
ChildResult OnMachine(const std::string& root, const std::function<int()>& fn, int timeoutSeconds = 60);

// Environment changes for a child: a value sets the variable, kUnset removes it.
extern const char* const kUnset;
using Environment = std::map<std::string, std::string>;

struct RunOptions {
  Environment environment;
  std::string workingDirectory;
  int timeoutSeconds = 60;
  // Speed of time under libfaketime ("x1000"), empty for real time.
  std::string fakeTimeSpeed;
  // Where the faked clock starts ("2027-01-05 10:00:00"), empty for now; only with a
  // speed.
  std::string fakeTimeStart;
  bool asNobody = false;
  // A cap on the program's address space (ulimit -v), 0 for none.
  unsigned long addressSpaceMiB = 0;
};

// Starts a program with arguments, waits for it (killing it after the time-out)
// and returns its exit code and standard output.
ChildResult RunProgram(const std::vector<std::string>& command, const RunOptions& options = RunOptions());

// Path of libfaketime, empty when it is not installed.
std::string FakeTimeLibrary();

// MD5 of bytes as 32 lowercase hex digits, computed by the openssl program so
// that the updater's own digest code is not checked against itself.
std::string Md5HexOf(const std::string& path);

// The log file of a machine whose $ZELVO_SYSROOT is root and whose all-users
// data folder exists.
std::string LogPathUnder(const std::string& root);

// The entries of that log file, one line each: "[level]message", the time line
// left out and any line break inside a message kept as "\n".
// The file's, when one is given instead of the usual place.
std::string LogMessages(const std::string& root, const std::string& file = std::string());

// One entry of a log written under TZ=UTC: its level and message as LogMessages
// gives them, and its time as seconds since the midnight before it.
struct TimedEntry {
  int second = 0;
  std::string text;  // "[level]message"
};
std::vector<TimedEntry> TimedEntries(const std::string& root, const std::string& file = std::string());

// The certificates and signed copies of a small PE image that zelvo-signed-setups
// makes, made once per test process in a folder of its own (names as the script
// lists them).
const std::string& SignedSetups();

// A machine whose certificate bundle holds the signed setups' trusted root, as the
// machine's own store of trusted roots.
void TrustTestRoot(const std::string& root);

// A stand-in for the systemd journal under a machine's root: the socket of its
// native protocol, as journald makes it, and what was sent to it, one map of fields
// per datagram.
typedef std::map<std::string, std::string> JournalEntry;
class JournalSocket {
 public:
  explicit JournalSocket(const std::string& root);
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;
  // Every entry sent so far, in order; a datagram that is no entry of the protocol
  // fails the test.
  std::vector<JournalEntry> Entries();

 private:
  int socket_;
  std::vector<JournalEntry> entries_;
};

}  // namespace testsupport

#endif
