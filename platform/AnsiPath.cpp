#include "platform/AnsiPath.h"

#include "platform/win32.h"

bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == kPathSeparator;
#endif
}

std::size_t AnsiCharLength(const std::string& text, std::size_t at) {
  return at + 1 < text.size() && IsDBCSLeadByte(static_cast<BYTE>(text[at])) ? 2 : 1;
}

std::size_t FindPathSeparator(const std::string& path, std::size_t from) {
  for (std::size_t at = from; at < path.size(); at += AnsiCharLength(path, at)) {
    if (IsPathSeparator(path[at])) return at;
  }
  return std::string::npos;
}

std::size_t FindLastPathSeparator(const std::string& path, std::size_t end) {
  if (end > path.size()) end = path.size();
  std::size_t last = std::string::npos;
  for (std::size_t at = 0; at < end; at += AnsiCharLength(path, at)) {
    if (IsPathSeparator(path[at])) last = at;
  }
  return last;
}

namespace {

char Folded(char c) {
#ifdef _WIN32
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '/') return '\\';
#endif
  return c;
}

}  // namespace

bool IsSamePathText(const std::string& one, const std::string& other) {
  if (one.size() != other.size()) return false;
  for (std::size_t at = 0; at < one.size();) {
    const std::size_t length = AnsiCharLength(one, at);
    if (AnsiCharLength(other, at) != length) return false;
    if (length == 1) {
      if (Folded(one[at]) != Folded(other[at])) return false;
    } else if (one.compare(at, length, other, at, length) != 0) {
      return false;
    }
    at += length;
  }
  return true;
}
