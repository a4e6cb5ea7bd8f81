// What an HKEY of the stand-in holds: the key's folder, open, so that the values
// and the security read later are the folder that was opened, whatever is renamed.
#ifndef ZELVO_PLATFORM_POSIX_REGISTRY_KEY_H
#define ZELVO_PLATFORM_POSIX_REGISTRY_KEY_H

#include <string>
#include <vector>

#include "platform/posix/win32_posix.h"

struct ZelvoRegistryKey {
  int descriptor;
};

namespace zelvo_posix {

// Windows keeps one key or value for a name whatever its case; a key folder here can
// hold several spellings of it. What the last RegOpenKeyExA of this thread met at its
// last name: `opened`, the spelling it took; `passedOver`, the spellings that others
// than the administrators made or may change, passed over for the administrators'
// own (at any of its names); `first` and `second`, two spellings both of the
// administrators', which it refused.
struct NameSpellings {
  std::string opened;
  std::vector<std::string> passedOver;
  std::string first;
  std::string second;
};
const NameSpellings& LastKeySpellings();

// Whether two values of `key` are spelled so that Windows would take them as one;
// then their names.
bool ValueSpelledTwice(HKEY key, std::string& first, std::string& second);

}  // namespace zelvo_posix

#endif
