// What FSCTL_GET_REPARSE_POINT hands out for a symbolic link or a mount point
// (junction or mounted volume), as the file system documents it: a tag, then the
// substitute and print names in one buffer of WCHARs, offsets and lengths in bytes.
// Declared here, for the system headers keep it among the driver kit's.
#ifndef ZELVO_PLATFORM_REPARSEDATA_H
#define ZELVO_PLATFORM_REPARSEDATA_H

#include "platform/win32.h"

struct ZelvoReparseData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  // A symbolic link has its flags here, then the names; a mount point its names.
  union {
    struct {
      DWORD flags;
      WCHAR names[1];
    } link;
    struct {
      WCHAR names[1];
    } mount;
  };
};

const DWORD kReparseTagMountPoint = 0xA0000003u;
const DWORD kReparseTagSymbolicLink = 0xA000000Cu;
// The link's target is relative to the folder the link stands in.
const DWORD kSymbolicLinkRelative = 1u;
// The largest reparse data a file system keeps.
const DWORD kMostReparseData = 16 * 1024;

#endif
