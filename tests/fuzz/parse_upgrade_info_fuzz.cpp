// Any answer of the service: the reader never lets an exception out, never crashes
// on deep nesting, and reports success only with can_update read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzMachine.h"
#include "service/UpdateService.h"
#include "service/UpgradeInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzmachine::Make();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  UpgradeInfo info;
  info.can_update = "unread";
  const bool ok = ParseUpgradeInfo(answer, info);
  if (ok && info.can_update == "unread") __builtin_trap();
  return 0;
}
