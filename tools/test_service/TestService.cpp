#include "test_service/TestService.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <strings.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testservice {

const char kNotFoundPage[] =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

const std::size_t kHeadLimit = 64 * 1024;
const std::uint64_t kBodyLimit = 16 * 1024 * 1024;
const std::size_t kStreamStep = 256 * 1024;
const milliseconds kPiecePause(20);
// A reset throws away what the peer has not read yet; give it time to take what
// was sent, so that the reset lands after exactly the bytes the reply asked for.
const milliseconds kResetGrace(200);
const milliseconds kSendQueueWait(1000);

bool WriteAll(tcp::socket& socket, const char* data, std::size_t size) {
  error_code error;
  asio::write(socket, asio::buffer(data, size), error);
  return !error;
}

bool WriteAll(tcp::socket& socket, const std::string& text) { return WriteAll(socket, text.data(), text.size()); }

std::string Hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

}  // namespace

struct TestService::Impl {
  struct Connection {
    explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    std::thread thread;
    bool finished = false;  // its own thread has closed the socket
  };

  std::string address;
  unsigned short port = 0;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;

  mutable std::mutex lock;
  std::condition_variable stopSignal;
  bool stopping = false;
  std::map<std::string, Reply> routes;
  std::vector<Request> requests;
  std::function<void(const Request&)> observer;
  std::function<void(const Request&, Reply&)> shaper;
  std::list<Connection> connections;
  std::uint64_t bodyBytesSent = 0;

  void Accept();
  void Serve(Connection& connection);
  bool Answer(tcp::socket& socket, const Reply& reply, const Request& request);
  void CountSent(std::uint64_t bytes);
  bool Pause(milliseconds length);
  void HoldOpen(tcp::socket& socket);
};

void TestService::Impl::Accept() {
  for (;;) {
    tcp::socket socket(io);
    error_code error;
    acceptor->accept(socket, error);
    // A lasting failure (no descriptors left) must not spin.
    if (error && !Pause(milliseconds(10))) return;
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) return;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->finished) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (error) continue;
    connections.emplace_back(std::move(socket));
    Connection& connection = connections.back();
    connection.thread = std::thread([this, &connection] { Serve(connection); });
  }
}

void TestService::Impl::Serve(Connection& connection) {
  tcp::socket& socket = connection.socket;
  error_code error;
  socket.set_option(tcp::no_delay(true), error);

  std::string data;
  const std::size_t headEnd = asio::read_until(socket, asio::dynamic_buffer(data, kHeadLimit), "\r\n\r\n", error);
  bool reset = false;
  if (!error) {
    Request request;
    request.raw = data.substr(0, headEnd);
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.put(asio::buffer(request.raw), error);
    if (!error && !parser.is_done()) {
      boost::beast::flat_buffer rest;
      rest.commit(asio::buffer_copy(rest.prepare(data.size() - headEnd), asio::buffer(data) + headEnd));
      http::read(socket, rest, parser, error);
    }
    Reply reply;
    if (error) {
      reply.status = 400;
    } else {
      const auto& message = parser.get();
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
    }

    std::function<void(const Request&)> notify;
    std::function<void(const Request&, Reply&)> shape;
    {
      std::lock_guard<std::mutex> guard(lock);
      requests.push_back(request);
      notify = observer;
      shape = shaper;
      if (!error) {
        const auto route = routes.find(request.target.substr(0, request.target.find('?')));
        if (route != routes.end()) {
          reply = route->second;
        } else {
          reply.status = 404;
          reply.body = kNotFoundPage;
        }
      }
    }
    if (notify) notify(request);
    if (shape && !error) shape(request, reply);
    reset = Answer(socket, reply, request);
  }

  std::lock_guard<std::mutex> guard(lock);
  if (reset) {
    socket.set_option(asio::socket_base::linger(true, 0), error);
  } else {
    socket.shutdown(tcp::socket::shutdown_both, error);
  }
  socket.close(error);
  connection.finished = true;
}

// Sends the reply; true when the connection is to be reset rather than closed.
void TestService::Impl::CountSent(std::uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock);
  bodyBytesSent += bytes;
}

namespace {

// The value of the first header `name` (any case), or null.
const std::string* HeaderOf(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name) == 0) return &header.second;
  }
  return nullptr;
}

// Where a "bytes=N-" range asks the answer of `total` bytes to start, or 0 for the whole.
std::uint64_t RangeStart(const Reply& reply, const Request& request, std::uint64_t total) {
  if (!reply.ranges) return 0;
  const std::string* range = HeaderOf(request.headers, "Range");
  if (range == nullptr || range->compare(0, 6, "bytes=") != 0 || range->empty() || range->back() != '-') return 0;
  const std::string digits = range->substr(6, range->size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const std::uint64_t start = std::stoull(digits);
  const std::string* ifRange = HeaderOf(request.headers, "If-Range");
  const std::string* etag = HeaderOf(reply.headers, "ETag");
  if (ifRange != nullptr && (etag == nullptr || *ifRange != *etag)) return 0;
  return start < total ? start : 0;
}

}  // namespace

