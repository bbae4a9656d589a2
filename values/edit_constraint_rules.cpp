/*
 * Turns a constraint text into an EditConstraintSpec and judges input against it at two points:
 * FirstRefusedCharacter looks at single characters, CheckEditValue at the finished value. The
 * parser first sets a range by kind and then lets the options override it; both checks only read
 * the spec and keep no state between calls. A malformed constraint text raises an exception,
 * whereas a refused value comes back as an EditCheck with a code and message. Splitting a format
 * and counting its boxes work on the raw text, without parsing it.
 */
#include "values/edit_constraint_rules.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/qx_num_list.h"

namespace {

constexpr int kBadConstraintText = -2;

// Constraint texts are the program's own constants, so a bad one is a slip
// of ours: the log names it for whoever mends it; the user sees the table's
// message only.
[[noreturn]] void RaiseBadConstraintText(std::string_view constraint_text) {
  // A string_view need not end in a null character, hence the explicit length.
  std::fprintf(stderr, "edit constraint: bad constraint text \"%.*s\"\n",
               static_cast<int>(constraint_text.size()), constraint_text.data());
  RaiseCommonError(kBadConstraintText);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsKind(char c) {
  return c == 'f' || c == 'h' || c == 'i' || c == 'n' || c == 's' || c == 'u';
}

// The longest run at `pos` of characters from `set`.
std::string_view TakeRun(std::string_view text, std::size_t& pos, std::string_view set) {
  const std::size_t start = pos;
  while (pos < text.size() && set.find(text[pos]) != std::string_view::npos) ++pos;
  // Empty, with `pos` unmoved, when the first character is outside the set; the parser takes that
  // as a missing number.
  return text.substr(start, pos - start);
}

}  // namespace

EditConstraintSpec ParseEditConstraint(std::string_view constraint_text) {
  const std::string_view s = constraint_text;
  if (s.size() < 2 || s[0] != '%' || !IsKind(s[1])) RaiseBadConstraintText(s);

  EditConstraintSpec spec;
  spec.kind = s[1];
  spec.source = std::string(s);
  switch (spec.kind) {
    case 'i':
      spec.minimum = -2147483648.0;
      spec.maximum = 2147483647.0;
      break;
    case 'u':
      spec.minimum = 0;
      spec.maximum = 4294967295.0;
      break;
    default:
      // The smallest positive normal double, not the most negative one: a
      // bare "%f" refuses 0 and every negative number.
      spec.minimum = DBL_MIN;
      spec.maximum = DBL_MAX;
      break;
  }

  std::size_t pos = 2;
  if (spec.kind == 'n') {
    if (s.size() < 3) RaiseBadConstraintText(s);
    // Any character is taken, even a brace: "%n{x9}" gets "{" as its delimiter and then fails
    // because "x" does not open the options.
    spec.delimiter = s[2];
    pos = 3;
  }
  if (pos >= s.size()) return spec;
  if (s[pos] != '{' || s.back() != '}' || s.size() < pos + 2) RaiseBadConstraintText(s);

  // For "%u{n0x255}" the size is 10 and `pos` is 2, so six characters from index 3 remain:
  // "n0x255". Empty braces leave the defaults.
  const std::string_view options = s.substr(pos + 1, s.size() - pos - 2);
  std::size_t at = 0;
  // A run such as "1-2" or a length beyond the integer range raises the
  // conversion's own error (code 0) as it comes.
  while (at < options.size()) {
    const char letter = options[at++];
    switch (letter) {
      case 'n':
      case 'x': {
        const std::string_view run = TakeRun(options, at, "-0123456789.");
        if (run.empty()) RaiseBadConstraintText(s);
        (letter == 'n' ? spec.minimum : spec.maximum) = StrToFloat(run);
        break;
      }
      case 'l': {
        const std::string_view run = TakeRun(options, at, "0123456789");
        if (run.empty()) RaiseBadConstraintText(s);
        spec.max_length = StrToInt(run);
        // An "n" right after the length is read as the not-empty flag, never as a minimum: "l3n0"
        // sets the flag and then fails on "0", while "n0l3" gives both.
        for (int flags = 0; flags < 3 && at < options.size(); ++flags) {
          const char f = options[at];
          if (f == 'a') {
            spec.length_flags |= EDIT_LENGTH_AUTO_NEXT;
          } else if (f == 'f') {
            spec.length_flags |= EDIT_LENGTH_EXACT;
          } else if (f == 'n') {
            spec.length_flags |= EDIT_LENGTH_NOT_EMPTY;
          } else {
            // Leaves the flag loop only; the letter stays unread and becomes the next option.
            break;
          }
          ++at;
        }
        break;
      }
      case 'w': {
        const std::string_view run = TakeRun(options, at, "0123456789");
        if (run.empty()) RaiseBadConstraintText(s);
        spec.width_px = StrToInt(run);
        break;
      }
      case 'e':
        if (at >= options.size()) RaiseBadConstraintText(s);
        // Taken as it stands, so "en" makes "n" the exit character and does not start a minimum.
        spec.exit_char = options[at++];
        break;
      default:
        RaiseBadConstraintText(s);
    }
  }
  return spec;
}

std::vector<std::string> SplitConstraintFormat(std::string_view format) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Starting at 1 keeps the opening "%" from cutting off an empty first piece.
  for (std::size_t i = 1; i < format.size(); ++i) {
    if (format[i] == '%') {
      pieces.emplace_back(format.substr(start, i - start));
      start = i;
    }
  }
  if (!format.empty()) pieces.emplace_back(format.substr(start));
  return pieces;
}

