/*
 * Looks up an entry by its display text or by its value, and converts one into the other by
 * returning the partner string of the first entry that matches. Both conversions go through a Find
 * method, and an index of -1 makes them hand the input back unchanged. The kind fixed at
 * construction decides which field Append fills and how a search compares, so entries and searches
 * agree on it. Entries stay in table order, which settles duplicates in favour of the earlier one.
 */
#include "values/qx_option_list.h"

#include <cstdio>

#include "platform/conversions.h"

namespace {

// Upper-case fold of a Latin-1 character: ASCII letters and the accented
// letters of the 0xE0-0xFE block (except the division sign).
unsigned char FoldLatin1(unsigned char c) {
  if (c >= 'a' && c <= 'z') {
    return static_cast<unsigned char>(c - ('a' - 'A'));
  }
  // 0xE9 becomes 0xC9. Without the exception 0xF7 would become 0xD7, and the division sign would
  // equal the multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
    return static_cast<unsigned char>(c - 0x20);
  }
  return c;
}

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// The prefix kind compares byte by byte, ignoring ASCII case only.
bool IsPrefixOf(std::string_view entry_string, std::string_view given, bool case_sensitive) {
  // Keeps given[i] in range below, and lets the conversions cut the matched prefix off with substr
  // without running past the end.
  if (given.size() < entry_string.size()) {
    return false;
  }
  for (std::size_t i = 0; i < entry_string.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(entry_string[i]);
    unsigned char b = static_cast<unsigned char>(given[i]);
    if (case_sensitive ? a != b : FoldAscii(a) != FoldAscii(b)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool QxTextEquals(std::string_view a, std::string_view b, bool case_sensitive) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (case_sensitive ? x != y : FoldLatin1(x) != FoldLatin1(y)) {
      return false;
    }
  }
  return true;
}

QxOptionList::QxOptionList(std::uint32_t kind, bool case_sensitive)
    : kind_(kind), case_sensitive_(case_sensitive) {}

QxOptionList::QxOptionList(const QxOptionRow* rows, std::uint32_t kind, bool case_sensitive)
    : kind_(kind), case_sensitive_(case_sensitive) {
  Append(rows);
}

void QxOptionList::Append(const QxOptionRow* rows) {
  if (rows == nullptr) {
    return;
  }
  std::size_t count = 0;
  while (rows[count].text != nullptr) {
    ++count;
  }
  entries_.reserve(entries_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    QxOptionEntry entry;
    // Integer entries leave value_text empty; the other kinds leave value at 0, and a null
    // value_text becomes an empty string.
    if (kind_ == QX_OPTION_INTEGER) {
      entry.value = rows[i].value;
    } else if (rows[i].value_text != nullptr) {
      entry.value_text = rows[i].value_text;
    }
    entry.text = rows[i].text;
    entries_.push_back(std::move(entry));
  }
}

void QxOptionList::Clear() {
  entries_.clear();
}

bool QxOptionList::Matches(std::string_view entry_string, std::string_view given) const {
  if (kind_ == QX_OPTION_PREFIX) {
    return IsPrefixOf(entry_string, given, case_sensitive_);
  }
  return QxTextEquals(entry_string, given, case_sensitive_);
}

int QxOptionList::FindByText(std::string_view text) const {
  for (int i = 0; i < Count(); ++i) {
    if (Matches(EntryAt(i).text, text)) {
      return i;
    }
  }
  return -1;
}

int QxOptionList::FindByValue(std::string_view value_text) const {
  if (kind_ == QX_OPTION_INTEGER) {
    // Both tests come before the conversion, so neither "(NULL)" nor a search in an empty list can
    // raise.
    if (value_text == "(NULL)" || entries_.empty()) {
      return -1;
    }
    // Raises on a text that is not an integer, before any entry matches.
    const int value = StrToInt(value_text);
    for (int i = 0; i < Count(); ++i) {
      if (EntryAt(i).value == value) {
        return i;
      }
    }
    return -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (Matches(EntryAt(i).value_text, value_text)) {
      return i;
    }
  }
  return -1;
}

std::string QxOptionList::ValueToText(std::string_view value_text) const {
  const int index = FindByValue(value_text);
  if (index < 0) {
    return std::string(value_text);
  }
  const QxOptionEntry& entry = EntryAt(index);
  if (kind_ == QX_OPTION_PREFIX) {
    // The cut uses the entry's length, not its letters: with "V" paired to "Version ", "v9" loses
    // one character and gives "Version 9".
    return entry.text + std::string(value_text.substr(entry.value_text.size()));
  }
  return entry.text;
}

std::string QxOptionList::TextToValue(std::string_view text) const {
  const int index = FindByText(text);
  if (index < 0) {
    return std::string(text);
  }
  const QxOptionEntry& entry = EntryAt(index);
  switch (kind_) {
    case QX_OPTION_INTEGER:
      return std::to_string(entry.value);
    case QX_OPTION_PREFIX:
      return entry.value_text + std::string(text.substr(entry.text.size()));
    // Takes the text kind and also a kind number outside the enum, which Matches likewise compares
    // whole.
    default:
      return entry.value_text;
  }
}
