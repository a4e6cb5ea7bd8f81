#include "support/Tinyproxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

const char kTinyproxy[] = "/usr/bin/tinyproxy";

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Accepts(unsigned short port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const sockaddr_in address = Loopback(port);
  const bool connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

}  // namespace

unsigned short FreeLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(probe);
    throw std::runtime_error("no free loopback port");
  }
  close(probe);
  return ntohs(address.sin_port);
}

Tinyproxy::Tinyproxy() {
  if (access(kTinyproxy, X_OK) != 0) throw std::runtime_error("tinyproxy is not installed (scripts/install-deps)");
  port_ = FreeLoopbackPort();
  const std::string config = folder_ / "tinyproxy.conf";
  // No User line: it stays the user that started it. Connect level logs each
  // request line it takes; Via (on by default) marks what it forwarded.
  WriteFile(config, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                        "LogFile \"" + folder_ / "tinyproxy.log" + "\"\nLogLevel Connect\n");
  const std::string output = folder_ / "output.txt";
  char program[] = "tinyproxy";
  char foreground[] = "-d";
  char configOption[] = "-c";
  std::vector<char> configPath(config.begin(), config.end());
  configPath.push_back('\0');
  char* argv[] = {program, foreground, configOption, configPath.data(), nullptr};
  char* envp[] = {nullptr};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int sink = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sink >= 0) {
      dup2(sink, STDOUT_FILENO);
      dup2(sink, STDERR_FILENO);
    }
    execve(kTinyproxy, argv, envp);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tinyproxy ended at start: " + ReadFile(output) + ReadFile(folder_ / "tinyproxy.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("tinyproxy does not listen on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Tinyproxy::~Tinyproxy() { Stop(); }

std::string Tinyproxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Tinyproxy::Requests() const {
  std::vector<std::string> requests;
  std::istringstream log(ReadFile(folder_ / "tinyproxy.log"));
  const std::string mark = "]: Request (file descriptor ";
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::size_t text = line.find("): ", at + mark.size());
    if (text != std::string::npos) requests.push_back(line.substr(text + 3));
  }
  return requests;
}

void Tinyproxy::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace testsupport
