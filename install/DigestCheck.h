#ifndef ZELVO_INSTALL_DIGESTCHECK_H
#define ZELVO_INSTALL_DIGESTCHECK_H

#include <cstdio>
#include <string>

#include "platform/win32.h"

class Updater;

// The downloaded setup, opened to be checked and then run: for reading, shared for
// reading only, so that while it stays open nobody, an administrator's program
// included, can write, replace or rename it. Never through a link, and only a file
// on a disk. INVALID_HANDLE_VALUE, logged, when it cannot be opened so.
HANDLE OpenSetupFile(const std::string& setupFile);

// A binary stream over a second handle of the held setup file, or NULL: closing it
// leaves the caller's hold in place.
std::FILE* OpenHeldStream(HANDLE setup);

// True when the file was read whole and its MD5 equals the md5 the service sent.
// The held file is read from its start; it stays open for the caller. The two have
// names of their own: a char* argument would pick a HANDLE overload over a string.
bool CheckHeldDownloadDigest(HANDLE setup, const Updater& updater);
// Opens the file as OpenSetupFile does, checks it, and lets it go.
bool CheckDownloadDigest(const std::string& setupFile, const Updater& updater);

#endif
