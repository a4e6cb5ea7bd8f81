// The Windows interface of the updater. On Windows it is the system's own headers;
// elsewhere it is our POSIX stand-in, which offers the same names with the same
// contracts, so the updater's code is the same text on both.
#ifndef ZELVO_PLATFORM_WIN32_H
#define ZELVO_PLATFORM_WIN32_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>
#include <winioctl.h>
#include <shlobj.h>
#include <io.h>
#include <direct.h>
#include <process.h>
#include <aclapi.h>
#include <sddl.h>
#include <fcntl.h>
#include <sys/stat.h>
#else
#include "platform/posix/win32_posix.h"
#endif

// The separator the updater puts between path pieces and looks for in the
// installation path: the file system's own, not the registry's.
#ifdef _WIN32
const char kPathSeparator = '\\';
#else
const char kPathSeparator = '/';
#endif

#endif
