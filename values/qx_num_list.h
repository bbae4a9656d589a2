#pragma once

// QxNumList: the numbers of a delimited text such as "10.0.0.1" or "1,2,3",
// as an edit constraint of kind n counts and bounds them. Reading is as
// lenient as the box's filter is strict: a character after a "." (when "."
// is not the delimiter) up to the next delimiter is skipped, any other
// character counts as a digit of its code, in the number type's own
// wrapping arithmetic.

#include <string_view>
#include <vector>

template <class Number>
class QxNumList {
 public:
  int Count() const { return static_cast<int>(numbers_.size()); }
  Number operator[](int index) const { return numbers_.at(static_cast<std::size_t>(index)); }

  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char delimiter) { delimiter_ = delimiter; }

  // Empty text: no numbers. Otherwise one number more than there are
  // delimiters, so a trailing delimiter adds a 0.
  void Parse(std::string_view text) {
    numbers_.clear();
    if (text.empty()) return;
    numbers_.push_back(Number{});
    bool in_fraction = false;
    for (char c : text) {
      if (c == delimiter_) {
        numbers_.push_back(Number{});
        in_fraction = false;
      } else if (in_fraction) {
        continue;
      } else if (c == '.') {
        in_fraction = true;
      } else {
        Number& n = numbers_.back();
        n = static_cast<Number>(n * Number{10} + static_cast<Number>(c - '0'));
      }
    }
  }

  // True when every number lies within [minimum, maximum]; true when empty.
  bool AllWithin(Number minimum, Number maximum) const {
    for (Number n : numbers_) {
      if (n < minimum || n > maximum) return false;
    }
    return true;
  }

 private:
  std::vector<Number> numbers_;
  char delimiter_ = '.';
};
