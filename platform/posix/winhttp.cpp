// WinHTTP, synchronous, over Boost.Beast: one connection per request handle, made by
// WinHttpSendRequest and gone with the handle. Every wait runs on the request's own
// io_context under run_for, i.e. on the process's monotonic clock, so the default
// time-outs can be sped up from outside the process (never SO_RCVTIMEO, which cannot).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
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

const DWORD kErrorInsufficientBuffer = 122;

// The platform client's default time-outs; name resolution has none.
const Clock::duration kConnectTimeout = std::chrono::seconds(60);
const Clock::duration kSendTimeout = std::chrono::seconds(30);
const Clock::duration kReceiveTimeout = std::chrono::seconds(30);
const int kMaxRedirects = 10;
// Interim (1xx) answers skipped before the real one; a server sending more is broken.
const int kMaxInterimAnswers = 10;
// The most one availability query reports, so the caller's memory stays flat
// whatever the body's size; large enough that a download costs few calls.
const std::size_t kPieceSize = 256 * 1024;
// Beast reads at most this much per socket read, and no more than the read buffer's
// free room, which starts at 512 bytes.
const std::size_t kParserReadSize = 64 * 1024;
// The most the read buffer may hold: framing, headers and trailers beyond it fail
// the request (12152) rather than grow it. It is also below the size at which
// Beast's field storage would throw on one long trailer field.
const std::size_t kReadBufferLimit = 64 * 1024;

enum class Kind { Session, Connection, Request };

struct Session {
  std::string agent;
  zelvo_posix::ProxySettings proxy;
};

struct Connection {
  std::string agent;
  zelvo_posix::ProxySettings proxy;
  std::string host;
  INTERNET_PORT port = 0;
};

struct Request {
  enum class State { Opened, Sent, Answered, Failed };

  std::string agent;
  zelvo_posix::ProxySettings proxy;
  std::string host;
  INTERNET_PORT port = 0;
  http::verb verb = http::verb::get;
  std::string target;
  // The scheme the caller chose for the proxy's sign-in after a 407, or 0.
  DWORD proxyScheme = 0;
  // What WinHttpAddRequestHeaders added, sent with every try.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  State state = State::Opened;
  DWORD failure = 0;  // repeated by every later call once the body broke off

  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer{kReadBufferLimit};
  std::optional<http::response_parser<http::buffer_body>> parser;
  bool chunked = false;
  std::optional<std::uint64_t> remaining;  // of a body whose length is known
  std::unique_ptr<char[]> piece;           // of a chunked body
  std::size_t pieceBegin = 0;
  std::size_t pieceEnd = 0;
};

// Handles are plain pointers to the objects above; the table tells a live handle of
// the right kind from anything else a caller might pass.
std::mutex handlesLock;
std::map<const void*, Kind> handles;

HINTERNET Register(void* object, Kind kind) {
  std::lock_guard<std::mutex> guard(handlesLock);
  handles[object] = kind;
  return object;
}

template <class T>
T* Find(HINTERNET handle, Kind kind) {
  std::lock_guard<std::mutex> guard(handlesLock);
  auto found = handles.find(handle);
  if (found == handles.end() || found->second != kind) return nullptr;
  return static_cast<T*>(handle);
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::nullptr_t FailHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// ---- text -----------------------------------------------------------------------

// One code point from UTF-8 at p, advancing p. An invalid sequence gives U+FFFD for
// its longest valid beginning and p stops at the byte that broke it, so the next
// call starts there (the replacement the platform makes with flags 0).
char32_t NextCodePoint(const unsigned char*& p) {
  const unsigned lead = *p++;
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t code = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0xFFFD;
  }
  for (int i = 0; i < extra; ++i) {
    if (*p < low || *p > high) return 0xFFFD;
    code = (code << 6) | (*p++ & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return code;
}

// Whether `c` is a code point that UTF-8 can carry.
bool IsCodePoint(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Appends the UTF-8 of the code point `c`.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-8 of wide text, for the wire; what no code point can be becomes U+FFFD.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    const char32_t c = static_cast<char32_t>(*text);
    AppendUtf8(out, IsCodePoint(c) ? c : 0xFFFD);
  }
  return out;
}

// A header value may not carry a line end or other control: it would start a header
// of its own.
bool FitsInHeader(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A host name is one visible ASCII word; anything else could not be a server name
// and could break the Host header.
bool IsHostName(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}/?#", c) != nullptr) return false;
  }
  return true;
}

