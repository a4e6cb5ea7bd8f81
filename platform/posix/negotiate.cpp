// Negotiate at a proxy with the machine's own Kerberos keys, as Windows signs SYSTEM
// in with the computer account. The keytab is read here, through the judged etc
// folder, and handed to zelvo-negotiate, which takes the ticket and makes the token
// as nobody (see negotiate_child.cpp): nothing of Kerberos runs as root, nor reads
// or writes a file by a name a local user could make first.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "platform/posix/internal.h"
#include "platform/posix/proxy.h"

namespace {

// A machine's keytab holds a few keys per principal; anything near this is no keytab.
constexpr std::size_t kMostKeytabBytes = 1 << 20;
// A ticket from a KDC on the network: the library's own waits for an answer are a
// few seconds; one that never comes ends here.
const std::chrono::seconds kWallLimit(15);
const std::size_t kMostHeaderBytes = 64 * 1024;

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

// The keytab's bytes: a regular file of an administrator's in the judged etc folder
// that nobody else may write, never through a link, and a FIFO never waited on.
bool ReadMachineKeytab(std::string& bytes) {
  const int folder = zelvo_posix::OpenJudgedFolder(zelvo_posix::SystemRoot() + "/etc");
  if (folder == -1) return false;
  const int file = openat(folder, "krb5.keytab", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(folder);
  if (file == -1) return false;
  struct stat info {};
  bool read = fstat(file, &info) == 0 && S_ISREG(info.st_mode) && zelvo_posix::IsAdministratorId(info.st_uid) &&
              (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size > 0 &&
              static_cast<std::uint64_t>(info.st_size) <= kMostKeytabBytes;
  if (read) {
    // One byte more than the file said: a file that grows meanwhile is refused, not cut.
    bytes.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t piece = pread(file, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
      if (piece < 0 && errno == EINTR) continue;
      if (piece <= 0) break;
      got += static_cast<std::size_t>(piece);
    }
    read = got == static_cast<std::size_t>(info.st_size);
    if (!read) Wipe(bytes);
    bytes.resize(got);
  }
  close(file);
  return read;
}

// What the child answered: "Negotiate " and base64, nothing that could end the header.
bool IsNegotiateHeader(const std::string& header) {
  const std::string prefix = "Negotiate ";
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < header.size(); ++i) {
    const char c = header[i];
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
    if (!base64) return false;
  }
  return true;
}

}  // namespace

namespace zelvo_posix {

bool MachineNegotiateHeader(const std::string& proxyHost, std::string& header) {
  try {
    // A name the service principal could not be built from is no proxy of the realm's.
    if (proxyHost.empty() || proxyHost.size() > 255 || proxyHost.find_first_of("/@\\ \t\r\n", 0) != std::string::npos ||
        proxyHost.find('\0') != std::string::npos) {
      return false;
    }
    std::string bytes;
    if (!ReadMachineKeytab(bytes)) return false;
    std::string message;
    AppendChildField(message, proxyHost);
    AppendChildField(message, bytes);
    Wipe(bytes);
    // Only where the realm's configuration is, as the service's administrators set it.
    std::vector<std::string> variables;
    if (const char* config = std::getenv("KRB5_CONFIG")) variables.push_back(std::string("KRB5_CONFIG=") + config);
    std::string answer;
    const ChildOutcome outcome =
        RunConfinedChild("zelvo-negotiate", message, variables, kWallLimit, kMostHeaderBytes, answer);
    Wipe(message);
    if (outcome != ChildOutcome::kAnswered || !IsNegotiateHeader(answer)) return false;
    header = answer;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zelvo_posix
