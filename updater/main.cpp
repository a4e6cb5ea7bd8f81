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
  // Where Windows has RedirectionGuard, this process follows no junction that a
  // non-administrator made. Older Windows lacks the call or the policy; the pass goes
  // on without it, as the path checks still refuse every reparse point on the way.
  typedef BOOL(WINAPI * SetPolicy)(int, PVOID, SIZE_T);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel != NULL ? GetProcAddress(kernel, "SetProcessMitigationPolicy") : NULL;
  if (found != NULL) {
    const int redirectionTrustPolicy = 16;  // ProcessRedirectionTrustPolicy
    DWORD enforce = 1;                      // EnforceRedirectionTrust
    reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(found))(redirectionTrustPolicy, &enforce, sizeof enforce);
  }
#endif
  Updater updater;
  updater.Run();
  return 0;
}
