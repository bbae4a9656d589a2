/*
 * Rewrites a condition from left to right, replacing each marker and its index with a literal. The
 * variable's or member's text first passes through its option list, if it has one, and Literal
 * then shapes it by type. The work is done on a copy, so an exception leaves the caller's text and
 * the variables as they were.
 */
#include "mvcp/reference_expansion.h"

#include <cctype>
#include <limits>

#include "mvcp/value_text.h"
#include "mvcp/value_types.h"
#include "mvcp/var_list.h"
#include "platform/conversions.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

// Reads the decimal digits at `pos` (none: 0) and erases them. Indexes too
// large for an int saturate, which no list can reach.
int TakeIndex(std::string& text, std::size_t pos) {
  std::size_t end = pos;
  long long index = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
    // Checked before multiplying, so the long long cannot overflow; the remaining digits are still
    // consumed and erased.
    if (index <= std::numeric_limits<int>::max()) index = index * 10 + (text[end] - '0');
    ++end;
  }
  text.erase(pos, end - pos);
  return index > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(index);
}

std::string ValueText(const std::string& value, const QxOptionList* options) {
  return options != nullptr ? options->TextToValue(value) : value;
}

std::string Literal(const std::string& text, std::uint8_t type, bool quote_strings) {
  switch (type) {
    case MVCP_BOOL8:
    case MVCP_BOOL16:
    case MVCP_BOOL32:
      // Only the exact text "true" gives 1; anything else, empty text included, gives 0.
      return text == "true" ? "1" : "0";
    case MVCP_TIMETICKS:
      return IntToStr(TextToTimeticks(text));
    case MVCP_DATETIME:
      return FloatToStr(StrToDateTime(text));
    case MVCP_INT8:
    case MVCP_UINT8:
    case MVCP_INT16:
    case MVCP_UINT16:
    case MVCP_INT32:
    case MVCP_UINT32:
    case MVCP_DOUBLE:
      return text;
    default:
      if (!quote_strings) RaiseMvcpError(MVCP_ERR_BAD_EXPRESSION_SYNTAX);
      return "\"" + text + "\"";
  }
}

}  // namespace

std::string ExpandVariableReferences(const QxMVCPVarList& variables, const std::string& text,
                                     bool quote_strings, const std::string& marker) {
  std::string result = text;
  // An empty marker would match at every position, so the text is returned unchanged.
  if (marker.empty()) return result;
  std::size_t scan = 0;
  for (;;) {
    const std::size_t at = result.find(marker, scan);
    if (at == std::string::npos) return result;
    result.erase(at, marker.size());
    // A marker without digits means variable 0.
    const int index = TakeIndex(result, at);
    bool has_member = false;
    int member_index = 0;
    // A dot right after the index is always taken as a member separator, and without digits it
    // selects member 0.
    if (at < result.size() && result[at] == '.') {
      result.erase(at, 1);
      has_member = true;
      member_index = TakeIndex(result, at);
    }

    // Indexes count from zero and are never negative, so the upper bound is enough.
    if (index >= variables.Count()) RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
    const QxMVCPVariable& variable = variables.Item(index);
    std::string value;
    std::uint8_t type = 0;
    if (has_member) {
      // The group test comes first, so response_list is used only for a group.
      if (!variable.IsGroup() || member_index >= variable.response_list->Count())
        RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
      const QxMVCPMember& member = variable.response_list->Member(member_index);
      value = ValueText(member.value, member.option_list);
      type = member.type;
    } else {
      value = ValueText(variable.value, variable.option_list);
      type = variable.type;
    }

    const std::string literal = Literal(value, type, quote_strings);
    result.insert(at, literal);
    // With variable 1 an integer 7, "$1>5" shrinks to ">5", becomes "7>5", and the search resumes
    // at position 1.
    scan = at + literal.size();  // inserted text is not scanned again
  }
}
