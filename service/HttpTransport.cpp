#include "service/HttpTransport.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log/LogWriter.h"
#include "platform/AdminSecurity.h"
#include "platform/Trust.h"
#include "service/PartialDownload.h"
#include "service/ProxyChoice.h"

const wchar_t AgentName[] = L"WinHTTP  Zelvo/1.0";

namespace {

// Every request goes to the plain HTTP port; nothing in a host or URL changes it.
const INTERNET_PORT kServerPort = 80;

// The handles of one exchange, each null until opened.
struct Exchange {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
};

// Closes what was opened, request first, session last.
void Close(Exchange& exchange) {
  if (exchange.request != nullptr) WinHttpCloseHandle(exchange.request);
  if (exchange.connection != nullptr) WinHttpCloseHandle(exchange.connection);
  if (exchange.session != nullptr) WinHttpCloseHandle(exchange.session);
  exchange = Exchange();
}

unsigned LastError() { return static_cast<unsigned>(GetLastError()); }

// What a proxy that could not be reached fails with: the next way may still work.
bool IsUnreachable(DWORD error) {
  return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
         error == ERROR_WINHTTP_TIMEOUT;
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

// The first of the answer's headers that `query` names (a WINHTTP_QUERY_ value), as
// narrow text; false when it is not there or cannot be read. A header's text is
// ASCII: anything else in it is no value the pass can use.
bool QueryHeaderText(HINTERNET request, DWORD query, std::string& value) {
  value.clear();
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 64 * 1024) {
    return false;
  }
  std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1, 0);
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, wide.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  for (std::size_t i = 0; i < size / sizeof(wchar_t) && wide[i] != 0; ++i) {
    if (wide[i] < 0x20 || wide[i] > 0x7E) {
      value.clear();
      return false;
    }
    value += static_cast<char>(wide[i]);
  }
  return true;
}

// A proxy's 407 gets one more try with the machine's own account (for SYSTEM the
// computer account), never a password: Basic is never answered. True once the
// proxy let the request through.
bool SignInToProxy(HINTERNET request, const std::string& proxy, const std::string& host) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  DWORD scheme = 0;
  if (WinHttpQueryAuthSchemes(request, &supported, &first, &target) && target == WINHTTP_AUTH_TARGET_PROXY) {
    if (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) {
      scheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
#ifdef _WIN32
    } else if (supported & WINHTTP_AUTH_SCHEME_NTLM) {
      scheme = WINHTTP_AUTH_SCHEME_NTLM;
#endif
    }
  }
  const std::string refused = "Proxy " + LogText(proxy) + " refused the request for " + LogText(host) + ": ";
  if (scheme == 0) {
    WriteLog(4, "%s", (refused + "it asks for a sign-in the machine does not give (Basic).").c_str());
    return false;
  }
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy) ||
      !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, NULL, NULL, NULL) ||
      !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    WriteLog(4, "%s", (refused + "the machine could not sign in, error=" + std::to_string(LastError()) + ".").c_str());
    return false;
  }
  if (StatusOf(request) == 407) {
    WriteLog(4, "%s", (refused + "the machine's sign-in was not accepted.").c_str());
    return false;
  }
  return true;
}

