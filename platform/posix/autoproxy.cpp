// PAC files for WinHttpGetProxyForUrl, and the machine's DNS domain.
//
// Windows runs PAC scripts in its own auto-proxy service; here the stand-in must,
// and a PAC file is code from the network while the updater runs as root. So the
// script is only ever fetched here (directly, never through a proxy, and bounded in
// time and size) and handed to zelvo-pac, a child that gives up every right before
// it reads it (see pac_child.cpp). What comes back is only trusted as far as it is
// a proxy list that the stand-in can use.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/posix/await.h"
#include "platform/posix/internal.h"
#include "platform/posix/proxy.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The fetch: each wait bounded, as the platform client bounds a PAC download.
const Clock::duration kConnectTimeout = std::chrono::seconds(30);
const Clock::duration kSendTimeout = std::chrono::seconds(30);
const Clock::duration kReceiveTimeout = std::chrono::seconds(30);
const std::size_t kMaxScript = 1024 * 1024;
const std::size_t kMaxHead = 64 * 1024;

// The child: a PAC answers in milliseconds. Its CPU limit (2 s) ends a loop on an
// idle machine; this one ends it on a busy one, and anything else it might wait on.
const Clock::duration kWallLimit = std::chrono::seconds(5);
// More than any list of proxies a script could mean.
const std::size_t kMaxAnswer = 64 * 1024;
const char kChildName[] = "zelvo-pac";
const DWORD kErrorNotEnoughMemory = 8;

// ---- the script's URL -------------------------------------------------------------

struct ScriptUrl {
  std::string host;  // as it goes into Host; an IPv6 address in brackets
  std::string lookup;  // as the resolver takes it
  unsigned short port = 80;
  std::string target;
};

bool IsVisible(unsigned char c) { return c > 0x20 && c < 0x7F; }

// One visible ASCII word without the characters that end a host or break a header.
bool IsHostWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsVisible(c) || std::strchr("\"<>\\^`{|}/?#@[]:%", c) != nullptr) return false;
  }
  return true;
}

bool ParsePort(const std::string& digits, unsigned short& port) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port": the host without brackets in bare,
// and whether it was an IPv6 address.
bool SplitAuthority(const std::string& authority, std::string& bare, bool& v6, std::optional<std::string>& port) {
  std::size_t end;
  v6 = !authority.empty() && authority[0] == '[';
  if (v6) {
    end = authority.find(']');
    if (end == std::string::npos) return false;
    bare = authority.substr(1, end - 1);
    in6_addr address{};
    if (inet_pton(AF_INET6, bare.c_str(), &address) != 1) return false;
    ++end;
  } else {
    end = authority.find(':');
    if (end == std::string::npos) end = authority.size();
    bare = authority.substr(0, end);
    if (!IsHostWord(bare)) return false;
  }
  if (end == authority.size()) return true;
  if (authority[end] != ':') return false;
  port = authority.substr(end + 1);
  return true;
}

// "http://host[:port]/path": nothing else is fetched.
bool ParseScriptUrl(const std::string& url, ScriptUrl& parsed) {
  if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) return false;
  const std::size_t slash = url.find('/', 7);
  if (slash == std::string::npos) return false;
  std::string bare;
  bool v6 = false;
  std::optional<std::string> port;
  if (!SplitAuthority(url.substr(7, slash - 7), bare, v6, port)) return false;
  if (port && !ParsePort(*port, parsed.port)) return false;
  parsed.lookup = bare;
  parsed.host = v6 ? "[" + bare + "]" : bare;
  if (parsed.port != 80) parsed.host += ":" + std::to_string(parsed.port);
  // The path goes on the request line as it stands; what could not stand there
  // makes no URL of a script. A fragment is never sent.
  std::string target = url.substr(slash);
  target = target.substr(0, target.find('#'));
  for (unsigned char c : target) {
    if (!IsVisible(c) || std::strchr("\"<>\\^`{|}", c) != nullptr) return false;
  }
  parsed.target = target;
  return true;
}

