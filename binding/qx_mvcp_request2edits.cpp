/*
 * Moves values between the request's variables and the labels and edits bound to them. The Bind
 * methods record which controls belong to which variable or group member. ApplyValues then turns
 * each value into bytes and writes it whole into one control or in parts over several.
 * CollectValues goes the other way: Collect joins the parts into one text, which becomes bytes and
 * then the variable's value. Both directions take the number of parts from PartsOf, so the layout
 * of a type has to match in Apply and Collect.
 */
#include "binding/qx_mvcp_request2edits.h"

#include <QLabel>

#include <algorithm>
#include <cstring>

#include "binding/value_bytes.h"
#include "mvcp/value_text.h"
#include "mvcp/value_types.h"
#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

// Time ticks are hundredths of a second: 100 a second, times 60 is 6000 a minute, times 60 is
// 360000 an hour, times 24 is 8640000 a day.
constexpr std::uint32_t kTicksPerDay = 8640000;
constexpr std::uint32_t kTicksPerHour = 360000;
constexpr std::uint32_t kTicksPerMinute = 6000;
constexpr std::uint32_t kTicksPerSecond = 100;

// What a field binding reads and writes: the variable, or its member.
struct Source {
  std::uint8_t type;
  const QxOptionList* options;
  // Points into the request's variable list and is not owned, so a Source is only good while that
  // list stays unchanged.
  std::string* value;
};

Source SourceOf(QxMVCPVarList& list, int variable_index, int member_index) {
  QxMVCPVariable& variable = list.Item(variable_index);
  // A group variable keeps its values in the members of its response list; for a plain variable
  // member_index is ignored.
  if (variable.IsGroup()) {
    QxMVCPMember& member = variable.response_list->Member(member_index);
    return {member.type, member.option_list, &member.value};
  }
  return {variable.type, variable.option_list, &variable.value};
}

// Edits a structured type needs when spread over several; 0 for the types
// that are not spread, -1 for the strings (one edit per byte).
int PartsOf(std::uint8_t type) {
  switch (type) {
    case MVCP_TIMETICKS:
      return 5;
    case MVCP_DATETIME:
      return 7;
    case MVCP_IPADDRESS:
      return 4;
    case MVCP_MACADDRESS:
      return 6;
    case MVCP_BITSTR:
    case MVCP_OCTETSTR:
      return -1;
    default:
      return 0;
  }
}

QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string HexByte(std::uint8_t byte) {
  const std::uint8_t one[] = {byte};
  return BytesToHexText(one);
}