int CountFormatEdits(std::string_view format) {
  int count = 0;
  for (std::size_t i = 0; i + 1 < format.size();) {
    if (format[i] == '%') {
      if (IsKind(format[i + 1])) ++count;
      // Skips the character after "%" whether or not it is a kind, so "%%u" counts no box and
      // "%u%h" counts two.
      i += 2;
    } else {
      ++i;
    }
  }
  return count;
}

bool IsEditMarkerText(std::string_view text) {
  return text == "(NOTDONE)" || text == "(NULL)";
}

// Marker texts get no exemption here: for kind u, "(NULL)" is refused at index 0. The caller has
// to test IsEditMarkerText first.
std::size_t FirstRefusedCharacter(const EditConstraintSpec& spec, std::string_view text) {
  bool seen_point = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool allowed = false;
    switch (spec.kind) {
      case 'f':
        if (c == '.') {
          allowed = !seen_point;
          // A second point is refused: "1.2.5" gives index 3.
          seen_point = true;
        } else {
          allowed = IsDigit(c) || (c == '-' && i == 0);
        }
        break;
      case 'h':
        allowed = IsHexDigit(c);
        break;
      case 'i':
        allowed = IsDigit(c) || (c == '-' && i == 0);
        break;
      case 'n':
        // A delimiter may neither lead nor follow another: with ".", "10..1" is refused at index
        // 3. A trailing one passes, and the list then counts an extra 0.
        allowed = IsDigit(c) || (c == spec.delimiter && i > 0 && text[i - 1] != spec.delimiter);
        break;
      case 'u':
        allowed = IsDigit(c);
        break;
      default:
        allowed = true;
        break;
    }
    if (!allowed) return i;
  }
  return std::string_view::npos;
}

// Kind n starts with DBL_MIN and DBL_MAX: the first is above 0 but truncates to 0, the second
// clamps to 4294967295. Clamping first keeps the cast within range.
std::uint32_t UnsignedBound(double bound) {
  if (!(bound > 0)) return 0;  // also NaN
  if (bound >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(bound);
}

namespace {

EditCheck Fail(int code, std::vector<std::pair<std::string_view, std::string>> fills) {
  // The views point into `fills`, which lives until the message has been built.
  std::vector<std::pair<std::string_view, std::string_view>> views(fills.begin(), fills.end());
  return EditCheck{code, FillPlaceholders(CommonMessage(code), views)};
}

}  // namespace

EditCheck CheckEditValue(const EditConstraintSpec& spec, std::string_view text) {
  // Tested before anything else, so a marker passes even with an exact length or a range set.
  if (IsEditMarkerText(text)) return {};
  if (text.empty()) {
    if (spec.length_flags & EDIT_LENGTH_NOT_EMPTY) return Fail(-3, {});
    return {};
  }
  const bool exact = (spec.length_flags & EDIT_LENGTH_EXACT) != 0;
  // Counts bytes, not the characters of a multi-byte encoding.
  const int length = static_cast<int>(text.size());
  switch (spec.kind) {
    case 'f':
    case 'i':
    case 'u': {
      const double value = Strtod(text);
      // Written as a negated "within" so that NaN, which fails every comparison, is refused. The
      // maximum length plays no part for these three kinds.
      if (!(spec.minimum <= value && value <= spec.maximum)) {
        return Fail(-8, {{"[MIN]", FloatToStr(spec.minimum)}, {"[MAX]", FloatToStr(spec.maximum)}});
      }
      return {};
    }
    case 's':
    case 'h': {
      if (spec.max_length <= 0) return {};
      const bool hex = spec.kind == 'h';
      if (exact && length != spec.max_length) {
        return Fail(hex ? -7 : -5, {{"[LEN]", IntToStr(spec.max_length)}});
      }
      if (!exact && length > spec.max_length) {
        return Fail(hex ? -6 : -4, {{"[MAXLEN]", IntToStr(spec.max_length)}});
      }
      return {};
    }
    case 'n': {
      QxNumList<unsigned int> numbers;
      numbers.SetDelimiter(spec.delimiter);
      numbers.Parse(text);
      const std::string delimiter(1, spec.delimiter);
      if (spec.max_length > 0) {
        if (exact && numbers.Count() != spec.max_length) {
          return Fail(-10, {{"[DELIMITER]", delimiter}, {"[COUNT]", IntToStr(spec.max_length)}});
        }
        if (!exact && numbers.Count() > spec.max_length) {
          return Fail(-9, {{"[DELIMITER]", delimiter}, {"[MAXCOUNT]", IntToStr(spec.max_length)}});
        }
      }
      const std::uint32_t low = UnsignedBound(spec.minimum);
      const std::uint32_t high = UnsignedBound(spec.maximum);
      if (!numbers.AllWithin(low, high)) {
        return Fail(
            -11, {{"[DELIMITER]", delimiter}, {"[MIN]", IntToStr(low)}, {"[MAX]", IntToStr(high)}});
      }
      return {};
    }
    default:
      return {};
  }
}