// The host that FindProxyForURL gets beside the URL: the authority's host, without
// user, port or an IPv6 address's brackets. False when the URL has none.
bool HostOfUrl(const std::string& url, std::string& host) {
  for (unsigned char c : url) {
    if (!IsVisible(c)) return false;
  }
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  const std::size_t start = scheme + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  bool v6 = false;
  std::optional<std::string> port;
  return SplitAuthority(authority, host, v6, port) && !host.empty();
}

// ---- fetching the script -------------------------------------------------------------

struct Fetched {
  DWORD error = 0;  // 0: script holds the script
  std::string script;
  bool autoLogon = false;  // whether the fetch was allowed to sign in
};

struct Exchange {
  asio::io_context io;
  tcp::socket socket{io};
};

// Runs the pending operation until it completed (true) or the deadline passed
// (false, the socket then closed), on the monotonic clock that run_for waits on.
bool Await(Exchange& exchange, Clock::time_point deadline, const bool& done) {
  return zelvo_posix::AwaitCompletion(exchange.io, exchange.socket, deadline, done);
}

template <class Start>
bool Perform(Exchange& exchange, Clock::duration limit, error_code& error, Start start) {
  bool done = false;
  start([&](const error_code& result, auto&&...) {
    error = result;
    done = true;
  });
  return Await(exchange, Clock::now() + limit, done) && !error;
}

bool OffersNegotiate(const http::response<http::string_body>& answer, http::field field) {
  return (zelvo_posix::OfferedAuthSchemes(answer, field, nullptr) & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0;
}

// One GET of the script; with `authorization`, that header (of `field`) is sent.
// 0 and the answer, or a failure that ends the fetch.
DWORD Get(const ScriptUrl& url, http::field field, const std::string& authorization,
          http::response<http::string_body>& answer) {
  Exchange exchange;
  error_code error;
  tcp::resolver resolver(exchange.io);
  const tcp::resolver::results_type addresses = resolver.resolve(url.lookup, std::to_string(url.port), error);
  if (error || addresses.empty()) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  if (!Perform(exchange, kConnectTimeout, error,
               [&](auto done) { asio::async_connect(exchange.socket, addresses, done); })) {
    return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  }

  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, url.host);
  request.set(http::field::connection, "close");
  if (!authorization.empty()) request.set(field, authorization);
  if (!Perform(exchange, kSendTimeout, error,
               [&](auto done) { http::async_write(exchange.socket, request, done); })) {
    return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  }

  boost::beast::flat_buffer buffer(kMaxHead);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHead);
  parser.body_limit(kMaxScript);
  // Each read is bounded, not the whole body: a slow server that keeps sending
  // is no hostile one, and the size bounds the rest.
  while (!parser.is_done()) {
    if (!Perform(exchange, kReceiveTimeout, error,
                 [&](auto done) { http::async_read_some(exchange.socket, buffer, parser, done); })) {
      return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    }
  }
  answer = parser.release();
  return 0;
}

Fetched Fetch(const ScriptUrl& url, bool autoLogon) {
  Fetched fetched;
  fetched.autoLogon = autoLogon;
  http::response<http::string_body> answer;
  fetched.error = Get(url, http::field::authorization, std::string(), answer);
  if (fetched.error != 0) return fetched;
  const unsigned status = answer.result_int();
  if (status == 401 || status == 407) {
    // A sign-in only when the caller allows it, only by Negotiate with the
    // machine's own ticket (a machine has no password to send), and only once.
    const http::field challenge = status == 401 ? http::field::www_authenticate : http::field::proxy_authenticate;
    const http::field response = status == 401 ? http::field::authorization : http::field::proxy_authorization;
    std::string header;
    if (!autoLogon || !OffersNegotiate(answer, challenge) || !zelvo_posix::MachineNegotiateHeader(url.lookup, header) ||
        header.empty() || header.find_first_of("\r\n") != std::string::npos) {
      fetched.error = ERROR_WINHTTP_LOGIN_FAILURE;
      return fetched;
    }
    answer = {};
    fetched.error = Get(url, response, header, answer);
    if (fetched.error != 0) return fetched;
    if (answer.result_int() == 401 || answer.result_int() == 407) {
      fetched.error = ERROR_WINHTTP_LOGIN_FAILURE;
      return fetched;
    }
  }
  if (answer.result_int() != 200) {
    fetched.error = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    return fetched;
  }
  fetched.script = std::move(answer.body());
  return fetched;
}

