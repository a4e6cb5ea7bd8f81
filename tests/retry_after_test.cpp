// Reading the update service's Retry-After: delay-seconds or an HTTP date, made a
// wait of at most a day.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "service/RetryAfter.h"

namespace {

// 2026-01-01 00:00:00 UTC, a Thursday.
const std::int64_t kNow = 1767225600;
// The longest wait a row may expect: "86400" gives it as it stands, and "86401" gives it because
// longer waits are cut down to it.
const std::int64_t kDay = 86400;

// One header value and what reading it must give. retry_schedule_test.cpp has a different struct
// of the same name; the unnamed namespace around each keeps the two apart if they are linked into
// one program.
struct RetryAfterCase {
  // Ends the test's name, so it must be unique within its instantiation and hold only characters
  // that googletest accepts there.
  const char* name;
  std::string value;
  bool reads;
  // Not compared in rows that must be refused; those write 0 as a filler.
  std::int64_t seconds;  // when it reads
};

// googletest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const RetryAfterCase& c, std::ostream* out) { *out << c.name; }

// Both instantiations below feed this one suite, and their prefixes keep the names apart, as in
// Seconds/RetryAfterTable.ReadsTheWait/Plain.
class RetryAfterTable : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfterTable, ReadsTheWait) {
  const RetryAfterCase& c = GetParam();
  // No row expects -1, so a call that returns true without setting the wait fails even in the rows
  // that expect 0.
  std::int64_t seconds = -1;
  // The present moment is passed in as kNow, so the date rows give the same waits whenever the
  // test runs. The brackets in the message make leading and trailing blanks visible.
  EXPECT_EQ(ParseRetryAfter(c.value, kNow, seconds), c.reads) << "[" << c.value << "]";
  if (c.reads) {
    EXPECT_EQ(seconds, c.seconds) << "[" << c.value << "]";
  }
}

// Digits alone are accepted, with blanks or tabs around them; a sign, unit, fraction or second
// value refuses the whole header. Too many digits still read as a day: 18446744073709551617 is
// 2^64 + 1, which would wrap to a wait of 1 in unsigned 64-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Seconds, RetryAfterTable,
    ::testing::Values(RetryAfterCase{"Plain", "120", true, 120}, RetryAfterCase{"Zero", "0", true, 0},
                      RetryAfterCase{"LeadingZeros", "000120", true, 120},
                      RetryAfterCase{"BlanksAround", " \t120 ", true, 120},
                      RetryAfterCase{"OneDay", "86400", true, kDay},
                      RetryAfterCase{"MoreThanADay", "86401", true, kDay},
                      RetryAfterCase{"PastSixtyFourBits", "18446744073709551617", true, kDay},
                      RetryAfterCase{"ThirtyDigits", std::string(30, '9'), true, kDay},
                      RetryAfterCase{"Empty", "", false, 0}, RetryAfterCase{"OnlyBlanks", "  ", false, 0},
                      RetryAfterCase{"Unit", "120s", false, 0}, RetryAfterCase{"Plus", "+120", false, 0},
                      RetryAfterCase{"Negative", "-5", false, 0}, RetryAfterCase{"Fraction", "1.5", false, 0},
                      RetryAfterCase{"BlankInside", "12 0", false, 0}, RetryAfterCase{"Hex", "0x10", false, 0},
                      RetryAfterCase{"Exponent", "1e3", false, 0},
                      RetryAfterCase{"Parameter", "120;q=1", false, 0},
                      RetryAfterCase{"TwoValues", "120, 60", false, 0},
                      RetryAfterCase{"Word", "soon", false, 0}),
    [](const ::testing::TestParamInfo<RetryAfterCase>& info) { return std::string(info.param.name); });

