// Paths as the updater holds them: bytes in the process's ANSI code page. Under a
// double-byte code page (932, 936, 949, 950: Windows before 10 1903, whose ANSI
// code page is the system locale's whatever the manifest asks) the second byte of a
// character can be 0x5C, the separator, or an ASCII letter: "表" is 0x95 0x5C. Such a
// byte belongs to its character. Paths are therefore read a character at a time,
// from the start; never a byte at a time, and never backwards.
#ifndef ZELVO_PLATFORM_ANSIPATH_H
#define ZELVO_PLATFORM_ANSIPATH_H

#include <cstddef>
#include <string>

// A separator of the platform's paths. Windows takes the forward slash as well.
bool IsPathSeparator(char c);

// The length in bytes of the character that starts at `at`: 2 for a lead byte of
// the code page with a byte after it, else 1.
std::size_t AnsiCharLength(const std::string& text, std::size_t at);

// The first separator at or after `from`, which starts a character; npos if none.
std::size_t FindPathSeparator(const std::string& path, std::size_t from = 0);

// The last separator that starts before `end`; npos if none.
std::size_t FindLastPathSeparator(const std::string& path, std::size_t end = std::string::npos);

// Two spellings of one name or path as Windows matches them: ASCII letters without
// regard to case, and on Windows the forward slash as the backslash. The bytes of a
// double-byte character are compared as they are. On POSIX, byte for byte.
bool IsSamePathText(const std::string& one, const std::string& other);

#endif
