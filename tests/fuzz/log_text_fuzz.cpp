// Any outside text in an entry: after the one line break that "%s\n%s" puts before
// it, no line of the escaped text can begin like an entry ("[" level "]"), and no
// control byte is left in it; what is left is valid UTF-8 without a character that a
// reader takes for a line end or that turns the text around.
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
  // Valid UTF-8, and nothing in it that misleads a reader.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || i + length > text.size()) __builtin_trap();
    unsigned long point = lead & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) __builtin_trap();
      point = (point << 6) | (next & 0x3Fu);
    }
    const unsigned long least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) __builtin_trap();
    if (point <= 0x9F || point == 0x061C || point == 0x200E || point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
        (point >= 0x2066 && point <= 0x2069)) {
      __builtin_trap();
    }
    i += length;
  }
  // The escaped text is one line, and that line starts the entry's second line.
  if (text.size() >= 3 && text[0] == '[' && text[2] == ']') __builtin_trap();
  // Escaping never loses text: every byte is kept or written as an escape.
  if (text.size() < outside.size()) __builtin_trap();
  return 0;
}
