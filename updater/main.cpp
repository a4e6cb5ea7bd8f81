#include "updater/Updater.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Takes no arguments and exits with 0 whatever the pass met: the log tells.
int main() {
#ifdef _WIN32
  // The updater runs as SYSTEM from a folder that is not System32. WINHTTP is not a
  // KnownDLL and is delay-loaded, so that it is looked up only from here on, and only
  // in System32: never in the exe's own folder or the current one. The current folder
  // also leaves the search of the setup program, which inherits what SetDllDirectoryW
  // sets (the default directories stay with this process).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
#endif
  Updater updater;
  updater.Run();
  return 0;
}
