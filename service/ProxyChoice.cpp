#include "service/ProxyChoice.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <set>

#include "log/LogWriter.h"
#include "platform/win32.h"
#include "service/HttpTransport.h"

namespace {

// What the pass knows of the proxy: the policy, the session that WPAD and PAC
// answers are asked through (so that one pass fetches a PAC once, whichever URLs
// it asks for), the entries already written, and where each host was last reached.
struct ProxyState {
  ProxyPolicy policy;
  HINTERNET autoProxySession = nullptr;
  std::set<std::string> written;
  std::map<std::string, std::string> lastProxy;
};

ProxyState& State() {
  static ProxyState state;
  return state;
}

// One entry a pass, however many requests meet the same thing.
void WriteOnce(LogLevel level, const std::string& text) {
  if (State().written.insert(text).second) WriteLog(level, "%s", text.c_str());
}

// "1" to "65535", without sign or leading zero.
bool IsPort(const std::string& digits) {
  if (digits.empty() || digits.size() > 5 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return std::atol(digits.c_str()) <= 65535;
}

// "host" or "host:port": a name or IPv4 address, nothing that could end the host
// early or name a user.
bool IsAuthority(const std::string& text, bool portRequired) {
  const std::size_t colon = text.find(':');
  if (!IsPlainHost(text.substr(0, colon))) return false;
  if (colon == std::string::npos) return !portRequired;
  return IsPort(text.substr(colon + 1));
}

bool EqualNoCase(const std::string& one, const std::string& other) {
  if (one.size() != other.size()) return false;
  for (std::size_t i = 0; i < one.size(); ++i) {
    char a = one[i];
    char b = other[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Four decimal numbers up to 255, as an address; false for anything else.
bool ParseIPv4(const std::string& text, unsigned long& address) {
  address = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    const std::string digits = text.substr(start, end - start);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value > 255) return false;
    address = (address << 8) | value;
    start = end + 1;
  }
  return true;
}

bool EntryNames(const std::string& entry, const std::string& host) {
  if (entry == "*") return true;
  if (EqualNoCase(entry, "<local>")) return host.find('.') == std::string::npos;
  unsigned long address = 0;
  const std::size_t slash = entry.find('/');
  if (slash != std::string::npos || ParseIPv4(entry, address)) {
    unsigned long network = 0;
    unsigned long hostAddress = 0;
    if (!ParseIPv4(entry.substr(0, slash), network) || !ParseIPv4(host, hostAddress)) return false;
    unsigned long bits = 32;
    if (slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      bits = std::strtoul(digits.c_str(), nullptr, 10);
      if (bits > 32) return false;
      if (bits == 0) bits = 32;
    }
    const unsigned long mask = bits == 32 ? 0xFFFFFFFFul : ~(0xFFFFFFFFul >> bits) & 0xFFFFFFFFul;
    return (network & mask) == (hostAddress & mask);
  }
  std::string suffix = entry;
  if (suffix.compare(0, 2, "*.") == 0) {
    suffix.erase(0, 2);
  } else if (!suffix.empty() && suffix[0] == '.') {
    suffix.erase(0, 1);
  }
  if (!suffix.empty() && suffix.back() == '.') suffix.pop_back();
  if (suffix.empty() || suffix.size() > host.size()) return false;
  const std::size_t start = host.size() - suffix.size();
  if (start != 0 && host[start - 1] != '.') return false;
  return EqualNoCase(host.substr(start), suffix);
}

// Wide text of the platform's as UTF-8; "" for none.
std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(std::wcslen(text)), NULL, 0, NULL, NULL);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(std::wcslen(text)), &narrow[0], length, NULL, NULL);
  return narrow;
}

void FreeProxyInfo(WINHTTP_PROXY_INFO& info) {
  if (info.lpszProxy != NULL) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != NULL) GlobalFree(info.lpszProxyBypass);
  info.lpszProxy = NULL;
  info.lpszProxyBypass = NULL;
}

// The hops of a PAC's answer as the platform gives it: proxies separated by ';'
// or blanks, "DIRECT" for direct (only on POSIX, where the stand-in keeps it in
// the list; Windows gives an answer of only DIRECT as no proxy at all).
std::vector<std::string> Hops(const WINHTTP_PROXY_INFO& info) {
  std::vector<std::string> hops;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || info.lpszProxy == NULL) {
    hops.push_back(std::string());
    return hops;
  }
  const std::string list = Narrow(info.lpszProxy);
  const char* const separators = "; \t";
  for (std::size_t start = list.find_first_not_of(separators); start != std::string::npos;) {
    const std::size_t end = list.find_first_of(separators, start);
    std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Windows may name the scheme a proxy is for ("http=host:port").
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) entry = EqualNoCase(entry.substr(0, equals), "http") ? entry.substr(equals + 1) : "";
    if (EqualNoCase(entry, "DIRECT")) {
      hops.push_back(std::string());
    } else if (IsAuthority(entry, false)) {
      hops.push_back(entry.find(':') == std::string::npos ? entry + ":80" : entry);
    }
    start = end == std::string::npos ? end : list.find_first_not_of(separators, end);
  }
  return hops;
}

