/*
 * Converts integers, floating-point numbers and date-time values to text and back. The StrTo
 * functions trim blanks, check the whole text by hand and raise an Exception quoting the caller's
 * text when something does not fit, while Atol and Strtod take a leading number and ignore the
 * rest. Date-times pass through a day count: DaysFromCivil and CivilFromDays work from 1970, and
 * kDateDelta moves the result to the 1899 zero day. StrToDateTime drives one Scanner through the
 * date and time parsers, which put the cursor back when they fail, and checks ranges before it
 * encodes.
 */
#include "platform/conversions.h"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/exception.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsSpace(char c) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed, so
  // Atol skips line breaks that TrimBlanks would leave in place.
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The result is a view into the caller's text. Only spaces and tabs go, so "5\n" still reaches
// StrToInt with its line break and is rejected there.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Qt sets the process locale from the environment, which may make the C
// library read "," as the decimal separator; numbers here always use ".".
locale_t CLocale() {
  // Created on the first call and kept for the life of the program, so conversions do not build a
  // locale each time.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale;
}

// Takes a std::string because the C library needs a terminator. When no number is found, end
// equals begin, so the value is 0 and the consumed count is 0.
double CStrtod(const std::string& text, std::size_t* consumed) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = strtod_l(begin, &end, CLocale());
  if (consumed != nullptr) {
    *consumed = static_cast<std::size_t>(end - begin);
  }
  return value;
}

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  throw Exception("'" + std::string(text) + "' is not a valid integer value", 0);
}

[[noreturn]] void RaiseNotFloat(std::string_view text) {
  throw Exception("'" + std::string(text) + "' is not a valid floating point value", 0);
}

[[noreturn]] void RaiseNotDateTime(std::string_view text) {
  throw Exception("'" + std::string(text) + "' is not a valid date and time", 0);
}

