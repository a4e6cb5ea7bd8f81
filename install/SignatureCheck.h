#ifndef ZELVO_INSTALL_SIGNATURECHECK_H
#define ZELVO_INSTALL_SIGNATURECHECK_H

#include <string>

#include "platform/win32.h"

class Updater;

// True when the updater was built without a vendor's publisher, or when the held
// setup carries a valid Authenticode signature that chains to a root the machine
// trusts, made by the updater's `setupPublisher` (the subject's organization) with
// one of its `setupThumbprints` (SHA-256 of the signing certificate), when it names
// any. `setupFile` is the held file's name; the file is read through `setup`.
// A failure is logged once, naming the reason.
bool CheckHeldSetupSignature(HANDLE setup, const std::string& setupFile, const Updater& updater);

// The SHA-256 thumbprints in `list` (separated by ";", "," or white space, in
// either case, with or without ":" between the bytes) as 64 lowercase hex digits
// each; false when an entry is no such thumbprint.
bool ParseThumbprints(const std::string& list, std::string& normalized);

#endif
