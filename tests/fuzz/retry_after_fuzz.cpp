// Any Retry-After against any now: a value that reads asks for 0 to a day, never
// more, whatever its digits or its date; one that does not read leaves the wait alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/RetryAfter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes are the system time, the rest the value.
  std::int64_t now = 1767225600;
  if (size >= sizeof now) {
    std::memcpy(&now, data, sizeof now);
    // Times a clock can hold: the conversion to days needs no wider type.
    now %= 400LL * 365 * 86400 * 100;
    data += sizeof now;
    size -= sizeof now;
  }
  const std::string value(reinterpret_cast<const char*>(data), size);
  std::int64_t seconds = -7;
  if (ParseRetryAfter(value, now, seconds)) {
    if (seconds < 0 || seconds > kMaxRetryAfterSeconds) __builtin_trap();
  } else if (seconds != -7) {
    __builtin_trap();
  }
  return 0;
}
