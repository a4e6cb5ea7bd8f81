// The machine's policy, as its administrators set it by Group Policy, a
// configuration tool or a script: whether to update, which release line, which
// proxy the pass takes, and the hours it asks nothing. Read once a pass, before
// anything is asked.
#include <cstdio>
#include <cstring>

#include "install/InstalledProduct.h"
#include "log/LogWriter.h"
#include "log/OutcomeEvent.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "service/ProxyChoice.h"
#include "updater/Updater.h"

const char kPolicyKey[] = "SOFTWARE\\Policies\\Kestrine\\Zelvo";

namespace {

const char kHour[] = "UpdatesSuppressedStartHour";
const char kMinute[] = "UpdatesSuppressedStartMin";
const char kDuration[] = "UpdatesSuppressedDurationMin";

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

// A value as Group Policy writes a number (REG_DWORD) or a script its decimal text,
// read whole or not at all: a text always ends within its bytes when `result` is
// ERROR_SUCCESS and it fits.
struct PolicyValue {
  union {
    char text[128];
    DWORD number;
  } value;
  DWORD type;
  DWORD size;
  LONG result;
};

PolicyValue QueryPolicyValue(HKEY key, const char* name) {
  PolicyValue read;
  std::memset(&read, 0, sizeof read);
  read.size = sizeof read.value.text;
  read.result = RegQueryValueExA(key, name, NULL, &read.type, reinterpret_cast<LPBYTE>(read.value.text), &read.size);
  return read;
}

// One value of the maintenance window: NULL when it is absent (`present` false) or a
// number from 0 to `most`, else why it cannot be used. A REG_DWORD as Group Policy
// writes it, or its decimal text as a script might.
const char* ReadWindowValue(HKEY key, const char* name, DWORD most, const char* range, bool& present,
                            DWORD& number) {
  const PolicyValue read = QueryPolicyValue(key, name);
  const LONG error = read.result;
  const DWORD type = read.type;
  const DWORD size = read.size;
  const auto& value = read.value;
  present = error != ERROR_FILE_NOT_FOUND;
  number = 0;
  if (!present) return NULL;
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return "it cannot be read";
  if (type == REG_DWORD && error == ERROR_SUCCESS && size == sizeof(DWORD)) {
    number = value.number;
  } else if (type == REG_SZ) {
    // Digits only: a sign, a blank or a unit would be a guess at what was meant. A
    // text that fills the buffer without its end is none either.
    if (error != ERROR_SUCCESS || std::memchr(value.text, 0, sizeof value.text) == NULL) return "not a decimal number";
    const std::size_t digits = std::strspn(value.text, "0123456789");
    if (digits == 0 || value.text[digits] != '\0') return "not a decimal number";
    for (std::size_t i = 0; i < digits; ++i) {
      number = number * 10 + static_cast<DWORD>(value.text[i] - '0');
      if (number > most) return range;
    }
  } else {
    return "not a REG_DWORD or its decimal text";
  }
  return number > most ? range : NULL;
}

// A text value of the policy, as QueryText reads the record's, or why it cannot be
// had: NULL when it is read or absent (`text` then stays as it was). One cut to the
// buffer would be another text than the administrators set.
const char* ReadPolicyText(HKEY key, const char* name, std::string& text) {
  const PolicyValue read = QueryPolicyValue(key, name);
  const char* buffer = read.value.text;
  if (read.result == ERROR_FILE_NOT_FOUND) return NULL;
  if (read.result == ERROR_MORE_DATA ||
      (read.result == ERROR_SUCCESS && std::memchr(buffer, 0, sizeof read.value.text) == NULL)) {
    return "it is longer than 127 bytes";
  }
  if (read.result != ERROR_SUCCESS) return "it cannot be read";
  text = buffer;
  return NULL;
}

// The maintenance window, or why it cannot be had: NULL, with `minutes` 0 when the
// policy sets none, and `name` the value that is wrong otherwise.
const char* ReadSuppressionWindow(HKEY key, const char*& name, int& from, int& minutes) {
  from = 0;
  minutes = 0;
  bool hasHour = false;
  bool hasMinute = false;
  bool hasDuration = false;
  DWORD hour = 0;
  DWORD minute = 0;
  DWORD duration = 0;
  const char* why = NULL;
  if ((why = ReadWindowValue(key, kHour, 23, "not from 0 to 23", hasHour, hour)) != NULL) {
    name = kHour;
  } else if ((why = ReadWindowValue(key, kMinute, 59, "not from 0 to 59", hasMinute, minute)) != NULL) {
    name = kMinute;
  } else if ((why = ReadWindowValue(key, kDuration, 960, "not from 0 to 960", hasDuration, duration)) != NULL) {
    name = kDuration;
  } else if (hasDuration && duration == 0) {
    // A length of 0 turns the window off, whatever its start says.
  } else if (!hasHour && (hasDuration || hasMinute)) {
    name = kHour;
    why = hasDuration ? "missing, while UpdatesSuppressedDurationMin is set"
                      : "missing, while UpdatesSuppressedStartMin is set";
  } else if (hasHour && !hasDuration) {
    name = kDuration;
    why = "missing, while UpdatesSuppressedStartHour is set";
  } else if (hasHour) {
    from = static_cast<int>(hour * 60 + minute);
    minutes = static_cast<int>(duration);
  }
  return why;
}

}  // namespace

