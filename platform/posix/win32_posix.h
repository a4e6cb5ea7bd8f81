// POSIX stand-in for the few Windows calls the updater makes. Only the calls,
// flags and arguments the updater uses; anything else fails cleanly with
// ERROR_INVALID_PARAMETER. The last-error codes are Windows codes, so a log line
// reads the same on both systems.
#ifndef ZELVO_PLATFORM_WIN32_POSIX_H
#define ZELVO_PLATFORM_WIN32_POSIX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef int BOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BYTE;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t WCHAR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef void* LPVOID;
typedef void* HWND;
typedef std::uint32_t REGSAM;
typedef std::uint16_t INTERNET_PORT;
typedef void* HINTERNET;
typedef std::uintptr_t DWORD_PTR;
typedef std::uint32_t UINT;
typedef void* HANDLE;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;
typedef std::uint16_t WORD;
typedef DWORD ACCESS_MASK;
typedef void* PSID;
typedef void* PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION;
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef void* HLOCAL;

struct ZelvoRegistryKey;
typedef ZelvoRegistryKey* HKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define WINAPI
#define CALLBACK

// ---- error codes ----------------------------------------------------------
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_ACCESS_DENIED 5L
// Never given by the stand-in, which has no share modes: a file is never held so.
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_MORE_DATA 234L
#define ERROR_NOT_OWNER 288L
#define ERROR_WINHTTP_TIMEOUT 12002L
#define ERROR_WINHTTP_INVALID_URL 12005L
#define ERROR_WINHTTP_NAME_NOT_RESOLVED 12007L
#define ERROR_WINHTTP_CANNOT_CONNECT 12029L
#define ERROR_WINHTTP_CONNECTION_ERROR 12030L
#define ERROR_WINHTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_WINHTTP_REDIRECT_FAILED 12156L
#define ERROR_WINHTTP_LOGIN_FAILURE 12015L
#define ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT 12166L
#define ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT 12167L
#define ERROR_WINHTTP_INCORRECT_HANDLE_STATE 12019L
#define ERROR_WINHTTP_HEADER_NOT_FOUND 12150L
#define ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR 12178L
#define ERROR_WINHTTP_AUTODETECTION_FAILED 12180L

DWORD GetLastError();
void SetLastError(DWORD code);

// ---- handles ----------------------------------------------------------------
// Releases any handle the stand-in made. Every call that takes a handle fails a
// value the stand-in never made, or one already closed, with ERROR_INVALID_HANDLE,
// as Windows does.
BOOL CloseHandle(HANDLE handle);

// ---- clock and sleep --------------------------------------------------------
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 0x102u
#define WAIT_IO_COMPLETION 0xC0u
#define WAIT_FAILED 0xFFFFFFFFu
DWORD GetTickCount();
// Milliseconds on the same monotonic clock, without GetTickCount's wrap after 49 days.
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
// The wall clock as the machine's local time zone (TZ, else /etc/localtime) has it.
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;
void GetLocalTime(LPSYSTEMTIME time);

// ---- waitable timers ----------------------------------------------------------
typedef void (*PTIMERAPCROUTINE)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE routine,
                      LPVOID argument, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// ---- processes ----------------------------------------------------------------
typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  std::uint16_t wShowWindow;
  std::uint16_t cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;
typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// Waits for a process to end (INFINITE only), or tries to take a mutex (0 only).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// ---- the pass's mutex ------------------------------------------------------
// A named mutex of the global namespace ("Global\\" and a name) is a lock file of
// that name in $ZELVO_SYSROOT/var/lib, a folder only the machine's administrators
// may create files in. The lock is a write lock of the whole file (fcntl, on its open
// description): the system drops it when the holder ends, however it ends, as
// Windows abandons a mutex, and nobody who may only read the file can hold one.
// A mutex of a private namespace ("<prefix>\\" and a name) is the same lock file:
// the lock folder's rights already keep its names to administrators.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// ---- private namespaces -----------------------------------------------------
// Only what the pass's lock needs. A boundary holds SIDs; a namespace is made only
// by an administrator (root or the updater's own user) with a boundary that holds
// the Administrators SID, and names the prefix that CreateMutexA then takes while
// it is open in this process. Another process makes its own: POSIX has no
// namespace to share, and the lock files are shared anyway.
typedef std::uint32_t ULONG;
typedef unsigned char BOOLEAN;
#define SECURITY_MAX_SID_SIZE 68
HANDLE CreateBoundaryDescriptorW(LPCWSTR name, ULONG flags);
BOOL AddSIDToBoundaryDescriptor(HANDLE* boundary, PSID sid);
void DeleteBoundaryDescriptor(HANDLE boundary);
HANDLE CreatePrivateNamespaceW(LPSECURITY_ATTRIBUTES attributes, LPVOID boundary, LPCWSTR prefix);
HANDLE OpenPrivateNamespaceW(LPVOID boundary, LPCWSTR prefix);
BOOLEAN ClosePrivateNamespace(HANDLE space, ULONG flags);