// One try of the request one way: direct, through `proxy`, or (`platformDefault`)
// as the platform's default session sends it.
bool TryOneWay(const wchar_t* verb, const std::string& host, const std::string& objectName, bool platformDefault,
               const std::string& proxy, const std::string& headers, Exchange& exchange) {
  // A session of its own for each way: Wine's WinHTTP takes the proxy only from
  // the session, not from a request's WINHTTP_OPTION_PROXY.
  if (platformDefault || proxy.empty()) {
    exchange.session = WinHttpOpen(
        AgentName, platformDefault ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    wchar_t* wideProxy = Utf8ToWide(proxy.c_str());
    exchange.session = WinHttpOpen(AgentName, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wideProxy, WINHTTP_NO_PROXY_BYPASS, 0);
    delete[] wideProxy;
  }
  if (exchange.session == nullptr) return false;

  wchar_t* wideHost = Utf8ToWide(host.c_str());
  exchange.connection = WinHttpConnect(exchange.session, wideHost, kServerPort, 0);
  delete[] wideHost;

  if (exchange.connection != nullptr) {
    wchar_t* wideObject = Utf8ToWide(objectName.c_str());
    exchange.request = WinHttpOpenRequest(exchange.connection, verb, wideObject, nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    delete[] wideObject;
  }

  if (exchange.request != nullptr && !headers.empty()) {
    wchar_t* wideHeaders = Utf8ToWide(headers.c_str());
    const bool added = WinHttpAddRequestHeaders(exchange.request, wideHeaders, static_cast<DWORD>(-1),
                                                WINHTTP_ADDREQ_FLAG_ADD) != FALSE;
    delete[] wideHeaders;
    if (!added) return false;
  }
  if (exchange.request == nullptr ||
      !WinHttpSendRequest(exchange.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return false;
  }
  if (!WinHttpReceiveResponse(exchange.request, nullptr)) return false;
  if (!proxy.empty() && StatusOf(exchange.request) == 407 && !SignInToProxy(exchange.request, proxy, host)) {
    SetLastError(ERROR_WINHTTP_LOGIN_FAILURE);
    return false;
  }
  return true;
}

// Opens session, connection and request, sends the request and waits for the
// answer's headers, one way after the other of those the proxy's source gives
// until one connects. What is not the proxy's is not logged here: the caller just
// returns false.
// `headers`: request header lines of the caller's, each ended by CR LF, or none.
bool Open(const wchar_t* verb, const std::string& host, const std::string& objectName, Exchange& exchange,
          const std::string& headers = std::string()) {
  if (!IsPlainHost(host)) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return false;
  }
  const ProxyAnswer answer = ProxyFor(host, "http://" + host + objectName);
  for (const std::string& proxy : answer.hops) {
    NoteProxyUsed(host, proxy, answer.source);
    if (TryOneWay(verb, host, objectName, answer.platformDefault, proxy, headers, exchange)) return true;
    const DWORD error = GetLastError();
    Close(exchange);
    if (proxy.empty() || !IsUnreachable(error)) {
      SetLastError(error);
      return false;
    }
    WriteLog(4, "Proxy %s for %s could not be reached, error=%u.", LogText(proxy).c_str(), LogText(host).c_str(),
             static_cast<unsigned>(error));
    SetLastError(error);
  }
  return false;
}

enum class Answer { Failed, Empty, Received };

// A real answer of the service is well under 1 KiB; an answer past this is no
// answer, and is not held in memory.
const std::size_t kMaxAnswer = 1024 * 1024;
// The most the digest check can count: a longer download can never pass it.
const unsigned long kMaxDownload = 2147483647ul;

// Reads the answer until the platform reports no more, each piece straight into the
// answer, zero-filled first. A failed query loses the answer; a failed read ends it,
// keeping what came before, as the answer is still what the server sent.
Answer ReadAnswer(HINTERNET request, bool post, std::string& answer) {
  Answer outcome = Answer::Empty;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      WriteLog(4, post ? "Post Error %u in QueryDataAvailable." : "Get Error %u in QueryDataAvailable.", LastError());
      return Answer::Failed;
    }
    if (available == 0) return outcome;
    if (available > kMaxAnswer - answer.size()) {
      WriteLog(4, post ? "Post answer is larger than %u bytes." : "Get answer is larger than %u bytes.",
               static_cast<unsigned>(kMaxAnswer));
      answer.clear();
      return Answer::Failed;
    }

    const std::size_t start = answer.size();
    answer.resize(start + available);
    outcome = Answer::Received;
    DWORD read = 0;
    const bool readDone = WinHttpReadData(request, &answer[start], available, &read) != FALSE;
    if (!readDone) {
      WriteLog(4, post ? "Post Error %u in ReadData." : "Get Error %u in ReadData.", LastError());
      answer.resize(start + std::strlen(answer.c_str() + start));
      return outcome;
    }
    answer.resize(start + read);
  }
}

// A new file of the administrators' alone: no user can write it between its check
// and its start, nor hold it open so that the next pass cannot delete it. Others may
// only read it while it is written. Never through a link: the name must be new.
FILE* CreateDownloadFile(const std::string& path) {
  SECURITY_ATTRIBUTES attributes;
  if (!AdminSecurityAttributes(ZELVO_ADMIN_FILE_SDDL, attributes)) return NULL;
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
  LocalFree(attributes.lpSecurityDescriptor);
  if (handle == INVALID_HANDLE_VALUE) return NULL;
  const int fileDescriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fileDescriptor == -1) {
    CloseHandle(handle);
    return NULL;
  }
  FILE* file = _fdopen(fileDescriptor, "wb+");
  if (file == NULL) _close(fileDescriptor);
  return file;
}

}  // namespace

// Through a proxy the platform writes the host into the URL it sends, where a port
// (":25"), a user ("user@") or a character that ends the host would pick where the
// proxy connects; the direct path cannot reach such a host either.
bool IsPlainHost(const std::string& host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

wchar_t* Utf8ToWide(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  wchar_t* wide = new wchar_t[length + 1]();
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length);
  return wide;
}

