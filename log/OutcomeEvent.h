#ifndef ZELVO_LOG_OUTCOMEEVENT_H
#define ZELVO_LOG_OUTCOMEEVENT_H

#include <string>

// What a pass ended with, as the event ids that admins' queries and runbooks name;
// the same numbers in the Windows Application log and in the journal.
enum OutcomeEventId {
  kEventUpdated = 1000,          // information: the offered release is installed
  kEventCleaned = 1001,          // information: nothing offered, the product's folder cleaned
  kEventUnreachable = 1002,      // warning: no usable answer after the last retry
  kEventDownloadRefused = 1003,  // error: the download was cut off or failed a check
  kEventNotInstalled = 1004,     // error: the checked setup did not start, or the new version is not there
  kEventRecordOrPath = 1005,     // error: no record, a path refused, or a folder unlisted
  kEventPolicy = 1006,           // information: policy kept the pass from updating
};

// The event source's name, as the MSI registers it.
extern const char EventSourceName[];

// Writes one event with `message` as its text; never reports a failure, and where
// no event log or journal takes it, nothing else happens.
void ReportOutcome(int id, const std::string& message);

#endif
