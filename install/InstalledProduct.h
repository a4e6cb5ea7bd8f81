#ifndef ZELVO_INSTALL_INSTALLEDPRODUCT_H
#define ZELVO_INSTALL_INSTALLEDPRODUCT_H

#include <string>

// A separator of the platform's paths. Windows takes the forward slash as well.
bool IsPathSeparator(char c);

// A folder below the root of a local volume, written plainly: absolute, no empty,
// "." or ".." piece, no network or device spelling. Only such a folder is one the
// pass may download into, run from, or clean: a relative one names a folder below
// wherever the pass started, a network one makes the machine's account log on
// elsewhere, and the root of a volume holds the whole machine.
bool IsLocalInstallFolder(const std::string& folder);

#endif
