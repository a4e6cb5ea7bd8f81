// What the tests' daemon peers (the Kerberos KDC, squid) share: a free port on one
// of the sandbox's loopback addresses, a program started in a process group of its
// own with its output in a file, waiting until it accepts connections, and stopping
// it with everything it started.
#ifndef ZELVO_TESTS_PEER_H
#define ZELVO_TESTS_PEER_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

// A TCP port of `address` (a loopback address, "127.0.0.8") on which nothing listens.
unsigned short FreePortOn(const std::string& address);

// Whether a TCP connection to address:port is accepted now.
bool AcceptsOn(const std::string& address, unsigned short port);

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts `command` (its first word an absolute path) with this process's
  // environment changed by `environment`, standard output and error going to
  // `output`; returns once address:port accepts. Throws, with the output, when it
  // ends first or does not listen within `seconds`.
  void Start(const std::vector<std::string>& command, const Environment& environment, const std::string& output,
             const std::string& address, unsigned short port, int seconds = 60);
  // SIGTERM to its process group, SIGKILL after five seconds; waits for it.
  void Stop();
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport

#endif