bool HttpGet(const std::string& host, const std::string& objectName, std::string& body, HttpAnswerHead* head) {
  Exchange exchange;
  if (!Open(L"GET", host, objectName, exchange)) return false;
  if (head != nullptr) {
    head->status = StatusOf(exchange.request);
    QueryHeaderText(exchange.request, WINHTTP_QUERY_RETRY_AFTER, head->retryAfter);
  }
  std::string answer;
  const Answer outcome = ReadAnswer(exchange.request, false, answer);
  Close(exchange);
  if (outcome == Answer::Failed) return false;
  if (outcome == Answer::Received) {
    WriteLog(1, "%s", answer.c_str());
    // The answer is text: a zero byte ends it.
    answer.resize(std::strlen(answer.c_str()));
    body.swap(answer);
  }
  return true;
}

bool HttpPost(const std::string& host, const std::string& path, const std::string& query) {
  Exchange exchange;
  if (!Open(L"POST", host, path + query, exchange)) return false;
  std::string answer;
  const Answer outcome = ReadAnswer(exchange.request, true, answer);
  Close(exchange);
  if (outcome == Answer::Received) WriteLog(1, "Post responde data: %s.", answer.c_str());
  return outcome != Answer::Failed;
}

namespace {

// The answer's Content-Length, or false when it gives none that can be used.
bool AnnouncedLength(HINTERNET request, unsigned long& length) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX) ||
      value == 0 || value > kMaxDownload) {
    return false;
  }
  length = value;
  return true;
}

// The answer's ETag and Last-Modified, each empty when it gives none.
void QueryValidators(HINTERNET request, std::string& etag, std::string& lastModified) {
  QueryHeaderText(request, WINHTTP_QUERY_ETAG, etag);
  QueryHeaderText(request, WINHTTP_QUERY_LAST_MODIFIED, lastModified);
}

// A 206 that carries the rest of the very file that was kept: it starts where the
// kept bytes end, the whole is as long as before, and the host names the same
// validator where it names one.
bool IsTheRest(HINTERNET request, const PartialDownload& kept) {
  if (StatusOf(request) != 206) return false;
  std::string range;
  if (!QueryHeaderText(request, WINHTTP_QUERY_CONTENT_RANGE, range)) return false;
  const std::string expected = "bytes " + std::to_string(kept.received) + "-" + std::to_string(kept.length - 1) + "/" +
                               std::to_string(kept.length);
  unsigned long length = 0;
  if (range != expected || !AnnouncedLength(request, length) || length != kept.length - kept.received) return false;
  std::string etag;
  std::string lastModified;
  QueryValidators(request, etag, lastModified);
  const std::string& named = kept.validator[0] == '"' ? etag : lastModified;
  return named.empty() || named == kept.validator;
}

// A stream that writes to the end of the kept file, its record cut off first; the
// stream owns the handle from then on, also when this fails.
FILE* ReopenForTheRest(HANDLE kept, const PartialDownload& partial) {
  const int fileDescriptor = _open_osfhandle(reinterpret_cast<intptr_t>(kept), 0);
  if (fileDescriptor == -1) {
    CloseHandle(kept);
    return NULL;
  }
  FILE* file = NULL;
  if (_chsize(fileDescriptor, static_cast<long>(partial.received)) != 0 ||
      (file = _fdopen(fileDescriptor, "rb+")) == NULL) {
    _close(fileDescriptor);
    return NULL;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) {
    fclose(file);
    return NULL;
  }
  return file;
}

}  // namespace

