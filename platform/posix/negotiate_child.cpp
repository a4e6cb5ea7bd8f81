// zelvo-negotiate: the first Negotiate token of the machine's own Kerberos account
// for one proxy, for the stand-in's sign-in after a 407, as Windows signs SYSTEM in
// with the computer account. The library reads its configuration and plugins by
// name and talks to the KDC: so it runs here, as nobody and confined, never in the
// updater, which runs as root. It gets the keytab's bytes, which the updater read
// through the judged etc folder, and keeps them in a keytab in memory; the tickets
// stay in a credential cache in memory. The library's default cache
// (FILE:/tmp/krb5cc_0 for root) is never named.
//
// Standard input: the proxy's host name and the keytab's bytes, each as a 4-byte
// length (host order) and its bytes. Standard output: the Proxy-Authorization
// value, "Negotiate " and the token in base64. Exit code 0 only when there is one.
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/posix/confine.h"

namespace {

// A machine's keytab holds a few keys per principal; anything near this is no keytab.
constexpr std::size_t kMostKeytabBytes = 1 << 20;

// One key of the keytab, as the file has it.
struct KeytabEntry {
  std::string realm;
  std::vector<std::string> components;
  krb5_int32 nameType = KRB5_NT_UNKNOWN;
  krb5_timestamp timestamp = 0;
  krb5_kvno kvno = 0;
  krb5_enctype enctype = 0;
  std::string key;
};

// Key bytes do not outlive the call in freed memory.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

void Wipe(std::vector<KeytabEntry>& entries) {
  for (KeytabEntry& entry : entries) Wipe(entry.key);
}

// Reads the numbers of one keytab: big-endian in the format in use since krb5 1.0
// (0x0502), the writer's own byte order in the first one (0x0501).
class KeytabReader {
 public:
  KeytabReader(const std::string& bytes, std::size_t at, std::size_t end, bool native)
      : bytes_(bytes), at_(at), end_(end), native_(native) {}

  bool Take(std::size_t count, std::string& out) {
    if (end_ - at_ < count) return false;
    out.assign(bytes_, at_, count);
    at_ += count;
    return true;
  }
  bool Number(std::size_t size, std::uint32_t& value) {
    if (end_ - at_ < size) return false;
    unsigned char raw[4] = {0, 0, 0, 0};
    std::memcpy(raw, bytes_.data() + at_, size);
    at_ += size;
    if (native_) {
      if (size == 1) {
        value = raw[0];
      } else if (size == 2) {
        std::uint16_t v;
        std::memcpy(&v, raw, 2);
        value = v;
      } else {
        std::memcpy(&value, raw, 4);
      }
      return true;
    }
    value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | raw[i];
    return true;
  }
  bool Counted(std::string& out) {
    std::uint32_t length = 0;
    return Number(2, length) && Take(length, out);
  }
  std::size_t Left() const { return end_ - at_; }

 private:
  const std::string& bytes_;
  std::size_t at_;
  std::size_t end_;
  bool native_;
};

// The keytab file format of MIT Kerberos: a version, then entries, each with its
// length first; a negative length is a hole left by a removed entry, zero ends the
// file. Anything malformed refuses the whole keytab: a half-read one could sign in
// with a key that was never meant.
bool ParseKeytab(const std::string& bytes, std::vector<KeytabEntry>& entries) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x05) return false;
  const unsigned char version = static_cast<unsigned char>(bytes[1]);
  if (version != 0x01 && version != 0x02) return false;
  const bool native = version == 0x01;
  std::size_t at = 2;
  while (bytes.size() - at >= 4) {
    std::uint32_t rawSize = 0;
    KeytabReader sizeReader(bytes, at, bytes.size(), native);
    sizeReader.Number(4, rawSize);
    at += 4;
    const std::int32_t size = static_cast<std::int32_t>(rawSize);
    if (size == 0) break;
    if (size < 0) {
      // A hole, as far as INT32_MIN: its length as an unsigned number.
      const std::uint32_t hole = 0u - rawSize;
      if (bytes.size() - at < hole) return false;
      at += hole;
      continue;
    }
    if (bytes.size() - at < static_cast<std::uint32_t>(size)) return false;
    KeytabReader entry(bytes, at, at + static_cast<std::uint32_t>(size), native);
    at += static_cast<std::uint32_t>(size);
    KeytabEntry parsed;
    std::uint32_t count = 0;
    if (!entry.Number(2, count)) return false;
    // The first format counted the realm among the components.
    if (native) {
      if (count == 0) return false;
      --count;
    }
    if (count == 0 || !entry.Counted(parsed.realm) || parsed.realm.empty()) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string component;
      if (!entry.Counted(component)) return false;
      parsed.components.push_back(component);
    }
    std::uint32_t value = 0;
    if (!native) {
      if (!entry.Number(4, value)) return false;
      parsed.nameType = static_cast<krb5_int32>(value);
    }
    if (!entry.Number(4, value)) return false;
    parsed.timestamp = static_cast<krb5_timestamp>(value);
    if (!entry.Number(1, value)) return false;
    parsed.kvno = value;
    if (!entry.Number(2, value)) return false;
    parsed.enctype = static_cast<krb5_enctype>(static_cast<std::int16_t>(value));
    if (!entry.Counted(parsed.key) || parsed.key.empty()) return false;
    // A key version past 255 follows the key; zero there means the byte's.
    if (entry.Left() >= 4 && entry.Number(4, value) && value != 0) parsed.kvno = value;
    entries.push_back(std::move(parsed));
  }
  return !entries.empty();
}

