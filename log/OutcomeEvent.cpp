#include "log/OutcomeEvent.h"

#include "platform/win32.h"

const char EventSourceName[] = "Zelvo Updater";

namespace {

WORD TypeOf(int id) {
  switch (id) {
    case kEventUnreachable:
      return EVENTLOG_WARNING_TYPE;
    case kEventDownloadRefused:
    case kEventNotInstalled:
    case kEventRecordOrPath:
      return EVENTLOG_ERROR_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

void ReportOutcome(int id, const std::string& message) {
  // Opens whether or not the MSI registered the source: the event is still written,
  // and only the viewer's lookup of the message table misses.
  HANDLE source = RegisterEventSourceA(NULL, EventSourceName);
  if (source == NULL) return;
  // The message table's text for every id is its one string, so the event reads the
  // same wherever it is shown, and the id alone is what a query selects by.
  LPCSTR strings[1] = {message.c_str()};
  ReportEventA(source, TypeOf(id), 0, static_cast<DWORD>(id), NULL, 1, 0, strings, NULL);
  DeregisterEventSource(source);
}