// The -1 for any other character is what StrToInt tests to reject a bad hex text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::int64_t kMsPerDay = 86400000;
// 1899-12-30, the zero of date-time numbers, counted from 1970-01-01.
constexpr std::int64_t kDateDelta = -25569;
// The calendar the conversions cover: 0001-01-01 to 9999-12-31.
constexpr double kMinDateTime = -693593.0;
// This bound is exclusive: it is the day after 9999-12-31, so every time of day on that last date
// stays below it.
constexpr double kMaxDateTime = 2958466.0;

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * m + 2) / 5 gives the days before month m with March as 0: April gives 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1899-12-30, era 4 and doe 109511 give 584388 + 109511 - 719468 = -25569, which is kDateDelta.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: it finds the era, the year within it, then the March-based day and
// month.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe is 146096 and
  // the sum is 146096 - 100 + 4 - 1 = 145999, giving year 399; without the last term it would be
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the following calendar year, undoing the shift made in
  // DaysFromCivil.
  year = static_cast<int>(y + (month <= 2));
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool ValidDate(int year, int month, int day) {
  // The month test has to come before DaysInMonth, because the short circuit is what keeps the
  // table index in range.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool ValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

// A small cursor over the text a user typed.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= text.size(); }
  // The '\0' at the end lets callers compare the next character without testing AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : text[pos]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text[pos])) ++pos;
  }
  // Reads 1 to max_digits decimal digits; returns their count.
  int Number(int& value, int max_digits = 9) {
    int digits = 0;
    value = 0;
    // Stops at max_digits and leaves further digits unread, so with a limit of 4 "12345/1/1"
    // yields 1234 and the caller then meets '5' where a separator should be. The default of nine
    // digits cannot overflow an int.
    while (!AtEnd() && IsDigit(text[pos]) && digits < max_digits) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    return digits;
  }
  // Moves only on a match, so a chain of Number and Take calls stops at the first character that
  // does not fit.
  bool Take(char c) {
    if (Peek() == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

// Checks the form only; ValidDate judges the ranges later. On failure the cursor returns to the
// start so that the same text can be tried as a time, but year, month and day may already be
// overwritten.
bool ParseDatePart(Scanner& s, int& year, int& month, int& day) {
  std::size_t start = s.pos;
  int year_digits = s.Number(year, 4);
  char separator = s.Peek();
  if (year_digits == 0 || (separator != '/' && separator != '-' && separator != '.')) {
    s.pos = start;
    return false;
  }
  ++s.pos;
  // The second separator must equal the first, so "2024/1-5" is not a date.
  if (s.Number(month, 2) == 0 || !s.Take(separator) || s.Number(day, 2) == 0) {
    s.pos = start;
    return false;
  }
  // The number of digits typed decides, not the value: "99" becomes 1999 while "0099" stays year
  // 99.
  if (year_digits <= 2) {
    // Two-digit years: the platform's default window puts 00-49 in
    // this century and 50-99 in the last.
    year += year < 50 ? 2000 : 1900;
  }
  return true;
}

// Returns 0 without a marker, 1 for am, 2 for pm.
int ParseMeridiem(Scanner& s) {
  std::size_t start = s.pos;
  s.SkipBlanks();
  // Setting bit 0x20 folds letters to lower case. At the end of the text '\0' becomes a space,
  // which matches neither letter.
  char c = static_cast<char>(s.Peek() | 0x20);
  if (c != 'a' && c != 'p') {
    s.pos = start;
    return 0;
  }
  ++s.pos;
  // The 'm' is optional, so "3:00 p" is accepted as well as "3:00 pm".
  if ((s.Peek() | 0x20) == 'm') {
    ++s.pos;
  }
  return c == 'a' ? 1 : 2;
}

bool ParseTimePart(Scanner& s, int& hour, int& minute, int& second, int& millisecond) {
  std::size_t start = s.pos;
  second = 0;
  millisecond = 0;
  if (s.Number(hour, 2) == 0 || !s.Take(':') || s.Number(minute, 2) == 0) {
    s.pos = start;
    return false;
  }
  // Once this colon is taken, digits must follow: "12:30:" fails as a whole instead of being read
  // as 12:30.
  if (s.Take(':')) {
    if (s.Number(second, 2) == 0) {
      s.pos = start;
      return false;
    }
    if (s.Take('.')) {
      int digits = s.Number(millisecond, 3);
      if (digits == 0) {
        s.pos = start;
        return false;
      }
      // Scales a short fraction to milliseconds: ".5" is read as 5 and becomes 500, ".05" becomes
      // 50. A fourth digit stays unread, and StrToDateTime then raises for the leftover text.
      for (; digits < 3; ++digits) millisecond *= 10;
    }
  }
  int meridiem = ParseMeridiem(s);
  if (meridiem != 0) {
    // With a marker the hour must be on the 12-hour clock, so "0:30 am" and "13:00 pm" both fail.
    if (hour < 1 || hour > 12) {
      s.pos = start;
      return false;
    }
    // The remainder turns 12 into 0 first: 12 am gives 0, 12 pm gives 12 and 3 pm gives 15.
    hour = hour % 12 + (meridiem == 2 ? 12 : 0);
  }
  return true;
}

}  // namespace

int StrToInt(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    negative = t[pos] == '-';
    ++pos;
  }
  bool hex = false;
  if (pos < t.size() && t[pos] == '$') {
    hex = true;
    ++pos;
  } else if (pos + 1 < t.size() && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X')) {
    hex = true;
    pos += 2;
  }
  // Catches a text without digits: empty, a lone sign, or a bare "$" or "0x".
  if (pos >= t.size()) {
    RaiseNotInteger(text);
  }
  std::int64_t value = 0;
  if (hex) {
    // Hex texts give the 32-bit pattern, as the platform read them:
    // "$FFFFFFFF" is -1.
    if (t.size() - pos > 8) {
      RaiseNotInteger(text);
    }
    // With at most eight digits, leading zeros included, the shifts below never push a set bit
    // out.
    std::uint32_t bits = 0;
    for (; pos < t.size(); ++pos) {
      int digit = HexDigit(t[pos]);
      if (digit < 0) RaiseNotInteger(text);
      bits = (bits << 4) | static_cast<std::uint32_t>(digit);
    }
    value = static_cast<std::int32_t>(bits);
  } else {
    for (; pos < t.size(); ++pos) {
      if (!IsDigit(t[pos])) RaiseNotInteger(text);
      value = value * 10 + (t[pos] - '0');
      // Lets 2147483648 through because a minus sign may still make it INT32_MIN. Stopping at the
      // first excess also keeps long digit strings from overflowing the 64-bit value.
      if (value > static_cast<std::int64_t>(INT32_MAX) + 1) RaiseNotInteger(text);
    }
  }
  if (negative) {
    value = -value;
  }
  // Rejects an unsigned "2147483648", and also "-$80000000", whose pattern is INT32_MIN and turns
  // into 2147483648 when negated.
  if (value < INT32_MIN || value > INT32_MAX) {
    RaiseNotInteger(text);
  }
  return static_cast<int>(value);
}

