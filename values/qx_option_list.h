#pragma once

// QxOptionList pairs the value of a modem variable with the text a person
// sees for it ("0" shown as "Idle"). Variables that have one hold the display
// text; the codec maps it to and from the value text at the wire's edge.
// No Qt here: the combo-box half lives in binding/.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum QxOptionKind : std::uint32_t {
  QX_OPTION_INTEGER = 1,  // values are signed 32-bit integers
  QX_OPTION_TEXT = 2,     // values are strings, matched whole
  QX_OPTION_PREFIX = 3,   // values and texts are prefixes of what they match
};

// One row of a static table. A row whose `text` is null ends the table.
// Integer-kind rows use `value`; text and prefix kinds use `value_text`.
struct QxOptionRow {
  std::int32_t value;
  const char* text;
  const char* value_text = nullptr;
};

// One entry of a list; owns copies of its strings.
struct QxOptionEntry {
  std::int32_t value = 0;  // integer kind
  std::string value_text;  // text and prefix kinds (empty for the integer kind)
  std::string text;        // display text
};

class QxOptionList {
 public:
  explicit QxOptionList(std::uint32_t kind = QX_OPTION_INTEGER, bool case_sensitive = false);
  // Sets kind and flag, then appends the rows (null allowed).
  QxOptionList(const QxOptionRow* rows, std::uint32_t kind, bool case_sensitive);

  std::uint32_t Kind() const { return kind_; }
  bool CaseSensitive() const { return case_sensitive_; }
  int Count() const { return static_cast<int>(entries_.size()); }

  // Adds one entry per row, in table order, after the existing ones.
  void Append(const QxOptionRow* rows);
  // Frees every entry.
  void Clear();

  // Entry by index; the caller keeps 0 <= index < Count().
  const QxOptionEntry& EntryAt(int index) const {
    return entries_[static_cast<std::size_t>(index)];
  }

  // First entry whose display text matches, or -1.
  int FindByText(std::string_view text) const;
  // First entry whose value matches, or -1. For the integer kind "(NULL)"
  // gives -1 at once and other non-integer text raises the conversion
  // error (code 0) when the list is not empty.
  int FindByValue(std::string_view value_text) const;

  // Display text of a value text; unchanged when no entry has that value.
  std::string ValueToText(std::string_view value_text) const;
  // Value text of a display text; unchanged when no entry has that text.
  std::string TextToValue(std::string_view text) const;

 private:
  bool Matches(std::string_view entry_string, std::string_view given) const;

  std::uint32_t kind_;
  bool case_sensitive_;
  std::vector<QxOptionEntry> entries_;
};

// Latin-1 text comparison of the platform's locale-aware equality, with or
// without regard to letter case (shared with whoever compares display texts).
bool QxTextEquals(std::string_view a, std::string_view b, bool case_sensitive);
