#include "log/LogWriter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "log/LogFolder.h"
#include "platform/AnsiPath.h"
#include "platform/Trust.h"
#include "platform/win32.h"

const char LogFileName[] = "zelvo_update_log.txt";

namespace {

char entry[1024];
boost::mutex logLock;
// The log file, once this process has created it; closed by the runtime at exit.
FILE* logStream = NULL;

// Set once the old log was found and refused: the pass then runs without a log file.
bool withoutLogFile = false;

// The previous run's log, which the reset could not delete (a reader holds it, or it
// may only be appended to): the run's entries go at its end. Only a file the
// administrators made and nobody else can reach through another name: never through
// a link, never a FIFO, a device or a hard link to another file.
// `busy` when another program holds it without sharing writes: the next entry tries
// again, and once the reader lets go the entries are written.
int OpenOldLog(const std::string& path, bool& busy) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  busy = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION information;
  const bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
                     (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                     information.nNumberOfLinks == 1;
  if (!plain || !IsAdminOwned(file)) {
    CloseHandle(file);
    return -1;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND);
  if (descriptor == -1) CloseHandle(file);
  return descriptor;
}

// Creates the log file, a new one of this process's own: never through a link or a
// junction, never a FIFO or another program's file planted at its name, which the
// creation refuses because the name exists. Only the old log itself is taken instead.
FILE* CreateLogFile() {
  if (withoutLogFile || !IsLogFolderTrusted()) return NULL;
  const std::string path = GetLogFolder() + kPathSeparator + LogFileName;
  int descriptor = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (descriptor == -1 && errno == EEXIST) {
    bool busy = false;
    descriptor = OpenOldLog(path, busy);
    if (descriptor == -1 && busy) return NULL;
    if (descriptor == -1) {
      withoutLogFile = true;
      std::printf("Log file cannot be replaced, path=%s, the pass runs without a log file\n", path.c_str());
      std::fflush(stdout);
      return NULL;
    }
  }
  if (descriptor == -1) return NULL;
  FILE* file = _fdopen(descriptor, "ab");
  if (file == NULL) _close(descriptor);
  return file;
}

}  // namespace

void WriteLog(LogLevel level, const char* format, ...) {
  if (level == 1) return;

  boost::lock_guard<boost::mutex> guard(logLock);
  std::memset(entry, 0, sizeof entry);
  entry[0] = '[';
  entry[1] = static_cast<char>(48 + level);
  entry[2] = ']';

  std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  if (local != nullptr) std::strftime(entry + 3, 1021, "%a %X %Y-%m-%d\n", local);

  // The message may take what is left up to byte 1022; byte 1023 stays the
  // terminator, so a long message is cut without a mark.
  const std::size_t used = std::strlen(entry);
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(entry + used, sizeof entry - used, format, arguments);
  va_end(arguments);

  // Binary on every system, with the line ends written below, so the file has the
  // same bytes everywhere. Other programs may read it while it is open.
  if (logStream == NULL) logStream = CreateLogFile();
  // A write that failed once leaves the file as it is for the rest of the process.
  if (logStream == NULL || std::ferror(logStream)) return;

  // Every line feed is stored as carriage return and line feed, as a Windows
  // text-mode file holds it; the entry then ends with one more line end.
  char lines[2 * sizeof entry + 2];
  std::size_t length = 0;
  for (const char* c = entry; *c != '\0'; ++c) {
    if (*c == '\n') lines[length++] = '\r';
    lines[length++] = *c;
  }
  lines[length++] = '\r';
  lines[length++] = '\n';
  std::fwrite(lines, 1, length, logStream);
  std::fflush(logStream);
}

namespace {
std::string lastRefusal;
unsigned refusals = 0;
}  // namespace

void WriteRefusal(const std::string& path, const std::string& piece, const char* reason) {
  // Paths as they read, separators and all; whatever else could break the entry is
  // escaped as in any outside text.
  const std::string shownPath = LogText(path, false);
  const std::string shownPiece = LogText(piece, false);
  WriteLog(4, "Path %s refused at %s: %s.", shownPath.c_str(), shownPiece.c_str(), reason);
  lastRefusal = "Path " + shownPath + " refused at " + shownPiece + ": " + reason + ".";
  ++refusals;
}

const std::string& LastRefusal() { return lastRefusal; }
unsigned RefusalCount() { return refusals; }

void ResetLog() {
  if (!IsLogFolderTrusted()) return;
  const std::string path = GetLogFolder() + kPathSeparator + LogFileName;
  // Whatever is not a folder goes, a link or a FIFO as itself, never what it names;
  // a folder that bears the log's name stays.
  _unlink(path.c_str());
}

namespace {

// Whether the log's bytes are UTF-8: always here; on Windows where the process's ANSI
// code page is (its manifest asks for it, Windows 10 1903 and later), else the log
// is in a code page of its own and is not re-encoded.
bool LogIsUtf8() {
#ifdef _WIN32
  return GetACP() == CP_UTF8;
#else
  return true;
#endif
}

// The length of the UTF-8 sequence at `at` and its code point; 0 when the bytes there
// are no valid sequence (a stray or cut byte, an overlong form, a surrogate).
std::size_t Utf8Sequence(const std::string& text, std::size_t at, unsigned long& point) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  // The sequence's length, the bits its lead byte holds, and the least code point
  // that needs that length.
  std::size_t length = 4;
  point = lead & 0x07u;
  unsigned long least = 0x10000;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0Fu;
    least = 0x800;
  } else if (lead < 0xF0 || lead > 0xF4) {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    point = (point << 6) | (next & 0x3Fu);
  }
  if (point < least || point > 0x10FFFFul || (point >= 0xD800ul && point <= 0xDFFFul)) return 0;
  return length;
}

// Characters that some readers take for a line end (the C1 controls with NEL, the line
// and paragraph separators) or that turn the text around on screen (the directional
// marks, embeddings, overrides and isolates), so that a name could show as an entry.
bool MisleadsAReader(unsigned long point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F ||
         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

void Escape(unsigned char c, std::string& text) {
  static const char digits[] = "0123456789abcdef";
  text += "\\x";
  text += digits[c >> 4];
  text += digits[c & 0x0F];
}

}  // namespace

std::string LogText(const std::string& outside, bool escapeBackslash) {
  const bool utf8 = LogIsUtf8();
  std::string text;
  text.reserve(outside.size());
  for (std::size_t i = 0; i < outside.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(outside[i]);
    if (!utf8 && AnsiCharLength(outside, i) == 2) {
      // A character of a double-byte code page: its second byte may read as a
      // backslash or a letter, and is neither.
      text.append(outside, i, 2);
      ++i;
    } else if (c == '\\' && escapeBackslash) {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c < 0x20 || c == 0x7F || (i == 0 && c == '[' && outside.size() > 2 && outside[2] == ']')) {
      // Text that begins like "[2]" could begin a line that reads like an entry.
      Escape(c, text);
    } else if (c >= 0x80 && utf8) {
      // The log is UTF-8: a byte that is no part of a valid character, and every
      // byte of one that could mislead a reader, is written as an escape.
      unsigned long point = 0;
      const std::size_t length = Utf8Sequence(outside, i, point);
      if (length == 0 || MisleadsAReader(point)) {
        const std::size_t count = length == 0 ? 1 : length;
        for (std::size_t k = 0; k < count; ++k) Escape(static_cast<unsigned char>(outside[i + k]), text);
      } else {
        text.append(outside, i, length);
      }
      i += (length == 0 ? 1 : length) - 1;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