HINTERNET AutoProxySession() {
  ProxyState& state = State();
  if (state.autoProxySession == nullptr) {
    state.autoProxySession =
        WinHttpOpen(AgentName, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return state.autoProxySession;
}

// One ask of the platform for a PAC's answer: without the machine's sign-in first,
// and with it only where the PAC's server asked for one.
bool AskAutoProxy(const std::string& url, DWORD flags, const std::string& configUrl, std::vector<std::string>& hops,
                  DWORD& error) {
  HINTERNET session = AutoProxySession();
  if (session == nullptr) {
    error = GetLastError();
    return false;
  }
  wchar_t* wideUrl = Utf8ToWide(url.c_str());
  wchar_t* wideConfig = Utf8ToWide(configUrl.c_str());
  WINHTTP_AUTOPROXY_OPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.dwFlags = flags;
  if (flags & WINHTTP_AUTOPROXY_AUTO_DETECT) {
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (flags & WINHTTP_AUTOPROXY_CONFIG_URL) options.lpszAutoConfigUrl = wideConfig;
  WINHTTP_PROXY_INFO info;
  std::memset(&info, 0, sizeof info);
  BOOL answered = FALSE;
  for (int autoLogon = 0; autoLogon < 2 && !answered; ++autoLogon) {
    options.fAutoLogonIfChallenged = autoLogon != 0 ? TRUE : FALSE;
    answered = WinHttpGetProxyForUrl(session, wideUrl, &options, &info);
    error = answered ? 0 : GetLastError();
    if (!answered && error != ERROR_WINHTTP_LOGIN_FAILURE) break;
  }
  delete[] wideUrl;
  delete[] wideConfig;
  if (!answered) return false;
  hops = Hops(info);
  FreeProxyInfo(info);
  if (hops.empty()) {
    error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    return false;
  }
  return true;
}

// A PAC the policy names.
bool FromPacUrl(const std::string& host, const std::string& url, ProxyAnswer& answer) {
  const std::string pacUrl = State().policy.pacUrl;
  DWORD error = 0;
  if (AskAutoProxy(url, WINHTTP_AUTOPROXY_CONFIG_URL, pacUrl, answer.hops, error)) {
    answer.source = "PAC " + LogText(pacUrl);
    return true;
  }
  WriteOnce(3, "PAC " + LogText(pacUrl) + " gave no answer for " + LogText(host) + ", error=" +
                   std::to_string(error) + ".");
  return false;
}

// The network's PAC, found by WPAD. Where the policy did not ask for it, a network
// without one is the usual case and goes unsaid.
bool FromWpad(const std::string& host, const std::string& url, ProxyAnswer& answer, bool asked) {
  DWORD error = 0;
#ifdef _WIN32
  // Windows looks by DHCP and by DNS, as its own services do.
  if (AskAutoProxy(url, WINHTTP_AUTOPROXY_AUTO_DETECT, std::string(), answer.hops, error)) {
    answer.source = "WPAD";
    return true;
  }
#else
  // By DNS: "wpad" as the resolver completes it, then "wpad." with each shorter
  // suffix of the machine's domain, never a bare top-level domain. The first PAC
  // that can be fetched is the network's; one that then fails gives no answer.
  std::vector<std::string> candidates(1, "http://wpad/wpad.dat");
  char domain[256] = {0};
  DWORD size = sizeof domain;
  if (GetComputerNameExA(ComputerNameDnsDomain, domain, &size)) {
    for (std::string suffix = domain; suffix.find('.') != std::string::npos;
         suffix = suffix.substr(suffix.find('.') + 1)) {
      candidates.push_back("http://wpad." + suffix + "/wpad.dat");
    }
  }
  error = ERROR_WINHTTP_AUTODETECTION_FAILED;
  for (const std::string& candidate : candidates) {
    if (AskAutoProxy(url, WINHTTP_AUTOPROXY_CONFIG_URL, candidate, answer.hops, error)) {
      answer.source = "WPAD " + candidate;
      return true;
    }
    if (error != ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT) {
      WriteOnce(3, "PAC " + candidate + " gave no answer for " + LogText(host) + ", error=" +
                       std::to_string(error) + ".");
      return false;
    }
  }
  error = ERROR_WINHTTP_AUTODETECTION_FAILED;
#endif
  if (asked || (error != ERROR_WINHTTP_AUTODETECTION_FAILED && error != ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT)) {
    WriteOnce(3, "WPAD gave no answer for " + LogText(host) + ", error=" + std::to_string(error) + ".");
  }
  return false;
}

// The system's own setting: the default session goes as it always went; the
// answer names its proxy for the log where the setting has one for this host.
void FromSystem(const std::string& host, const std::string& url, ProxyAnswer& answer) {
  WINHTTP_PROXY_INFO info;
  std::memset(&info, 0, sizeof info);
  if (WinHttpGetDefaultProxyConfiguration(&info) && info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
      info.lpszProxy != NULL) {
    const std::string proxy = Narrow(info.lpszProxy);
    const std::string bypass = Narrow(info.lpszProxyBypass);
    FreeProxyInfo(info);
    answer.platformDefault = true;
    answer.hops.assign(1, BypassNames(bypass, host) ? std::string() : proxy);
#ifdef _WIN32
    answer.source = "the machine's WinHTTP setting";
#else
    answer.source = "the environment (http_proxy)";
#endif
    return;
  }
  FreeProxyInfo(info);
#ifdef _WIN32
  // Windows 8.1 and newer take the network's WPAD when nothing is set.
  if (FromWpad(host, url, answer, false)) return;
#else
  (void)url;
#endif
  answer.hops.assign(1, std::string());
  answer.source = "none";
}

}  // namespace

void UseProxyPolicy(const ProxyPolicy& policy) {
  ProxyState& state = State();
  if (state.autoProxySession != nullptr) WinHttpCloseHandle(state.autoProxySession);
  state.autoProxySession = nullptr;
  state.policy = policy;
  state.written.clear();
  state.lastProxy.clear();
}

ProxyAnswer ProxyFor(const std::string& host, const std::string& url) {
  ProxyAnswer answer;
  const ProxyPolicy& policy = State().policy;
  switch (policy.mode) {
    case ProxyPolicy::kDirect:
      answer.hops.assign(1, std::string());
      answer.source = "policy ProxyMode direct";
      return answer;
    case ProxyPolicy::kFixedServers:
      answer.hops.assign(1, policy.server);
      answer.source = "policy ProxyServer";
      return answer;
    case ProxyPolicy::kPacScript:
      if (FromPacUrl(host, url, answer)) return answer;
      break;
    case ProxyPolicy::kAutoDetect:
      if (FromWpad(host, url, answer, true)) return answer;
      break;
    case ProxyPolicy::kUnset:
    case ProxyPolicy::kSystem:
      break;
  }
  answer = ProxyAnswer();
  FromSystem(host, url, answer);
  return answer;
}

void NoteProxyUsed(const std::string& host, const std::string& proxy, const std::string& source) {
  ProxyState& state = State();
  if (proxy.empty()) {
    state.lastProxy.erase(host);
    return;
  }
  state.lastProxy[host] = "through proxy " + LogText(proxy) + " (from " + source + ")";
  WriteOnce(2, "Proxy " + LogText(proxy) + " for " + LogText(host) + ", from " + source + ".");
}

std::string ProxyNoteFor(const std::string& host) {
  const std::map<std::string, std::string>& last = State().lastProxy;
  const auto found = last.find(host);
  return found == last.end() ? std::string() : " " + found->second;
}

bool IsProxyPacUrl(const std::string& url) {
  if (url.size() < 8 || !EqualNoCase(url.substr(0, 7), "http://")) return false;
  const std::size_t slash = url.find('/', 7);
  if (slash == std::string::npos || !IsAuthority(url.substr(7, slash - 7), false)) return false;
  for (std::size_t i = slash; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  }
  return true;
}

bool IsProxyServer(const std::string& server) { return IsAuthority(server, true); }

bool BypassNames(const std::string& list, const std::string& host) {
  if (host.empty()) return false;
  const char* const separators = "; ,\t\r\n";
  for (std::size_t start = list.find_first_not_of(separators); start != std::string::npos;) {
    const std::size_t end = list.find_first_of(separators, start);
    if (EntryNames(list.substr(start, end == std::string::npos ? std::string::npos : end - start), host)) return true;
    start = end == std::string::npos ? end : list.find_first_not_of(separators, end);
  }
  return false;
}
