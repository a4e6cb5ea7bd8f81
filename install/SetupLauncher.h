#ifndef ZELVO_INSTALL_SETUPLAUNCHER_H
#define ZELVO_INSTALL_SETUPLAUNCHER_H

#include <string>

// Starts the setup program from its command line and waits until it has ended.
void RunSetup(const std::string& commandLine);

#endif