// Puts the bytes together with the least significant first: 10 27 00 00 (hex) gives 0x2710, which
// is 10000. The caller must pass at least four bytes, since the indexing is unchecked.
std::uint32_t Uint32(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

QxMVCPRequest2Edits::QxMVCPRequest2Edits(QWidget* owner_form)
    : QxMVCPRequest2Controls(owner_form), edit_constraint_(owner_form, true) {}

QxMVCPRequest2Edits::~QxMVCPRequest2Edits() = default;

void QxMVCPRequest2Edits::BindStaticText(int variable_index, int member_index, QLabel* control) {
  field_bindings_.push_back({variable_index, member_index, {control}});
}

void QxMVCPRequest2Edits::BindEdits(int variable_index, int member_index, const std::string& format,
                                    const std::vector<TEdit*>& edits) {
  // Edits beyond those the format names are left out of the binding: a format with two constraints
  // and three edits binds the first two.
  const std::size_t named = static_cast<std::size_t>(CountFormatEdits(format));
  const std::vector<TEdit*> taken(
      edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(std::min(named, edits.size())));
  if (taken.empty()) throw Exception("List index out of bounds (0)", 0);
  // Applied before the binding is recorded, so a format that raises leaves field_bindings_ as it
  // was.
  edit_constraint_.ApplyFormat(format, taken);
  FieldBinding binding{variable_index, member_index, {}};
  for (TEdit* edit : taken) binding.controls.emplace_back(edit);
  field_bindings_.push_back(std::move(binding));
}

void QxMVCPRequest2Edits::ApplyValues(std::uint8_t) {
  for (const FieldBinding& binding : field_bindings_) Apply(binding);
}

void QxMVCPRequest2Edits::Apply(const FieldBinding& binding) {
  const Source source =
      SourceOf(Request().Variables(), binding.variable_index, binding.member_index);
  // With an option list the stored text is first mapped to its value, and the text shown is then
  // looked up from that value.
  const std::string value_text =
      source.options != nullptr ? source.options->TextToValue(*source.value) : *source.value;
  // Converted for every binding, so a value that does not convert is
  // reported even where one control shows it whole.
  const std::vector<std::uint8_t> bytes = ValueBytes(value_text, source.type);
  const std::string shown =
      source.options != nullptr ? source.options->ValueToText(value_text) : value_text;

  // Control 0 decides how the value is shown. A control deleted since binding reads as null, fails
  // both casts and raises the bad-control error.
  QWidget* first = binding.controls.front();
  if (auto* label = qobject_cast<QLabel*>(first)) {
    label->setText(Latin1(shown));
    return;
  }
  if (dynamic_cast<TEdit*>(first) == nullptr) RaiseMvcpError(MVCP_ERR_BAD_CONTROL_KIND);

  const int parts = PartsOf(source.type);
  const int count = static_cast<int>(binding.controls.size());
  std::vector<TEdit*> edits;
  for (const QPointer<QWidget>& control : binding.controls) {
    edits.push_back(dynamic_cast<TEdit*>(control.data()));
  }
  // A single edit takes the whole text whatever the type. A type that is not spread uses just the
  // first edit, even if more are bound.
  if (count == 1 || parts == 0) {
    edits[0]->SetText(shown);
    return;
  }
  // Bit and octet strings have no fixed layout, so the value's own length counts: three bytes need
  // three edits, and two raise.
  const int needed = parts > 0 ? parts : static_cast<int>(bytes.size());
  if (count < needed) RaiseMvcpError(MVCP_ERR_BIT_INDEX_RANGE);
  // All needed edits are checked before the first is written, so a missing one cannot leave a
  // value half shown.
  for (int i = 0; i < needed; ++i) {
    if (edits[static_cast<std::size_t>(i)] == nullptr) RaiseMvcpError(MVCP_ERR_BAD_CONTROL_KIND);
  }
  auto put = [&edits](int i, const std::string& text) {
    edits[static_cast<std::size_t>(i)]->SetText(text);
  };
  switch (source.type) {
    case MVCP_TIMETICKS: {
      // Each remainder drops the larger units before the division. 9378405 ticks give 1 day, 2
      // hours, 3 minutes, 4 seconds and 5 hundredths.
      const std::uint32_t t = Uint32(bytes);
      put(0, IntToStr(t / kTicksPerDay));
      put(1, IntToStr((t % kTicksPerDay) / kTicksPerHour));
      put(2, IntToStr((t % kTicksPerHour) / kTicksPerMinute));
      put(3, IntToStr((t % kTicksPerMinute) / kTicksPerSecond));
      put(4, IntToStr(t % kTicksPerSecond));
      break;
    }
    case MVCP_DATETIME: {
      // The eight bytes are the bit pattern of a double, lowest byte first. They are gathered in
      // an integer and copied over with memcpy, because a numeric conversion would change the
      // value.
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i)
        bits |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
      double date_time = 0;
      std::memcpy(&date_time, &bits, sizeof date_time);
      const DateTimeParts d = DecodeDateTime(date_time);
      const int fields[] = {d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond};
      for (int i = 0; i < 7; ++i) put(i, IntToStr(fields[i]));
      break;
    }
    // An address shorter than its layout (an IP address of fewer than four
    // numbers, a MAC address of fewer than six bytes, an empty value) leaves
    // the missing parts empty rather than showing an address it does not hold.
    case MVCP_IPADDRESS:
      for (int i = 0; i < needed; ++i) {
        put(i, i < static_cast<int>(bytes.size()) ? IntToStr(bytes[static_cast<std::size_t>(i)])
                                                  : std::string());
      }
      break;
    default:  // MAC address, bit and octet strings: two hex digits per byte
      for (int i = 0; i < needed; ++i) {
        put(i, i < static_cast<int>(bytes.size()) ? HexByte(bytes[static_cast<std::size_t>(i)])
                                                  : std::string());
      }
      break;
  }
}

