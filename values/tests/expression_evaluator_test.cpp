/*
 * Checks the evaluator of condition texts from whole expressions down to its two helpers. Tables
 * pair a text with true, false or nullopt, where nullopt stands for an expected Exception. Whole
 * expressions cover operators, groups, quotes and the clock word NOW; further tests stress long
 * operator chains and deep nesting. CompareOperands and Unquote are then called directly, which
 * pins down the split at a comparison operator and the removal of quotes without the logic
 * operators around them.
 */
#include "values/expression_evaluator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/exception.h"
#include "platform/messages.h"

namespace {

// nullopt: the text must raise "Bad logic operand".
struct EvaluationCase {
  const char* text;
  std::optional<bool> result;
  // Printed with the text when a row fails, since many rows differ in a single character.
  const char* why;
};

// Several rows are chosen so that a wrong grouping changes the result. "1=2&1=1|1=1" is true as
// (a&b)|c but would be false as a&(b|c). Comparisons go byte by byte, so "10" sorts before "9"
// because '1' is less than '9'. The NOW rows compare texts too, and agree with the order of the
// numbers only because the day number has five digits, like 39999 and 99999.
const EvaluationCase kEvaluationCases[] = {
    {"", std::nullopt, "empty text is no operand"},
    {"true", true, "literal"},
    {"TRUE", true, "literal in capitals"},
    {"FaLsE", false, "literal in mixed case"},
    {" true", std::nullopt, "a bare literal is not trimmed"},
    {"x", std::nullopt, "neither comparison nor literal"},
    {"(1=1) & (2=2)", std::nullopt, "'true ' left of the AND is a bad operand"},
    {"(1=1)&(2=2)", true, "same without blanks around the AND"},
    {"1=1|x", true, "right side of a true OR is never looked at"},
    {"1=2|x", std::nullopt, "right side of a false OR is evaluated"},
    {"1=2&x", false, "right side of a false AND is never looked at"},
    {"1=1&x", std::nullopt, "right side of a true AND is evaluated"},
    {"1=2|1=2|1=1", true, "chain of ORs"},
    {"1=2&1=1|1=1", true, "a&b|c is (a&b)|c, not a&(b|c)"},
    {"!1=1&1=2", false, "!a&b is (!a)&b, not !(a&b)"},
    {"!1=2", true, "NOT of a comparison"},
    {"!(1=1)", false, "NOT of a group"},
    {"!!1=1", true, "two NOTs cancel"},
    {"!!!1=1", false, "three NOTs"},
    {"!\"x|\"=\"x|\"", false, "NOT of a comparison whose quoted text holds a bar"},
    {"((1=1)&(1=2))|(2=2)", true, "nested groups"},
    {"(1=1", false, "an unmatched '(' stays part of the operand '(1'"},
    {"10>9", false, "texts, not numbers"},
    {"9>10", true, "texts, not numbers"},
    {"1>=1", true, "'>=' is found before '>'"},
    {"1<=1", true, "'<=' is found before '<'"},
    {"1<>2", true, "'<>' is found before '<' and '>'"},
    {"a<>a", false, "not-equal of equal texts"},
    {"abc<abd", true, "byte order"},
    {"a<ab", true, "a prefix is the smaller text"},
    {"ab>a", true, "a prefix is the smaller text"},
    {"A=a", false, "letter case matters in comparisons"},
    {"\xE9>z", true, "bytes compare unsigned"},
    {" 1 =\t1 ", true, "operands are trimmed of blanks and control characters"},
    {"\"a|b\"=\"a|b\"", true, "a bar inside the first quoted section is no OR"},
    {"\"a\"=\"a|b\"", std::nullopt, "only the first quoted section protects"},
    {"\"a=b\"=\"a=b\"", false, "quotes do not protect from the comparison split"},
    {"\"\"=", true, "an empty quoted text equals an empty side"},
    {"\"=\"", true, "a lone quote on each side of '=' unquotes to empty"},
    {"\"(\"=\"(\"", true, "a '(' inside the first quoted section is no group"},
    {"1!=2", false, "'!' drops the first character whatever it is: !!(=2)"},
    {"NOW>0", true, "NOW is the clock as a date-time number"},
    {"now>39999", true, "NOW in any letter case; today is after 2009"},
    {"NOW<99999", true, "a five-digit day number"},
    {"\"NOW\"<A", true, "NOW inside quotes is still the clock (unquoted first)"},
};

TEST(ExpressionEvaluator, CasesTable) {
  ResetMessageTables();
  for (const EvaluationCase& c : kEvaluationCases) {
    SCOPED_TRACE(testing::Message() << "text [" << c.text << "]: " << c.why);
    if (c.result.has_value()) {
      EXPECT_EQ(EvaluateExpression(c.text), *c.result);
    } else {
      try {
        EvaluateExpression(c.text);
        // Records the failure without leaving the loop, so the remaining rows still run.
        ADD_FAILURE() << "no error raised";
      } catch (const Exception& e) {
        EXPECT_EQ(e.HelpContext(), -1);
        EXPECT_EQ(e.Message(), "(QxCommon) Bad logic operand!");
      }
    }
  }
}

// Compares with the table entry instead of a literal, which ties the raised text to code -1 of the
// common messages.
TEST(ExpressionEvaluator, BadOperandTextComesFromTheCommonTable) {
  ResetMessageTables();
  try {
    EvaluateExpression("maybe");
    FAIL() << "no error raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.HelpContext(), -1);
    EXPECT_EQ(e.Message(), CommonMessage(-1));
  }
}

// A condition built by a program may be long; the chain of operators must
// not run the stack out.
TEST(ExpressionEvaluator, LongChainsOfOperators) {
  // Each of the 5000 terms is false, so no OR can stop early and the last term decides. The AND
  // chain does the same with true terms.
  std::string ors;
  for (int i = 0; i < 5000; ++i) ors += "1=2|";
  EXPECT_TRUE(EvaluateExpression(ors + "1=1"));
  EXPECT_FALSE(EvaluateExpression(ors + "1=2"));
  std::string ands;
  for (int i = 0; i < 5000; ++i) ands += "1=1&";
  EXPECT_TRUE(EvaluateExpression(ands + "1=1"));
  EXPECT_FALSE(EvaluateExpression(ands + "1=2"));
  // NOTs cancel in pairs: 5000 leave the true comparison as it is, and 5001 turn it round.
  EXPECT_TRUE(EvaluateExpression(std::string(5000, '!') + "1=1"));
  EXPECT_FALSE(EvaluateExpression(std::string(5001, '!') + "1=1"));
}

// Groups nest by recursion; how deep they may go is bounded, and a deeper
// text is refused with code -1 instead of running the stack out.
TEST(ExpressionEvaluator, NestingIsBoundedAndTooDeepIsAnError) {
  // Wraps the inner text in matching parentheses: depth 2 around "1=1" gives "((1=1))".
  const auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '(') + inner +
           std::string(static_cast<std::size_t>(depth), ')');
  };
  // The limit itself is still allowed, and a NOT in front does not use up a level.
  EXPECT_TRUE(EvaluateExpression(nested(kMaxExpressionNesting, "1=1")));
  EXPECT_FALSE(EvaluateExpression("!" + nested(kMaxExpressionNesting, "1=1")));
  // One level too many tests the exact edge; 100000 shows that the refusal comes before the
  // recursion gets that deep.
  for (const int depth : {kMaxExpressionNesting + 1, 100000}) {
    try {
      EvaluateExpression(nested(depth, "1=1"));
      ADD_FAILURE() << "no error raised at depth " << depth;
    } catch (const Exception& e) {
      EXPECT_EQ(e.HelpContext(), -1) << depth;
      // A bad operand raises code -1 as well, so only the message tells the two errors apart.
      EXPECT_NE(e.Message().find("nested too deeply"), std::string::npos) << e.Message();
    }
  }
}