// Waits are the date less kNow: 00:12:30 is 12 * 60 + 30 = 750, and second 60 is allowed and gives
// 780. Past dates read as 0 rather than being refused. The weekday must be a known name in the
// form's own length, but need not fit the date: 1 January 1977 was a Saturday, yet the row with
// "Friday" reads. In the two-digit year rows the wait tells the century, a day for 2076 and 0 for
// 1977.
INSTANTIATE_TEST_SUITE_P(
    Dates, RetryAfterTable,
    ::testing::Values(
        RetryAfterCase{"ImfFixdate", "Thu, 01 Jan 2026 00:12:30 GMT", true, 750},
        RetryAfterCase{"ImfFixdateNow", "Thu, 01 Jan 2026 00:00:00 GMT", true, 0},
        RetryAfterCase{"ImfFixdateBlanksAround", "  Thu, 01 Jan 2026 00:12:30 GMT ", true, 750},
        RetryAfterCase{"LeapSecond", "Thu, 01 Jan 2026 00:12:60 GMT", true, 780},
        RetryAfterCase{"AnHourAgo", "Wed, 31 Dec 2025 23:00:00 GMT", true, 0},
        RetryAfterCase{"LongAgo", "Sun, 06 Nov 1994 08:49:37 GMT", true, 0},
        RetryAfterCase{"ADayAhead", "Fri, 02 Jan 2026 00:00:00 GMT", true, kDay},
        RetryAfterCase{"TwoDaysAhead", "Sat, 03 Jan 2026 00:00:00 GMT", true, kDay},
        RetryAfterCase{"LeapDay", "Tue, 29 Feb 2028 00:00:00 GMT", true, kDay},
        RetryAfterCase{"Rfc850", "Thursday, 01-Jan-26 00:12:30 GMT", true, 750},
        RetryAfterCase{"Rfc850LongAgo", "Sunday, 06-Nov-94 08:49:37 GMT", true, 0},
        // Two digits more than 50 years ahead are the century before: 77 is 1977,
        // 76 still 2076.
        RetryAfterCase{"Rfc850FiftyYearsAhead", "Wednesday, 01-Jan-76 00:00:00 GMT", true, kDay},
        RetryAfterCase{"Rfc850MoreThanFiftyYearsAhead", "Friday, 01-Jan-77 00:00:00 GMT", true, 0},
        RetryAfterCase{"Asctime", "Thu Jan  1 00:12:30 2026", true, 750},
        RetryAfterCase{"AsctimeTwoDigitDay", "Thu Jan 01 00:12:30 2026", true, 750},
        RetryAfterCase{"AsctimeLongAgo", "Sun Nov  6 08:49:37 1994", true, 0},
        RetryAfterCase{"NoSuchDay", "Thu, 32 Jan 2026 00:00:00 GMT", false, 0},
        RetryAfterCase{"DayZero", "Thu, 00 Jan 2026 00:00:00 GMT", false, 0},
        RetryAfterCase{"NoLeapDay", "Sun, 29 Feb 2026 00:00:00 GMT", false, 0},
        RetryAfterCase{"Hour24", "Thu, 01 Jan 2026 24:00:00 GMT", false, 0},
        RetryAfterCase{"Minute60", "Thu, 01 Jan 2026 00:60:00 GMT", false, 0},
        RetryAfterCase{"Second61", "Thu, 01 Jan 2026 00:00:61 GMT", false, 0},
        RetryAfterCase{"OtherZone", "Thu, 01 Jan 2026 00:12:30 UTC", false, 0},
        RetryAfterCase{"Offset", "Thu, 01 Jan 2026 00:12:30 +0000", false, 0},
        RetryAfterCase{"LowerCase", "thu, 01 jan 2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"OneDigitDay", "Thu, 1 Jan 2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"TwoDigitYear", "Thu, 01 Jan 26 00:12:30 GMT", false, 0},
        RetryAfterCase{"NoComma", "Thu 01 Jan 2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"NoSuchWeekday", "Xyz, 01 Jan 2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"NoSuchMonth", "Thu, 01 Jny 2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"LongWeekdayInFixdate", "Thursday, 01 Jan 2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"TrailingJunk", "Thu, 01 Jan 2026 00:12:30 GMT x", false, 0},
        RetryAfterCase{"Truncated", "Thu, 01 Jan 2026 00:12", false, 0},
        RetryAfterCase{"Rfc850FourDigitYear", "Thursday, 01-Jan-2026 00:12:30 GMT", false, 0},
        RetryAfterCase{"AsctimeWithZone", "Thu Jan  1 00:12:30 2026 GMT", false, 0}),
    [](const ::testing::TestParamInfo<RetryAfterCase>& info) { return std::string(info.param.name); });

}  // namespace
