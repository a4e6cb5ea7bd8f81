#include "log/LogWriter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "log/LogFolder.h"
#include "platform/win32.h"

const char LogFileName[] = "zelvo_update_log.txt";

namespace {

char entry[1024];
// Built before the stream, so destroyed after it at exit: the lock never goes
// while the stream it guards is still there.
boost::mutex logLock;
std::unique_ptr<std::ofstream> logStream;

std::string LogFilePath() { return GetLogFolder() + kPathSeparator + LogFileName; }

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

  if (!logStream) logStream.reset(new std::ofstream());
  if (!logStream->is_open()) {
    // Binary on every system, with the line ends written below, so the file has
    // the same bytes everywhere. Other programs may read it while it is open.
    logStream->open(LogFilePath().c_str(), std::ios::out | std::ios::app | std::ios::binary);
    if (logStream->is_open()) {
      logStream->clear();
    } else {
      logStream->setstate(std::ios::failbit);
      return;
    }
  }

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
  logStream->write(lines, static_cast<std::streamsize>(length));
  logStream->flush();
}

void ResetLog() {
  const std::string path = LogFilePath();
  // A file deletion: a folder that bears the log's name stays.
  if (_access(path.c_str(), 0) != -1) _unlink(path.c_str());
}

std::string LogText(const std::string& outside) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(outside.size());
  for (std::size_t i = 0; i < outside.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(outside[i]);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c < 0x20 || c == 0x7F || (i == 0 && c == '[' && outside.size() > 2 && outside[2] == ']')) {
      // Text that begins like "[2]" could begin a line that reads like an entry.
      text += "\\x";
      text += digits[c >> 4];
      text += digits[c & 0x0F];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
