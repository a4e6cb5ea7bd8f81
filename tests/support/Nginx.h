// Debian's nginx as a download host of a test: it serves the files of a folder on
// port 80 of one of the sandbox's loopback addresses and answers byte ranges (with
// If-Range, its ETag and Last-Modified) as any real host does, not as our own test
// service was taught to. Its configuration, logs and temporary files live in a
// folder of its own; it runs in the foreground as the user that started it.
#ifndef ZELVO_TESTS_NGINX_H
#define ZELVO_TESTS_NGINX_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/Peer.h"
#include "support/TestSupport.h"

namespace testsupport {

class Nginx {
 public:
  // Returns once address:80 accepts; throws when nginx cannot start.
  Nginx(const std::string& address, const std::string& root);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Ends nginx; its access log is then complete.
  void Stop();
  // One line a request: "STATUS BODY-BYTES RANGE IF-RANGE" ("-" for a header not sent).
  std::vector<std::string> Requests() const;
  // The body bytes of all its answers.
  std::uint64_t BodyBytesSent() const;

 private:
  TempDir folder_;
  PeerProcess process_;
};

// The ETag nginx gives a file: the hex of its modification time and of its length.
std::string NginxETag(const std::string& path);

}  // namespace testsupport

#endif