struct CompareCase {
  const char* text;
  std::optional<bool> result;
};

// The split follows the order in which operators are tried, not their place in the text: in
// "a=b<c" the '<' wins although '=' comes first. Without an operator only the literals true and
// false are accepted, so "1" and "True " with its trailing blank raise.
TEST(CompareOperands, SplitsAtTheFirstOperatorInPrecedenceOrder) {
  const CompareCase cases[] = {
      {"a=b<c", true},    // "<" is tried before "=": "a=b" < "c"
      {"c<a=b", false},   // "c" < "a=b"
      {"a|b=a|b", true},  // no logic operators at this level
      {"(1=1", false},    // "(1" = "1"
      {"true", true},    {"false", false}, {"True ", std::nullopt}, {"1", std::nullopt},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.result.has_value()) {
      EXPECT_EQ(CompareOperands(c.text), *c.result);
    } else {
      EXPECT_THROW(CompareOperands(c.text), Exception);
    }
  }
}

// Quotes go only when they stand at both ends, and just one pair goes, so doubled quotes keep the
// inner pair. Nothing is trimmed first: a leading blank hides the opening quote and the text stays
// as it is. A single quote character counts as both ends and gives an empty text.
TEST(Unquote, StripsOnePairOfSurroundingQuotes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"\"", ""},
      {"\"\"", ""},
      {"\"abc\"", "abc"},
      {"\"\"abc\"\"", "\"abc\""},
      {"\"abc", "\"abc"},
      {"abc\"", "abc\""},
      {"a\"b\"c", "a\"b\"c"},
      {" \"abc\"", " \"abc\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unquote(c.in), c.out);
  }
}

}  // namespace
