// What an HKEY of the stand-in holds: the key's folder, open, so that the values
// and the security read later are the folder that was opened, whatever is renamed.
#ifndef ZELVO_PLATFORM_POSIX_REGISTRY_KEY_H
#define ZELVO_PLATFORM_POSIX_REGISTRY_KEY_H

struct ZelvoRegistryKey {
  int descriptor;
};

#endif
