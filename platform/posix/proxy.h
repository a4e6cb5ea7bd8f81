// The platform's default proxy on POSIX: the environment, read as curl reads it.
// Used by the WinHTTP stand-in for sessions opened with the default proxy access type.
#ifndef ZELVO_PLATFORM_POSIX_PROXY_H
#define ZELVO_PLATFORM_POSIX_PROXY_H

#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "platform/posix/win32_posix.h"

namespace zelvo_posix {

// What the environment says, taken once per session.
struct ProxySettings {
  std::string url;     // http_proxy; empty for none
  std::string bypass;  // no_proxy, else NO_PROXY
};

// Where one request goes.
struct ProxyRoute {
  enum class Kind { Direct, Proxy, Unusable };
  Kind kind = Kind::Direct;
  std::string host;  // the proxy's; an IPv6 address without its brackets
  unsigned short port = 0;
};

// http_proxy in lower case only: curl leaves HTTP_PROXY alone on purpose, because
// a web server hands a request's "Proxy:" header to CGI programs under that name.
// no_proxy, else NO_PROXY. An empty variable is one not set.
ProxySettings ReadProxySettings();

// The route of a request to host (without its port).
ProxyRoute RouteFor(const ProxySettings& settings, const std::string& host);

// "[http://]host[:port][/...]": false for anything else. No port means 1080, as for
// curl; a path, query or fragment after the address is ignored, as by curl.
bool ParseProxyUrl(const std::string& url, std::string& host, unsigned short& port);

// True when no_proxy names host: "*" alone for every host; else a list of names,
// domain suffixes and IP addresses (with an optional /bits), separated by commas or
// blanks, compared without regard to case.
bool BypassesProxy(const std::string& host, const std::string& noProxy);

// A copy of UTF-8 text as a wide string that GlobalFree frees, as the strings of a
// WINHTTP_PROXY_INFO are; null when memory runs out.
LPWSTR NewGlobalString(const std::string& text);

// Whether `handle` is a session of the stand-in's WinHTTP, open now.
bool IsSessionHandle(HINTERNET handle);

// The sign-in schemes (WINHTTP_AUTH_SCHEME_*) that the challenges of `field`
// (Proxy-Authenticate or WWW-Authenticate) offer, 0 for none; in `first`, when given,
// the first of them. One header may carry several challenges, separated by commas.
DWORD OfferedAuthSchemes(const boost::beast::http::fields& headers, boost::beast::http::field field, DWORD* first);

// Drops what WinHttpGetProxyForUrl keeps for a session (its fetched scripts) when
// the session's handle is closed.
void ForgetAutoProxyScripts(HINTERNET session);

// The value of a Proxy-Authorization header that signs the machine in to the proxy
// `proxyHost` by Negotiate ("Negotiate " and the base64 token): a Kerberos ticket for
// HTTP/proxyHost, taken with the machine's own keytab ($ZELVO_SYSROOT/etc/krb5.keytab,
// read through the judged etc folder) into a credential cache in memory. False when
// none can be had.
bool MachineNegotiateHeader(const std::string& proxyHost, std::string& header);

}  // namespace zelvo_posix

#endif
