#ifndef ZELVO_INSTALL_SETUPLAUNCHER_H
#define ZELVO_INSTALL_SETUPLAUNCHER_H

#include <string>

#include "platform/win32.h"

// Starts the setup program from its command line and waits until it has ended.
// False when it could not be started at all, GetLastError() then saying why.
bool RunSetup(const std::string& commandLine);

// Whether `path` opens the very file that `held` is: the setup is started by its
// path, while what was checked is the held file.
bool NamesHeldFile(const std::string& path, HANDLE held);

#endif
