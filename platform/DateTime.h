// The run-time library's date-time: days since 30 December 1899, the fraction the time of day.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace platform {

using TDateTime = double;

// Raised by the encoders for a value out of range.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
TDateTime EncodeDate(int year, int month, int day);  // throws EConvertError
// Years 1..9999, months 1..12, valid days, hours 0..23, minutes and seconds 0..59, ms 0..999.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond);
TDateTime IncDay(TDateTime value, int days);
int YearOf(TDateTime value);

}  // namespace platform