// ---- folders held open -------------------------------------------------------
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;
typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
#define FILE_APPEND_DATA 0x0004u
#define CREATE_NEW 1u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_TYPE_UNKNOWN 0x0u
#define FILE_TYPE_DISK 0x1u
#define FILE_TYPE_CHAR 0x2u
#define FILE_TYPE_PIPE 0x3u
// Opens an existing object, in one of three ways only:
// - a folder (FILE_FLAG_BACKUP_SEMANTICS) with FILE_LIST_DIRECTORY, to hold it and
//   read its attributes;
// - a folder with READ_CONTROL | WRITE_DAC and FILE_FLAG_OPEN_REPARSE_POINT, to read
//   and set its security;
// - a file with FILE_APPEND_DATA | READ_CONTROL and FILE_FLAG_OPEN_REPARSE_POINT, to
//   append to it; a FIFO without a reader fails at once.
// - a new file (CREATE_NEW, FILE_ATTRIBUTE_NORMAL) with GENERIC_READ | GENERIC_WRITE
//   and the security of ZELVO_ADMIN_FILE_SDDL: mode 0600, never through a link.
// - a file with GENERIC_READ, FILE_SHARE_READ and FILE_FLAG_OPEN_REPARSE_POINT, to
//   read it; a FIFO fails at once. POSIX has no share modes: the rights of the
//   folders above are what keep others from changing it meanwhile.
// - a file with GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ and
//   FILE_FLAG_OPEN_REPARSE_POINT, to read and write it in place; a FIFO fails at once.
// With FILE_FLAG_OPEN_REPARSE_POINT a link is never followed: a folder's link is
// opened itself, a file's fails. A link, and a folder mounted where it stands, has
// FILE_ATTRIBUTE_REPARSE_POINT.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
// The path of what the handle holds, every link on the way resolved. Flags as the
// updater uses them: FILE_NAME_NORMALIZED | VOLUME_NAME_DOS.
#define FILE_NAME_NORMALIZED 0x0
#define VOLUME_NAME_DOS 0x0
DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size, DWORD flags);
#define DUPLICATE_SAME_ACCESS 0x2u
// A second handle of a file that CreateFileA opened, in the same process only.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);
DWORD GetFileType(HANDLE file);
// FSCTL_GET_REPARSE_POINT alone, on a handle that CreateFileA opened without
// following: a symbolic link gives its target as written (the layout of
// platform/ReparseData.h, relative when it does not start at the root); the root of
// a mounted file system a mount point whose target is a volume, as a mounted folder
// has on Windows. Anything else fails with ERROR_NOT_A_REPARSE_POINT.
#define FSCTL_GET_REPARSE_POINT 0x900A8u
#define ERROR_NOT_A_REPARSE_POINT 4390u
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPVOID overlapped);
// The attributes of a name, the last piece not followed; INVALID_FILE_ATTRIBUTES
// when there is nothing of that name.
DWORD GetFileAttributesA(LPCSTR name);
// Creates a folder that only its owner may change (mode 0755). The security given
// must be NULL or come from ConvertStringSecurityDescriptorToSecurityDescriptorA.
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES attributes);
// Renames a file within the folders held open, flags 0 alone: fails when the new
// name exists, as Windows does. Neither name is followed.
BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags);

// ---- security ----------------------------------------------------------------
// Owners and rights as Windows reports them, made from the POSIX owner and mode:
// root and the updater's own user are SYSTEM (S-1-5-18), any other user
// S-1-22-1-<uid>, a group S-1-22-2-<gid>, others Everyone (S-1-1-0). A write bit
// becomes the rights to add, write and delete; an owner may always change the
// security (WRITE_DAC), as chmod lets it.
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;
typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER;
typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE;
typedef enum {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_KERNEL_OBJECT = 6
} SE_OBJECT_TYPE;
typedef enum {
  WinWorldSid = 1,
  WinCreatorOwnerSid = 3,
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26
} WELL_KNOWN_SID_TYPE;
#define OWNER_SECURITY_INFORMATION 0x1u
#define DACL_SECURITY_INFORMATION 0x4u
#define ACCESS_ALLOWED_ACE_TYPE 0x0u
#define ACCESS_DENIED_ACE_TYPE 0x1u
#define INHERIT_ONLY_ACE 0x08u
#define SDDL_REVISION_1 1u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_ALL 0x10000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_READ 0x80000000u
#define FILE_ADD_FILE 0x0002u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_WRITE_EA 0x0010u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_CREATE_LINK 0x0020u

