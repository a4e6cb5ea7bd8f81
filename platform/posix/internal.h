// Shared by the stand-in's families; never included by the updater's own code.
#ifndef ZELVO_PLATFORM_POSIX_INTERNAL_H
#define ZELVO_PLATFORM_POSIX_INTERNAL_H

#include <string>

#include "platform/posix/win32_posix.h"

namespace zelvo_posix {

// The Windows code closest to an errno value from a file or folder call.
DWORD ErrorFromErrno(int error);

// The folder that stands for the machine's root: $ZELVO_SYSROOT, or "" for "/".
std::string SystemRoot();

}  // namespace zelvo_posix

#endif
