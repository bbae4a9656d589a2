/*
 * Drives the answer decoder with arbitrary bytes and reports the first broken expectation as text
 * in the outcome. The input is tried as a complete answer, once against the table for a get and
 * once against the discovery table, and then as a bare variable section. Lists that decode well go
 * through CheckList, which hands single values to CheckReencodes for a round trip. A non-empty
 * problem string stops the later checks, so it describes the first failure.
 */
#include "fuzz/answer_entry.h"

#include <span>
#include <vector>

#include "mvcp/codec.h"
#include "mvcp/value_types.h"
#include "mvcp/var_list.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

const QxOptionRow kLinkRows[] = {{0, "Idle"}, {1, "Connecting"}, {2, "Connected"}, {0, nullptr}};
const QxOptionList kLinkOptions(kLinkRows, QX_OPTION_INTEGER, false);

const QxMVCPMemberDescriptor kDiscoveryMembers[] = {
    {1, "Module Name", MVCP_DISPLAYSTR},
    {2, "Mac Address", MVCP_MACADDRESS},
    {3, "IP Address", MVCP_IPADDRESS},
    {4, "Netmask", MVCP_IPADDRESS},
    {},
};
const QxMVCPResponseVarList kDiscoveryResponses(kDiscoveryMembers);

const QxMVCPVarDescriptor kDiscoveryTable[] = {
    {0, "Discovery", MVCP_GROUP, readonly, nullptr, &kDiscoveryResponses},
    {},
};

// One variable of most types; the write-only one is never read.
const QxMVCPVarDescriptor kAnswerTable[] = {
    {17, "ADSL Link Status", MVCP_UINT8, readonly, &kLinkOptions},
    {0, "Discovery", MVCP_GROUP, readonly, nullptr, &kDiscoveryResponses},
    {5, "Mode", MVCP_UINT8, writeonly},
    {13, "Rx Packets", MVCP_UINT32, readonly},
    {20, "Noise Margin", MVCP_INT16, readonly},
    {21, "Attenuation", MVCP_DOUBLE, readonly},
    {22, "Uptime", MVCP_TIMETICKS, readwrite},
    {23, "Clock", MVCP_DATETIME, readonly},
    {24, "Trellis", MVCP_BOOL16, readonly},
    {25, "Bits", MVCP_OCTETSTR, readonly},
    {26, "Offset", MVCP_INT8, readonly},
    {27, "Counter", MVCP_INT32, readonly},
    {28, "Flags", MVCP_BITSTR, readonly},
    {},
};

// The codes a decoder may return without it counting as a problem. A new code has to be added
// here, or inputs that produce it will be reported as failures.
bool IsAnswerCode(int code) {
  switch (code) {
    case MVCP_OK:
    case MVCP_ERR_BAD_VARIABLE_ID:
    case MVCP_ERR_BAD_COMMAND:
    case MVCP_ERR_PASSWORD:
    case MVCP_ERR_NOT_DONE:
    case MVCP_ERR_BAD_PACKET:
    case MVCP_ERR_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// A decoded text must encode back to an element that decodes to the same
// text; texts the encoder's conversions refuse (a uint32 above 2^31, NAN)
// are skipped.
void CheckReencodes(std::uint8_t id, std::uint8_t type, const std::string& text,
                    std::string& problem) {
  std::vector<std::uint8_t> element;
  int written = 0;
  try {
    // There are two kinds of failure: an exception means the conversion refused the text and the
    // value is passed over, while a negative result is reported as a problem.
    written = EncodeValue(id, type, text, element);
  } catch (const Exception&) {
    return;
  }
  if (written < 0) {
    problem = "value \"" + text + "\" of type " + ValueTypeName(type) + " does not encode";
    return;
  }
  std::string again;
  // The byte counts must agree as well as the texts, so a decoder that stops short of the
  // element's end is caught even when the text looks right.
  if (DecodeValue(id, type, element, again) != written || again != text) {
    problem = "value \"" + text + "\" of type " + ValueTypeName(type) + " comes back as \"" +
              again + "\"";
  }
}

// Group members are checked one by one in place of the group itself. Variables with an option list
// are passed over, as are those that cannot be read.
void CheckList(const QxMVCPVarList& list, std::string& problem) {
  for (int i = 0; i < list.Count() && problem.empty(); ++i) {
    const QxMVCPVariable& variable = list.Item(i);
    if (variable.IsGroup()) {
      for (int m = 0; m < variable.response_list->Count() && problem.empty(); ++m) {
        const QxMVCPMember& member = variable.response_list->Member(m);
        CheckReencodes(member.id, member.type, member.value, problem);
      }
    } else if (variable.option_list == nullptr && IsReadable(variable.access)) {
      CheckReencodes(variable.id, variable.type, variable.value, problem);
    }
  }
}

}  // namespace

MvcpAnswerOutcome RunMvcpAnswer(const std::uint8_t* data, std::size_t size) {
  MvcpAnswerOutcome outcome;
  const std::span<const std::uint8_t> bytes(data, size);

  if (CheckAnswerHeader(bytes).has_value()) {
    outcome.header_accepted = true;
    QxMVCPVarList answer_list(kAnswerTable);
    outcome.answer_code = DecodeAnswer(MVCP_CMD_GET, bytes, answer_list);
    // A fresh list for each decoding keeps values from the get out of the discovery check.
    QxMVCPVarList discovery_list(kDiscoveryTable);
    outcome.discovery_code = DecodeAnswer(MVCP_CMD_DISCOVER, bytes, discovery_list);
    // Codes are judged before any values, because the lists are only looked at after MVCP_OK.
    if (!IsAnswerCode(outcome.answer_code) || !IsAnswerCode(outcome.discovery_code)) {
      outcome.problem = "unexpected answer code";
      return outcome;
    }
    if (outcome.answer_code == MVCP_OK) CheckList(answer_list, outcome.problem);
    if (outcome.problem.empty() && outcome.discovery_code == MVCP_OK) {
      CheckList(discovery_list, outcome.problem);
    }
    if (!outcome.problem.empty()) return outcome;
  }

  // The same bytes as a bare section, so that the parser is reached
  // without first guessing a valid header.
  QxMVCPVarList section_list(kAnswerTable);
  outcome.section_code = ParseVariableSection(section_list, bytes);
  // A result of zero or more is the number of bytes consumed, so 11 for a 10-byte input means the
  // parser ran past its end. Negative results are error codes.
  if (outcome.section_code > static_cast<int>(size)) {
    outcome.problem = "section parser consumed more than it was given";
  } else if (outcome.section_code < 0 && !IsAnswerCode(outcome.section_code)) {
    outcome.problem = "unexpected section code";
  } else if (outcome.section_code >= 0) {
    CheckList(section_list, outcome.problem);
  }
  return outcome;
}
