// The one wait of the stand-in's HTTP clients: an operation started on `io` runs
// until it completed (true) or the deadline passed (false); then the socket is
// closed, which completes the operation as aborted. run_for waits on the monotonic
// clock, so that the time-outs can be sped up from outside the process.
#ifndef ZELVO_PLATFORM_POSIX_AWAIT_H
#define ZELVO_PLATFORM_POSIX_AWAIT_H

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelvo_posix {

inline bool AwaitCompletion(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                            std::chrono::steady_clock::time_point deadline, const bool& done) {
  io.restart();
  while (!done) {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      boost::system::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
      return false;
    }
    io.run_for(deadline - now);
    if (io.stopped()) io.restart();
  }
  return true;
}

}  // namespace zelvo_posix

#endif