// Escapes what may not stand in a request target, as the platform client does, so
// that no object name can split the request line or add a header.
std::string EscapeTarget(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string target;
  if (name.empty() || name[0] != '/') target += '/';
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
      target += '%';
      target += digits[c >> 4];
      target += digits[c & 0x0F];
    } else {
      target += static_cast<char>(c);
    }
  }
  return target;
}

// ---- waiting --------------------------------------------------------------------

// Runs the request's pending operation until it completed (true) or the deadline
// passed (false); then the socket is closed, which completes the operation as aborted.
bool Await(Request& request, Clock::time_point deadline, const bool& done) {
  return zelvo_posix::AwaitCompletion(request.io, request.socket, deadline, done);
}

// The completion handler of every operation: it records the outcome (and the
// byte count, for the operations that have one) for Perform.
struct Completion {
  error_code& error;
  bool& done;
  std::size_t* transferred;

  void operator()(const error_code& result) const {
    error = result;
    done = true;
  }
  void operator()(const error_code& result, std::size_t count) const {
    if (transferred != nullptr) *transferred = count;
    (*this)(result);
  }
  void operator()(const error_code& result, const tcp::endpoint&) const { (*this)(result); }
};

// Starts one operation with start(handler) and runs it until it completed (true,
// its outcome in error) or the deadline passed (false).
template <class Start>
bool Perform(Request& request, Clock::time_point deadline, error_code& error, Start start,
             std::size_t* transferred = nullptr) {
  bool done = false;
  start(Completion{error, done, transferred});
  return Await(request, deadline, done);
}

// The platform's code for a failed receive: a stream that ends too soon or breaks is
// a connection error; whatever else Beast reports is an answer it cannot parse.
DWORD ReceiveError(const error_code& error) {
  const bool unparsable = error.category() == http::make_error_code(http::error::end_of_stream).category() &&
                          error != http::error::end_of_stream && error != http::error::partial_message;
  return unparsable ? ERROR_WINHTTP_INVALID_SERVER_RESPONSE : ERROR_WINHTTP_CONNECTION_ERROR;
}

// ---- the exchange ---------------------------------------------------------------

// Connects to the request's host and port, or to the proxy that the session's
// default names for that host, and sends the request line and headers. Through a
// proxy the target is the absolute URL; the headers stay the same.
DWORD Deliver(Request& request) {
  error_code error;
  request.socket.close(error);
  request.buffer.clear();
  request.buffer.reserve(kParserReadSize);
  request.parser.reset();

  const zelvo_posix::ProxyRoute route = zelvo_posix::RouteFor(request.proxy, request.host);
  if (route.kind == zelvo_posix::ProxyRoute::Kind::Unusable) return ERROR_WINHTTP_INVALID_URL;
  const bool proxied = route.kind == zelvo_posix::ProxyRoute::Kind::Proxy;
  const std::string authority =
      request.port == 80 ? request.host : request.host + ":" + std::to_string(request.port);

  tcp::resolver resolver(request.io);
  const tcp::resolver::results_type addresses =
      proxied ? resolver.resolve(route.host, std::to_string(route.port), error)
              : resolver.resolve(request.host, std::to_string(request.port), error);
  if (error || addresses.empty()) return ERROR_WINHTTP_NAME_NOT_RESOLVED;

  if (!Perform(request, Clock::now() + kConnectTimeout, error,
               [&](Completion done) { asio::async_connect(request.socket, addresses, done); })) {
    return ERROR_WINHTTP_TIMEOUT;
  }
  if (error) return ERROR_WINHTTP_CANNOT_CONNECT;

  http::request<http::empty_body> message(request.verb, proxied ? "http://" + authority + request.target : request.target,
                                          11);
  message.set(http::field::host, authority);
  if (!request.agent.empty()) message.set(http::field::user_agent, request.agent);
  for (const auto& header : request.extraHeaders) message.insert(header.first, header.second);
  if (proxied && request.proxyScheme == WINHTTP_AUTH_SCHEME_NEGOTIATE) {
    // The machine's own ticket for this proxy, or no request at all: sent without
    // it, the proxy would only ask again.
    std::string authorization;
    if (!zelvo_posix::MachineNegotiateHeader(route.host, authorization) || !FitsInHeader(authorization)) {
      return ERROR_WINHTTP_LOGIN_FAILURE;
    }
    message.set(http::field::proxy_authorization, authorization);
  }
  if (!Perform(request, Clock::now() + kSendTimeout, error,
               [&](Completion done) { http::async_write(request.socket, message, done); })) {
    return ERROR_WINHTTP_TIMEOUT;
  }
  return error ? ERROR_WINHTTP_CONNECTION_ERROR : 0;
}

