/*
 * Converts between calendar dates and a day count from 30 December 1899, with the time of day as
 * the fraction. Encoding counts proleptic Gregorian days from 0001-01-01 and subtracts kEpoch, and
 * decoding walks that same count back to a year and a month.
 */
#include "platform/DateTime.h"

#include <cmath>

namespace platform {
namespace {

// Days from 0001-01-01 to the given date (proleptic Gregorian), 0-based.
std::int64_t DaysFromCivilStart(int y, int m, int d) {
    std::int64_t days = 0;
    const std::int64_t py = y - 1;
    // Whole years before y, with their leap days: for 1900, py is 1899, giving 693135 + 474 - 18 +
    // 4 = 693595 at 1 January.
    days = py * 365 + py / 4 - py / 100 + py / 400;
    for (int i = 1; i < m; ++i) days += DaysInMonth(y, i);
    return days + (d - 1);
}

// 1899-12-30 counted the same way. A literal, not computed at start-up: a date encoded while
// another file's statics are initialised must not see it still zero.
constexpr std::int64_t kEpoch = 693593;

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    // Days past the month's end fail, so 29 February 1900 is rejected because 1900 is not a leap
    // year.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    // 1900-01-01 gives 693595 - 693593 = 2, and dates before the epoch come out negative.
    out = static_cast<double>(DaysFromCivilStart(year, month, day) - kEpoch);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime d = 0;
    if (!TryEncodeDate(year, month, day, d)) throw EConvertError("invalid date");
    return d;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        throw EConvertError("invalid time");
    const TDateTime d = EncodeDate(year, month, day);
    // Example: 06:00 gives 0.25, so 1899-12-29 06:00 is -1 - 0.25 = -1.25.
    const double frac = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
    // Before the epoch the fraction still counts forward from midnight, as the framework stores it.
    return d >= 0 ? d + frac : d - frac;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    std::int64_t n = static_cast<std::int64_t>(std::trunc(value)) + kEpoch;  // days since 0001-01-01
    // No year has more than 366 days, so this start is never past the true year and the first loop
    // only climbs: n = 693595 starts at 1896 and stops at 1900.
    int y = static_cast<int>(n / 366) + 1;
    while (DaysFromCivilStart(y + 1, 1, 1) <= n) ++y;
    while (DaysFromCivilStart(y, 1, 1) > n) --y;
    std::int64_t rest = n - DaysFromCivilStart(y, 1, 1);
    int m = 1;
    while (rest >= DaysInMonth(y, m)) { rest -= DaysInMonth(y, m); ++m; }
    year = y;
    month = m;
    day = static_cast<int>(rest) + 1;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond) {
    DecodeDate(value, year, month, day);
    // The fraction is measured away from zero, so -1.25 yields 0.25 and 06:00, matching how
    // EncodeDateTime stores times before the epoch.
    double frac = std::fabs(value - std::trunc(value));
    std::int64_t ms = static_cast<std::int64_t>(std::llround(frac * 86400000.0));
    // A fraction just under a whole day could round to 86400000, which is hour 24, so it is held
    // at 23:59:59.999.
    if (ms >= 86400000) ms = 86399999;
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    millisecond = static_cast<int>(ms % 1000);
}

TDateTime IncDay(TDateTime value, int days) { return value + days; }

int YearOf(TDateTime value) {
    int y = 0, m = 0, d = 0;
    DecodeDate(value, y, m, d);
    return y;
}

}  // namespace platform
