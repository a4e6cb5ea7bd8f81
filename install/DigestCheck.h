#ifndef ZELVO_INSTALL_DIGESTCHECK_H
#define ZELVO_INSTALL_DIGESTCHECK_H

#include <string>

class Updater;

// True when the file was read whole and its MD5 equals the md5 the service sent.
bool CheckDownloadDigest(const std::string& setupFile, const Updater& updater);

#endif
