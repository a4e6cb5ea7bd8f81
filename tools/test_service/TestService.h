// The update service and download host that the tests, the demo and the benchmark
// talk to: a small HTTP/1.1 server that records every request and answers each path
// as it is told to, misbehaving on demand. One thread per connection, one request
// per connection.
#ifndef ZELVO_TOOLS_TESTSERVICE_H
#define ZELVO_TOOLS_TESTSERVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

struct Request {
  std::string method;
  std::string target;
  std::string raw;  // the exact bytes up to and including the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string bodyFile;  // when set, this file's bytes are streamed instead of body
  enum class Framing { ContentLength, Chunked, Close } framing = Framing::ContentLength;
  long dropAfter = -1;   // reset the connection after this many body bytes
  long stallAfter = -1;  // stop sending, connection kept open, after this many body bytes
  int delayMs = 0;       // before the status line
  bool neverAnswer = false;   // read the request, never answer
  std::string redirectTo;     // 302 with this Location
  std::size_t pieceSize = 0;  // when non-zero, the body goes out in pieces of this size, a pause between
  // A hostile peer: when raw is set, its bytes are the whole reply (status line and
  // all), and then repeat, when set, is sent again and again until the peer goes.
  std::string raw;
  std::string repeat;
  // Header lines added to the answer, each "Name" and "value".
  std::vector<std::pair<std::string, std::string>> headers;
  // Answers "Range: bytes=N-" as a download host does, with 206 and the rest from N,
  // unless an If-Range is not the ETag among `headers`; anything else gets the whole.
  bool ranges = false;
};

// The page of every path that has no route, with status 404.
extern const char kNotFoundPage[];

class TestService {
 public:
  explicit TestService(const std::string& address = "127.0.0.1", unsigned short port = 80);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Returns once the service is listening; throws when it cannot listen.
  void Start();
  // Ends every connection, stalled and unanswered ones included, and stops listening.
  void Stop();

  // The reply for one path: the target without its query, matched exactly.
  void Route(const std::string& path, const Reply& reply);
  // Every request received, in order.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // The body bytes that all answers handed to their connections so far.
  std::uint64_t BodyBytesSent() const;
  // Called on the connection's own thread for each request once it is recorded.
  void OnRequest(std::function<void(const Request&)> observer);
  // Called after the observer with each request and the reply chosen for it, which it
  // may change before it goes out: a reply that depends on when it was asked for.
  void ShapeReply(std::function<void(const Request&, Reply&)> shaper);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testservice

#endif
