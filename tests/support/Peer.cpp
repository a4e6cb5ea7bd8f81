/*
 * Starts a daemon for a test, waits until it takes TCP connections, and ends it together with its
 * process group. Start() merges the environment, spawns the program as leader of a new group and
 * polls AcceptsOn() until the port answers, the program ends or the time is up. The state carried
 * between calls is pid_: positive while there is a process to stop and reap, -1 otherwise.
 */
#include "support/Peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Takes dotted IPv4 text only, as inet_pton looks up no host names; anything else throws.
sockaddr_in AddressOf(const std::string& address, unsigned short port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) throw std::runtime_error("no address: " + address);
  return result;
}

}  // namespace

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back. The probe is
// closed so that the peer can bind the number itself; nothing reserves it in between.
unsigned short FreePortOn(const std::string& address) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw std::runtime_error("socket failed");
  sockaddr_in bound = AddressOf(address, 0);
  socklen_t length = sizeof bound;
  if (bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    close(probe);
    throw std::runtime_error("no free port on " + address + " (run inside scripts/sandbox)");
  }
  close(probe);
  return ntohs(bound.sin_port);
}

// The connection is closed with nothing sent, so the peer sees a client that came and left.
// Squid::Requests() drops the log entry this can leave.
bool AcceptsOn(const std::string& address, unsigned short port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const sockaddr_in target = AddressOf(address, port);
  const bool connected = connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  close(probe);
  return connected;
}

PeerProcess::~PeerProcess() { Stop(); }

// posix_spawn: the test process may run threads (a test service) by now.
void PeerProcess::Start(const std::vector<std::string>& command, const Environment& environment,
                        const std::string& output, const std::string& address, unsigned short port, int seconds) {
  // A map holds each name once, so an override replaces the inherited value instead of standing
  // beside it. The split is at the first '=', which leaves later ones in the value.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value == kUnset) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  // envp and argv point into the strings of texts and words, so neither vector may change before
  // posix_spawn returns.
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(&text[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order they were added: standard output is the file by now, so both streams
  // share one open file and its write position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // A group of its own, so that its helpers end with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Without this flag the group set above is ignored. Group 0 means the child's own pid, which is
  // why Stop() can signal -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start " + command[0] + ": " + std::to_string(error));
  // Stored before the wait, so that Stop() and the destructor can reach the process if the wait
  // fails.
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!AcceptsOn(address, port)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the process and the kernel may reuse its number, so Stop() must not
      // signal it any more.
      pid_ = -1;
      throw std::runtime_error(command[0] + " ended at start: " + ReadFile(output));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error(command[0] + " does not listen on " + address + ":" + std::to_string(port) + ": " +
                               ReadFile(output));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PeerProcess::Stop() {
  // Needed for more than speed: with pid_ at -1, kill(-pid_) would address process 1.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // 0 means the process still runs; any other result ends the wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever of its group outlived it (a helper between two reads).
  kill(-pid_, SIGKILL);
  // Makes a second Stop(), such as the destructor's after an explicit one, do nothing.
  pid_ = -1;
}

}  // namespace testsupport
