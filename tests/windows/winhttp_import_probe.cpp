// Imports WINHTTP the ordinary way, as the updater did before it delay-loaded it:
// Windows resolves the import before main, looking in the program's own folder
// first. Exits 0 when the WinHTTP it got opens a session.
#include <windows.h>
#include <winhttp.h>

int main() {
  HINTERNET session = WinHttpOpen(L"probe", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == NULL) return 1;
  WinHttpCloseHandle(session);
  return 0;
}