// Reads status line and headers of the answer, past any interim answers.
DWORD ReadHead(Request& request) {
  const Clock::time_point deadline = Clock::now() + kReceiveTimeout;
  for (int interim = 0; interim <= kMaxInterimAnswers; ++interim) {
    request.parser.emplace();
    // No limit: the body is handed on piece by piece, never held. (A limit of none
    // is taken as exceeded by this Beast, so the largest value stands for it.)
    request.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code error;
    if (!Perform(request, deadline, error, [&](Completion done) {
          http::async_read_header(request.socket, request.buffer, *request.parser, done);
        })) {
      return ERROR_WINHTTP_TIMEOUT;
    }
    if (error) return ReceiveError(error);
    const unsigned status = request.parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) return 0;
  }
  return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

enum class Redirect { None, Follow, Invalid };

// Points the request at the location of a redirect that the platform client follows:
// an http: URL, a scheme-relative or an absolute path. Anything else (https: above
// all) is not followed, and the redirect itself is the answer.
Redirect TakeRedirect(Request& request) {
  const auto& answer = request.parser->get();
  const unsigned status = answer.result_int();
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return Redirect::None;
  const auto field = answer.find(http::field::location);
  if (field == answer.end()) return Redirect::None;
  std::string location(field->value());
  location = location.substr(0, location.find('#'));

  std::string host = request.host;
  INTERNET_PORT port = request.port;
  std::string path;
  std::size_t authority = std::string::npos;
  if (StartsWithNoCase(location, "http://")) {
    authority = 7;
  } else if (location.compare(0, 2, "//") == 0) {
    authority = 2;
  } else if (location.compare(0, 1, "/") == 0) {
    path = location;
  } else {
    return Redirect::None;
  }
  if (authority != std::string::npos) {
    const std::size_t end = location.find_first_of("/?", authority);
    host = location.substr(authority, end == std::string::npos ? std::string::npos : end - authority);
    path = end == std::string::npos ? "/" : location.substr(end);
    port = 80;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      const std::string digits = host.substr(colon + 1);
      host.erase(colon);
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(digits) == 0 || std::stoul(digits) > 65535) {
        return Redirect::Invalid;
      }
      port = static_cast<INTERNET_PORT>(std::stoul(digits));
    }
    if (!IsHostName(host)) return Redirect::Invalid;
  }

  request.host = host;
  request.port = port;
  request.target = EscapeTarget(path);
  if (status == 303 || ((status == 301 || status == 302) && request.verb == http::verb::post)) {
    request.verb = http::verb::get;
  }
  return Redirect::Follow;
}

// ---- the body -----------------------------------------------------------------------
// A chunked body goes through the parser into the piece buffer and is handed out
// from there. Any other body is read from the socket straight into the caller's
// buffer: the availability query only waits until the socket holds bytes and reports
// how many, which spares a copy of every byte of a large download. Bytes that came
// with the head, or with the check for the end of the stream, wait in the read
// buffer and go first.

// Brings the next piece of a chunked body into the piece buffer.
DWORD NextChunkedPiece(Request& request) {
  request.pieceBegin = 0;
  request.pieceEnd = 0;
  auto& body = request.parser->get().body();
  const Clock::time_point deadline = Clock::now() + kReceiveTimeout;
  // Each pass either ends the body, yields body bytes or consumes framing; the
  // deadline bounds a server that trickles framing only.
  while (request.pieceEnd == 0 && !request.parser->is_done()) {
    body.data = request.piece.get();
    body.size = kPieceSize;
    body.more = true;
    error_code error;
    const bool inTime = Perform(request, deadline, error, [&](Completion done) {
      http::async_read_some(request.socket, request.buffer, *request.parser, done);
    });
    request.pieceEnd = kPieceSize - body.size;
    if (!inTime) return ERROR_WINHTTP_TIMEOUT;
    if (error && error != http::error::need_buffer) return ReceiveError(error);
  }
  return 0;
}