bool Updater::HoldForSuppressionWindow() {
  if (suppressedMinutes == 0) return false;
  SYSTEMTIME now;
  GetLocalTime(&now);
  // Minutes since the window began, counted across midnight.
  const int since = (now.wHour * 60 + now.wMinute - suppressedFrom + 24 * 60) % (24 * 60);
  if (since >= suppressedMinutes) return false;
  char window[96];
  std::snprintf(window, sizeof window, "Updates are suppressed by policy from %02d:%02d for %d minutes",
                suppressedFrom / 60, suppressedFrom % 60, suppressedMinutes);
  WriteLog(2, "%s, no request now.", window);
  suppressed = true;
  // A retry that got an answer has set the pass's outcome; a tick that falls due
  // after it in the same wait changes nothing of what the pass did.
  if (retryCount == 0) {
    SetOutcome(kEventPolicy, std::string(window) + ": Zelvo stays at " + LogText(installedVersion) + ".");
  }
  return true;
}

bool Updater::ReadPolicy() {
  updatesOff = false;
  targetVersionPrefix.clear();
  suppressedFrom = 0;
  suppressedMinutes = 0;
  policyHold.clear();
  UseProxyPolicy(ProxyPolicy());
  // The first value that cannot be read holds the pass, and is the one named.
  auto hold = [this](const char* name, const char* why) {
    if (!policyHold.empty()) return;
    policyHold = std::string("Policy ") + name + " cannot be used: " + why;
    WriteLog(3, "%s; no request now.", policyHold.c_str());
  };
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
  KeySpellings spellings;
  HKEY key = OpenTrustedKey(kPolicyKey, kPolicyView, &refused, &spellings);
  WriteSpelledTwice(spellings);
  // Another's spelling of a key on the way is passed over for the administrators'
  // own, and said as a key of theirs would be.
  if (refused || !spellings.passedOver.empty()) {
    WriteLog(3, "Policy %s ignored: others than the administrators may change it.", kPolicyKey);
  }
  if (key == NULL) {
    if (refused) return false;
    // There, and nobody else's as far as can be told, but not to be read: it may be
    // the administrators' word to stop.
    hold(kPolicyKey, "it cannot be opened");
    return true;
  }
  const PolicyValue read = QueryPolicyValue(key, "UpdatesEnabled");
  const LONG enabled = read.result;
  const DWORD type = read.type;
  const DWORD size = read.size;
  const auto& value = read.value;
  if (enabled == ERROR_SUCCESS) {
    // Decimal text of zero: digits only, all of them 0.
    const bool terminated = std::memchr(value.text, 0, sizeof value.text) != NULL;
    const bool zeroText = type == REG_SZ && terminated && value.text[0] != '\0' &&
                          std::strspn(value.text, "0") == std::strlen(value.text);
    updatesOff = (type == REG_DWORD && size == sizeof(DWORD) && value.number == 0) || zeroText;
    // A value of another kind may still be the administrators' "off", written some
    // other way: it is no "on".
    if (type == REG_SZ && !terminated) {
      hold("UpdatesEnabled", "it is longer than 127 bytes");
    } else if (type != REG_SZ && !(type == REG_DWORD && size == sizeof(DWORD))) {
      hold("UpdatesEnabled", "not a REG_DWORD or its decimal text");
    }
  } else if (enabled == ERROR_MORE_DATA) {
    hold("UpdatesEnabled", "it is longer than 127 bytes");
  } else if (enabled != ERROR_FILE_NOT_FOUND) {
    hold("UpdatesEnabled", "it cannot be read");
  }
  const char* name = NULL;
  const char* why = ReadSuppressionWindow(key, name, suppressedFrom, suppressedMinutes);
  if (why != NULL) hold(name, why);
  // A release line that cannot be read would let any release in.
  std::string prefix;
  if ((why = ReadPolicyText(key, "TargetVersionPrefix", prefix)) != NULL) hold("TargetVersionPrefix", why);
  targetVersionPrefix = prefix;
  UseProxyPolicy(ReadProxyPolicy(key));
  RegCloseKey(key);
  return true;
}
