#ifndef ZELVO_SERVICE_RETRYAFTER_H
#define ZELVO_SERVICE_RETRYAFTER_H

#include <cstdint>
#include <string>

// The longest wait a Retry-After may ask for. Anyone on the plain HTTP path can
// send one, so a longer wish counts as this much and no machine goes quiet for good.
const std::int64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// The seconds that a Retry-After value asks to wait, from 0 (a date in the past) to
// kMaxRetryAfterSeconds; false when the value is neither digits alone nor an HTTP
// date (IMF-fixdate, or the obsolete RFC 850 and asctime forms). `now` is the
// system time in seconds since 1970, against which a date is read.
bool ParseRetryAfter(const std::string& value, std::int64_t now, std::int64_t& seconds);

#endif