// Keeps what is left of the current piece, else brings the next one.
DWORD HoldChunkedPiece(Request& request) {
  return request.pieceBegin < request.pieceEnd ? 0 : NextChunkedPiece(request);
}

DWORD AwaitChunkedBody(Request& request, std::size_t& available) {
  const DWORD error = HoldChunkedPiece(request);
  available = request.pieceEnd - request.pieceBegin;
  return error;
}

DWORD ReadChunkedBody(Request& request, char* target, std::size_t toRead, std::size_t& read) {
  const DWORD error = HoldChunkedPiece(request);
  read = std::min(toRead, request.pieceEnd - request.pieceBegin);
  std::memcpy(target, request.piece.get() + request.pieceBegin, read);
  request.pieceBegin += read;
  return error;
}

// Reads what the socket has into target; an end of stream ends a body without a
// length and breaks one with a length.
DWORD ReadSocket(Request& request, asio::mutable_buffer target, std::size_t& read) {
  error_code error;
  if (!Perform(
          request, Clock::now() + kReceiveTimeout, error,
          [&](Completion done) { request.socket.async_read_some(target, done); }, &read)) {
    return ERROR_WINHTTP_TIMEOUT;
  }
  if (error == asio::error::eof && !request.remaining) {
    request.remaining = 0;
    return 0;
  }
  return error ? ERROR_WINHTTP_CONNECTION_ERROR : 0;
}

// A count cut to what is left of a body with a length.
std::size_t WithinBody(const Request& request, std::size_t count) {
  return request.remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(count, *request.remaining)) : count;
}

DWORD AwaitPlainBody(Request& request, std::size_t& available) {
  available = 0;
  if (request.remaining && *request.remaining == 0) return 0;
  if (request.buffer.size() == 0) {
    error_code error;
    if (!Perform(request, Clock::now() + kReceiveTimeout, error,
                 [&](Completion done) { request.socket.async_wait(tcp::socket::wait_read, done); })) {
      return ERROR_WINHTTP_TIMEOUT;
    }
    const std::size_t queued = error ? 0 : request.socket.available(error);
    if (error) return ERROR_WINHTTP_CONNECTION_ERROR;
    if (queued != 0) {
      available = WithinBody(request, std::min(queued, kPieceSize));
      return 0;
    }
    // Readable with nothing queued: the stream has ended or broken, or bytes came
    // just now; a read tells which.
    std::size_t read = 0;
    const DWORD failure = ReadSocket(request, request.buffer.prepare(kParserReadSize), read);
    request.buffer.commit(read);
    if (failure != 0) return failure;
  }
  available = WithinBody(request, std::min(request.buffer.size(), kPieceSize));
  return 0;
}

DWORD ReadPlainBody(Request& request, char* target, std::size_t toRead, std::size_t& read) {
  read = 0;
  toRead = WithinBody(request, toRead);
  if (toRead == 0) return 0;
  DWORD error = 0;
  if (request.buffer.size() != 0) {
    read = asio::buffer_copy(asio::buffer(target, toRead), request.buffer.data());
    request.buffer.consume(read);
  } else {
    error = ReadSocket(request, asio::buffer(target, toRead), read);
  }
  if (request.remaining) *request.remaining -= read;
  return error;
}

// The body calls: the request must have its answer and no broken body.
Request* AnsweredRequest(HINTERNET handle) {
  Request* request = Find<Request>(handle, Kind::Request);
  if (request == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (request->state == Request::State::Answered) return request;
  SetLastError(request->state == Request::State::Failed ? request->failure : ERROR_INVALID_PARAMETER);
  return nullptr;
}

// A body that broke off stays broken: every later call fails the same way.
BOOL Broken(Request& request, DWORD error) {
  request.state = Request::State::Failed;
  request.failure = error;
  error_code ignored;
  request.socket.close(ignored);
  return Fail(error);
}

// No exception may leave a WinHttp call: what one throws (a parser limit of Beast's,
// memory) ends the request as the platform ends a broken one.
BOOL FailedByException(HINTERNET handle, DWORD error) {
  Request* request = Find<Request>(handle, Kind::Request);
  return request != nullptr ? Broken(*request, error) : Fail(error);
}

const DWORD kErrorNotEnoughMemory = 8;

}  // namespace

