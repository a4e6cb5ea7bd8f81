// Any command line, split as Windows splits it for a new process, checked against
// the quoting rules: the words joined back the way a caller would quote them give a
// line that splits into the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/internal.h"

namespace {

// One argument quoted by the C runtime's rules, so that it splits back whole.
std::string Quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = zelvo_posix::SplitCommandLine(line.c_str());
  if (words.empty()) __builtin_trap();
  const std::string& program = words[0];
  // A program name is never quoted with escapes: quoted, it ends at the next quote;
  // bare, at the next blank. So it cannot hold both.
  const bool blank = program.find_first_of(" \t") != std::string::npos;
  const bool quote = program.find('"') != std::string::npos;
  if (blank && quote) __builtin_trap();
  std::string joined = blank || program.empty() ? "\"" + program + "\"" : program;
  for (std::size_t i = 1; i < words.size(); ++i) joined += " " + Quote(words[i]);
  if (zelvo_posix::SplitCommandLine(joined.c_str()) != words) __builtin_trap();
  return 0;
}