// Returns one text in the form ValueBytes expects for the type, so the result does not depend on
// how many edits the value was spread over.
std::string QxMVCPRequest2Edits::Collect(const FieldBinding& binding, std::uint8_t type) const {
  QWidget* first = binding.controls.front();
  if (auto* label = qobject_cast<QLabel*>(first)) return label->text().toLatin1().toStdString();
  // A control that cannot hold a value gives none; writing an empty value
  // in its place would change the modem unseen.
  if (dynamic_cast<TEdit*>(first) == nullptr) RaiseMvcpError(MVCP_ERR_BAD_CONTROL_KIND);

  const int parts = PartsOf(type);
  const int count = static_cast<int>(binding.controls.size());
  if (count == 1 || parts == 0) return dynamic_cast<TEdit*>(first)->Text();
  // For bit and octet strings every bound edit supplies one byte, so the number of edits sets the
  // length written.
  const int needed = parts > 0 ? parts : count;
  if (count < needed) RaiseMvcpError(MVCP_ERR_BIT_INDEX_RANGE);
  std::vector<std::string> texts;
  for (int i = 0; i < needed; ++i) {
    auto* edit = dynamic_cast<TEdit*>(binding.controls[static_cast<std::size_t>(i)].data());
    if (edit == nullptr) RaiseMvcpError(MVCP_ERR_BAD_CONTROL_KIND);
    texts.push_back(edit->Text());
  }
  switch (type) {
    case MVCP_TIMETICKS: {
      const std::uint32_t units[] = {kTicksPerDay, kTicksPerHour, kTicksPerMinute, kTicksPerSecond,
                                     1};
      // The reverse of the split in Apply: 0 days, 1 hour, 30 minutes, 0 seconds and 0 hundredths
      // give 360000 + 180000 = 540000 ticks.
      std::uint32_t ticks = 0;
      for (int i = 0; i < 5; ++i) {
        ticks += static_cast<std::uint32_t>(Atol(texts[static_cast<std::size_t>(i)])) * units[i];
      }
      return TimeticksToText(ticks);
    }
    case MVCP_DATETIME: {
      int field[7];
      for (int i = 0; i < 7; ++i) {
        field[i] = static_cast<std::uint16_t>(Atol(texts[static_cast<std::size_t>(i)]));
      }
      return DateTimeToStr(
          EncodeDateTime({field[0], field[1], field[2], field[3], field[4], field[5], field[6]}));
    }
    case MVCP_IPADDRESS: {
      std::string address;
      for (int i = 0; i < 4; ++i) {
        if (i > 0) address += '.';
        address += IntToStr(Atol(texts[static_cast<std::size_t>(i)]));
      }
      return address;
    }
    default: {  // MAC address, bit and octet strings
      // Short parts are padded so that each byte keeps its two digits and its position: an empty
      // edit, "A" and "FF" become "000AFF". Without the padding, later digits would slide into the
      // wrong byte.
      std::string hex;
      for (const std::string& text : texts) {
        if (text.empty()) {
          hex += "00";
        } else if (text.size() == 1) {
          hex += "0" + text;
        } else {
          hex += text;
        }
      }
      return hex;
    }
  }
}

void QxMVCPRequest2Edits::CollectValues() {
  QxMVCPVarList& list = Request().Variables();
  // Emptied up front, so a variable without a binding keeps no value from an earlier read. Members
  // of a group are not touched. If Collect raises further down, the values stay cleared, but Store
  // has not sent anything yet.
  for (int i = 0; i < list.Count(); ++i) list.Item(i).value.clear();
  for (int i = 0; i < list.Count(); ++i) {
    QxMVCPVariable& variable = list.Item(i);
    if (variable.IsGroup()) continue;
    bool bound = false;
    std::vector<std::uint8_t> bytes;
    // Several bindings may name the same variable, and they are laid over each other in binding
    // order.
    for (const FieldBinding& binding : field_bindings_) {
      if (binding.variable_index != i) continue;
      bound = true;
      std::string text = Collect(binding, variable.type);
      if (variable.option_list != nullptr) text = variable.option_list->TextToValue(text);
      const std::vector<std::uint8_t> part = ValueBytes(text, variable.type);
      // The buffer only grows, and each part overwrites from the start: 01 02 03 followed by a
      // one-byte 09 gives 09 02 03.
      if (bytes.size() < part.size()) bytes.resize(part.size(), 0);
      std::copy(part.begin(), part.end(), bytes.begin());
    }
    if (!bound) continue;
    const std::string value_text = BytesText(bytes, variable.type);
    // Stored as the option's text, not its value, because Apply runs TextToValue on what it finds
    // in the variable.
    variable.value = variable.option_list != nullptr ? variable.option_list->ValueToText(value_text)
                                                     : value_text;
  }
}
