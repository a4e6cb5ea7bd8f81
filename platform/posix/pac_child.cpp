// zelvo-pac: runs one PAC script for one URL, for WinHttpGetProxyForUrl of the POSIX
// stand-in. A PAC file is code from the network, and the updater runs as root, so
// the script never runs in the updater: it runs here, in a process that has given
// up everything before it reads a byte of the script. Whatever the script does, the
// worst it can do is give no answer, or a wrong one, which the updater checks.
//
// Standard input: the URL, the host and the script, each as a 4-byte length (host
// order) and its bytes. Standard output: FindProxyForURL's answer. Exit code 0 only
// when there is one. Standard error is the read end of the input pipe, so that
// what the library prints about a broken script goes nowhere.
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <sys/resource.h>

#include <pacparser.h>

#include "platform/posix/confine.h"

namespace {

// Limits of the input; the parent sends no more, and a script beyond it is refused
// there already.
const std::uint32_t kMaxUrl = 64 * 1024;
const std::uint32_t kMaxHost = 1024;
const std::uint32_t kMaxScript = 1024 * 1024;

// The engine with a 1 MiB script of the heaviest honest kind (a table of host names
// walked with shExpMatch) runs in 24 MiB of address space and not in 16; 64 leaves
// room for the resolver and a heavier script, and a script that allocates without
// end meets it in a fraction of a second.
const rlim_t kAddressSpace = 64ull * 1024 * 1024;
// A PAC answers in milliseconds; two seconds of CPU is a script that never will.
const rlim_t kCpuSeconds = 2;

enum Exit { kAnswered = 0, kNoAnswer = 1, kNoInput = 2, kNotConfined = 3 };

int Silent(const char*, va_list) { return 0; }

}  // namespace

int main() {
  // The parent may have ignored SIGPIPE or SIGXCPU; here they must end the process.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXCPU, SIG_DFL);
  if (!zelvo_child::DropRights("zelvo-pac", kAddressSpace, kCpuSeconds) || !zelvo_child::Confine()) {
    return kNotConfined;
  }

  std::string url, host, script;
  if (!zelvo_child::ReadField(url, kMaxUrl) || !zelvo_child::ReadField(host, kMaxHost) ||
      !zelvo_child::ReadField(script, kMaxScript)) {
    return kNoInput;
  }
  // A NUL would cut the script or the URL short where the parent did not look.
  if (url.find('\0') != std::string::npos || host.find('\0') != std::string::npos ||
      script.find('\0') != std::string::npos) {
    return kNoInput;
  }

  pacparser_set_error_printer(Silent);
  if (pacparser_init() == 0) return kNoAnswer;
  if (pacparser_parse_pac_string(script.c_str()) == 0) return kNoAnswer;
  const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
  if (answer == nullptr || *answer == '\0') return kNoAnswer;
  return zelvo_child::WriteAll(answer) ? kAnswered : kNoAnswer;
}
