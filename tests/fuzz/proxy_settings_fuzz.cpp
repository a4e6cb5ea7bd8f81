// Any http_proxy, no_proxy and request host (the input's first three lines): a proxy
// URL either gives a host that can only be a name or an IPv6 address and a port, or
// is refused with the outputs left alone; no_proxy ignores extra separators and
// keeps a match whatever entry is added; the route agrees with both.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/proxy.h"

using zelvo_posix::ProxyRoute;

namespace {

bool IsNameOrAddress(const std::string& host) {
  unsigned char address[16];
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) return true;
  if (host.empty()) return false;
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= input.size(); ++i) {
    const std::size_t end = i == 2 ? std::string::npos : input.find('\n', start);
    parts[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? input.size() + 1 : end + 1;
  }
  const std::string& url = parts[0];
  const std::string& noProxy = parts[1];
  const std::string& host = parts[2];

  std::string proxyHost = "before";
  unsigned short port = 7;
  const bool usable = zelvo_posix::ParseProxyUrl(url, proxyHost, port);
  if (usable) {
    // No user name, blank or line end can reach the route.
    if (!IsNameOrAddress(proxyHost) || port == 0) __builtin_trap();
  } else if (proxyHost != "before" || port != 7) {
    __builtin_trap();
  }

  const bool bypass = zelvo_posix::BypassesProxy(host, noProxy);
  if (zelvo_posix::BypassesProxy(host, "*") != !host.empty()) __builtin_trap();
  if (noProxy != "*" && !noProxy.empty()) {
    // Separators around the list change nothing; another entry never takes a match away.
    if (zelvo_posix::BypassesProxy(host, ", " + noProxy + " ,\t") != bypass) __builtin_trap();
    if (bypass && !zelvo_posix::BypassesProxy(host, "other.invalid," + noProxy)) __builtin_trap();
  }

  const ProxyRoute route = zelvo_posix::RouteFor(zelvo_posix::ProxySettings{url, noProxy}, host);
  const ProxyRoute::Kind expected = url.empty() || bypass ? ProxyRoute::Kind::Direct
                                    : usable              ? ProxyRoute::Kind::Proxy
                                                          : ProxyRoute::Kind::Unusable;
  if (route.kind != expected) __builtin_trap();
  if (route.kind == ProxyRoute::Kind::Proxy && (route.host != proxyHost || route.port != port)) __builtin_trap();
  return 0;
}
