// A winhttp.dll that a user could plant beside the updater: loaded, it leaves a file
// "planted-dll-loaded" beside itself, and every call fails. The real updater must
// never load it; a program that imports WINHTTP the ordinary way shows whether Wine
// would (tests/windows/passes.sh).
#include <windows.h>

#include <string>

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    char path[MAX_PATH + 1] = {0};
    GetModuleFileNameA(self, path, MAX_PATH);
    std::string marker = path;
    marker = marker.substr(0, marker.rfind('\\') + 1) + "planted-dll-loaded";
    HANDLE file = CreateFileA(marker.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return TRUE;
}

__declspec(dllexport) void* WINAPI WinHttpOpen(const wchar_t*, DWORD, const wchar_t*, const wchar_t*, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return NULL;
}
__declspec(dllexport) void* WINAPI WinHttpConnect(void*, const wchar_t*, WORD, DWORD) { return NULL; }
__declspec(dllexport) void* WINAPI WinHttpOpenRequest(void*, const wchar_t*, const wchar_t*, const wchar_t*,
                                                      const wchar_t*, const wchar_t**, DWORD) {
  return NULL;
}
__declspec(dllexport) BOOL WINAPI WinHttpSendRequest(void*, const wchar_t*, DWORD, void*, DWORD, DWORD, DWORD_PTR) {
  return FALSE;
}
__declspec(dllexport) BOOL WINAPI WinHttpReceiveResponse(void*, void*) { return FALSE; }
__declspec(dllexport) BOOL WINAPI WinHttpQueryDataAvailable(void*, DWORD*) { return FALSE; }
__declspec(dllexport) BOOL WINAPI WinHttpReadData(void*, void*, DWORD, DWORD*) { return FALSE; }
__declspec(dllexport) BOOL WINAPI WinHttpCloseHandle(void*) { return FALSE; }

}  // extern "C"