// A principal's name as krb5_parse_name reads it back: the separators and the
// characters it escapes itself are escaped, so that the bytes of the file are the
// principal whatever they hold.
std::string Escaped(const std::string& piece) {
  std::string out;
  for (char c : piece) {
    switch (c) {
      case '/':
      case '@':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  return out;
}

krb5_principal PrincipalOf(krb5_context context, const KeytabEntry& entry) {
  std::string name;
  for (const std::string& component : entry.components) {
    if (!name.empty()) name += '/';
    name += Escaped(component);
  }
  name += '@' + Escaped(entry.realm);
  krb5_principal principal = nullptr;
  if (krb5_parse_name_flags(context, name.c_str(), KRB5_PRINCIPAL_PARSE_REQUIRE_REALM, &principal) != 0) return nullptr;
  principal->type = entry.nameType;
  return principal;
}

// The machine's own account: its host/ principal, else the keytab's first.
std::size_t MachineEntry(const std::vector<KeytabEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].components.size() == 2 && entries[i].components[0] == "host") return i;
  }
  return 0;
}

bool SameName(const KeytabEntry& a, const KeytabEntry& b) {
  return a.realm == b.realm && a.components == b.components;
}

// Everything one call holds, released in the order that each part needs the next.
struct Session {
  krb5_context context = nullptr;
  krb5_keytab keytab = nullptr;
  krb5_ccache cache = nullptr;
  krb5_principal client = nullptr;
  krb5_get_init_creds_opt* options = nullptr;
  krb5_creds creds{};
  bool haveCreds = false;
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  gss_name_t target = GSS_C_NO_NAME;
  gss_ctx_id_t security = GSS_C_NO_CONTEXT;
  gss_buffer_desc token{0, nullptr};

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    OM_uint32 minor = 0;
    if (token.value != nullptr) gss_release_buffer(&minor, &token);
    if (security != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &security, GSS_C_NO_BUFFER);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential);
    if (context == nullptr) return;
    if (haveCreds) krb5_free_cred_contents(context, &creds);
    if (options != nullptr) krb5_get_init_creds_opt_free(context, options);
    if (client != nullptr) krb5_free_principal(context, client);
    // A cache in memory goes with its last handle only when destroyed.
    if (cache != nullptr) krb5_cc_destroy(context, cache);
    if (keytab != nullptr) krb5_kt_close(context, keytab);
    krb5_free_context(context);
  }
};

// Names of the call's own keytab and cache in memory: the library keeps both per
// process by name, so two calls at once never share one.
std::string UniqueMemoryName(const char* kind) {
  static std::atomic<unsigned long> calls{0};
  return std::string("MEMORY:zelvo-") + kind + "-" + std::to_string(getpid()) + "-" + std::to_string(++calls);
}

bool LoadKeytab(Session& session, const std::vector<KeytabEntry>& entries, std::size_t machine) {
  const std::string name = UniqueMemoryName("keytab");
  if (krb5_kt_resolve(session.context, name.c_str(), &session.keytab) != 0) return false;
  for (const KeytabEntry& entry : entries) {
    // Only the machine account's keys: another service's have no business here.
    if (!SameName(entry, entries[machine])) continue;
    krb5_keytab_entry added{};
    added.principal = PrincipalOf(session.context, entry);
    if (added.principal == nullptr) return false;
    added.timestamp = entry.timestamp;
    added.vno = entry.kvno;
    added.key.magic = KV5M_KEYBLOCK;
    added.key.enctype = entry.enctype;
    added.key.length = static_cast<unsigned int>(entry.key.size());
    added.key.contents = reinterpret_cast<krb5_octet*>(const_cast<char*>(entry.key.data()));
    // The memory keytab keeps a copy of its own.
    const krb5_error_code error = krb5_kt_add_entry(session.context, session.keytab, &added);
    krb5_free_principal(session.context, added.principal);
    if (error != 0) return false;
  }
  session.client = PrincipalOf(session.context, entries[machine]);
  return session.client != nullptr;
}

