// Any outside text in an entry: after the one line break that "%s\n%s" puts before
// it, no line of the escaped text can begin like an entry ("[" level "]"), and no
// control byte is left in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/LogWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string outside(reinterpret_cast<const char*>(data), size);
  const std::string text = LogText(outside);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  // The escaped text is one line, and that line starts the entry's second line.
  if (text.size() >= 3 && text[0] == '[' && text[2] == ']') __builtin_trap();
  // Escaping never loses text: every byte is kept or written as an escape.
  if (text.size() < outside.size()) __builtin_trap();
  return 0;
}