// What one session fetched, per script URL: one pass asks for several URLs and the
// script is fetched once.
std::mutex scriptsLock;
std::map<std::pair<HINTERNET, std::string>, Fetched> scripts;

Fetched ScriptFor(HINTERNET session, const std::string& address, const ScriptUrl& url, bool autoLogon) {
  const auto key = std::make_pair(session, address);
  {
    std::lock_guard<std::mutex> guard(scriptsLock);
    auto found = scripts.find(key);
    // A refused sign-in that the caller now allows is asked again.
    if (found != scripts.end() &&
        !(found->second.error == ERROR_WINHTTP_LOGIN_FAILURE && !found->second.autoLogon && autoLogon)) {
      return found->second;
    }
  }
  Fetched fetched = Fetch(url, autoLogon);
  std::lock_guard<std::mutex> guard(scriptsLock);
  // Closed meanwhile: its handle value may come back for another session.
  if (zelvo_posix::IsSessionHandle(session)) scripts[key] = fetched;
  return fetched;
}

// ---- the child --------------------------------------------------------------------

// Runs the script for url and host in the child: 0 and its answer, or 12166 when it
// gave none in time, 12178 when there is no child program to run it.
DWORD Evaluate(const std::string& script, const std::string& url, const std::string& host, std::string& answer) {
  std::string message;
  zelvo_posix::AppendChildField(message, url);
  zelvo_posix::AppendChildField(message, host);
  zelvo_posix::AppendChildField(message, script);
  switch (zelvo_posix::RunConfinedChild(kChildName, message, {}, kWallLimit, kMaxAnswer, answer)) {
    case zelvo_posix::ChildOutcome::kAnswered:
      return 0;
    case zelvo_posix::ChildOutcome::kNoChild:
      return ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR;
    case zelvo_posix::ChildOutcome::kNoAnswer:
      break;
  }
  return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
}

// ---- the answer ---------------------------------------------------------------------

std::string Trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A DNS name (labels of letters, digits, '-' and '_', none empty or longer than
// 63), which an IPv4 address also is.
bool IsDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

// "host:port" of a proxy that the stand-in can reach: a DNS name, an IPv4 address
// or an IPv6 one in brackets, and a port.
bool IsProxyAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned short port = 0;
  if (!ParsePort(address.substr(colon + 1), port)) return false;
  const std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
  }
  return IsDnsName(host);
}

