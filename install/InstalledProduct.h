#ifndef ZELVO_INSTALL_INSTALLEDPRODUCT_H
#define ZELVO_INSTALL_INSTALLEDPRODUCT_H

#include <string>

#include "platform/Trust.h"

#include "platform/AnsiPath.h"

// One text value of a key, read into 128 bytes as the installer's and the policy's
// values are: false when it is not there, or fills the buffer without a terminator
// (it is refused rather than read past its end).
bool QueryText(HKEY key, const char* name, std::string& text);

// The one entry for a key that the administrators spelled twice, or a key with a
// value so spelled, when `spellings` holds one (platform/Trust.h).
void WriteSpelledTwice(const KeySpellings& spellings);

// A folder below the root of a local volume, written plainly: absolute, no empty,
// "." or ".." piece, no network or device spelling. Only such a folder is one the
// pass may download into, run from, or clean: a relative one names a folder below
// wherever the pass started, a network one makes the machine's account log on
// elsewhere, and the root of a volume holds the whole machine.
bool IsLocalInstallFolder(const std::string& folder);

// A local install folder (above) that only administrators can steer, from the root
// of its volume down (platform/Trust.h), and in `resolved` the path to act on, every
// administrator's link on the way resolved. Otherwise one entry says which piece was
// refused and why.
bool IsUsableInstallFolder(const std::string& folder, std::string& resolved, FolderChain* chain = NULL);

// Two names of one folder as the file system matches them: on Windows without
// regard to ASCII case (platform/AnsiPath.h).
bool IsSameFolderName(const std::string& name, const std::string& other);

// A name that a call by name reaches as it reads, in the folder it was listed in: no
// separator, no "." or "..", nothing Windows drops (trailing blanks and dots) or takes
// for a device (CON, NUL.txt, COM1) or for syntax. The walk leaves any other alone.
bool IsPlainChildName(const std::string& name);

// The first piece of `path` that is off: "." or "..", ending in a blank or a dot, or
// holding a control character. The text then names another folder than it reads.
// In `piece` the path up to it; NULL when none is.
const char* OffPiece(const std::string& path, std::string& piece);

// "Path" as the record holds it, with the installed version, into the product's
// folder and the installed version's own folder below it:
//   P\V and P\V\ (V the version)  ->  P, V
//   P\ (its last piece not V)       ->  P, V (the clean-up still finds P\V there)
//   P\C (C not the version)         ->  P, "" and `unproven` says why
// Only the first two prove P the product's folder, which the clean-up may empty: C
// could be the product folder itself, and P the vendor's, with other products in it.
// A last piece that is off likewise leaves the recorded folder empty and says why.
// The update still goes to P in both. False, both empty, when a piece of P is off,
// or the last is "." or "..": nothing may then be downloaded or removed.
bool SplitInstalledPath(const std::string& path, const std::string& version, std::string& productFolder,
                        std::string& recordedFolder, const char*& unproven);

#endif
