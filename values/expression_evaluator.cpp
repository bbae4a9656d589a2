#include "values/expression_evaluator.h"

#include <array>
#include <cstring>

#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"

namespace {

constexpr int kBadLogicOperand = -1;
constexpr std::string_view::size_type npos = std::string_view::npos;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Unsigned byte order; a prefix is less than the longer text.
int CompareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view TrimControlAndBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

std::string PrepareOperand(std::string_view side) {
  std::string operand = Unquote(TrimControlAndBlanks(side));
  if (EqualsIgnoringCase(operand, "NOW")) operand = FloatToStr(Now());
  return operand;
}

// Position of the ")" that closes the "(" at `open`, or npos.
std::string_view::size_type MatchingParenthesis(std::string_view text,
                                                std::string_view::size_type open) {
  int depth = 1;
  for (auto p = open + 1; p < text.size(); ++p) {
    if (text[p] == '(') {
      ++depth;
    } else if (text[p] == ')' && --depth == 0) {
      return p;
    }
  }
  return npos;
}

}  // namespace

std::string Unquote(std::string_view text) {
  if (!text.empty() && text.front() == '"' && text.back() == '"') {
    if (text.size() == 1) return std::string();
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

bool CompareOperands(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kOperators = {"<>", ">=", "<=", ">", "<", "="};
  for (std::string_view op : kOperators) {
    const auto at = text.find(op);
    if (at == npos) continue;
    const std::string left = PrepareOperand(text.substr(0, at));
    const std::string right = PrepareOperand(text.substr(at + op.size()));
    const int order = CompareBytes(left, right);
    if (op == "<>") return order != 0;
    if (op == ">=") return order >= 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    if (op == "<") return order < 0;
    return order == 0;
  }
  if (EqualsIgnoringCase(text, "true")) return true;
  if (EqualsIgnoringCase(text, "false")) return false;
  RaiseCommonError(kBadLogicOperand);
}

namespace {

[[noreturn]] void RaiseNestedTooDeeply() {
  throw Exception("(QxCommon) The expression is nested too deeply!", kBadLogicOperand);
}

bool Evaluate(std::string_view input, int depth) {
  // A group and the left operand of OR and AND are evaluated by recursion,
  // so their depth is bounded; a condition of this system nests a few
  // levels at most.
  if (depth > kMaxExpressionNesting) RaiseNestedTooDeeply();

  // The right operand of OR and AND and the operand of NOT are the last
  // thing evaluated, so they are taken by this loop rather than by
  // recursion: a long chain of operators costs no stack. `negated` counts
  // the NOTs stripped so far.
  std::string text(input);
  bool negated = false;
  for (;;) {
    const auto quote_open = text.find('"');
    const auto quote_close = quote_open == npos ? npos : text.find('"', quote_open + 1);
    const auto inside_quotes = [&](std::string::size_type p) {
      return quote_close != npos && quote_open < p && p < quote_close;
    };

    const auto open = text.find('(');
    const auto close = open == npos ? npos : MatchingParenthesis(text, open);
    if (open != npos && close != npos && !inside_quotes(open) && !inside_quotes(close)) {
      const bool inner =
          Evaluate(std::string_view(text).substr(open + 1, close - open - 1), depth + 1);
      text = text.substr(0, open) + (inner ? "true" : "false") + text.substr(close + 1);
      continue;
    }

    const auto bar = text.find('|');
    if (bar != npos && !inside_quotes(bar)) {
      if (Evaluate(std::string_view(text).substr(0, bar), depth + 1)) return !negated;
      text.erase(0, bar + 1);
      continue;
    }

    const auto ampersand = text.find('&');
    if (ampersand != npos && !inside_quotes(ampersand)) {
      if (!Evaluate(std::string_view(text).substr(0, ampersand), depth + 1)) return negated;
      text.erase(0, ampersand + 1);
      continue;
    }

    const auto bang = text.find('!');
    if (bang != npos && !inside_quotes(bang)) {
      // The "!" is expected to open its operand; whatever stands first
      // is dropped.
      text.erase(0, 1);
      negated = !negated;
      continue;
    }

    return CompareOperands(text) != negated;
  }
}

}  // namespace

bool EvaluateExpression(std::string_view text) {
  return Evaluate(text, 0);
}