std::string IntToStr(std::int64_t value) {
  return std::to_string(value);
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Negative zero compares equal too, so it gives "0" without a sign.
  if (value == 0.0) return "0";

  // 15 significant digits, decimal exponent; the "C" locale of snprintf's
  // "%e" output is independent of the decimal point, handled below.
  char buffer[40];
  // One digit before the separator and 14 after make 15 significant digits. For 1234.5 the text is
  // "1.23450000000000e+03", which leads to digits "12345" and exponent 3.
  std::snprintf(buffer, sizeof buffer, "%.14e", value);
  std::string text(buffer);
  const std::size_t e = text.find('e');
  // Reading the exponent from the rounded text includes any carry: 999999999999999.9 rounds up to
  // exponent 15 and comes out as "1E15".
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string mantissa = text.substr(0, e);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  // Keeping only digits drops the decimal separator, whichever character the process locale put
  // there.
  for (char c : mantissa) {
    if (IsDigit(c)) digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }

  std::string result = negative ? "-" : "";
  // The fixed form covers exponents -5 to 14: 0.00001 stays fixed, while 0.000001 becomes "1E-6".
  if (exponent >= 15 || exponent < -5) {
    result += digits[0];
    if (digits.size() > 1) {
      result += '.';
      result.append(digits, 1, std::string::npos);
    }
    result += 'E';
    result += std::to_string(exponent);
  } else if (exponent < 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-exponent - 1), '0');
    result += digits;
  } else {
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    // Refills trailing zeros that were stripped above: 1200 has digits "12" and int_digits 4, so
    // two zeros are added.
    if (digits.size() <= int_digits) {
      result += digits;
      result.append(int_digits - digits.size(), '0');
    } else {
      result.append(digits, 0, int_digits);
      result += '.';
      result.append(digits, int_digits, std::string::npos);
    }
  }
  return result;
}

double StrToFloat(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  // Check the whole text is one number of the plain form before letting
  // the C library convert it (which would also take "inf", hex, ...).
  std::size_t pos = 0;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
  // Counts digits on both sides of the point, so "5." and ".5" pass but a lone "." does not.
  std::size_t mantissa_digits = 0;
  while (pos < t.size() && IsDigit(t[pos])) {
    ++pos;
    ++mantissa_digits;
  }
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    while (pos < t.size() && IsDigit(t[pos])) {
      ++pos;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) RaiseNotFloat(text);
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    std::size_t exponent_digits = 0;
    while (pos < t.size() && IsDigit(t[pos])) {
      ++pos;
      ++exponent_digits;
    }
    if (exponent_digits == 0) RaiseNotFloat(text);
  }
  if (pos != t.size()) RaiseNotFloat(text);
  const double value = CStrtod(std::string(t), nullptr);
  // A well-formed number can still be too large: "1E999" converts to infinity and is rejected.
  // Underflow is not checked.
  if (std::isinf(value)) RaiseNotFloat(text);
  return value;
}

TDateTime EncodeDate(int year, int month, int day) {
  // DaysFromCivil checks nothing itself, so the date must be validated before the casts to
  // unsigned.
  if (!ValidDate(year, month, day)) {
    throw Exception("Invalid argument to date encode", 0);
  }
  return static_cast<double>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDateDelta);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (!ValidTime(hour, minute, second, millisecond)) {
    throw Exception("Invalid argument to time encode", 0);
  }
  const std::int64_t ms =
      ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  // The result lies in 0 up to but not including 1: 18:00 is 64800000 / 86400000 = 0.75.
  return static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

TDateTime EncodeDateTime(const DateTimeParts& parts) {
  const double date = EncodeDate(parts.year, parts.month, parts.day);
  // For 1899-12-29 06:00 the date is -1 and the time 0.25, which gives -1.25 and not -0.75.
  const double time = EncodeTime(parts.hour, parts.minute, parts.second, parts.millisecond);
  // Before the zero day the whole part counts backwards but the time of
  // day still runs forward from that day's midnight.
  return date < 0 ? date - time : date + time;
}