bool HttpDownloadToFile(const std::string& host, const std::string& objectName, const std::string& localPath,
                        const DownloadOffer* offer) {
  // What an earlier pass kept of this very release; anything else at that name goes.
  PartialDownload kept;
  HANDLE keptFile = INVALID_HANDLE_VALUE;
  const std::string partialPath = offer != nullptr ? localPath + kPartialSuffix : std::string();
  if (offer != nullptr) {
    keptFile = OpenPartialDownload(partialPath, kept);
    if (keptFile != INVALID_HANDLE_VALUE && (kept.url != offer->url || kept.md5 != offer->md5)) {
      CloseHandle(keptFile);
      keptFile = INVALID_HANDLE_VALUE;
    }
    if (keptFile == INVALID_HANDLE_VALUE) _unlink(partialPath.c_str());
  }

  Exchange exchange;
  const std::string range = keptFile == INVALID_HANDLE_VALUE ? std::string()
                                                             : "Range: bytes=" + std::to_string(kept.received) +
                                                                   "-\r\nIf-Range: " + kept.validator + "\r\n";
  if (!Open(L"GET", host, objectName, exchange, range)) {
    // The host may answer the next pass: what was kept stays for it.
    if (keptFile != INVALID_HANDLE_VALUE) CloseHandle(keptFile);
    return false;
  }

  FILE* file = NULL;
  unsigned long start = 0;
  if (keptFile != INVALID_HANDLE_VALUE) {
    if (IsTheRest(exchange.request, kept)) {
      file = ReopenForTheRest(keptFile, kept);
      keptFile = INVALID_HANDLE_VALUE;
      if (file == NULL) {
        WriteLog(4, "Open download as %s failed.", partialPath.c_str());
        Close(exchange);
        _unlink(partialPath.c_str());
        return false;
      }
      start = kept.received;
      WriteLog(2, "Download as %s resumed from byte %s of %s.", localPath.c_str(), std::to_string(start).c_str(),
               std::to_string(kept.length).c_str());
    } else {
      // Not the rest of the same file: the whole of it, from the first byte, as if
      // nothing had been kept. A 200 already is that; anything else is asked again.
      CloseHandle(keptFile);
      keptFile = INVALID_HANDLE_VALUE;
      _unlink(partialPath.c_str());
      if (StatusOf(exchange.request) != 200) {
        Close(exchange);
        if (!Open(L"GET", host, objectName, exchange)) return false;
      }
    }
  }

  // Only now that the server has answered: a failed request leaves no file behind.
  // The file must be a new one of our own: whatever bears its name is deleted first,
  // never followed, and the creation refuses any name that still exists, a link
  // planted meanwhile included.
  if (file == NULL) {
    _unlink(localPath.c_str());
    file = CreateDownloadFile(localPath);
    if (file == NULL) {
      WriteLog(4, "Open download as %s failed.", localPath.c_str());
      Close(exchange);
      return false;
    }
  }

  // What the next pass needs to ask for the rest, should this one stop partway: a
  // whole file of a known length, named by a validator, of this offer.
  PartialDownload partial;
  if (offer != nullptr && start == 0 && StatusOf(exchange.request) == 200 &&
      AnnouncedLength(exchange.request, partial.length)) {
    std::string etag;
    std::string lastModified;
    QueryValidators(exchange.request, etag, lastModified);
    partial.validator = ResumeValidator(etag, lastModified);
    partial.url = offer->url;
    partial.md5 = offer->md5;
  } else if (start > 0) {
    partial = kept;
  }

  // One block in memory at a time, whatever the size of the download. An
  // incomplete file is caught by the digest check, so writes are not examined.
  bool result = false;
  unsigned long total = start;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(exchange.request, &available)) {
      WriteLog(4, "Error %u in WinHttpQueryDataAvailable.", LastError());
      break;
    }
    if (available > kMaxDownload - total) {
      WriteLog(4, "Download is larger than %u bytes.", static_cast<unsigned>(kMaxDownload));
      break;
    }
    char* block = new (std::nothrow) char[available + 1];
    if (block == nullptr) break;
    std::memset(block, 0, available + 1);
    DWORD read = 0;
    if (!WinHttpReadData(exchange.request, block, available, &read)) {
      WriteLog(4, "Error %u in WinHttpReadData.", LastError());
      delete[] block;
      break;
    }
    fwrite(block, read, 1, file);
    total += read;
    delete[] block;
    if (available == 0) {
      result = true;
      break;
    }
  }
  Close(exchange);

  // Stopped partway (the connection lost, a time-out, a body shorter than announced)
  // with something to resume from: the bytes and their record are kept under their
  // own name, where the next pass offered the same release finds them.
  if (!partial.validator.empty() && total > 0 && total < partial.length) {
    partial.received = total;
    const bool recorded = AppendPartialRecord(file, partial);
    fclose(file);
    if (recorded && (start > 0 || MoveFileExA(localPath.c_str(), partialPath.c_str(), 0))) {
      WriteLog(2, "Download as %s stopped at byte %s of %s, kept to resume.", localPath.c_str(),
               std::to_string(total).c_str(), std::to_string(partial.length).c_str());
    } else {
      _unlink(start > 0 ? partialPath.c_str() : localPath.c_str());
    }
    return false;
  }
  fclose(file);
  if (start == 0) return result;
  // The rest arrived: the kept file, now whole, is the download.
  if (!result || total != partial.length) {
    _unlink(partialPath.c_str());
    return false;
  }
  _unlink(localPath.c_str());
  if (!MoveFileExA(partialPath.c_str(), localPath.c_str(), 0)) {
    WriteLog(4, "Open download as %s failed.", localPath.c_str());
    _unlink(partialPath.c_str());
    return false;
  }
  return true;
}

bool SplitDownloadUrl(const std::string& url, std::string& host, std::string& objectPath) {
  const std::size_t length = url.size();
  const bool endsInExe = length >= 3 && url.compare(length - 3, 3, "exe") == 0;
  const std::size_t slashes = endsInExe ? url.find("//") : std::string::npos;
  const std::size_t pathStart = slashes != std::string::npos ? url.find('/', slashes + 2) : std::string::npos;
  if (pathStart == std::string::npos) {
    WriteLog(4, "%s:%s", "Download url is invalid.", LogText(url).c_str());
    return false;
  }
  host = url.substr(slashes + 2, pathStart - slashes - 2);
  objectPath = url.substr(pathStart);
  return true;
}
