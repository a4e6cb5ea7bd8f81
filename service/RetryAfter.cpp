#include "service/RetryAfter.h"

#include <cstring>

namespace {

const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar; the runtime's
// own conversions would read it in local time or differ between systems.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t YearOfDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  return yearOfEra + era * 400 + (shiftedMonth >= 10 ? 1 : 0);
}

int DaysInMonth(std::int64_t year, int month) {
  static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

// Reads a date's pieces in order; names are case-sensitive, as the grammar has them.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Literal(const char* word) {
    const std::size_t length = std::strlen(word);
    if (text_.compare(at_, length, word) != 0) return false;
    at_ += length;
    return true;
  }
  // One of `count` words; `index` from 0.
  bool Word(const char* const* words, int count, int& index) {
    for (int i = 0; i < count; ++i) {
      if (Literal(words[i])) {
        index = i;
        return true;
      }
    }
    return false;
  }
  bool Digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++at_) {
      if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
      value = value * 10 + (text_[at_] - '0');
    }
    return true;
  }
  bool Time(int& seconds) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!Digits(2, hour) || !Literal(":") || !Digits(2, minute) || !Literal(":") || !Digits(2, second)) return false;
    // 60 is a leap second, which the grammar leaves to the clock: it reads as the next one.
    if (hour > 23 || minute > 59 || second > 60) return false;
    seconds = hour * 3600 + minute * 60 + second;
    return true;
  }
  bool AtEnd() const { return at_ == text_.size(); }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

bool Moment(std::int64_t year, int month, int day, int seconds, std::int64_t& moment) {
  if (day < 1 || day > DaysInMonth(year, month + 1)) return false;
  moment = DaysFromCivil(year, month + 1, day) * 86400 + seconds;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(const std::string& text, std::int64_t& moment) {
  Reader reader(text);
  int name = 0, day = 0, month = 0, year = 0, seconds = 0;
  return reader.Word(kDays, 7, name) && reader.Literal(", ") && reader.Digits(2, day) && reader.Literal(" ") &&
         reader.Word(kMonths, 12, month) && reader.Literal(" ") && reader.Digits(4, year) && reader.Literal(" ") &&
         reader.Time(seconds) && reader.Literal(" GMT") && reader.AtEnd() &&
         Moment(year, month, day, seconds, moment);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": the two-digit year is the one nearest now that
// lies at most 50 years ahead.
bool ReadRfc850Date(const std::string& text, std::int64_t now, std::int64_t& moment) {
  Reader reader(text);
  int name = 0, day = 0, month = 0, shortYear = 0, seconds = 0;
  if (!(reader.Word(kLongDays, 7, name) && reader.Literal(", ") && reader.Digits(2, day) && reader.Literal("-") &&
        reader.Word(kMonths, 12, month) && reader.Literal("-") && reader.Digits(2, shortYear) &&
        reader.Literal(" ") && reader.Time(seconds) && reader.Literal(" GMT") && reader.AtEnd())) {
    return false;
  }
  const std::int64_t thisYear = YearOfDays(now >= 0 ? now / 86400 : (now - 86399) / 86400);
  std::int64_t year = thisYear - thisYear % 100 + shortYear;
  if (year > thisYear + 50) {
    year -= 100;
  } else if (year + 100 <= thisYear + 50) {
    year += 100;
  }
  return Moment(year, month, day, seconds, moment);
}

// "Sun Nov  6 08:49:37 1994"
bool ReadAsctimeDate(const std::string& text, std::int64_t& moment) {
  Reader reader(text);
  int name = 0, month = 0, day = 0, year = 0, seconds = 0;
  if (!(reader.Word(kDays, 7, name) && reader.Literal(" ") && reader.Word(kMonths, 12, month) &&
        reader.Literal(" "))) {
    return false;
  }
  if (!(reader.Literal(" ") ? reader.Digits(1, day) : reader.Digits(2, day))) return false;
  return reader.Literal(" ") && reader.Time(seconds) && reader.Literal(" ") && reader.Digits(4, year) &&
         reader.AtEnd() && Moment(year, month, day, seconds, moment);
}

}  // namespace

bool ParseRetryAfter(const std::string& value, std::int64_t now, std::int64_t& seconds) {
  // The blanks around a header's value are not part of it.
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::string text = value.substr(first, value.find_last_not_of(" \t") + 1 - first);

  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Past the cap the value no longer matters, so digits enough to overflow still read.
    std::int64_t delay = 0;
    for (const char c : text) {
      delay = delay * 10 + (c - '0');
      if (delay > kMaxRetryAfterSeconds) break;
    }
    seconds = delay > kMaxRetryAfterSeconds ? kMaxRetryAfterSeconds : delay;
    return true;
  }

  std::int64_t moment = 0;
  if (!ReadImfFixdate(text, moment) && !ReadRfc850Date(text, now, moment) && !ReadAsctimeDate(text, moment)) {
    return false;
  }
  const std::int64_t delay = moment - now;
  seconds = delay < 0 ? 0 : (delay > kMaxRetryAfterSeconds ? kMaxRetryAfterSeconds : delay);
  return true;
}
