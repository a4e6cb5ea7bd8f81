// Which proxy a request takes: asked before each request, for its own URL, since a
// PAC file can answer differently for each host. The sources are the ones the
// machine's administrators set, in the order fleets use: the policy, then the
// system's own setting (and on Windows the network's WPAD), then none. A logged-on
// user's settings are never one of them: a user would then choose where SYSTEM's
// check and download go, and so what SYSTEM runs.
#ifndef ZELVO_SERVICE_PROXYCHOICE_H
#define ZELVO_SERVICE_PROXYCHOICE_H

#include <string>
#include <vector>

// What the policy key says of the proxy, each value already found usable.
struct ProxyPolicy {
  enum Mode { kUnset, kDirect, kAutoDetect, kPacScript, kFixedServers, kSystem };
  Mode mode = kUnset;
  std::string pacUrl;  // for kPacScript
  std::string server;  // for kFixedServers, "host:port"
};

// The policy's proxy for every request of the pass from now on; what was learnt
// of PAC files before is forgotten.
void UseProxyPolicy(const ProxyPolicy& policy);

// Where one request goes, and the source that said so.
struct ProxyAnswer {
  // The ways to try, in order until one connects: "host:port", or "" for direct.
  std::vector<std::string> hops;
  // The platform's own default (the netsh setting, on POSIX the environment): the
  // session is opened with the default access type, so that the request goes as it
  // always went; its one hop names the default's proxy for the log, or is "" where
  // the setting sends this host direct.
  bool platformDefault = false;
  std::string source;  // "policy ProxyServer", "PAC http://...", "WPAD ...", ...
};

// The answer for a request to `host` of `url`, from the first source that gives
// one; every source that could not is named in the log once a pass.
ProxyAnswer ProxyFor(const std::string& host, const std::string& url);

// Once a pass for each proxy and host: the level-2 entry naming the proxy and its
// source. Also kept as the proxy the host was last reached through.
void NoteProxyUsed(const std::string& host, const std::string& proxy, const std::string& source);

// " through proxy P (from SOURCE)" for the last proxy a request to `host` went to
// in this pass, or "" when it went direct.
std::string ProxyNoteFor(const std::string& host);

// Whether a value of the policy has the form its mode needs.
bool IsProxyPacUrl(const std::string& url);   // http://host[:port]/path
bool IsProxyServer(const std::string& server);  // host:port

// Whether a bypass list (the netsh setting's, or no_proxy) names `host`: "*" for
// all, "<local>" for names without a dot, names and domain suffixes ("*.x", ".x",
// "x"), IPv4 addresses and networks ("10.0.0.0/8"); separated by ';', ',' or blanks.
bool BypassNames(const std::string& list, const std::string& host);

#endif