DWORD GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// Only the owner of a mutex handle (SE_KERNEL_OBJECT); the owner and the DACL of a
// file or folder that CreateFileA opened (SE_FILE_OBJECT).
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u
// Gives a folder that CreateFileA opened with WRITE_DAC the DACL of
// ZELVO_ADMIN_FOLDER_SDDL (mode 0755), taken from its descriptor, protected.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group, PACL dacl,
                      PACL sacl);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl, BOOL* defaulted);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);
// Only SYSTEM's and the Administrators' SIDs, without a domain.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size);
BOOL EqualSid(PSID first, PSID second);
// Only the descriptor that gives SYSTEM and Administrators all rights and the
// machine's users read rights; what a folder of mode 0755 owned by root allows.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, std::uint32_t* size);
HLOCAL LocalFree(HLOCAL memory);

// The account the process runs as: its user, and the owner of what it creates; both
// are SYSTEM in the stand-in's terms.
typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER;
typedef struct _TOKEN_OWNER {
  PSID Owner;
} TOKEN_OWNER;
typedef enum { TokenUser = 1, TokenOwner = 4 } TOKEN_INFORMATION_CLASS;
#define TOKEN_QUERY 0x0008u
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                         LPDWORD returned);

// ---- C runtime: access tests, folders, listing and deletion ------------------
int _access(const char* path, int mode);
int _mkdir(const char* path);
int _chdir(const char* path);
int _rmdir(const char* path);
// Deletes a file or a symbolic link; never a folder, as on Windows.
int _unlink(const char* path);
char* _getcwd(char* buffer, int size);

// Opening a file by descriptor, with the Windows runtime's flag values. A name that
// is a symbolic link is never followed.
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_BINARY 0x8000
#define _O_APPEND 0x0008
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
int _open(const char* path, int flags, int mode);
int _close(int descriptor);
std::FILE* _fdopen(int descriptor, const char* mode);
// A descriptor for a file handle that CreateFileA opened; the descriptor owns it from
// then on. _O_APPEND is the only flag, and files opened to append take it.
int _open_osfhandle(std::intptr_t handle, int flags);
// Cuts or grows the file the descriptor names to `size` bytes.
int _chsize(int descriptor, long size);

#define _A_NORMAL 0x00u
#define _A_RDONLY 0x01u
#define _A_SUBDIR 0x10u
#define _A_ARCH 0x20u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
typedef std::int64_t __time64_t;
typedef std::uint32_t _fsize_t;
struct _finddata64i32_t {
  unsigned attrib;
  __time64_t time_create;
  __time64_t time_access;
  __time64_t time_write;
  _fsize_t size;
  char name[260];
};
// Lists the current folder; only the pattern "*" is offered.
std::intptr_t _findfirst64i32(const char* pattern, _finddata64i32_t* data);
int _findnext64i32(std::intptr_t handle, _finddata64i32_t* data);
int _findclose(std::intptr_t handle);

// ---- shell folders and environment ----------------------------------------
#define CSIDL_COMMON_APPDATA 0x0023
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// ---- registry ---------------------------------------------------------------
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define KEY_READ 0x20019u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_64KEY 0x0100u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_DWORD 4u
#define REG_LINK 6u
#define REG_OPTION_OPEN_LINK 0x0008u

// `root` is HKEY_LOCAL_MACHINE or a key opened before. `options` 0 or
// REG_OPTION_OPEN_LINK: the same here, for a key is never opened through a link
// (anything but a folder where a key's folder should be, a symbolic link or a file,
// fails as access denied), so a key opened is never a link either. Of names that
// differ only in case, the administrators' is the one found; two of theirs fail as
// access denied. Values are REG_SZ. A value's name that holds
// something other than a file or a folder (a FIFO, a socket) is a value that cannot be
// read: access denied; a folder is a key, no value.
LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
LONG RegCloseKey(HKEY key);
// The key's owner and rights; in the stand-in a value file that another may write
// is a right of theirs to set values on the key.
LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION wanted, PSECURITY_DESCRIPTOR descriptor, LPDWORD size);