// The entries of a PAC answer that the stand-in can use, in order: "host:port" for
// PROXY (and HTTP, its other name), "DIRECT"; SOCKS and HTTPS proxies, which it
// cannot speak, left out. False when the answer is no proxy list at all.
bool UsableEntries(const std::string& answer, std::vector<std::string>& entries) {
  std::size_t start = 0;
  while (start <= answer.size()) {
    std::size_t end = answer.find(';', start);
    if (end == std::string::npos) end = answer.size();
    const std::string entry = Trimmed(answer.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const std::size_t blank = entry.find_first_of(" \t");
    const std::string keyword = entry.substr(0, blank);
    const std::string address = blank == std::string::npos ? std::string() : Trimmed(entry.substr(blank));
    if (strcasecmp(keyword.c_str(), "DIRECT") == 0) {
      if (!address.empty()) return false;
      entries.push_back("DIRECT");
    } else if (strcasecmp(keyword.c_str(), "PROXY") == 0 || strcasecmp(keyword.c_str(), "HTTP") == 0) {
      if (!IsProxyAddress(address)) return false;
      entries.push_back(address);
    } else if (strcasecmp(keyword.c_str(), "SOCKS") == 0 || strcasecmp(keyword.c_str(), "SOCKS4") == 0 ||
               strcasecmp(keyword.c_str(), "SOCKS5") == 0 || strcasecmp(keyword.c_str(), "HTTPS") == 0) {
      if (!IsProxyAddress(address)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string Narrow(LPCWSTR text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    const std::uint32_t c = static_cast<std::uint32_t>(*text);
    // Only ASCII means anything in a URL here; anything else marks it unusable.
    out += c < 0x80 ? static_cast<char>(c) : '\x7F';
  }
  return out;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

namespace zelvo_posix {

void ForgetAutoProxyScripts(HINTERNET session) {
  std::lock_guard<std::mutex> guard(scriptsLock);
  for (auto entry = scripts.begin(); entry != scripts.end();) {
    entry = entry->first.first == session ? scripts.erase(entry) : std::next(entry);
  }
}

}  // namespace zelvo_posix

BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) try {
  if (url == nullptr || options == nullptr || info == nullptr || options->dwFlags != WINHTTP_AUTOPROXY_CONFIG_URL ||
      options->lpszAutoConfigUrl == nullptr || options->lpvReserved != nullptr || options->dwReserved != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!zelvo_posix::IsSessionHandle(session)) return Fail(ERROR_INVALID_HANDLE);
  const std::string address = Narrow(options->lpszAutoConfigUrl);
  ScriptUrl scriptUrl;
  if (!ParseScriptUrl(address, scriptUrl)) return Fail(ERROR_INVALID_PARAMETER);
  const std::string target = Narrow(url);
  std::string host;
  if (!HostOfUrl(target, host)) return Fail(ERROR_WINHTTP_INVALID_URL);

  const Fetched fetched = ScriptFor(session, address, scriptUrl, options->fAutoLogonIfChallenged != FALSE);
  if (fetched.error != 0) return Fail(fetched.error);

  std::string answer;
  const DWORD failure = Evaluate(fetched.script, target, host, answer);
  if (failure != 0) return Fail(failure);
  std::vector<std::string> entries;
  if (!UsableEntries(answer, entries) || entries.empty()) return Fail(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);

  const bool direct = std::all_of(entries.begin(), entries.end(), [](const std::string& e) { return e == "DIRECT"; });
  info->dwAccessType = direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = nullptr;
  info->lpszProxyBypass = nullptr;
  if (!direct) {
    std::string list;
    for (const std::string& entry : entries) list += (list.empty() ? "" : ";") + entry;
    info->lpszProxy = zelvo_posix::NewGlobalString(list);
    if (info->lpszProxy == nullptr) return Fail(kErrorNotEnoughMemory);
  }
  return TRUE;
} catch (...) {
  return Fail(ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR);
}

BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT type, LPSTR buffer, LPDWORD size) {
  if (type != ComputerNameDnsDomain || size == nullptr || (buffer == nullptr && *size != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return Fail(ERROR_INVALID_PARAMETER);
  // The canonical name is where the domain is, when the host name is a short one.
  std::string canonical = name;
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr) canonical = found->ai_canonname;
    freeaddrinfo(found);
  }
  while (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
  const std::size_t dot = canonical.find('.');
  const std::string domain = dot == std::string::npos ? std::string() : canonical.substr(dot + 1);
  if (*size < domain.size() + 1) {
    *size = static_cast<DWORD>(domain.size() + 1);
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(buffer, domain.c_str(), domain.size() + 1);
  *size = static_cast<DWORD>(domain.size());
  return TRUE;
}
