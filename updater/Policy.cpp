// The machine's policy, as its administrators set it by Group Policy, a
// configuration tool or a script: whether to update, which release line, and which
// proxy the pass takes. Read once a pass, before anything is asked.
#include <cstring>

#include "install/InstalledProduct.h"
#include "log/LogWriter.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "service/ProxyChoice.h"
#include "updater/Updater.h"

const char kPolicyKey[] = "SOFTWARE\\Policies\\Kestrine\\Zelvo";

namespace {

// The proxy values: each that cannot be used is named once, and the pass then asks
// the next source, as if the policy said nothing of the proxy.
ProxyPolicy ReadProxyPolicy(HKEY key) {
  ProxyPolicy policy;
  std::string mode;
  if (!QueryText(key, "ProxyMode", mode)) return policy;
  std::string pacUrl;
  std::string server;
  const bool hasPacUrl = QueryText(key, "ProxyPacUrl", pacUrl);
  const bool hasServer = QueryText(key, "ProxyServer", server);
  if (mode == "direct") {
    policy.mode = ProxyPolicy::kDirect;
  } else if (mode == "auto_detect") {
    policy.mode = ProxyPolicy::kAutoDetect;
  } else if (mode == "system") {
    policy.mode = ProxyPolicy::kSystem;
  } else if (mode == "pac_script") {
    if (!hasPacUrl) {
      WriteLog(3, "%s", "Policy ProxyMode pac_script ignored: no ProxyPacUrl.");
    } else if (!IsProxyPacUrl(pacUrl)) {
      WriteLog(3, "Policy ProxyPacUrl \"%s\" ignored: not http://host[:port]/path.", LogText(pacUrl).c_str());
    } else {
      policy.mode = ProxyPolicy::kPacScript;
      policy.pacUrl = pacUrl;
    }
  } else if (mode == "fixed_servers") {
    if (!hasServer) {
      WriteLog(3, "%s", "Policy ProxyMode fixed_servers ignored: no ProxyServer.");
    } else if (!IsProxyServer(server)) {
      WriteLog(3, "Policy ProxyServer \"%s\" ignored: not host:port.", LogText(server).c_str());
    } else {
      policy.mode = ProxyPolicy::kFixedServers;
      policy.server = server;
    }
  } else {
    WriteLog(3, "Policy ProxyMode \"%s\" ignored: not direct, auto_detect, pac_script, fixed_servers or system.",
             LogText(mode).c_str());
  }
  return policy;
}

}  // namespace

bool Updater::ReadPolicy() {
  updatesOff = false;
  targetVersionPrefix.clear();
  UseProxyPolicy(ProxyPolicy());
  // Policy is the administrators' word on the whole machine: a key that anybody else
  // may change (or put in its place) would let them stop updates, hold the machine
  // on an old release or send its requests through a proxy of theirs, so it counts
  // as no policy at all.
  // Most machines have none: one plain look settles that before every key on the
  // way is judged. Whatever is found is then opened and judged as if never looked at.
  HKEY probe = NULL;
  const LONG found = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_READ | KEY_WOW64_64KEY, &probe);
  if (probe != NULL) RegCloseKey(probe);
  if (found == ERROR_FILE_NOT_FOUND) return true;
  bool refused = false;
  HKEY key = OpenTrustedKey(kPolicyKey, kPolicyView, &refused);
  if (key == NULL) {
    if (refused) WriteLog(3, "Policy %s ignored: others than the administrators may change it.", kPolicyKey);
    return !refused;
  }
  // A REG_DWORD as Group Policy writes it, or its decimal text as a script might.
  union {
    char text[128];
    DWORD number;
  } value;
  std::memset(&value, 0, sizeof value);
  DWORD type = 0;
  DWORD size = sizeof value.text;
  if (RegQueryValueExA(key, "UpdatesEnabled", NULL, &type, reinterpret_cast<LPBYTE>(value.text), &size) ==
      ERROR_SUCCESS) {
    // Decimal text of zero: digits only, all of them 0.
    const bool zeroText = type == REG_SZ && std::memchr(value.text, 0, sizeof value.text) != NULL &&
                          value.text[0] != '\0' && std::strspn(value.text, "0") == std::strlen(value.text);
    updatesOff = (type == REG_DWORD && size == sizeof(DWORD) && value.number == 0) || zeroText;
  }
  std::string prefix;
  if (QueryText(key, "TargetVersionPrefix", prefix)) targetVersionPrefix = prefix;
  UseProxyPolicy(ReadProxyPolicy(key));
  RegCloseKey(key);
  return true;
}
