#pragma once

// The rules behind every constrained edit box, without any widget: reading a
// constraint text such as "%u{n0x255l3a}", the characters a kind
// lets through while the user types, and the check of a whole value when the
// box is left. QxEditConstraint (binding) builds the box behaviour on
// these; the command-line tool checks values it is given with the same rules.
//
// A constraint text: "%", a kind letter (s text, h hex digits, i signed
// integer, u unsigned integer, f decimal number, n delimited unsigned
// numbers), for n the delimiter, then optionally "{...}" holding options in
// any order: n<number> minimum, x<number> maximum, l<digits>[a][f][n]
// maximum length (for n: count of numbers) and its flags, w<digits> box
// width in pixels, e<char> exit character. Letters are lower case.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Flags after the maximum length.
enum EditLengthFlag : std::uint16_t {
  EDIT_LENGTH_AUTO_NEXT = 1,  // a: a full box passes the focus on
  EDIT_LENGTH_EXACT = 2,      // f: the length (count) must equal the maximum
  EDIT_LENGTH_NOT_EMPTY = 4,  // n: the box must not stay empty
};

struct EditConstraintSpec {
  char kind = 0;       // f, h, i, n, s or u
  char delimiter = 0;  // kind n only
  double minimum = 0;
  double maximum = 0;
  int max_length = 0;  // 0: no limit; kind n: also the count of numbers
  std::uint16_t length_flags = 0;
  int width_px = 0;    // 0: the box keeps its width
  char exit_char = 0;  // 0: none
  std::string source;  // the constraint text as given
};

// Reads one constraint text. Anything malformed (unknown kind or option, a
// missing delimiter or closing brace, an option without its number) raises
// Exception -2 with the common table's message, the constraint text going to
// stderr; a number that does not convert ("1-2", a length beyond the integer
// range) raises the conversion's own error, code 0.
EditConstraintSpec ParseEditConstraint(std::string_view constraint_text);

// A format of several constraint texts cut where each "%" after the first
// character starts the next one ("%u{n0x255}%u{n0x255}" gives two pieces).
std::vector<std::string> SplitConstraintFormat(std::string_view format);

// How many edit boxes a format names: every "%" that is not the last
// character and is followed by a kind letter takes one.
int CountFormatEdits(std::string_view format);

// "(NOTDONE)" and "(NULL)" stand in a box for a value the modem did not
// give; such a box is neither filtered nor checked.
bool IsEditMarkerText(std::string_view text);

// Index of the first character of `text` that the kind does not let
// through, or npos when the whole text may stand.
std::size_t FirstRefusedCharacter(const EditConstraintSpec& spec, std::string_view text);

// Bounds that kind n compares its numbers with: the minimum and maximum
// truncated to unsigned 32-bit numbers, clamped into 0 .. 4294967295 first
// (so without n and x options every unsigned number passes).
std::uint32_t UnsignedBound(double bound);

// Outcome of the check of a box's whole text on leaving it.
struct EditCheck {
  int code = 0;         // 0 accepted, otherwise -3 .. -11 (common table)
  std::string message;  // the table's text with its placeholders filled
  bool accepted() const { return code == 0; }
};

// The check of a box being left. An empty text passes unless the flag n is
// set; a marker text always passes.
EditCheck CheckEditValue(const EditConstraintSpec& spec, std::string_view text);