// ---- event log --------------------------------------------------------------
// An event becomes one entry of the systemd journal, sent to the native socket
// $ZELVO_SYSROOT/run/systemd/journal/socket: MESSAGE the first string, PRIORITY
// from the type (3 error, 4 warning, 6 information), SYSLOG_IDENTIFIER
// "zelvo-updater" and ZELVO_EVENT_ID the id's low 16 bits. Where no journal listens,
// or its folder is not root's alone, the source opens and nothing is written.
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR sourceName);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId, PSID user, WORD count, DWORD dataSize,
                  LPCSTR* strings, LPVOID data);
BOOL DeregisterEventSource(HANDLE source);

// ---- text conversion --------------------------------------------------------
// The stand-in's ANSI code page is UTF-8, as the paths it is given are.
#define CP_ACP 0u
#define CP_UTF8 65001u
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                        int targetLength);
// WCHARs back to UTF-8 (CP_ACP or CP_UTF8), `sourceLength` of them, no terminator
// added; a WCHAR that is no character fails with ERROR_NO_UNICODE_TRANSLATION.
#define ERROR_NO_UNICODE_TRANSLATION 1113u
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target, int targetLength,
                        LPCSTR defaultChar, LPBOOL usedDefault);
// Never: UTF-8 is no double-byte code page, and no byte of a longer character is
// below 0x80, so none is ever taken for a separator or a letter.
BOOL IsDBCSLeadByte(BYTE testChar);

// ---- WinHTTP ---------------------------------------------------------------
#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0u
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1u
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3u
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass,
                      DWORD flags);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available);
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read);
BOOL WinHttpCloseHandle(HINTERNET handle);

// A proxy's settings: WinHttpOpen takes NAMED_PROXY with one "host:port" (and a
// bypass list, or none); WinHttpGetDefaultProxyConfiguration and
// WinHttpGetProxyForUrl answer with them.
typedef struct {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
} WINHTTP_PROXY_INFO;
// Only WINHTTP_OPTION_AUTOLOGON_POLICY at WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW, on a request.
#define WINHTTP_OPTION_AUTOLOGON_POLICY 77u
#define WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW 0u
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);

// The machine's static proxy setting: on POSIX the environment (http_proxy, and
// no_proxy else NO_PROXY, as curl reads them), NAMED_PROXY with the proxy as the
// variable gives it and the bypass list as it stands, or NO_PROXY. The strings are
// freed with GlobalFree.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo);

// The answer of a PAC file for one URL. Only WINHTTP_AUTOPROXY_CONFIG_URL with
// lpszAutoConfigUrl "http://host[:port]/path". The script is fetched directly, once
// per session and URL, at most 1 MiB, and run in a child without rights, files or
// time to spare. lpszProxy then lists the proxies in the script's order, separated
// by ';', "DIRECT" where the script says DIRECT; NO_PROXY when it says only DIRECT.
// Fails with 12167 when the script cannot be fetched, 12166 when it does not run to
// an answer that is a proxy list, 12015 when its server asks for a sign-in that
// fAutoLogonIfChallenged does not allow.
typedef struct {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
} WINHTTP_AUTOPROXY_OPTIONS;
#define WINHTTP_AUTOPROXY_AUTO_DETECT 0x00000001u
#define WINHTTP_AUTOPROXY_CONFIG_URL 0x00000002u
#define WINHTTP_AUTO_DETECT_TYPE_DHCP 0x00000001u
#define WINHTTP_AUTO_DETECT_TYPE_DNS_A 0x00000002u
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* proxyInfo);

// The answer's status code, as a number (WINHTTP_QUERY_STATUS_CODE |
// WINHTTP_QUERY_FLAG_NUMBER into a DWORD), and the first of the answer's headers
// below as text, each byte widened as it is, or Content-Length as a number. A
// header that is not there fails with 12150; a buffer too small (or none) with
// ERROR_INSUFFICIENT_BUFFER and the bytes needed, terminator included.
#define WINHTTP_QUERY_CONTENT_LENGTH 5u
#define WINHTTP_QUERY_DATE 9u
#define WINHTTP_QUERY_LAST_MODIFIED 11u
#define WINHTTP_QUERY_STATUS_CODE 19u
#define WINHTTP_QUERY_RETRY_AFTER 36u
#define WINHTTP_QUERY_CONTENT_RANGE 53u
#define WINHTTP_QUERY_ETAG 54u
#define WINHTTP_QUERY_FLAG_NUMBER 0x20000000u
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr
#define WINHTTP_NO_OUTPUT_BUFFER nullptr
// Request headers "Name: value", each line ended by CR LF, added to every later
// send of the request: only WINHTTP_ADDREQ_FLAG_ADD, the length in characters or
// -1 for text that a zero ends. A value that holds a line break or a zero is refused.
#define WINHTTP_ADDREQ_FLAG_ADD 0x20000000u
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers);
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                         LPDWORD index);

