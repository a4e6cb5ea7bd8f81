#ifndef ZELVO_LOG_LOGWRITER_H
#define ZELVO_LOG_LOGWRITER_H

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

// Deletes the previous run's log file; called once, before any entry is written.
void ResetLog();

#endif
