// Debian's tinyproxy as the proxy of a test: started on a port of its own on the
// loopback, with its configuration and log in a temporary folder of its own, and
// stopped when the object goes. Run inside scripts/sandbox, where the proxy reaches
// the test service by the sandbox's host names.
#ifndef ZELVO_TESTS_TINYPROXY_H
#define ZELVO_TESTS_TINYPROXY_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

// A loopback port on which nothing listens right now.
unsigned short FreeLoopbackPort();

class Tinyproxy {
 public:
  // Returns once the proxy accepts connections; throws when it cannot start.
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT", as an admin writes it into http_proxy.
  std::string Url() const;
  // The request lines the proxy took from its clients, in order, as its log has them
  // ("GET http://update.kestrine.example/api/v1/upgrade?... HTTP/1.1").
  std::vector<std::string> Requests() const;
  // Ends the proxy and waits for it; the port is then closed.
  void Stop();

 private:
  TempDir folder_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport

#endif
