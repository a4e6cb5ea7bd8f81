#ifndef ZELVO_INSTALL_INSTALLEDPRODUCT_H
#define ZELVO_INSTALL_INSTALLEDPRODUCT_H

#include <string>

#include "platform/AnsiPath.h"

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
bool IsUsableInstallFolder(const std::string& folder, std::string& resolved);

// Two names of one folder as the file system matches them: on Windows without
// regard to ASCII case (platform/AnsiPath.h).
bool IsSameFolderName(const std::string& name, const std::string& other);

// A name that a call by name reaches as it reads, in the folder it was listed in: no
// separator, no "." or "..", nothing Windows drops (trailing blanks and dots) or takes
// for a device (CON, NUL.txt, COM1) or for syntax. The walk leaves any other alone.
bool IsPlainChildName(const std::string& name);

// "Path" as the record holds it, with the installed version, into the product's
// folder and the installed version's own folder below it:
//   P\V and P\V\ (V the version)  ->  P, V
//   P\ (its last piece not V)       ->  P, V
//   P\C                             ->  P, C
// False, both empty, when a piece is "." or "..", ends in a blank or a dot, or holds a
// control character: the text then names another folder than it reads, and nothing
// may be removed or downloaded.
// The first piece of `path` that is off as above, and in `piece` the path up to it;
// NULL when none is.
const char* OffPiece(const std::string& path, std::string& piece);

bool SplitInstalledPath(const std::string& path, const std::string& version, std::string& productFolder,
                        std::string& recordedFolder);

#endif
