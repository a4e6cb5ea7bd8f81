// Any bytes a peer may answer with: status line, headers, chunked framing,
// trailers, redirects. A loopback peer inside the target sends them to every
// connection it gets; the client reads as the updater does. No exception leaves a
// WinHttp call, every failure is a last-error code, and memory stays bounded
// (libFuzzer's -rss_limit_mb and -malloc_limit_mb hold the line).
#include <arpa/inet.h>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FuzzMachine.h"
#include "platform/win32.h"

namespace {

int listener = -1;
unsigned short port = 0;
std::mutex answerLock;
std::string answer;

// The peer, for the whole run: every connection gets the answer of the input being
// run, then the end of the stream.
void Serve() {
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string reply;
    {
      std::lock_guard<std::mutex> guard(answerLock);
      reply = answer;
    }
    char request[4096];
    // The request ends with a blank line; what it says does not matter here.
    pollfd readable{connection, POLLIN, 0};
    if (poll(&readable, 1, 1000) > 0) (void)recv(connection, request, sizeof request, 0);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(connection, SHUT_RDWR);
    close(connection);
  }
}

bool Known(DWORD error) {
  return error == ERROR_WINHTTP_TIMEOUT || error == ERROR_WINHTTP_INVALID_URL ||
         error == ERROR_WINHTTP_NAME_NOT_RESOLVED || error == ERROR_WINHTTP_CANNOT_CONNECT ||
         error == ERROR_WINHTTP_CONNECTION_ERROR || error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
         error == ERROR_WINHTTP_REDIRECT_FAILED;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzmachine::Make();
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    __builtin_trap();
  }
  port = ntohs(address.sin_port);
  std::thread(Serve).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> guard(answerLock);
    answer.assign(reinterpret_cast<const char*>(data), size);
  }

  HINTERNET session = WinHttpOpen(L"WinHTTP  Zelvo/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", port, 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/ZelvoSetup.exe", nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (request == nullptr) __builtin_trap();
  std::size_t total = 0;
  if (WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    std::vector<char> block;
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) {
        if (!Known(GetLastError())) __builtin_trap();
        break;
      }
      if (available == 0) break;
      // One piece at a time, and never more than the peer sent.
      if (available > 1024 * 1024) __builtin_trap();
      block.resize(available);
      DWORD read = 0;
      if (!WinHttpReadData(request, block.data(), available, &read)) {
        if (!Known(GetLastError())) __builtin_trap();
        break;
      }
      total += read;
      if (total > size * 11) __builtin_trap();
    }
  } else if (!Known(GetLastError())) {
    __builtin_trap();
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return 0;
}