bool TakeTicket(Session& session) {
  const std::string name = UniqueMemoryName("ccache");
  if (krb5_cc_resolve(session.context, name.c_str(), &session.cache) != 0 ||
      krb5_get_init_creds_opt_alloc(session.context, &session.options) != 0) {
    return false;
  }
  krb5_get_init_creds_opt_set_forwardable(session.options, 0);
  krb5_get_init_creds_opt_set_proxiable(session.options, 0);
  if (krb5_get_init_creds_keytab(session.context, &session.creds, session.client, session.keytab, 0, nullptr,
                                 session.options) != 0) {
    return false;
  }
  session.haveCreds = true;
  return krb5_cc_initialize(session.context, session.cache, session.client) == 0 &&
         krb5_cc_store_cred(session.context, session.cache, &session.creds) == 0;
}

// The first token for HTTP@proxyHost, taken with the ticket in the session's cache.
// The Kerberos mechanism itself: SPNEGO would acquire a credential of its own, by
// the library's default names, for any mechanism it then offers.
bool FirstToken(Session& session, const std::string& proxyHost) {
  OM_uint32 minor = 0;
  if (gss_krb5_import_cred(&minor, session.cache, nullptr, nullptr, &session.credential) != GSS_S_COMPLETE) {
    return false;
  }
  const std::string service = "HTTP@" + proxyHost;
  gss_buffer_desc serviceName{service.size(), const_cast<char*>(service.data())};
  if (gss_import_name(&minor, &serviceName, GSS_C_NT_HOSTBASED_SERVICE, &session.target) != GSS_S_COMPLETE) {
    return false;
  }
  gss_OID_desc kerberos{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
  const OM_uint32 major =
      gss_init_sec_context(&minor, session.credential, &session.security, session.target, &kerberos,
                           0, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                           nullptr, &session.token, nullptr, nullptr);
  return !GSS_ERROR(major) && session.token.length > 0;
}

std::string Base64(const void* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                     static_cast<const unsigned char*>(data), static_cast<int>(size));
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

bool NegotiateHeader(const std::string& proxyHost, std::string& bytes, std::string& header) {
  std::vector<KeytabEntry> entries;
  const bool parsed = ParseKeytab(bytes, entries);
  Wipe(bytes);
  bool made = false;
  if (parsed) {
    Session session;
    // The realm's configuration is the library's own file; the service's
    // environment, which may name another (KRB5_CONFIG, the one variable the parent
    // passes on), is its administrators'.
    made = krb5_init_context(&session.context) == 0 && LoadKeytab(session, entries, MachineEntry(entries)) &&
           TakeTicket(session) && FirstToken(session, proxyHost);
    if (made) header = "Negotiate " + Base64(session.token.value, session.token.length);
  }
  Wipe(entries);
  return made;
}

// The library with a realm's configuration, its plugins and a ticket exchange.
const rlim_t kAddressSpace = 256ull * 1024 * 1024;
const rlim_t kCpuSeconds = 2;
const std::uint32_t kMaxHost = 1024;

enum Exit { kAnswered = 0, kNoAnswer = 1, kNoInput = 2, kNotConfined = 3 };

}  // namespace

int main() {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXCPU, SIG_DFL);
  if (!zelvo_child::DropRights("zelvo-negotiate", kAddressSpace, kCpuSeconds) || !zelvo_child::Confine()) {
    return kNotConfined;
  }
  std::string host;
  std::string keytab;
  if (!zelvo_child::ReadField(host, kMaxHost) ||
      !zelvo_child::ReadField(keytab, static_cast<std::uint32_t>(kMostKeytabBytes))) {
    return kNoInput;
  }
  std::string header;
  try {
    if (!NegotiateHeader(host, keytab, header)) return kNoAnswer;
  } catch (...) {
    return kNoAnswer;
  }
  return zelvo_child::WriteAll(header) ? kAnswered : kNoAnswer;
}
