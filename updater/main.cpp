#include "updater/Updater.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

// Takes no arguments and exits with 0 whatever the pass met: the log tells.
int main() {
#ifdef _WIN32
  // The updater runs as SYSTEM from a folder that is not System32. WINHTTP and
  // WINTRUST are no KnownDLLs and are delay-loaded, so that they are looked up only
  // from here on, and only in System32: never in the exe's own folder or the current one. The current folder
  // also leaves the search of the setup program, which inherits what SetDllDirectoryW
  // sets (the default directories stay with this process).
  SetDllDirectoryW(L"");
  // SetDefaultDllDirectories is looked up, not imported: Windows 7 without KB2533623
  // lacks it, and an exe that imports it does not start there at all. Without it,
  // both are loaded at once by their full System32 paths, the DLLs they need searched
  // from System32 first; the delay-load then finds the module of that name already
  // loaded and searches no folder.
  typedef BOOL(WINAPI * SetDirectories)(DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC setDirectories = kernel != NULL ? GetProcAddress(kernel, "SetDefaultDllDirectories") : NULL;
  if (setDirectories == NULL ||
      !reinterpret_cast<SetDirectories>(reinterpret_cast<void*>(setDirectories))(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH - 14) {
      for (const wchar_t* name : {L"\\winhttp.dll", L"\\wintrust.dll"}) {
        const std::wstring path = std::wstring(system, length) + name;
        LoadLibraryExW(path.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
      }
    }
  }
  // Where Windows has RedirectionGuard, this process follows no junction that a
  // non-administrator made. Older Windows lacks the call or the policy; the pass goes
  // on without it, as the path checks still refuse every reparse point on the way.
  typedef BOOL(WINAPI * SetPolicy)(int, PVOID, SIZE_T);
  const FARPROC found = kernel != NULL ? GetProcAddress(kernel, "SetProcessMitigationPolicy") : NULL;
  if (found != NULL) {
    const int redirectionTrustPolicy = 16;  // ProcessRedirectionTrustPolicy
    DWORD enforce = 1;                      // EnforceRedirectionTrust
    reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(found))(redirectionTrustPolicy, &enforce, sizeof enforce);
  }
#endif
  Updater updater;
#ifdef ZELVO_SETUP_PUBLISHER
  updater.setupPublisher = ZELVO_SETUP_PUBLISHER;
  updater.setupThumbprints = ZELVO_SETUP_THUMBPRINTS;
#endif
#ifdef ZELVO_SETUP_REVOCATION_CHAIN
  updater.setupRevocation = true;
#endif
  updater.Run();
  return 0;
}