// ---- text conversion ------------------------------------------------------------

BOOL IsDBCSLeadByte(BYTE) { return FALSE; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                        int targetLength) {
  if ((codePage != CP_UTF8 && codePage != CP_ACP) || flags != 0 || source == nullptr || sourceLength != -1 || targetLength < 0 ||
      (target == nullptr && targetLength != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p != 0; ++needed) NextCodePoint(p);
  if (targetLength == 0) return needed;
  if (targetLength < needed) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  int length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p != 0;) {
    target[length++] = static_cast<wchar_t>(NextCodePoint(p));
  }
  target[length++] = L'\0';
  return length;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target, int targetLength,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  if ((codePage != CP_UTF8 && codePage != CP_ACP) || flags != 0 || source == nullptr || sourceLength < 0 ||
      targetLength < 0 || (target == nullptr && targetLength != 0) || defaultChar != nullptr || usedDefault != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  for (int i = 0; i < sourceLength; ++i) {
    const char32_t c = static_cast<char32_t>(source[i]);
    if (!IsCodePoint(c)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    AppendUtf8(text, c);
  }
  if (targetLength == 0) return static_cast<int>(text.size());
  if (static_cast<std::size_t>(targetLength) < text.size()) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  std::memcpy(target, text.data(), text.size());
  return static_cast<int>(text.size());
}

// ---- WinHTTP ----------------------------------------------------------------------

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags) try {
  const bool named = accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxyName != nullptr;
  if ((accessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && accessType != WINHTTP_ACCESS_TYPE_NO_PROXY && !named) ||
      (!named && (proxyName != nullptr || proxyBypass != nullptr)) || flags != 0) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  std::unique_ptr<Session> session(new Session);
  if (agent != nullptr) session->agent = Narrow(agent);
  if (named) {
    session->proxy.url = Narrow(proxyName);
    if (proxyBypass != nullptr) session->proxy.bypass = Narrow(proxyBypass);
  } else if (accessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    // The default proxy is taken when the session opens, as WinHTTP takes its own.
    session->proxy = zelvo_posix::ReadProxySettings();
  }
  if (!FitsInHeader(session->agent)) return FailHandle(ERROR_INVALID_PARAMETER);
  return Register(session.release(), Kind::Session);
} catch (...) {
  return FailHandle(kErrorNotEnoughMemory);
}

HINTERNET WinHttpConnect(HINTERNET sessionHandle, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved) try {
  Session* session = Find<Session>(sessionHandle, Kind::Session);
  if (session == nullptr || serverName == nullptr || port == 0 || reserved != 0) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  std::unique_ptr<Connection> connection(new Connection);
  connection->agent = session->agent;
  connection->proxy = session->proxy;
  connection->host = Narrow(serverName);
  connection->port = port;
  // Nothing is ever sent to a default host.
  if (!IsHostName(connection->host)) return FailHandle(ERROR_WINHTTP_INVALID_URL);
  return Register(connection.release(), Kind::Connection);
} catch (...) {
  return FailHandle(kErrorNotEnoughMemory);
}

HINTERNET WinHttpOpenRequest(HINTERNET connectionHandle, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) try {
  Connection* connection = Find<Connection>(connectionHandle, Kind::Connection);
  if (connection == nullptr || verb == nullptr || objectName == nullptr || version != nullptr ||
      referrer != nullptr || acceptTypes != nullptr || flags != 0) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  const std::string verbText = Narrow(verb);
  if (verbText != "GET" && verbText != "POST") return FailHandle(ERROR_INVALID_PARAMETER);
  std::unique_ptr<Request> request(new Request);
  request->agent = connection->agent;
  request->proxy = connection->proxy;
  request->host = connection->host;
  request->port = connection->port;
  request->verb = verbText == "GET" ? http::verb::get : http::verb::post;
  request->target = EscapeTarget(Narrow(objectName));
  return Register(request.release(), Kind::Request);
} catch (...) {
  return FailHandle(kErrorNotEnoughMemory);
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR) try {
  Request* request = Find<Request>(handle, Kind::Request);
  // Sent once, or again once answered, as after a sign-in was asked for.
  if (request == nullptr || headers != nullptr || headersLength != 0 || optional != nullptr ||
      optionalLength != 0 || totalLength != 0 ||
      (request->state != Request::State::Opened && request->state != Request::State::Answered)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  request->chunked = false;
  request->remaining.reset();
  request->piece.reset();
  request->pieceBegin = 0;
  request->pieceEnd = 0;
  request->state = Request::State::Failed;
  const DWORD error = Deliver(*request);
  if (error != 0) return Fail(request->failure = error);
  request->state = Request::State::Sent;
  return TRUE;
} catch (...) {
  return FailedByException(handle, ERROR_WINHTTP_CONNECTION_ERROR);
}

BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID reserved) try {
  Request* request = Find<Request>(handle, Kind::Request);
  if (request == nullptr || reserved != nullptr || request->state != Request::State::Sent) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  request->state = Request::State::Failed;
  DWORD error = ReadHead(*request);
  for (int redirects = 0; error == 0; ++redirects) {
    const Redirect redirect = TakeRedirect(*request);
    if (redirect == Redirect::None) break;
    if (redirect == Redirect::Follow && redirects == kMaxRedirects) {
      // One more to follow after ten: a loop, which fails the request.
      error = ERROR_WINHTTP_REDIRECT_FAILED;
      break;
    }
    error = redirect == Redirect::Invalid ? ERROR_WINHTTP_INVALID_URL : Deliver(*request);
    if (error == 0) error = ReadHead(*request);
  }
  if (error != 0) return Fail(request->failure = error);
  request->chunked = request->parser->chunked();
  if (request->chunked) request->piece.reset(new char[kPieceSize]);
  if (request->parser->is_done()) {
    request->remaining = 0;
  } else if (request->parser->content_length()) {
    request->remaining = *request->parser->content_length();
  }
  request->state = Request::State::Answered;
  return TRUE;
} catch (...) {
  return FailedByException(handle, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD available) try {
  Request* request = AnsweredRequest(handle);
  if (request == nullptr) return FALSE;
  if (available == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::size_t count = 0;
  const DWORD error = request->chunked ? AwaitChunkedBody(*request, count) : AwaitPlainBody(*request, count);
  if (error != 0) return Broken(*request, error);
  *available = static_cast<DWORD>(count);
  return TRUE;
} catch (...) {
  return FailedByException(handle, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
}

BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD toRead, LPDWORD read) try {
  Request* request = AnsweredRequest(handle);
  if (request == nullptr) return FALSE;
  if (read == nullptr || (buffer == nullptr && toRead != 0)) return Fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  if (toRead == 0) return TRUE;
  std::size_t count = 0;
  char* target = static_cast<char*>(buffer);
  const DWORD error = request->chunked ? ReadChunkedBody(*request, target, toRead, count)
                                       : ReadPlainBody(*request, target, toRead, count);
  if (error != 0) return Broken(*request, error);
  *read = static_cast<DWORD>(count);
  return TRUE;
} catch (...) {
  return FailedByException(handle, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  // The stand-in signs in only when asked to, with the machine's account alone: the
  // one policy the updater sets.
  if (Find<Request>(handle, Kind::Request) == nullptr || buffer == nullptr || option != WINHTTP_OPTION_AUTOLOGON_POLICY ||
      bufferLength != sizeof(DWORD) || *static_cast<DWORD*>(buffer) != WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) try {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const zelvo_posix::ProxySettings settings = zelvo_posix::ReadProxySettings();
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  info->lpszProxy = nullptr;
  info->lpszProxyBypass = nullptr;
  if (settings.url.empty()) return TRUE;
  // As netsh shows its proxy, "host:port", where the variable can be read so.
  std::string proxy = settings.url;
  std::string host;
  unsigned short port = 0;
  if (zelvo_posix::ParseProxyUrl(settings.url, host, port)) {
    proxy = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  } else if (proxy.find('@') != std::string::npos) {
    // A password in the variable is never repeated anywhere.
    const std::size_t scheme = proxy.find("://");
    proxy = (scheme == std::string::npos ? std::string() : proxy.substr(0, scheme + 3)) +
            proxy.substr(proxy.rfind('@') + 1);
  }
  info->lpszProxy = zelvo_posix::NewGlobalString(proxy);
  if (!settings.bypass.empty()) info->lpszProxyBypass = zelvo_posix::NewGlobalString(settings.bypass);
  if (info->lpszProxy == nullptr || (!settings.bypass.empty() && info->lpszProxyBypass == nullptr)) {
    GlobalFree(info->lpszProxy);
    GlobalFree(info->lpszProxyBypass);
    info->lpszProxy = nullptr;
    info->lpszProxyBypass = nullptr;
    return Fail(kErrorNotEnoughMemory);
  }
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  return TRUE;
} catch (...) {
  return Fail(kErrorNotEnoughMemory);
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                         LPDWORD index) try {
  Request* request = Find<Request>(handle, Kind::Request);
  const DWORD query = infoLevel & ~WINHTTP_QUERY_FLAG_NUMBER;
  const bool number = (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
  http::field field = http::field::unknown;
  if (query == WINHTTP_QUERY_CONTENT_LENGTH) field = http::field::content_length;
  if (query == WINHTTP_QUERY_DATE) field = http::field::date;
  if (query == WINHTTP_QUERY_LAST_MODIFIED) field = http::field::last_modified;
  if (query == WINHTTP_QUERY_RETRY_AFTER) field = http::field::retry_after;
  if (query == WINHTTP_QUERY_CONTENT_RANGE) field = http::field::content_range;
  if (query == WINHTTP_QUERY_ETAG) field = http::field::etag;
  const bool status = query == WINHTTP_QUERY_STATUS_CODE;
  if (request == nullptr || (!status && field == http::field::unknown) ||
      (number && !status && field != http::field::content_length) || (status && !number) || name != nullptr ||
      bufferLength == nullptr || index != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (request->state != Request::State::Answered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const auto& answer = request->parser->get();
  if (number) {
    DWORD value = answer.result_int();
    if (!status) {
      const auto found = answer.find(field);
      if (found == answer.end()) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
      const std::string text(found->value());
      char* end = nullptr;
      const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || parsed > 0xFFFFFFFFull) return Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      value = static_cast<DWORD>(parsed);
    }
    if (buffer == nullptr || *bufferLength < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    *static_cast<DWORD*>(buffer) = value;
    *bufferLength = sizeof(DWORD);
    return TRUE;
  }
  const auto found = answer.find(field);
  if (found == answer.end()) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
  const std::string text(found->value());
  const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  WCHAR* wide = static_cast<WCHAR*>(buffer);
  for (std::size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
  wide[text.size()] = 0;
  *bufferLength = needed - sizeof(WCHAR);
  return TRUE;
} catch (...) {
  return Fail(kErrorNotEnoughMemory);
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD headersLength, DWORD modifiers) try {
  Request* request = Find<Request>(handle, Kind::Request);
  if (request == nullptr || headers == nullptr || modifiers != WINHTTP_ADDREQ_FLAG_ADD) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::size_t length = headersLength;
  if (headersLength == static_cast<DWORD>(-1)) length = std::wcslen(headers);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // Header text is ASCII; anything wider could not go on the wire as the caller meant.
    if (headers[i] == 0 || headers[i] > 0x7E) return Fail(ERROR_INVALID_PARAMETER);
    text += static_cast<char>(headers[i]);
  }
  std::vector<std::pair<std::string, std::string>> added;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 2;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line.find_first_of("\r\n") != std::string::npos) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    added.emplace_back(line.substr(0, colon), value);
  }
  request->extraHeaders.insert(request->extraHeaders.end(), added.begin(), added.end());
  return TRUE;
} catch (...) {
  return Fail(kErrorNotEnoughMemory);
}

namespace zelvo_posix {

DWORD OfferedAuthSchemes(const http::fields& headers, http::field field, DWORD* first) {
  static const struct {
    const char* name;
    DWORD scheme;
  } kSchemes[] = {{"basic", WINHTTP_AUTH_SCHEME_BASIC},
                  {"ntlm", WINHTTP_AUTH_SCHEME_NTLM},
                  {"passport1.4", WINHTTP_AUTH_SCHEME_PASSPORT},
                  {"digest", WINHTTP_AUTH_SCHEME_DIGEST},
                  {"negotiate", WINHTTP_AUTH_SCHEME_NEGOTIATE}};
  DWORD schemes = 0;
  for (const auto& header : boost::make_iterator_range(headers.equal_range(field))) {
    // A challenge starts with its scheme's name, beside the parameters of each
    // ("Basic realm=x, charset=y"): only a word that stands alone before a blank or
    // the end is a scheme.
    const std::string value(header.value());
    for (std::size_t start = 0; start < value.size();) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string word = value.substr(start, end - start);
      const std::size_t begin = word.find_first_not_of(" \t");
      word = begin == std::string::npos ? std::string() : word.substr(begin);
      word = word.substr(0, word.find_first_of(" \t="));
      for (const auto& known : kSchemes) {
        if (word.size() != std::strlen(known.name) || strcasecmp(word.c_str(), known.name) != 0) continue;
        if (schemes == 0 && first != nullptr) *first = known.scheme;
        schemes |= known.scheme;
      }
      start = end + 1;
    }
  }
  return schemes;
}

}  // namespace zelvo_posix

BOOL WinHttpQueryAuthSchemes(HINTERNET handle, LPDWORD supported, LPDWORD first, LPDWORD target) try {
  Request* request = Find<Request>(handle, Kind::Request);
  if (request == nullptr || supported == nullptr || first == nullptr || target == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (request->state != Request::State::Answered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const auto& answer = request->parser->get();
  const unsigned status = answer.result_int();
  if (status != 401 && status != 407) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const http::field field = status == 407 ? http::field::proxy_authenticate : http::field::www_authenticate;
  DWORD firstScheme = 0;
  const DWORD schemes = zelvo_posix::OfferedAuthSchemes(answer, field, &firstScheme);
  if (schemes == 0) return Fail(ERROR_INVALID_PARAMETER);
  *supported = schemes;
  *first = firstScheme;
  *target = status == 407 ? WINHTTP_AUTH_TARGET_PROXY : WINHTTP_AUTH_TARGET_SERVER;
  return TRUE;
} catch (...) {
  return Fail(kErrorNotEnoughMemory);
}

BOOL WinHttpSetCredentials(HINTERNET handle, DWORD targets, DWORD scheme, LPCWSTR userName, LPCWSTR password,
                           LPVOID parameters) {
  Request* request = Find<Request>(handle, Kind::Request);
  // Only the machine's own account at a proxy, by Negotiate: no name or password
  // is ever sent.
  if (request == nullptr || targets != WINHTTP_AUTH_TARGET_PROXY || scheme != WINHTTP_AUTH_SCHEME_NEGOTIATE ||
      userName != nullptr || password != nullptr || parameters != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  request->proxyScheme = scheme;
  return TRUE;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  std::free(memory);
  return nullptr;
}

namespace zelvo_posix {

bool IsSessionHandle(HINTERNET handle) { return Find<Session>(handle, Kind::Session) != nullptr; }

LPWSTR NewGlobalString(const std::string& text) {
  std::wstring wide;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str()); *p != 0;) {
    wide += static_cast<wchar_t>(NextCodePoint(p));
  }
  LPWSTR copy = static_cast<LPWSTR>(std::malloc((wide.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, wide.c_str(), wide.size() + 1);
  return copy;
}

}  // namespace zelvo_posix

BOOL WinHttpCloseHandle(HINTERNET handle) {
  Kind kind;
  {
    std::lock_guard<std::mutex> guard(handlesLock);
    auto found = handles.find(handle);
    if (found == handles.end()) return Fail(ERROR_INVALID_PARAMETER);
    kind = found->second;
    handles.erase(found);
  }
  switch (kind) {
    case Kind::Session:
      zelvo_posix::ForgetAutoProxyScripts(handle);
      delete static_cast<Session*>(handle);
      break;
    case Kind::Connection:
      delete static_cast<Connection*>(handle);
      break;
    case Kind::Request:
      delete static_cast<Request*>(handle);
      break;
  }
  return TRUE;
}
