#include "platform/posix/proxy.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace zelvo_posix {

namespace {

const unsigned short kDefaultProxyPort = 1080;  // curl's, when the URL names none

bool IsProxyNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// "1" to "65535", leading zeros allowed.
bool ParsePort(const std::string& digits, unsigned short& port) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos || digits.size() - first > 5) return false;
  const unsigned long value = std::strtoul(digits.c_str() + first, nullptr, 10);
  if (value == 0 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// The leading decimal digits of text, as atoi takes them; a sign or anything too
// large to be a prefix length gives a value that matches nothing.
unsigned PrefixBits(const char* text) {
  if (*text == '+') ++text;
  unsigned bits = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    bits = bits * 10 + static_cast<unsigned>(*text - '0');
    if (bits > 1000) return 1000;
  }
  return *text == '-' ? 1000 : bits;
}

// address inside network/bits; no bits (or 0) means the address itself, as for curl.
bool InNetwork(int family, const unsigned char* address, const std::string& token) {
  const std::size_t slash = token.find('/');
  const std::string network = token.substr(0, slash);
  unsigned bits = slash == std::string::npos ? 0 : PrefixBits(token.c_str() + slash + 1);
  const unsigned width = family == AF_INET ? 32 : 128;
  if (bits > width) return false;
  if (bits == 0) bits = width;
  unsigned char check[16];
  if (inet_pton(family, network.c_str(), check) != 1) return false;
  const unsigned whole = bits / 8;
  if (std::memcmp(address, check, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return ((address[whole] ^ check[whole]) & mask) == 0;
}

// A name against one no_proxy entry: the name itself or a domain below it. One
// leading and one trailing dot of the entry do not count.
bool NameMatches(const std::string& name, std::string entry) {
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty() || entry.size() > name.size()) return false;
  const std::size_t start = name.size() - entry.size();
  if (start != 0 && name[start - 1] != '.') return false;
  return strcasecmp(name.c_str() + start, entry.c_str()) == 0;
}

// An empty variable counts as not set, as for curl.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

ProxySettings ReadProxySettings() {
  ProxySettings settings;
  if (const char* url = Variable("http_proxy")) settings.url = url;
  const char* bypass = Variable("no_proxy");
  if (bypass == nullptr) bypass = Variable("NO_PROXY");
  if (bypass != nullptr) settings.bypass = bypass;
  return settings;
}

bool ParseProxyUrl(const std::string& url, std::string& host, unsigned short& port) {
  std::string rest = url;
  const std::size_t scheme = url.find("://");
  if (scheme != std::string::npos && url.find('/') == scheme + 1) {
    // Another scheme would need a protocol the stand-in does not speak.
    if (scheme != 4 || strncasecmp(url.c_str(), "http", 4) != 0) return false;
    rest = url.substr(scheme + 3);
  }
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // User and password: proxy authentication is not offered, and a name taken from
  // behind an "@" would be a guess.
  if (authority.find('@') != std::string::npos) return false;

  std::string name;
  std::string after;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    name = authority.substr(1, close - 1);
    unsigned char address[16];
    if (inet_pton(AF_INET6, name.c_str(), address) != 1) return false;
    after = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    name = authority.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!IsProxyNameCharacter(c)) return false;
    }
    if (colon != std::string::npos) after = authority.substr(colon);
  }
  unsigned short number = kDefaultProxyPort;
  if (!after.empty() && (after[0] != ':' || !ParsePort(after.substr(1), number))) return false;
  host = name;
  port = number;
  return true;
}

bool BypassesProxy(const std::string& host, const std::string& noProxy) {
  if (host.empty() || noProxy.empty()) return false;
  if (noProxy == "*") return true;

  std::string name = host;
  int family = 0;
  unsigned char address[16];
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    family = AF_INET6;
  } else if (name.back() == '.') {
    name.pop_back();
  }

  const char* const separators = " \t,";
  for (std::size_t start = noProxy.find_first_not_of(separators); start != std::string::npos;) {
    const std::size_t end = noProxy.find_first_of(separators, start);
    const std::string entry = noProxy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (family != 0 ? InNetwork(family, address, entry) : NameMatches(name, entry)) return true;
    start = end == std::string::npos ? end : noProxy.find_first_not_of(separators, end);
  }
  return false;
}

ProxyRoute RouteFor(const ProxySettings& settings, const std::string& host) {
  ProxyRoute route;
  if (settings.url.empty() || BypassesProxy(host, settings.bypass)) return route;
  route.kind = ParseProxyUrl(settings.url, route.host, route.port) ? ProxyRoute::Kind::Proxy
                                                                   : ProxyRoute::Kind::Unusable;
  return route;
}

}  // namespace zelvo_posix