bool TestService::Impl::Answer(tcp::socket& socket, const Reply& reply, const Request& request) {
  if (reply.neverAnswer) {
    HoldOpen(socket);
    return false;
  }
  if (reply.delayMs > 0 && !Pause(milliseconds(reply.delayMs))) return false;
  if (!reply.raw.empty()) {
    bool sent = WriteAll(socket, reply.raw);
    if (!reply.repeat.empty()) {
      // In large writes, so that an endless answer comes as fast as a download.
      std::string batch;
      while (batch.size() < kStreamStep) batch += reply.repeat;
      while (sent) {
        {
          std::lock_guard<std::mutex> guard(lock);
          if (stopping) break;
        }
        sent = WriteAll(socket, batch);
      }
    }
    return false;
  }

  int file = -1;
  std::uint64_t total = reply.body.size();
  if (!reply.bodyFile.empty()) {
    struct stat info {};
    file = open(reply.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    // A download that is not there breaks the connection rather than pass for an answer.
    if (file < 0 || fstat(file, &info) != 0) {
      if (file >= 0) close(file);
      return true;
    }
    total = static_cast<std::uint64_t>(info.st_size);
  }

  const std::uint64_t start = RangeStart(reply, request, total);
  const int status = !reply.redirectTo.empty() ? 302 : start > 0 ? 206 : reply.status;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) + "\r\n";
  if (!reply.redirectTo.empty()) head += "Location: " + reply.redirectTo + "\r\n";
  for (const auto& header : reply.headers) head += header.first + ": " + header.second + "\r\n";
  if (reply.ranges) head += "Accept-Ranges: bytes\r\n";
  if (start > 0) {
    head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
            std::to_string(total) + "\r\n";
  }
  if (reply.framing == Reply::Framing::ContentLength) {
    head += "Content-Length: " + std::to_string(total - start) + "\r\n";
  }
  if (reply.framing == Reply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";

  std::uint64_t limit = total - start;
  if (reply.dropAfter >= 0) limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(reply.dropAfter));
  if (reply.stallAfter >= 0) limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(reply.stallAfter));

  bool sent = WriteAll(socket, head);
  if (file >= 0 && reply.pieceSize == 0 && reply.framing != Reply::Framing::Chunked) {
    // Straight from the page cache: the benchmark's large downloads cost the
    // service next to nothing, leaving the machine to the client being measured.
    off_t offset = static_cast<off_t>(start);
    while (sent && static_cast<std::uint64_t>(offset) - start < limit) {
      const ssize_t moved =
          sendfile(socket.native_handle(), file, &offset, limit - (static_cast<std::uint64_t>(offset) - start));
      sent = moved > 0;
      if (sent) CountSent(static_cast<std::uint64_t>(moved));
    }
  } else {
    const std::size_t step = reply.pieceSize != 0 ? reply.pieceSize : kStreamStep;
    std::string piece;
    for (std::uint64_t offset = 0; sent && offset < limit;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - offset));
      if (file >= 0) {
        piece.resize(size);
        sent = pread(file, &piece[0], size, static_cast<off_t>(start + offset)) == static_cast<ssize_t>(size);
      } else {
        piece.assign(reply.body, static_cast<std::size_t>(start + offset), size);
      }
      if (reply.framing == Reply::Framing::Chunked) piece = Hex(size) + "\r\n" + piece + "\r\n";
      sent = sent && WriteAll(socket, piece);
      if (sent) CountSent(size);
      offset += size;
      if (reply.pieceSize != 0 && offset < limit) sent = sent && Pause(kPiecePause);
    }
  }
  if (file >= 0) close(file);
  if (!sent) return false;

  if (reply.dropAfter >= 0) {
    const auto until = std::chrono::steady_clock::now() + kSendQueueWait;
    int queued = 0;
    while (ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < until && Pause(milliseconds(5))) {
    }
    Pause(kResetGrace);
    return true;
  }
  if (reply.stallAfter >= 0) {
    HoldOpen(socket);
    return false;
  }
  if (reply.framing == Reply::Framing::Chunked) WriteAll(socket, "0\r\n\r\n");
  return false;
}

// Waits for the length given; false when the service is stopping.
bool TestService::Impl::Pause(milliseconds length) {
  std::unique_lock<std::mutex> guard(lock);
  return !stopSignal.wait_for(guard, length, [this] { return stopping; });
}

// Keeps the connection open, sending nothing, until the peer closes it or the
// service stops.
void TestService::Impl::HoldOpen(tcp::socket& socket) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopping) return;
    }
    pollfd watch{socket.native_handle(), POLLIN, 0};
    if (poll(&watch, 1, 50) > 0) {
      char discard[4096];
      if (recv(socket.native_handle(), discard, sizeof discard, 0) <= 0) return;
    }
  }
}

TestService::TestService(const std::string& address, unsigned short port) : impl_(new Impl) {
  impl_->address = address;
  impl_->port = port;
}

TestService::~TestService() { Stop(); }

void TestService::Start() {
  if (impl_->acceptor) return;
  // A peer that resets while a reply is streamed must cost an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<tcp::acceptor> acceptor(new tcp::acceptor(impl_->io));
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->address), impl_->port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->acceptor = std::move(acceptor);
  impl_->acceptThread = std::thread([this] { impl_->Accept(); });
}

void TestService::Stop() {
  if (!impl_->acceptor) return;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->stopping = true;
    // Shutting a socket down wakes whatever thread is blocked on it.
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    for (auto& connection : impl_->connections) {
      if (!connection.finished) ::shutdown(connection.socket.native_handle(), SHUT_RDWR);
    }
  }
  impl_->stopSignal.notify_all();
  impl_->acceptThread.join();
  for (auto& connection : impl_->connections) connection.thread.join();
  impl_->connections.clear();
  impl_->acceptor.reset();
  impl_->stopping = false;
}

void TestService::Route(const std::string& path, const Reply& reply) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->routes[path] = reply;
}

std::vector<Request> TestService::Requests() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->requests;
}

std::uint64_t TestService::BodyBytesSent() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->bodyBytesSent;
}

void TestService::ClearRequests() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->requests.clear();
}

void TestService::OnRequest(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->observer = std::move(observer);
}

void TestService::ShapeReply(std::function<void(const Request&, Reply&)> shaper) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->shaper = std::move(shaper);
}

}  // namespace testservice
