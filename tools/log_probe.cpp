// Writes log entries through the updater's own log writer, for the tests of the
// log's exact bytes: resets the log, then writes one entry per "LEVEL=TEXT"
// argument with the format "%s".
#include <cstdlib>
#include <cstring>

#include "log/LogWriter.h"

int main(int argc, char** argv) {
  ResetLog();
  for (int i = 1; i < argc; ++i) {
    const char* separator = std::strchr(argv[i], '=');
    if (separator == nullptr) return 2;
    WriteLog(std::atoi(argv[i]), "%s", separator + 1);
  }
  return 0;
}
