#pragma once

// The condition evaluator behind QxMVCPRequest::Accept. It sees plain text
// after the request has replaced its variable references by literals:
// "(" ")" group, "|" OR, "&" AND, "!" NOT, six comparisons of two texts
// ("<>", ">=", "<=", ">", "<", "="), double-quoted strings, the literals
// "true" and "false" in any letter case, and "NOW" for the local clock as a
// date-time number.
//
// Splits are made at the first occurrence of each operator, so a|b|c is
// a | (b | c), a&b|c is (a & b) | c and !a&b is (!a) & b. Only the first
// double-quoted section protects the characters inside it, and only from
// the logic operators and parentheses, never from the comparison split.
// Comparisons are of byte strings, not numbers: 10 is less than 9.

#include <string>
#include <string_view>

// Groups within groups that EvaluateExpression takes; a text nested deeper
// raises Exception with code -1 ("nested too deeply") rather than running
// out of stack.
inline constexpr int kMaxExpressionNesting = 256;

// True or false for the text; an operand that is neither a comparison nor a
// boolean literal raises Exception with code -1 and the common table's
// "Bad logic operand" text. The right side of an OR whose left side is true
// (an AND whose left side is false) is never looked at.
bool EvaluateExpression(std::string_view text);

// One comparison, split at the first operator found in the order above;
// without an operator, the untrimmed text must be "true" or "false" (any
// letter case), anything else raises -1 as above.
bool CompareOperands(std::string_view text);

// The text without one pair of surrounding double-quote characters; a lone
// double-quote character becomes empty, anything else stays as it is.
std::string Unquote(std::string_view text);
