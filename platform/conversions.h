#pragma once

// Text conversions of the desktop platform the utility was written for.
// Every failure raises Exception with code 0 and a message naming the text.

#include <cstdint>
#include <string>
#include <string_view>

// Signed 32-bit integer from decimal text (optional blanks around, optional
// sign; "$"/"0x" prefix reads hexadecimal). Anything else raises.
int StrToInt(std::string_view text);

// Decimal text of an integer.
std::string IntToStr(std::int64_t value);

// General floating-point text: at most 15 significant digits, "." separator,
// exponent form ("1.5E20") only where the fixed form would need more digits.
std::string FloatToStr(double value);

// Floating-point number from text ("." separator, optional exponent,
// blanks around allowed). Anything else raises.
double StrToFloat(std::string_view text);

// Date-time numbers count days since 30 December 1899; the fraction is the
// time of day (for negative numbers the fraction's magnitude).
using TDateTime = double;

// Calendar and clock parts of a date-time number.
struct DateTimeParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;  // 0 to 23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Date-time number of a calendar date; an impossible date raises.
TDateTime EncodeDate(int year, int month, int day);
// Fraction of a day of a clock time; an impossible time raises.
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// Date plus time (adds the time's fraction on the right side of a negative date).
TDateTime EncodeDateTime(const DateTimeParts& parts);
// Splits a date-time number into its parts (milliseconds rounded).
DateTimeParts DecodeDateTime(TDateTime value);

// "yyyy/mm/dd hh:nn:ss am/pm", the hour on the 12-hour clock.
std::string DateTimeToStr(TDateTime value);

// Reads the forms a user may type: a date "yyyy/mm/dd" (also "-" or "."
// separated), a time "hh:nn[:ss[.zzz]]" with optional "am"/"pm", or a date
// followed by a time. Anything else raises.
TDateTime StrToDateTime(std::string_view text);

// The local clock as a date-time number.
TDateTime Now();

// C atol: leading blanks, optional sign, decimal digits; 0 without digits;
// saturates at the limits of long.
long Atol(std::string_view text);

// C strtod in the "C" locale: the longest leading number ("." separator),
// 0 when there is none.
double Strtod(std::string_view text);