DateTimeParts DecodeDateTime(TDateTime value) {
  // Written as a negated range so that NaN fails too. The lower bound is one day looser because
  // times are subtracted on negative days: 0001-01-01 18:00 is -693593.75.
  if (!(value > kMinDateTime - 1.0 && value < kMaxDateTime)) {
    throw Exception("Invalid date-time value " + FloatToStr(value), 0);
  }
  // Rounding to whole milliseconds before the split lets a carry reach the seconds, the hours and
  // the day.
  const std::int64_t ms = std::llround(value * static_cast<double>(kMsPerDay));
  std::int64_t days = ms / kMsPerDay;  // toward zero, like the whole part
  // The remainder uses the magnitude: -1.25 gives day -1 and 21600000 ms, which is 06:00.
  std::int64_t time = (ms < 0 ? -ms : ms) % kMsPerDay;
  DateTimeParts parts;
  CivilFromDays(days + kDateDelta, parts.year, parts.month, parts.day);
  parts.millisecond = static_cast<int>(time % 1000);
  time /= 1000;
  parts.second = static_cast<int>(time % 60);
  time /= 60;
  parts.minute = static_cast<int>(time % 60);
  parts.hour = static_cast<int>(time / 60);
  // Rounding can carry a value just inside the bounds into year 0 or year 10000, so the year is
  // checked again.
  if (parts.year < 1 || parts.year > 9999) {
    throw Exception("Invalid date-time value " + FloatToStr(value), 0);
  }
  return parts;
}

std::string DateTimeToStr(TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  // Hours 0 and 12 both show as 12, and ParseTimePart reads them back by the same rule.
  // Milliseconds are dropped, not rounded.
  int hour12 = p.hour % 12;
  if (hour12 == 0) hour12 = 12;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d %s", p.year, p.month, p.day,
                hour12, p.minute, p.second, p.hour < 12 ? "am" : "pm");
  return buffer;
}

TDateTime StrToDateTime(std::string_view text) {
  Scanner s{TrimBlanks(text)};
  if (s.text.empty()) RaiseNotDateTime(text);
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  // The date is tried first; "12:30" fails at its colon and leaves the cursor at the start for the
  // time parser.
  const bool has_date = ParseDatePart(s, year, month, day);
  bool has_time = false;
  if (has_date) {
    s.SkipBlanks();
    if (!s.AtEnd()) {
      has_time = ParseTimePart(s, hour, minute, second, millisecond);
      if (!has_time) RaiseNotDateTime(text);
    }
  } else {
    has_time = ParseTimePart(s, hour, minute, second, millisecond);
  }
  s.SkipBlanks();
  if ((!has_date && !has_time) || !s.AtEnd()) RaiseNotDateTime(text);
  // Checking here makes the error quote the typed text rather than carry the encoders' general
  // message. Without a time the zeros pass ValidTime.
  if ((has_date && !ValidDate(year, month, day)) || !ValidTime(hour, minute, second, millisecond)) {
    RaiseNotDateTime(text);
  }
  // A time alone gives a plain fraction, which decodes as that time on 1899-12-30.
  if (!has_date) {
    return EncodeTime(hour, minute, second, millisecond);
  }
  return EncodeDateTime({year, month, day, hour, minute, second, millisecond});
}

TDateTime Now() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  // The C library counts years from 1900 and months from 0. A leap second of 60 is held at 59
  // because ValidTime would reject it.
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                         static_cast<int>(ts.tv_nsec / 1000000)});
}

long Atol(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulate as a negative number so LONG_MIN is reachable.
  long value = 0;
  bool overflow = false;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    const int digit = text[pos] - '0';
    // Tests before multiplying whether value * 10 - digit would fall below LONG_MIN. After an
    // overflow the loop goes on, but the flag alone decides the result.
    if (value < (LONG_MIN + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (overflow) return negative ? LONG_MIN : LONG_MAX;
  if (!negative) {
    // LONG_MIN has no positive counterpart, so a text one above LONG_MAX ends here and saturates.
    return value == LONG_MIN ? LONG_MAX : -value;
  }
  return value;
}

// Does none of StrToFloat's checks: "12abc" gives 12, and forms such as "inf" or hexadecimal are
// taken as the C library reads them.
double Strtod(std::string_view text) {
  // std::string guarantees the terminator the C library needs.
  return CStrtod(std::string(text), nullptr);
}