// Signing in to a proxy that answered 407: the schemes its Proxy-Authenticate
// headers offer, and the machine's own account for one of them (no user, no
// password). On POSIX only Negotiate can be answered, with a Kerberos ticket taken
// from the machine's keytab; the next WinHttpSendRequest on the same handle carries
// it.
#define WINHTTP_AUTH_SCHEME_BASIC 0x00000001u
#define WINHTTP_AUTH_SCHEME_NTLM 0x00000002u
#define WINHTTP_AUTH_SCHEME_PASSPORT 0x00000004u
#define WINHTTP_AUTH_SCHEME_DIGEST 0x00000008u
#define WINHTTP_AUTH_SCHEME_NEGOTIATE 0x00000010u
#define WINHTTP_AUTH_TARGET_SERVER 0x00000000u
#define WINHTTP_AUTH_TARGET_PROXY 0x00000001u
BOOL WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supportedSchemes, LPDWORD firstScheme, LPDWORD authTarget);
BOOL WinHttpSetCredentials(HINTERNET request, DWORD authTargets, DWORD authScheme, LPCWSTR userName,
                           LPCWSTR password, LPVOID authParams);

typedef void* HGLOBAL;
HGLOBAL GlobalFree(HGLOBAL memory);

// The DNS domain of the machine (ComputerNameDnsDomain only): on POSIX the part of
// the host's canonical name after its first dot, or "" when it has none.
typedef enum { ComputerNameDnsDomain = 2 } COMPUTER_NAME_FORMAT;
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT nameType, LPSTR buffer, LPDWORD size);

// ---- Authenticode (WinVerifyTrust) -------------------------------------------
// A file's signature checked against the machine's trusted roots, which in the
// stand-in are the certificates in $ZELVO_SYSROOT/etc/ssl/certs/ca-certificates.crt.
// Only the generic verify action on a file named and held by the caller, with
// no UI, the machine's revocation policy, and the verify and close state actions.
typedef struct _GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
} GUID;
typedef LONG HRESULT;
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0xaac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }
#define WTD_UI_NONE 2u
#define WTD_REVOKE_NONE 0u
// The whole chain's revocation is checked against the CRLs in the machine's bundle of
// trusted roots (PEM); a certificate whose issuer has none there fails as offline.
#define WTD_REVOKE_WHOLECHAIN 1u
#define WTD_REVOCATION_CHECK_CHAIN 0x40u
#define CERT_E_REVOKED (static_cast<LONG>(0x800B010Cu))
#define CRYPT_E_REVOCATION_OFFLINE (static_cast<LONG>(0x80092013u))
#define WTD_CHOICE_FILE 1u
#define WTD_STATEACTION_VERIFY 1u
#define WTD_STATEACTION_CLOSE 2u
#define TRUST_E_NOSIGNATURE (static_cast<LONG>(0x800B0100u))
#define TRUST_E_SUBJECT_FORM_UNKNOWN (static_cast<LONG>(0x800B0003u))
#define TRUST_E_BAD_DIGEST (static_cast<LONG>(0x80096010u))
#define CERT_E_EXPIRED (static_cast<LONG>(0x800B0101u))
#define CERT_E_UNTRUSTEDROOT (static_cast<LONG>(0x800B0109u))
#define CERT_E_CHAINING (static_cast<LONG>(0x800B010Au))
#define CERT_E_WRONG_USAGE (static_cast<LONG>(0x800B0110u))

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
} WINTRUST_DATA;

// Of a certificate, only its encoding: that is all the updater reads of it.
typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  HANDLE hCertStore;
} CERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
} CRYPT_PROVIDER_CERT;

typedef struct _CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
} CRYPT_PROVIDER_SGNR;

typedef struct _CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD csSigners;
} CRYPT_PROVIDER_DATA;

// ERROR_SUCCESS, or the HRESULT of the first check the file fails. With the
// verify state action the state stays for the helpers below until the close.
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provider, DWORD signer,
                                                   BOOL counterSigner, DWORD counterSignerIndex);

#endif
