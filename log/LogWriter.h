#ifndef ZELVO_LOG_LOGWRITER_H
#define ZELVO_LOG_LOGWRITER_H

#include <string>

// Levels as the callers use them: 1 detail (never written), 2 information,
// 3 warning, 4 error.
typedef int LogLevel;

extern const char LogFileName[];

// Writes one entry to the log file; never reports a failure. Level 1 is dropped.
void WriteLog(LogLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Outside text (an answer, a url) as it may stand in an entry: a backslash, line
// ends, tabs and other control bytes are written as escapes ("\\", "\n", "\x1b"),
// and so is the "[" of a start like "[2]", so that no outside text can start a line
// that reads like an entry.
// Without `escapeBackslash` a backslash stays as it is, as in a Windows path.
std::string LogText(const std::string& outside, bool escapeBackslash = true);

// The one entry for a path the pass will not act on: the path, the piece of it that
// was refused, and why, so that an administrator can tell why a pass did nothing.
void WriteRefusal(const std::string& path, const std::string& piece, const char* reason);
// The text of the pass's last such entry, "" before the first, and how many there
// were; the pass's outcome event repeats it.
const std::string& LastRefusal();
unsigned RefusalCount();

// Deletes the previous run's log file; called once, before any entry is written.
void ResetLog();

#endif
